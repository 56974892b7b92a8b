#include "server/convert.h"

#include <fmt/format.h>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QUrl>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "server/codepages.h"
#include "server/text_pdf.h"

namespace kestrel::server {

namespace {

// The page set-up of converted text: millimetres on portrait A4.
constexpr double MARGIN_MM = 10;  // left, top and right
constexpr double BREAK_MM = 20;   // automatic page break above the bottom edge
constexpr double LINE_MM = 6;     // plain text line pitch
constexpr double FONT_PT = 11;
constexpr double PRE_TOP_PT = 12;  // space above a `pre` block
constexpr char UNI_FAMILY[] = "Uni";
constexpr char LATIN_FAMILY[] = "Helvetica";

std::runtime_error failure(std::string text) {
    return std::runtime_error(std::move(text));
}

void require_gui() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw failure("Превръщането в PDF не е възможно без графичната среда на програмата");
}

QString qpath(const fs::path& path) {
    return QString::fromStdString(app::path_text(path));
}

// Registers each font file with Qt once per process and makes "Uni" stand for the family of the
// regular one. Returns "Uni".
std::string register_fonts(const Fonts& fonts) {
    static std::mutex mutex;
    static std::map<fs::path, QString> families;
    std::lock_guard lock(mutex);
    for (const auto& [style, file] : fonts) {
        if (families.count(file)) continue;
        int id = QFontDatabase::addApplicationFont(qpath(file));
        QStringList names = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        if (names.isEmpty()) throw failure(fmt::format("Шрифтът не се зарежда: {}", app::path_text(file)));
        families[file] = names.first();
    }
    const QString& family = families.at(fonts.at(""));
    if (QFont::substitutes(UNI_FAMILY) != QStringList{family}) {
        QFont::removeSubstitutions(UNI_FAMILY);
        QFont::insertSubstitution(UNI_FAMILY, family);
    }
    return UNI_FAMILY;
}

// Helvetica is a standard PDF font with Latin-1 characters only.
void require_latin1(const QString& text) {
    for (char32_t cp : text.toUcs4()) {
        if (cp <= 0xFF || cp == QChar::ObjectReplacementCharacter) continue;
        throw failure(
            fmt::format("Знакът „{}“ (U+{:04X}) не може да се изпише: няма Unicode шрифт, а "
                        "шрифтът Helvetica има само латиница",
                        QString::fromUcs4(&cp, 1).toStdString(), static_cast<std::uint32_t>(cp)));
    }
}

QFont text_font(const std::string& family) {
    QFont font(QString::fromStdString(family));
    font.setPointSizeF(FONT_PT);
    return font;
}

QString decode(std::string_view content) {
    return QString::fromStdString(decode_text(content, guess_encoding(content)));
}

void begin(QPainter& painter, QPdfWriter& writer, const fs::path& output) {
    if (!painter.begin(&writer))
        throw failure(fmt::format("PDF файлът не се записа: {}", app::path_text(output)));
}

void end(QPainter& painter, const fs::path& output) {
    if (!painter.end()) throw failure(fmt::format("PDF файлът не се записа: {}", app::path_text(output)));
}

// Site HTML may name resources; only those carried inside it (data: URLs) are used, never a file or
// device of this computer. Style sheets and background images come through loadResource.
class EmbeddedOnlyDocument : public QTextDocument {
  protected:
    QVariant loadResource(int type, const QUrl& name) override {
        if (is_embedded(name.toString())) return QTextDocument::loadResource(type, name);
        return {};
    }

  public:
    static bool is_embedded(const QString& name) {
        return name.startsWith(QLatin1String("data:"), Qt::CaseInsensitive);
    }

