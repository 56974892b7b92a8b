/*
 * Answers the program's print calls from state a test sets up beforehand, and keeps what the
 * program did for the test to check afterwards. Script setters, spooler operations and record
 * getters share one mutex, so they may run on different threads. Each spooler operation first
 * passes through enter, which logs the call and may throw a scripted failure. Only then does it
 * look up an answer or change state, so a call failed that way leaves nothing behind but its log
 * entry.
 */
#include "support/fake_spooler.h"

#include <algorithm>

namespace kestrel::test {

using namespace printing;

// ---- Script ----

void FakeSpooler::add_printer(const SpoolerPrinter& printer, SpoolerPrinterInfo info) {
    // Listing and opening use separate stores: enum_printers returns printers_ in the order added,
    // while open_printer and get_printer look only at info_. Adding a name twice lists it twice,
    // with the later info answering for both.
    std::lock_guard lock(mutex_);
    printers_.push_back(printer);
    info_[printer.name] = std::move(info);
}

void FakeSpooler::set_default(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    default_ = std::move(name);
}

void FakeSpooler::set_printer_info(const std::string& name, SpoolerPrinterInfo info) {
    std::lock_guard lock(mutex_);
    // A name never given to add_printer gets an entry here too, so it can be opened although
    // enum_printers doesn't list it.
    info_[name] = std::move(info);
}

void FakeSpooler::set_job(int job_id, std::vector<std::optional<SpoolerJob>> answers) {
    std::lock_guard lock(mutex_);
    // Replaces whatever answers were still queued for the job. An empty vector makes get_job
    // answer nullopt, the same as for an unknown id.
    jobs_[job_id] = std::deque<std::optional<SpoolerJob>>(answers.begin(), answers.end());
}

void FakeSpooler::set_port(const std::string& port_name, TcpPortEntry entry) {
    std::lock_guard lock(mutex_);
    ports_[port_name] = std::move(entry);
}

void FakeSpooler::set_device_cap(int index, int value) {
    std::lock_guard lock(mutex_);
    caps_[index] = value;
}

void FakeSpooler::set_next_job_id(int job_id) {
    std::lock_guard lock(mutex_);
    // start_doc and start_doc_printer draw from this one counter: after setting 7, the next two
    // documents get 7 and 8, whichever way they are sent.
    next_job_id_ = job_id;
}

void FakeSpooler::fail(const std::string& operation, std::string text, int nth, bool always) {
    std::lock_guard lock(mutex_);
    // One failure is kept per operation, so a second call for the same name replaces the first.
    // The key must equal the name passed to enter, such as "SetJob" for delete_job or "RegRead"
    // for read_tcp_port; another spelling never fires.
    failures_[operation] = Failure{nth, std::move(text), always};
}

// ---- Record ----

std::vector<std::string> FakeSpooler::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakeSpooler::count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    // Compares the whole logged text, so "OpenPrinter" doesn't match an entry
    // "OpenPrinter(Office)".
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

int FakeSpooler::open_handles() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(handles_.size());
}

int FakeSpooler::open_dcs() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(dcs_.size());
}

std::string FakeSpooler::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::vector<FakeSpooler::Drawn> FakeSpooler::drawn() const {
    std::lock_guard lock(mutex_);
    return drawn_;
}

std::vector<DevMode> FakeSpooler::dc_devmodes() const {
    std::lock_guard lock(mutex_);
    return dc_devmodes_;
}

// ---- Internals (called with the lock held) ----

void FakeSpooler::enter(const std::string& operation, const std::string& call) {
    // Logged before the failure check, so calls that throw are in the record too.
    calls_.push_back(call);
    auto it = failures_.find(operation);
    if (it == failures_.end()) return;
    Failure& f = it->second;
    // With nth = 3, the first two calls lower the countdown to 2 and then 1, and the third throws.
    if (f.countdown > 1) {
        --f.countdown;
        return;
    }
    // f refers into the map entry, so the text must be built before the erase below destroys it.
    std::string text = operation + ": " + f.text;
    if (!f.always) failures_.erase(it);
    throw SpoolerError(text);
}

