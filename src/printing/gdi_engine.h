#pragma once
// The built-in engine on Windows: PDFium (through QtPdf) renders each selected page to a bitmap, and
// the bitmap is placed on the printer's sheet through GDI. Written against the Spooler interface, so
// it runs with the fake spooler in tests on any system.
//
// Errors: a failure anywhere in the document aborts the spooler document (AbortDoc) and is passed on;
// the device context and the PDF are released on every path. Blocking; different printers may print
// at once on different threads, each with its own device context.
#include <QRect>
#include <QSize>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "printing/page_placement.h"
#include "printing/records.h"
#include "printing/spooler.h"

namespace kestrel::printing {

// True when the first page is wider than tall; false also when the file cannot be read.
bool _first_page_landscape(const std::string& file);

// The printer's DEVMODE with the job's settings written in and merged with the driver; none when the
// printer has none.
std::optional<DevMode> _devmode(Spooler& spooler, PrinterHandle printer, const std::string& name,
                                const PrintOptions& options, bool landscape);

// A device context for the printer set up with the job's settings (the printer's own defaults when it
// has no DEVMODE). The printer handle is closed before the context is made, also on failure.
DeviceContext _printer_dc(Spooler& spooler, const std::string& name, const PrintOptions& options,
                          bool landscape);

// A horizontal band of a placed page: the part `clip` of the page's bitmap (in the bitmap's pixels)
// and where it lands on the sheet (device pixels relative to the printable area).
struct Band {
    QRect clip;
    DeviceRect device;
};

// The bands that cover the part of the placed page inside the printable area, each at most
// `max_pixels` of the bitmap, top to bottom; consecutive bands meet without gap or overlap. None when
// nothing of the page is visible.
std::vector<Band> visible_bands(const Placement& at, QSize bitmap, std::pair<int, int> printable,
                                long long max_pixels);

// Prints the PDF and returns the spooler's job id. Copies come out collated (every page of a copy
// before the next copy).
int _print_gdi(const std::string& file, const std::string& printer, const PrintOptions& options,
               const std::string& title);

}  // namespace kestrel::printing