    // Qt's image handler reads an image it cannot get as a resource straight from its path, so every
    // image that is not carried in the HTML becomes a blank of the same size. Must run before the
    // document has a layout (which loads images).
    void blank_outside_images() {
        static const QString BLANK = QStringLiteral(
            "data:image/"
            "png;base64,"
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=");
        for (QTextBlock block = begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                QTextFragment fragment = it.fragment();
                QTextCharFormat format = fragment.charFormat();
                if (!format.isImageFormat() || is_embedded(format.toImageFormat().name())) continue;
                QTextImageFormat image = format.toImageFormat();
                image.setName(BLANK);
                QTextCursor cursor(this);
                cursor.setPosition(fragment.position());
                cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
                cursor.setCharFormat(image);
            }
        }
    }
};

// Painter units of the page set-up.
struct TextArea {
    double left, top, width, bottom, line;
};
TextArea text_area(const QPdfWriter& writer) {
    double unit = writer.resolution() / 25.4;
    double page_height = writer.pageLayout().fullRect(QPageLayout::Millimeter).height();
    double page_width = writer.pageLayout().fullRect(QPageLayout::Millimeter).width();
    return {MARGIN_MM * unit, MARGIN_MM * unit, (page_width - 2 * MARGIN_MM) * unit,
            (page_height - BREAK_MM) * unit, LINE_MM * unit};
}

// The pixels of images being decoded in this process, shared out so that their sum stays within the
// total ceiling.
class PixelBudget {
  public:
    // Waits until `pixels` fit beside what others hold. False when the wait was given up.
    bool acquire(std::uint64_t pixels, std::uint64_t total, const std::function<bool()>& canceled) {
        std::unique_lock lock(mutex_);
        while (held_ > 0 && held_ + pixels > total) {
            if (canceled && canceled()) return false;
            freed_.wait_for(lock, std::chrono::milliseconds(100));
        }
        held_ += pixels;
        return true;
    }
    void release(std::uint64_t pixels) {
        {
            std::lock_guard lock(mutex_);
            held_ -= pixels;
        }
        freed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t held_ = 0;
};

PixelBudget& pixel_budget() {
    static PixelBudget budget;
    return budget;
}

// Holds a share of the budget for the life of one conversion.
class PixelShare {
  public:
    PixelShare(std::uint64_t pixels, const ImageLimits& limits) : pixels_(pixels) {
        if (!pixel_budget().acquire(pixels, limits.total_pixels, limits.canceled))
            throw failure("Превръщането на изображението е прекъснато");
    }
    ~PixelShare() { pixel_budget().release(pixels_); }
    PixelShare(const PixelShare&) = delete;
    PixelShare& operator=(const PixelShare&) = delete;