const std::string& FakeSpooler::printer_name(PrinterHandle printer) const {
    auto it = handles_.find(printer);
    if (it == handles_.end()) throw SpoolerError("invalid printer handle");
    // The reference points into handles_ and holds only until that handle is closed, so use it
    // under the same lock.
    return it->second;
}

// ---- Spooler ----

std::vector<SpoolerPrinter> FakeSpooler::enum_printers() {
    std::lock_guard lock(mutex_);
    enter("EnumPrinters", "EnumPrinters");
    return printers_;
}

std::optional<std::string> FakeSpooler::default_printer() {
    std::lock_guard lock(mutex_);
    enter("GetDefaultPrinter", "GetDefaultPrinter");
    return default_;
}

PrinterHandle FakeSpooler::open_printer(const std::string& name) {
    std::lock_guard lock(mutex_);
    enter("OpenPrinter", "OpenPrinter(" + name + ")");
    if (!info_.count(name)) throw SpoolerError("OpenPrinter: The printer name is invalid. (1801)");
    // Printer handles and device contexts take numbers from the same counter, so one is never
    // mistaken for the other.
    PrinterHandle h = next_handle_++;
    handles_[h] = name;
    return h;
}

void FakeSpooler::close_printer(PrinterHandle printer) {
    std::lock_guard lock(mutex_);
    enter("ClosePrinter", "ClosePrinter");
    // A handle whose close was made to fail stays in handles_ and still counts in open_handles.
    if (!handles_.erase(printer)) throw SpoolerError("ClosePrinter: invalid printer handle");
}

SpoolerPrinterInfo FakeSpooler::get_printer(PrinterHandle printer) {
    std::lock_guard lock(mutex_);
    enter("GetPrinter", "GetPrinter");
    // Looked up by name on each call, so set_printer_info also changes the answer for handles
    // already open.
    return info_.at(printer_name(printer));
}

void FakeSpooler::document_properties(PrinterHandle printer, const std::string& name, DevMode& devmode) {
    std::lock_guard lock(mutex_);
    enter("DocumentProperties", "DocumentProperties(" + name + ")");
    // Called only for its check: an unknown handle throws.
    printer_name(printer);
}

DeviceContext FakeSpooler::create_dc(const std::string& name, const DevMode* devmode) {
    std::lock_guard lock(mutex_);
    enter("CreateDC", "CreateDC(" + name + (devmode ? ", DEVMODE)" : ")"));
    DeviceContext dc = next_handle_++;
    dcs_[dc] = name;
    // A null devmode is stored as a default one, which keeps one entry per created context; the
    // logged text tells the two cases apart.
    dc_devmodes_.push_back(devmode ? *devmode : DevMode{});
    return dc;
}

void FakeSpooler::delete_dc(DeviceContext dc) {
    std::lock_guard lock(mutex_);
    enter("DeleteDC", "DeleteDC");
    if (!dcs_.erase(dc)) throw SpoolerError("DeleteDC: invalid device context");
}

int FakeSpooler::get_device_caps(DeviceContext dc, int index) {
    std::lock_guard lock(mutex_);
    enter("GetDeviceCaps", "GetDeviceCaps(" + std::to_string(index) + ")");
    auto it = caps_.find(index);
    return it == caps_.end() ? 0 : it->second;
}

int FakeSpooler::start_doc(DeviceContext dc, const std::string& document_name) {
    std::lock_guard lock(mutex_);
    enter("StartDoc", "StartDoc(" + document_name + ")");
    // A scripted failure throws before this, so it uses up no job id.
    return next_job_id_++;
}

void FakeSpooler::start_page(DeviceContext) {
    std::lock_guard lock(mutex_);
    enter("StartPage", "StartPage");
}

