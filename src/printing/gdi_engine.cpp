#include "printing/gdi_engine.h"

#include <QImage>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QRect>
#include <QSizeF>
#include <QString>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/fsutil.h"
#include "app/logging.h"
#include "printing/gdi_settings.h"
#include "printing/lp_engine.h"
#include "printing/page_placement.h"
#include "printing/pages.h"

namespace kestrel::printing {

namespace {

constexpr int MAX_RENDER_DPI = 300;
// Pixels rendered at once: a band of the page at most this large (32 MB as PDFium's ARGB, 24 MB as RGB).
constexpr long long MAX_BAND_PIXELS = 8'000'000;

bool load(QPdfDocument& document, const std::string& file) {
    return document.load(QString::fromStdString(file)) == QPdfDocument::Error::None;
}

// The part `clip` of the page scaled to `size`, on white, as 24-bit RGB: PDFium draws on a
// transparent bitmap.
QImage render_band(QPdfDocument& document, int page, QSize size, QRect clip) {
    QPdfDocumentRenderOptions options;
    options.setScaledSize(size);
    options.setScaledClipRect(clip);
    QImage drawn = document.render(page, clip.size(), options);
    if (drawn.isNull()) throw std::runtime_error(fmt::format("Страница {} не може да се изобрази", page + 1));
    QImage sheet(drawn.size(), QImage::Format_RGB888);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    painter.drawImage(0, 0, drawn);
    painter.end();
    return sheet;
}

}  // namespace

std::vector<Band> visible_bands(const Placement& at, QSize bitmap, std::pair<int, int> printable,
                                long long max_pixels) {
    std::vector<Band> bands;
    if (at.width <= 0 || at.height <= 0 || bitmap.width() <= 0 || bitmap.height() <= 0) return bands;
    // The visible part of the placed page, in device pixels relative to the printable area.
    const long long left = std::max(0, at.x), top = std::max(0, at.y);
    const long long right = std::min<long long>(printable.first, static_cast<long long>(at.x) + at.width);
    const long long bottom = std::min<long long>(printable.second, static_cast<long long>(at.y) + at.height);
    if (left >= right || top >= bottom) return bands;
    // Bitmap columns and rows covering it (floor of the start, ceiling of the end).
    const long long W = bitmap.width(), H = bitmap.height();
    auto col_floor = [&](long long d) { return (d - at.x) * W / at.width; };
    auto col_ceil = [&](long long d) { return ((d - at.x) * W + at.width - 1) / at.width; };
    auto row_floor = [&](long long d) { return (d - at.y) * H / at.height; };
    auto row_ceil = [&](long long d) { return ((d - at.y) * H + at.height - 1) / at.height; };
    const long long c0 = col_floor(left), c1 = std::min(W, col_ceil(right));
    const long long r0 = row_floor(top), r1 = std::min(H, row_ceil(bottom));
    if (c0 >= c1 || r0 >= r1) return bands;
    // Device edges of bitmap rows and columns, so neighbouring bands meet without a gap.
    auto device_x = [&](long long c) { return static_cast<int>(at.x + c * at.width / W); };
    auto device_y = [&](long long r) { return static_cast<int>(at.y + r * at.height / H); };
    const long long rows_per_band = std::max<long long>(1, max_pixels / (c1 - c0));
    for (long long r = r0; r < r1; r += rows_per_band) {
        const long long end = std::min(r1, r + rows_per_band);
        bands.push_back(Band{QRect(static_cast<int>(c0), static_cast<int>(r), static_cast<int>(c1 - c0),
                                   static_cast<int>(end - r)),
                             DeviceRect{device_x(c0), device_y(r), device_x(c1), device_y(end)}});
    }
    return bands;
}

bool _first_page_landscape(const std::string& file) {
    QPdfDocument document;
    if (!load(document, file) || document.pageCount() < 1) return false;
    QSizeF size = document.pagePointSize(0);
    return size.width() > size.height();
}

std::optional<DevMode> _devmode(Spooler& spooler, PrinterHandle printer, const std::string& name,
                                const PrintOptions& options, bool landscape) {
    auto info = spooler.get_printer(printer);
    if (!info.devmode) return std::nullopt;
    DevMode dm = std::move(*info.devmode);
    const DevmodeSettings s = devmode_settings(options, landscape);
    dm.orientation = s.orientation;
    if (s.paper_size) dm.paper_size = *s.paper_size;
    if (s.paper_width) dm.paper_width = *s.paper_width;
    if (s.paper_length) dm.paper_length = *s.paper_length;
    if (s.duplex) dm.duplex = *s.duplex;
    if (s.color) dm.color = *s.color;
    dm.fields |= static_cast<std::uint32_t>(s.fields);
    spooler.document_properties(printer, name, dm);
    return dm;
}

DeviceContext _printer_dc(Spooler& spooler, const std::string& name, const PrintOptions& options,
                          bool landscape) {
    std::optional<DevMode> dm;
    {
        OpenedPrinter printer(spooler, name);
        dm = _devmode(spooler, printer.handle(), name, options, landscape);
    }
    return spooler.create_dc(name, dm ? &*dm : nullptr);
}

int _print_gdi(const std::string& file, const std::string& printer, const PrintOptions& options,
               const std::string& title) {
    auto& log = app::logger("kestrel");
    auto sp = spooler();
    Spooler& gdi = *sp;

    const bool landscape = decide_landscape(options, [&] { return _first_page_landscape(file); });
    const DeviceContext dc = _printer_dc(gdi, printer, options, landscape);
    struct DcGuard {
        Spooler& gdi;
        DeviceContext dc;
        ~DcGuard() {
            try {
                gdi.delete_dc(dc);
            } catch (...) {
                // the context is gone either way
            }
        }
    } dc_guard{gdi, dc};

    QPdfDocument document;
    if (!load(document, file)) throw std::runtime_error("PDF файлът не може да се отвори: " + file);
    const int copies = std::max(options.copies, 1);

    try {
        const int printable_w = gdi.get_device_caps(dc, HORZRES);
        const int printable_h = gdi.get_device_caps(dc, VERTRES);
        const int sheet_w = gdi.get_device_caps(dc, PHYSICALWIDTH);
        const int sheet_h = gdi.get_device_caps(dc, PHYSICALHEIGHT);
        const int offset_x = gdi.get_device_caps(dc, PHYSICALOFFSETX);
        const int offset_y = gdi.get_device_caps(dc, PHYSICALOFFSETY);
        int dpi_x = gdi.get_device_caps(dc, LOGPIXELSX);
        if (dpi_x == 0) dpi_x = 300;
        int dpi_y = gdi.get_device_caps(dc, LOGPIXELSY);
        if (dpi_y == 0) dpi_y = dpi_x;
        // The bitmap follows the placed size, not the printer: memory per page stays bounded.
        const int render_dpi = std::min(dpi_x, MAX_RENDER_DPI);

        const std::vector<int> pages = select_pages(document.pageCount(), options.pages);
        // An empty spooler document would leave the queue as if it had printed.
        if (pages.empty())
            throw std::runtime_error(fmt::format("Страници „{}“ не избират нищо от документа ({} стр.)",
                                                 options.pages.value_or(""), document.pageCount()));
        const std::string& scale = options.scale.empty() ? std::string("fit") : options.scale;
        log.debug(
            "GDI {}: лист {}x{}, печатаемо {}x{} от ({},{}), {}x{} dpi (рисуване {}), {} стр. × {} копия, "
            "мащаб {}, {}",
            printer, sheet_w, sheet_h, printable_w, printable_h, offset_x, offset_y, dpi_x, dpi_y, render_dpi,
            pages.size(), copies, scale, landscape ? "хоризонтално" : "вертикално");

        const int job_id = gdi.start_doc(dc, spool_document_name(title));
        for (int copy = 0; copy < copies; ++copy) {
            for (int page : pages) {
                const QSizeF points = document.pagePointSize(page);
                const double pw = points.width(), ph = points.height();
                const Placement at =
                    place_page(pw, ph, scale, dpi_x, dpi_y, {printable_w, printable_h}, {sheet_w, sheet_h},
                               {offset_x, offset_y}, options.margins_mm.value_or(0));
                const double device_w = pw / 72 * dpi_x;
                const double render_scale = device_w > 0 ? (at.width / device_w) * render_dpi / 72
                                                         : static_cast<double>(render_dpi) / 72;
                const QSize size(std::max(1, static_cast<int>(std::lround(pw * render_scale))),
                                 std::max(1, static_cast<int>(std::lround(ph * render_scale))));
                // Only what falls on the printable area is rendered ("fill" overflows it), in bands.
                const auto bands = visible_bands(at, size, {printable_w, printable_h}, MAX_BAND_PIXELS);
                log.debug("Страница {}: {}x{} pt → картина {}x{} → на листа {}x{} от ({}, {})", page + 1,
                          std::lround(pw), std::lround(ph), size.width(), size.height(), at.width, at.height,
                          at.x, at.y);
                if (bands.size() != 1 || bands[0].clip.size() != size)
                    log.debug("Страница {}: изобразява се видимата част в {} ивици", page + 1, bands.size());
                gdi.start_page(dc);
                for (const Band& band : bands) {
                    QImage bitmap = render_band(document, page, size, band.clip);
                    gdi.draw_bitmap(dc,
                                    RgbBitmap{bitmap.constBits(), bitmap.width(), bitmap.height(),
                                              static_cast<int>(bitmap.bytesPerLine())},
                                    band.device);
                }
                gdi.end_page(dc);
            }
        }
        gdi.end_doc(dc);
        return job_id;
    } catch (...) {
        try {
            gdi.abort_doc(dc);
        } catch (...) {
            // the document is abandoned either way; the first failure is the one to report
        }
        throw;
    }
}

}  // namespace kestrel::printing
