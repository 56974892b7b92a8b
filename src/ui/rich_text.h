#pragma once
// Small pieces of the help pages' rich text, escaped where text goes in. Pure: any thread.
#include <QString>

#include "ui/theme.h"

namespace kestrel::ui {

// Inline code.
QString code(const QString& text);
// A preformatted block on the code background with 8 pixels of padding. Qt's rich text pads table
// cells but not <pre>, so the block sits in a one-cell table.
QString code_block(const QString& text, const Palette& palette);

}  // namespace kestrel::ui
