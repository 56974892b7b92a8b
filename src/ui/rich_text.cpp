/*
 * Wraps plain text in HTML for code, escaping it on the way, so callers pass raw text: `a<b`
 * becomes `a&lt;b`, and text escaped beforehand would show its entities.
 */
#include "ui/rich_text.h"

namespace kestrel::ui {

QString code(const QString& text) {
    return "<code>" + text.toHtmlEscaped() + "</code>";
}

QString code_block(const QString& text, const Palette& palette) {
    const QString bg = QString::fromUtf8(palette.code_bg.data(), int(palette.code_bg.size()));
    return "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"8\" border=\"0\" "
           "style=\"border-style:none; margin-top:6px; margin-bottom:6px;\"><tr><td "
           "style=\"background-color:" +
           bg + "; padding:8px; border-style:none;\"><pre style=\"margin:0;\">" + text.toHtmlEscaped() +
           "</pre></td></tr></table>";
}

}  // namespace kestrel::ui
