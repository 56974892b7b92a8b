#pragma once
// The Windows print spooler, GDI and registry as the program uses them: exactly these operations and
// nothing more. The Windows logic of the program (status bits, job bits, raw printing, page placement,
// printer settings, port lookup) is ordinary code written against this interface, so tests drive it with
// a scripted fake on any system. The Win32 binding lives in spooler_win32.cpp.
//
// Errors: an operation that fails throws SpoolerError with the system's text, except where a failure
// is an answer (GetDefaultPrinter: no default; GetJob: the job left the queue; registry: not a standard
// TCP/IP port), which come back as an empty optional.
//
// Thread safety: a Spooler may be used from several threads at once; a handle or device context
// belongs to the thread that opened it. spooler() and install_spooler() may be called from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::printing {

class SpoolerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using PrinterHandle = std::uintptr_t;  // an open printer (OpenPrinter)
using DeviceContext = std::uintptr_t;  // a printer device context (CreateDC)

// One entry of EnumPrinters at level 2.
struct SpoolerPrinter {
    std::string name;     // pPrinterName
    std::string comment;  // pComment, "" when absent
    std::string port;     // pPortName, "" when absent
    std::string driver;   // pDriverName, "" when absent
};

// The public DEVMODE fields the program sets; `bytes` carries the whole structure with the driver's
// private part, which only the Win32 binding reads and writes.
struct DevMode {
    std::uint32_t fields = 0;  // dmFields
    std::int16_t orientation = 0;
    std::int16_t paper_size = 0;
    std::int16_t paper_length = 0;  // tenths of a millimetre
    std::int16_t paper_width = 0;   // tenths of a millimetre
    std::int16_t color = 0;
    std::int16_t duplex = 0;
    std::vector<std::uint8_t> bytes;
};

// GetPrinter at level 2.
struct SpoolerPrinterInfo {
    std::uint32_t status = 0;      // PRINTER_STATUS bits
    std::uint32_t attributes = 0;  // PRINTER_ATTRIBUTE bits
    std::uint32_t jobs = 0;        // cJobs
    std::optional<DevMode> devmode;
};

// GetJob at level 1.
struct SpoolerJob {
    std::uint32_t status = 0;  // JOB_STATUS bits
    std::uint32_t total_pages = 0;
    std::uint32_t pages_printed = 0;
};

// The registry entry of a standard TCP/IP port; absent values are "" and 0.
struct TcpPortEntry {
    std::string host_name;
    std::string ip_address;
    std::uint32_t port_number = 0;
    std::uint32_t protocol = 0;  // 1 raw, 2 LPR
};

// A 24-bit RGB picture, rows top to bottom, `stride` bytes apart.
struct RgbBitmap {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

struct DeviceRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// Device capability indices (GetDeviceCaps). <wingdi.h> defines the same names as macros with the same
// values; where it is included first, its macros serve.
#ifndef HORZRES
inline constexpr int HORZRES = 8;
#endif
#ifndef VERTRES
inline constexpr int VERTRES = 10;
#endif
#ifndef LOGPIXELSX
inline constexpr int LOGPIXELSX = 88;
#endif
#ifndef LOGPIXELSY
inline constexpr int LOGPIXELSY = 90;
#endif
#ifndef PHYSICALWIDTH
inline constexpr int PHYSICALWIDTH = 110;
#endif
#ifndef PHYSICALHEIGHT
inline constexpr int PHYSICALHEIGHT = 111;
#endif
#ifndef PHYSICALOFFSETX
inline constexpr int PHYSICALOFFSETX = 112;
#endif
#ifndef PHYSICALOFFSETY
inline constexpr int PHYSICALOFFSETY = 113;
#endif

class Spooler {
  public:
    virtual ~Spooler() = default;

    // EnumPrinters: local and connected printers, level 2.
    virtual std::vector<SpoolerPrinter> enum_printers() = 0;
    // GetDefaultPrinter; none when there is no default.
    virtual std::optional<std::string> default_printer() = 0;

    virtual PrinterHandle open_printer(const std::string& name) = 0;
    virtual void close_printer(PrinterHandle printer) = 0;
    virtual SpoolerPrinterInfo get_printer(PrinterHandle printer) = 0;
    // DocumentProperties with DM_IN_BUFFER | DM_OUT_BUFFER on the same DEVMODE; its result is not judged.
    virtual void document_properties(PrinterHandle printer, const std::string& name, DevMode& devmode) = 0;

    // CreateDC with driver "WINSPOOL"; devmode may be null.
    virtual DeviceContext create_dc(const std::string& name, const DevMode* devmode) = 0;
    virtual void delete_dc(DeviceContext dc) = 0;
    virtual int get_device_caps(DeviceContext dc, int index) = 0;
    // StartDoc with no output file and no data type; the spooler's job id.
    virtual int start_doc(DeviceContext dc, const std::string& document_name) = 0;
    virtual void start_page(DeviceContext dc) = 0;
    virtual void end_page(DeviceContext dc) = 0;
    virtual void end_doc(DeviceContext dc) = 0;
    virtual void abort_doc(DeviceContext dc) = 0;
    // The whole bitmap stretched to fill the rectangle exactly.
    virtual void draw_bitmap(DeviceContext dc, const RgbBitmap& bitmap, DeviceRect rect) = 0;

    // StartDocPrinter at level 1 with data type "RAW"; the job id.
    virtual int start_doc_printer(PrinterHandle printer, const std::string& document_name) = 0;
    virtual void start_page_printer(PrinterHandle printer) = 0;
    // WritePrinter until every byte is written.
    virtual void write_printer(PrinterHandle printer, std::string_view bytes) = 0;
    virtual void end_page_printer(PrinterHandle printer) = 0;
    virtual void end_doc_printer(PrinterHandle printer) = 0;

    // GetJob at level 1; none when the job has left the queue.
    virtual std::optional<SpoolerJob> get_job(PrinterHandle printer, int job_id) = 0;
    // SetJob with JOB_CONTROL_DELETE.
    virtual void delete_job(PrinterHandle printer, int job_id) = 0;

    // HKLM\SYSTEM\CurrentControlSet\Control\Print\Monitors\Standard TCP/IP Port\Ports\{port};
    // none when the key is missing or cannot be read.
    virtual std::optional<TcpPortEntry> read_tcp_port(const std::string& port_name) = 0;
};

// The spooler in use: the system's (on other systems one that fails every call), or the one a test
// installed.
std::shared_ptr<Spooler> spooler();
// Replaces the spooler in use; null puts the system's back.
void install_spooler(std::shared_ptr<Spooler> replacement);
// The system's own spooler (spooler_win32.cpp on Windows).
std::shared_ptr<Spooler> make_system_spooler();

// The document name the spooler shows: the first 100 characters of the title, "Kestrel" for none.
std::string spool_document_name(const std::string& title);

// An open printer, closed when the object goes (on every path).
class OpenedPrinter {
  public:
    OpenedPrinter(Spooler& spooler, const std::string& name)
        : spooler_(spooler), handle_(spooler.open_printer(name)) {}
    ~OpenedPrinter() {
        try {
            spooler_.close_printer(handle_);
        } catch (...) {
            // closing is best effort; the handle is gone either way
        }
    }
    OpenedPrinter(const OpenedPrinter&) = delete;
    OpenedPrinter& operator=(const OpenedPrinter&) = delete;
    PrinterHandle handle() const { return handle_; }

  private:
    Spooler& spooler_;
    PrinterHandle handle_;
};

}  // namespace kestrel::printing