void FakeSpooler::end_page(DeviceContext) {
    std::lock_guard lock(mutex_);
    enter("EndPage", "EndPage");
}

void FakeSpooler::end_doc(DeviceContext) {
    std::lock_guard lock(mutex_);
    enter("EndDoc", "EndDoc");
}

void FakeSpooler::abort_doc(DeviceContext) {
    std::lock_guard lock(mutex_);
    enter("AbortDoc", "AbortDoc");
}

void FakeSpooler::draw_bitmap(DeviceContext, const RgbBitmap& bitmap, DeviceRect rect) {
    std::lock_guard lock(mutex_);
    enter("StretchDIBits", "StretchDIBits(" + std::to_string(bitmap.width) + "x" +
                               std::to_string(bitmap.height) + " → " + std::to_string(rect.left) + "," +
                               std::to_string(rect.top) + "," + std::to_string(rect.right) + "," +
                               std::to_string(rect.bottom) + ")");
    drawn_.push_back({bitmap.width, bitmap.height, rect});
}

int FakeSpooler::start_doc_printer(PrinterHandle printer, const std::string& document_name) {
    std::lock_guard lock(mutex_);
    enter("StartDocPrinter", "StartDocPrinter(" + document_name + ", RAW)");
    printer_name(printer);
    return next_job_id_++;
}

void FakeSpooler::start_page_printer(PrinterHandle) {
    std::lock_guard lock(mutex_);
    enter("StartPagePrinter", "StartPagePrinter");
}

void FakeSpooler::write_printer(PrinterHandle, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    enter("WritePrinter", "WritePrinter(" + std::to_string(bytes.size()) + ")");
    // Bytes from all documents run together in one string; the log holds just the size of each
    // write.
    written_.append(bytes);
}

void FakeSpooler::end_page_printer(PrinterHandle) {
    std::lock_guard lock(mutex_);
    enter("EndPagePrinter", "EndPagePrinter");
}

void FakeSpooler::end_doc_printer(PrinterHandle) {
    // wait needs a unique_lock, since it gives up the mutex while blocked; other calls,
    // hold_end_doc among them, can then go on.
    std::unique_lock lock(mutex_);
    ++waiting_;
    released_.wait(lock, [this] { return !hold_end_doc_; });
    --waiting_;
    // Comes after the wait, so a held call isn't in the log yet. A test should look at holding()
    // to learn that the call has arrived.
    enter("EndDocPrinter", "EndDocPrinter");
}

void FakeSpooler::hold_end_doc(bool hold) {
    std::lock_guard lock(mutex_);
    hold_end_doc_ = hold;
    released_.notify_all();
}

bool FakeSpooler::holding() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
}

std::optional<SpoolerJob> FakeSpooler::get_job(PrinterHandle printer, int job_id) {
    std::lock_guard lock(mutex_);
    enter("GetJob", "GetJob(" + std::to_string(job_id) + ")");
    printer_name(printer);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end() || it->second.empty()) return std::nullopt;
    auto answer = it->second.front();
    // The last answer is never removed, so it repeats: with A, B, nullopt queued, calls give A, B,
    // nullopt, nullopt.
    if (it->second.size() > 1) it->second.pop_front();
    return answer;
}

void FakeSpooler::delete_job(PrinterHandle printer, int job_id) {
    std::lock_guard lock(mutex_);
    enter("SetJob", "SetJob(" + std::to_string(job_id) + ", DELETE)");
    // The request is only logged; get_job keeps following its script, so a test that wants the job
    // gone must queue a nullopt.
    printer_name(printer);
}

std::optional<TcpPortEntry> FakeSpooler::read_tcp_port(const std::string& port_name) {
    std::lock_guard lock(mutex_);
    enter("RegRead", "RegRead(" + port_name + ")");
    auto it = ports_.find(port_name);
    if (it == ports_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kestrel::test