  private:
    std::uint64_t pixels_;
};

void image_to_pdf(std::string_view content, const fs::path& output, const ImageLimits& limits) {
    QByteArray bytes = QByteArray::fromRawData(content.data(), static_cast<qsizetype>(content.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The header's size is checked before anything is decoded; the allocation limit stops a decoder
    // whose header said nothing or lied.
    const std::uint64_t max_pixels = std::min(limits.max_pixels, limits.total_pixels);
    const QSize header = reader.size();
    const std::uint64_t pixels =
        header.isValid() ? std::uint64_t(header.width()) * std::uint64_t(header.height()) : max_pixels;
    if (pixels > max_pixels)
        throw failure(
            fmt::format("Изображението е твърде голямо: {} × {} точки, а най-много са {:.0f} мегапиксела",
                        header.width(), header.height(), max_pixels / 1e6));
    reader.setAllocationLimit(static_cast<int>(std::max<std::uint64_t>(1, max_pixels * 8 >> 20)));
    PixelShare share(std::max<std::uint64_t>(pixels, 1), limits);
    QImage image = reader.read();  // the first frame of an animated or multi-page image
    if (image.isNull())
        throw failure(fmt::format("Изображението не се разчита: {}", reader.errorString().toStdString()));
    // Palette, alpha, 1-bit, 16-bit ... become 8-bit RGB; an alpha channel is dropped.
    bool plain = !image.hasAlphaChannel() &&
                 (image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_RGB888 ||
                  image.format() == QImage::Format_Grayscale8);
    if (!plain) image = image.convertToFormat(QImage::Format_RGB888);

    PdfSettings settings;
    settings.unit = PdfSettings::Unit::Point;
    settings.width = image.width();
    settings.height = image.height();
    settings.resolution = 72;  // one painter unit = one point = one pixel
    NewPdf pdf = new_pdf(output, settings, std::nullopt);
    QPainter painter;
    begin(painter, *pdf.writer, output);
    painter.setRenderHint(QPainter::LosslessImageRendering);  // labels and barcodes stay sharp: no JPEG
    painter.drawImage(QRectF(0, 0, image.width(), image.height()), image);
    end(painter, output);
}

// One block as wide as the text area, LINE_MM per line, broken at blanks and at every line end,
// flowing onto new pages.
void plain_text_to_pdf(const QString& source, NewPdf& pdf, const fs::path& output) {
    QString text = source;
    text.remove(QLatin1Char('\r'));
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    if (pdf.family == LATIN_FAMILY) require_latin1(text);

    QPdfWriter& writer = *pdf.writer;
    QPainter painter;
    begin(painter, writer, output);
    const TextArea area = text_area(writer);
    QFont font = text_font(pdf.family);
    painter.setFont(font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setUseDesignMetrics(true);

    double y = area.top;
    auto place_line = [&](const QTextLine* line) {
        if (y + area.line > area.bottom + 0.5) {
            writer.newPage();
            y = area.top;
        }
        if (line) line->draw(&painter, QPointF(area.left, y + (area.line - line->height()) / 2));
        y += area.line;
    };
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font, &writer);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(area.width);
            line.setPosition(QPointF(0, 0));
        }
        layout.endLayout();
        if (layout.lineCount() == 0) place_line(nullptr);
        for (int i = 0; i < layout.lineCount(); ++i) {
            QTextLine line = layout.lineAt(i);
            place_line(&line);
        }
    }
    end(painter, output);
}

// Plain text through the direct writer of text_pdf.h, which is many times faster than laying it out
// with Qt; false when the text needs Qt (shaping, bidi, characters the font lacks) or the font file is
// one the writer cannot read.
bool write_direct(const QString& source, const fs::path& font, const fs::path& output) {
    QString text = source;
    text.remove(QLatin1Char('\r'));
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    std::u32string chars = text.toStdU32String();
    try {
        if (!plain_text_fits_font(chars, font)) return false;
    } catch (const std::runtime_error&) {
        return false;  // a collection or an outline format of its own: Qt reads it
    }
    return write_plain_text_pdf(chars, font, output);
}

// The HTML laid out by Qt's rich-text engine in the text area, cut into pages.
void html_to_pdf(const QString& html, NewPdf& pdf, const fs::path& output) {
    QPdfWriter& writer = *pdf.writer;
    const TextArea area = text_area(writer);
    EmbeddedOnlyDocument doc;
    doc.setDefaultFont(text_font(pdf.family));
    doc.setDefaultStyleSheet(QString::fromStdString(
        // Qt's style sheets take margins in CSS pixels (96 per inch) only; it scales them to the writer.
        fmt::format("code {{ font-family: '{0}'; }} pre {{ font-family: '{0}'; margin-top: {1}px; }}",
                    pdf.family, PRE_TOP_PT * 96 / 72)));
    doc.setHtml(html);
    doc.blank_outside_images();
    if (pdf.family == LATIN_FAMILY) require_latin1(doc.toPlainText());
    // Laid out for the writer from here on: fonts measured and lengths scaled at its resolution.
    doc.documentLayout()->setPaintDevice(&writer);
    doc.setDocumentMargin(0);
    const double page_height = area.bottom - area.top;
    doc.setPageSize(QSizeF(area.width, page_height));

    QPainter painter;
    begin(painter, writer, output);
    painter.setRenderHint(QPainter::LosslessImageRendering);
    const int pages = doc.pageCount();
    for (int page = 0; page < pages; ++page) {
        if (page > 0) writer.newPage();
        painter.save();
        painter.translate(area.left, area.top - page * page_height);
        QRectF clip(0, page * page_height, area.width, page_height);
        painter.setClipRect(clip);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = clip;
        doc.documentLayout()->draw(&painter, context);
        painter.restore();
    }
    end(painter, output);
}

}  // namespace

const std::vector<FontFolder>& FONT_FOLDERS() {
    static const std::vector<FontFolder> table = [] {
        const FontFolder dejavu{"", "DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                                "DejaVuSans-BoldOblique.ttf"};
        auto in = [](FontFolder files, const char* folder) {
            files.folder = folder;
            return files;
        };
        return std::vector<FontFolder>{
            {"C:\\Windows\\Fonts", "arial.ttf", "arialbd.ttf", "ariali.ttf", "arialbi.ttf"},
            {"C:\\Windows\\Fonts", "segoeui.ttf", "segoeuib.ttf", "segoeuii.ttf", "segoeuiz.ttf"},
            in(dejavu, "/usr/share/fonts/truetype/dejavu"),
            in(dejavu, "/usr/share/fonts/TTF"),
            in(dejavu, "/usr/share/fonts/dejavu"),
            {"/System/Library/Fonts/Supplemental", "Arial.ttf", "Arial Bold.ttf", "Arial Italic.ttf",
             "Arial Bold Italic.ttf"},
        };
    }();
    return table;
}

std::optional<Fonts> find_unicode_fonts(const std::vector<FontFolder>& table) {
    for (const FontFolder& row : table) {
        std::error_code ec;
        fs::path regular = row.folder / app::u8path(row.regular);
        if (!fs::is_regular_file(regular, ec)) continue;
        auto style = [&](const std::string& name) {
            fs::path file = row.folder / app::u8path(name);
            std::error_code ignored;
            return fs::is_regular_file(file, ignored) ? file : regular;
        };
        return Fonts{
            {"", regular}, {"B", style(row.bold)}, {"I", style(row.italic)}, {"BI", style(row.bold_italic)}};
    }
    return std::nullopt;
}

const std::optional<Fonts>& unicode_fonts() {
    static const std::optional<Fonts> fonts = find_unicode_fonts();
    return fonts;
}

std::string guess_encoding(std::string_view bytes) {
    return app::valid_utf8(bytes) ? "utf-8" : "cp1251";
}

NewPdf new_pdf(const fs::path& output, const PdfSettings& settings, const std::optional<Fonts>& fonts) {
    require_gui();
    NewPdf pdf;
    pdf.family = fonts ? register_fonts(*fonts) : LATIN_FAMILY;
    pdf.writer = std::make_unique<QPdfWriter>(qpath(output));
    QPdfWriter& writer = *pdf.writer;
    writer.setCreator(QString::fromUtf8(app::APP_NAME.data(), static_cast<qsizetype>(app::APP_NAME.size())));
    writer.setResolution(settings.resolution);
    auto unit = settings.unit == PdfSettings::Unit::Point ? QPageSize::Point : QPageSize::Millimeter;
    QPageSize size(QSizeF(settings.width, settings.height), unit, QString(), QPageSize::ExactMatch);
    // No margins: every converter places its content itself.
    QPageLayout layout(size, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0));
    if (!writer.setPageLayout(layout)) throw failure("Страницата на PDF файла не може да се настрои");
    return pdf;
}

ImageLimits image_limits(const app::Json& config) {
    ImageLimits limits;
    auto megapixels = [&](const char* key, std::uint64_t fallback) {
        const app::Json value = config.is_object() ? config.value(key, app::Json()) : app::Json();
        if (!value.is_number() || !(value.get<double>() > 0)) return fallback;
        return static_cast<std::uint64_t>(std::min(value.get<double>(), 100'000.0) * 1e6);
    };
    limits.max_pixels = megapixels("image_max_megapixels", limits.max_pixels);
    limits.total_pixels = megapixels("images_total_megapixels", limits.total_pixels);
    return limits;
}

void convert_to_pdf(std::string_view content, std::string_view content_type, const fs::path& output,
                    const std::optional<Fonts>& fonts, const ImageLimits& limits) {
    require_gui();
    if (content_type.find("image") != std::string_view::npos) return image_to_pdf(content, output, limits);
    QString text = decode(content);
    const bool html = content_type.find("html") != std::string_view::npos;
    if (!html && fonts && write_direct(text, fonts->at(""), output)) return;
    NewPdf pdf = new_pdf(output, PdfSettings{}, fonts);
    if (html) return html_to_pdf(text, pdf, output);
    plain_text_to_pdf(text, pdf, output);
}

}  // namespace kestrel::server
