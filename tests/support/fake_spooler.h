#pragma once
// A scripted Windows spooler for tests: it answers from what the test set up, fails the calls the test
// names, and records every call in order, so the program's Windows logic runs on any system.
//
// Thread safety: every method locks, so a watch on a worker thread and the test may use it at once.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "printing/spooler.h"

namespace kestrel::test {

class FakeSpooler : public printing::Spooler {
  public:
    struct Drawn {
        int width, height;  // of the bitmap
        printing::DeviceRect rect;
    };

    // ---- Script ----
    void add_printer(const printing::SpoolerPrinter& printer, printing::SpoolerPrinterInfo info = {});
    void set_default(std::optional<std::string> name);
    void set_printer_info(const std::string& name, printing::SpoolerPrinterInfo info);
    // The answers GetJob gives for that job, one per call; the last one repeats. None: left the queue.
    void set_job(int job_id, std::vector<std::optional<printing::SpoolerJob>> answers);
    void set_port(const std::string& port_name, printing::TcpPortEntry entry);
    void set_device_cap(int index, int value);
    void set_next_job_id(int job_id);
    // The nth call (1 = the next one) of that operation, by its Win32 name, throws SpoolerError; with
    // always, that call and every later one.
    void fail(const std::string& operation, std::string text = "scripted failure", int nth = 1,
              bool always = false);

    // EndDocPrinter waits while held, so a job stays in the middle of being sent; `holding` tells
    // whether a call waits now.
    void hold_end_doc(bool hold);
    bool holding() const;

    // ---- Record ----
    // "OpenPrinter(Office)", "GetJob(7)", "ClosePrinter", ... in call order.
    std::vector<std::string> calls() const;
    std::size_t count(const std::string& call) const;
    // Handles opened and not closed yet; device contexts created and not deleted yet.
    int open_handles() const;
    int open_dcs() const;
    std::string written() const;  // every byte given to WritePrinter
    std::vector<Drawn> drawn() const;
    std::vector<printing::DevMode> dc_devmodes() const;  // the DEVMODE each CreateDC received

    // ---- Spooler ----
    std::vector<printing::SpoolerPrinter> enum_printers() override;
    std::optional<std::string> default_printer() override;
    printing::PrinterHandle open_printer(const std::string& name) override;
    void close_printer(printing::PrinterHandle printer) override;
    printing::SpoolerPrinterInfo get_printer(printing::PrinterHandle printer) override;
    void document_properties(printing::PrinterHandle printer, const std::string& name,
                             printing::DevMode& devmode) override;
    printing::DeviceContext create_dc(const std::string& name, const printing::DevMode* devmode) override;
    void delete_dc(printing::DeviceContext dc) override;
    int get_device_caps(printing::DeviceContext dc, int index) override;
    int start_doc(printing::DeviceContext dc, const std::string& document_name) override;
    void start_page(printing::DeviceContext dc) override;
    void end_page(printing::DeviceContext dc) override;
    void end_doc(printing::DeviceContext dc) override;
    void abort_doc(printing::DeviceContext dc) override;
    void draw_bitmap(printing::DeviceContext dc, const printing::RgbBitmap& bitmap,
                     printing::DeviceRect rect) override;
    int start_doc_printer(printing::PrinterHandle printer, const std::string& document_name) override;
    void start_page_printer(printing::PrinterHandle printer) override;
    void write_printer(printing::PrinterHandle printer, std::string_view bytes) override;
    void end_page_printer(printing::PrinterHandle printer) override;
    void end_doc_printer(printing::PrinterHandle printer) override;
    std::optional<printing::SpoolerJob> get_job(printing::PrinterHandle printer, int job_id) override;
    void delete_job(printing::PrinterHandle printer, int job_id) override;
    std::optional<printing::TcpPortEntry> read_tcp_port(const std::string& port_name) override;

  private:
    struct Failure {
        int countdown;
        std::string text;
        bool always;
    };
    // Records the call and throws when a failure is due for it.
    void enter(const std::string& operation, const std::string& call);
    const std::string& printer_name(printing::PrinterHandle printer) const;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool hold_end_doc_ = false;
    int waiting_ = 0;
    std::vector<printing::SpoolerPrinter> printers_;
    std::optional<std::string> default_;
    std::map<std::string, printing::SpoolerPrinterInfo> info_;
    std::map<int, std::deque<std::optional<printing::SpoolerJob>>> jobs_;
    std::map<std::string, printing::TcpPortEntry> ports_;
    std::map<int, int> caps_;
    std::map<std::string, Failure> failures_;
    std::map<printing::PrinterHandle, std::string> handles_;
    std::map<printing::DeviceContext, std::string> dcs_;
    std::uintptr_t next_handle_ = 1;
    int next_job_id_ = 1;
    std::vector<std::string> calls_;
    std::string written_;
    std::vector<Drawn> drawn_;
    std::vector<printing::DevMode> dc_devmodes_;
};

// Puts a fake spooler in place for the scope and the system's back afterwards.
class ScopedSpooler {
  public:
    ScopedSpooler() : fake_(std::make_shared<FakeSpooler>()) { printing::install_spooler(fake_); }
    ~ScopedSpooler() { printing::install_spooler(nullptr); }
    ScopedSpooler(const ScopedSpooler&) = delete;
    ScopedSpooler& operator=(const ScopedSpooler&) = delete;
    FakeSpooler& operator*() const { return *fake_; }
    FakeSpooler* operator->() const { return fake_.get(); }

  private:
    std::shared_ptr<FakeSpooler> fake_;
};

}  // namespace kestrel::test
