// The spooler in use, and the stand-in for systems without a Windows spooler.
#include "printing/spooler.h"

#include <mutex>

#include "app/fsutil.h"

namespace kestrel::printing {

namespace {

// Held for each read and write of `current`, by both spooler() and install_spooler().
std::mutex current_mutex;
std::shared_ptr<Spooler> current;

}  // namespace

// The system spooler is made on the first call, under the lock, so two threads arriving together
// cannot build two. The caller gets its own shared pointer and can go on using that spooler even
// if install_spooler() swaps it meanwhile.
std::shared_ptr<Spooler> spooler() {
    std::lock_guard lock(current_mutex);
    if (!current) current = make_system_spooler();
    return current;
}

// Null needs no special case: the empty pointer is stored, and the next spooler() call finds it
// and builds the system's spooler again.
void install_spooler(std::shared_ptr<Spooler> replacement) {
    std::lock_guard lock(current_mutex);
    current = std::move(replacement);
}

// A title of 130 characters keeps its first 100. The empty check comes after the cut, so the
// fallback name covers an empty title as well.
std::string spool_document_name(const std::string& title) {
    auto name = app::first_chars(title, 100);
    return name.empty() ? "Kestrel" : name;
}

#ifndef _WIN32

namespace {

// Every call fails: there is no Windows spooler here. Answers that are not failures stay answers.
class NoSpooler final : public Spooler {
  public:
    std::vector<SpoolerPrinter> enum_printers() override { fail("EnumPrinters"); }
    // Having no default printer is an ordinary answer in the interface, so callers need no error
    // handling for it here.
    std::optional<std::string> default_printer() override { return std::nullopt; }
    PrinterHandle open_printer(const std::string&) override { fail("OpenPrinter"); }
    void close_printer(PrinterHandle) override { fail("ClosePrinter"); }
    SpoolerPrinterInfo get_printer(PrinterHandle) override { fail("GetPrinter"); }
    void document_properties(PrinterHandle, const std::string&, DevMode&) override {
        fail("DocumentProperties");
    }
    DeviceContext create_dc(const std::string&, const DevMode*) override { fail("CreateDC"); }
    void delete_dc(DeviceContext) override { fail("DeleteDC"); }
    int get_device_caps(DeviceContext, int) override { fail("GetDeviceCaps"); }
    int start_doc(DeviceContext, const std::string&) override { fail("StartDoc"); }
    void start_page(DeviceContext) override { fail("StartPage"); }
    void end_page(DeviceContext) override { fail("EndPage"); }
    void end_doc(DeviceContext) override { fail("EndDoc"); }
    void abort_doc(DeviceContext) override { fail("AbortDoc"); }
    void draw_bitmap(DeviceContext, const RgbBitmap&, DeviceRect) override { fail("StretchDIBits"); }
    int start_doc_printer(PrinterHandle, const std::string&) override { fail("StartDocPrinter"); }
    void start_page_printer(PrinterHandle) override { fail("StartPagePrinter"); }
    void write_printer(PrinterHandle, std::string_view) override { fail("WritePrinter"); }
    void end_page_printer(PrinterHandle) override { fail("EndPagePrinter"); }
    void end_doc_printer(PrinterHandle) override { fail("EndDocPrinter"); }
    std::optional<SpoolerJob> get_job(PrinterHandle, int) override { fail("GetJob"); }
    void delete_job(PrinterHandle, int) override { fail("SetJob"); }
    // Reads as "not a standard TCP/IP port", the same answer the Windows binding gives when the
    // key cannot be opened.
    std::optional<TcpPortEntry> read_tcp_port(const std::string&) override { return std::nullopt; }

  private:
    // [[noreturn]] lets the overrides above that return a value consist of this call alone.
    // open_printer, for one, throws "OpenPrinter: няма Windows спулер на тази система".
    [[noreturn]] static void fail(const char* operation) {
        throw SpoolerError(std::string(operation) + ": няма Windows спулер на тази система");
    }
};

}  // namespace

// Makes a new object on each call; sharing a single one is the work of spooler().
std::shared_ptr<Spooler> make_system_spooler() {
    return std::make_shared<NoSpooler>();
}

#endif

}  // namespace kestrel::printing
