// The Win32 spooler binding and the Windows logic over it, built with mingw-w64 and run under Wine
// against this machine's CUPS. run_wine_test.sh creates a raw CUPS queue on a loopback port and passes
// its name and port; the sink on that port is this program itself, so what reached the "printer" is
// checked byte for byte here.
//
// Environment: KESTREL_WINE_QUEUE (the queue), KESTREL_WINE_SINK_PORT (its socket:// port),
// KESTREL_WINE_PAGE (a PPM picture of a one-page PDF, rendered by pdftoppm on the Linux side).
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <winspool.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/fsutil.h"
#include "desktop/registry.h"
#include "maintenance/crash.h"
#include "printing/network_engines.h"
#include "printing/page_placement.h"
#include "printing/spooler.h"
#include "printing/tcp_send.h"
#include "status/printer_status.h"
#include "status/tracking.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string setting(const char* name) {
    auto v = app::env(name);
    if (!v || v->empty()) {
        ADD_FAILURE() << name << " is not set (run this program through run_wine_test.sh)";
        return {};
    }
    return *v;
}

// The port-9100 printer behind the CUPS queue: accepts connections and keeps every byte of each.
class Sink {
  public:
    explicit Sink(int port) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        BOOL yes = TRUE;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0)
            throw std::runtime_error("the sink cannot listen on port " + std::to_string(port));
        thread_ = std::thread([this] { serve(); });
    }
    ~Sink() {
        stopping_ = true;
        ::closesocket(listener_);
        thread_.join();
    }
    // The bytes of every connection that ended, waiting up to `limit` for at least `count` of them.
    std::vector<std::string> jobs(std::size_t count, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (jobs_.size() >= count || std::chrono::steady_clock::now() > until) return jobs_;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

  private:
    void serve() {
        while (!stopping_) {
            SOCKET s = ::accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            std::string bytes;
            char buffer[65536];
            for (int n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, n);
            ::closesocket(s);
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(bytes));
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> jobs_;
};

struct WineSpooler : ::testing::Test {
    std::string queue = setting("KESTREL_WINE_QUEUE");
    int port = std::atoi(setting("KESTREL_WINE_SINK_PORT").c_str());
    std::shared_ptr<printing::Spooler> spooler = printing::make_system_spooler();
    fs::path dir = fs::temp_directory_path() / ("kestrel-wine-" + std::to_string(GetCurrentProcessId()));

    WineSpooler() { fs::create_directories(dir); }
    ~WineSpooler() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    printing::Printer printer() const {
        printing::Printer p;
        p.id = queue;
        p.name = queue;
        p.port = "CUPS:" + queue;
        p.engine = "builtin";
        return p;
    }
    std::string write_file(const std::string& name, const std::string& bytes) const {
        auto path = dir / app::u8path(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return app::path_text(path);
    }
};

TEST_F(WineSpooler, EnumPrintersListsTheCupsQueueAndItsStatusIsRead) {
    bool found = false;
    for (const auto& p : spooler->enum_printers())
        if (p.name == queue) {
            found = true;
            EXPECT_EQ(p.port, "CUPS:" + queue);
        }
    EXPECT_TRUE(found) << queue << " is not among the spooler's printers";

    auto status = status::get_status(printer());
    EXPECT_EQ(status.source, "Windows");
    EXPECT_EQ(status.ready, std::optional<bool>(true)) << status.text;
}

TEST_F(WineSpooler, RawJobReachesThePrinterByteForByteAndIsFollowedUntilItLeavesTheQueue) {
    Sink sink(port);
    std::string label = "^XA^FO50,50^A0N,40,40^FDЕтикет 1^FS^XZ\n";
    for (int i = 0; i < 2000; ++i) label += "^XA^FO10,10^FD" + std::to_string(i) + "^FS^XZ\n";
    const std::string file = write_file("етикет.zpl", label);

    const int job = printing::_print_raw_windows(file, queue, 2, "Етикет");
    EXPECT_GT(job, 0);

    status::WatchTiming timing;
    timing.timeout = 60s;
    timing.interval = 200ms;
    std::vector<std::string> progress;
    auto result = status::watch_job(
        printer(), printing::SpoolHandle{"windows", "", job}, [&](const std::string& text) { progress.push_back(text); },
        status::StopTest{}, timing);
    EXPECT_EQ(result.state, "printed") << result.message;

    auto jobs = sink.jobs(1, 30s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], label + label);  // both copies, in one job, every byte
}

// Wine 8 accepts SetJob(JOB_CONTROL_DELETE) for a job being spooled but neither removes it nor stops
// it from printing (docs/windows.md); what runs here is the binding's call and the spooler's yes. That
// the job then leaves the queue is the fake spooler's part of the tests.
TEST_F(WineSpooler, CancelReachesTheSpoolerAndIsAccepted) {
    Sink sink(port);
    printing::OpenedPrinter opened(*spooler, queue);
    const int job = spooler->start_doc_printer(opened.handle(), "Отказан");
    spooler->start_page_printer(opened.handle());
    spooler->write_printer(opened.handle(), "^XA^FDотказан^FS^XZ\n");
    ASSERT_TRUE(spooler->get_job(opened.handle(), job).has_value());

    EXPECT_TRUE(status::cancel_spool(printer(), printing::SpoolHandle{"windows", "", job}));
    EXPECT_NO_THROW(spooler->delete_job(opened.handle(), job));
    spooler->end_page_printer(opened.handle());
    spooler->end_doc_printer(opened.handle());
    sink.jobs(1, 10s);  // Wine prints it anyway; let it finish before the next test's sink
}

// A picture of the page (binary PPM, as pdftoppm writes it) as 24-bit rows.
struct Picture {
    int width = 0, height = 0;
    std::string rgb;
};

Picture read_ppm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    Picture p;
    in >> magic >> p.width >> p.height >> max;
    in.get();
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    in.read(p.rgb.data(), static_cast<std::streamsize>(p.rgb.size()));
    if (magic != "P6" || max != 255 || !in) throw std::runtime_error("not a binary PPM: " + path);
    return p;
}

TEST_F(WineSpooler, GdiPageOfARenderedPdfProducesAPrintJob) {
    Sink sink(port);
    Picture page = read_ppm(setting("KESTREL_WINE_PAGE"));
    // Rows of a device-independent bitmap start on 4-byte boundaries.
    const int stride = (page.width * 3 + 3) / 4 * 4;
    std::string rows(static_cast<std::size_t>(stride) * page.height, '\0');
    for (int y = 0; y < page.height; ++y)
        rows.replace(static_cast<std::size_t>(y) * stride, page.width * 3, page.rgb, static_cast<std::size_t>(y) * page.width * 3,
                     page.width * 3);

    auto dc = spooler->create_dc(queue, nullptr);
    const int dpi = spooler->get_device_caps(dc, LOGPIXELSX);
    const std::pair<int, int> printable{spooler->get_device_caps(dc, HORZRES),
                                        spooler->get_device_caps(dc, VERTRES)};
    EXPECT_GT(dpi, 0);
    auto at = printing::place_page(595, 842, "fit", dpi, dpi, printable,
                                   {spooler->get_device_caps(dc, PHYSICALWIDTH),
                                    spooler->get_device_caps(dc, PHYSICALHEIGHT)},
                                   {spooler->get_device_caps(dc, PHYSICALOFFSETX),
                                    spooler->get_device_caps(dc, PHYSICALOFFSETY)});
    const int job = spooler->start_doc(dc, "Страница");
    EXPECT_GT(job, 0);
    spooler->start_page(dc);
    spooler->draw_bitmap(dc,
                         printing::RgbBitmap{reinterpret_cast<const std::uint8_t*>(rows.data()), page.width,
                                             page.height, stride},
                         printing::DeviceRect{at.x, at.y, at.x + at.width, at.y + at.height});
    spooler->end_page(dc);
    spooler->end_doc(dc);
    spooler->delete_dc(dc);

    auto jobs = sink.jobs(1, 60s);
    ASSERT_EQ(jobs.size(), 1u) << "no job reached the printer";
    // Wine's printer driver speaks PostScript; the page's picture is in it.
    EXPECT_EQ(jobs[0].rfind("%!PS", 0), 0u) << jobs[0].substr(0, 64);
    EXPECT_GT(jobs[0].size(), 10'000u);
}

// The registry key of a standard TCP/IP port, written as the port monitor writes it.
void write_port_key(const std::wstring& port, const std::wstring& host, DWORD number, DWORD protocol) {
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Standard TCP/IP Port\\Ports\\" + port;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto bytes = [](const std::wstring& s) { return static_cast<DWORD>((s.size() + 1) * sizeof(wchar_t)); };
    RegSetValueExW(key, L"HostName", 0, REG_SZ, reinterpret_cast<const BYTE*>(host.c_str()), bytes(host));
    RegSetValueExW(key, L"IPAddress", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
    RegSetValueExW(key, L"PortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegSetValueExW(key, L"Protocol", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&protocol), sizeof protocol);
    RegCloseKey(key);
}

TEST(WineRegistry, StandardTcpIpPortIsReadAndGivesThePrintersAddress) {
    write_port_key(L"Склад_етикети", L"printer.local", 9101, 1);
    auto entry = printing::make_system_spooler()->read_tcp_port("Склад_етикети");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->host_name, "printer.local");
    EXPECT_EQ(entry->port_number, 9101u);
    EXPECT_EQ(entry->protocol, 1u);
    EXPECT_FALSE(printing::make_system_spooler()->read_tcp_port("Няма_такъв").has_value());

    printing::Printer p;
    p.name = "Етикети";
    p.port = "Склад_етикети";
    auto info = printing::printer_network_info(p);
    EXPECT_EQ(info.host, std::optional<std::string>("printer.local"));
    EXPECT_EQ(info.raw_port, std::optional<int>(9101));
}

TEST(WineRegistry, AutostartValuesRoundTripInTheUsersRunKey) {
    auto registry = desktop::system_registry();
    ASSERT_TRUE(registry);
    const std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    const std::string command = "\"C:\\Потребители\\Иван\\Velmo Kestrel\\velmo-kestrel.exe\" --background";
    registry->write_string(run, "Velmo Kestrel", command);
    EXPECT_EQ(registry->read_string(run, "Velmo Kestrel"), std::optional<std::string>(command));

    // The same value as the system's own reader sees it.
    wchar_t seen[512];
    DWORD size = sizeof seen;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                           L"Velmo Kestrel", RRF_RT_REG_SZ, nullptr, seen, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(app::path_text(fs::path(std::wstring(seen))), command);

    const std::string approved = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
    const std::vector<std::uint8_t> bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    registry->write_binary(approved, "Velmo Kestrel", bytes);
    EXPECT_EQ(registry->read_binary(approved, "Velmo Kestrel"), std::optional<std::vector<std::uint8_t>>(bytes));

    registry->delete_value(run, "Velmo Kestrel");
    registry->delete_value(run, "Velmo Kestrel");  // a value that is not there: not an error
    EXPECT_FALSE(registry->read_string(run, "Velmo Kestrel").has_value());
    EXPECT_FALSE(registry->read_string("Software\\Няма такъв ключ", "x").has_value());
    registry->delete_value(approved, "Velmo Kestrel");
}

TEST(WineSockets, RefusedPortFailsAsRefusedNotAsATimeOut) {
    // A port nobody listens on: bind one and close it again.
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::closesocket(s);
    const int closed = ntohs(address.sin_port);
    try {
        printing::tcp_send("127.0.0.1", closed, {"data"}, 15s);
        ADD_FAILURE() << "sending to a closed port succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("изтече времето"), std::string::npos) << e.what();
        EXPECT_TRUE(app::valid_utf8(e.what())) << e.what();  // the system's text, whatever its code page
    }
}

TEST(WineText, CyrillicPathsAndEnvironmentValuesSurvive) {
    SetEnvironmentVariableW(L"KESTREL_WINE_NAME", L"Иван Петров");
    EXPECT_EQ(app::env("KESTREL_WINE_NAME"), std::optional<std::string>("Иван Петров"));

    auto folder = fs::temp_directory_path() / app::u8path("Потребител Иванов");
    fs::create_directories(folder);
    auto path = folder / app::u8path("доклад.txt");
    std::FILE* f = app::open_file(path, "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("ред\n", f);
    std::fclose(f);
    EXPECT_EQ(app::read_file(path), std::optional<std::string>("ред\n"));
    fs::remove_all(folder);
}

// The child of the crash test: a crash log, two more threads waiting, then a fault.
int crash_child(const std::string& log) {
    if (!maintenance::crash::install(app::u8path(log))) return 2;
    std::promise<void> never;
    auto wait = never.get_future().share();
    std::thread a([wait] { wait.wait(); });
    std::thread b([wait] { wait.wait(); });
    std::this_thread::sleep_for(200ms);
    volatile int* nothing = nullptr;
    *nothing = 1;
    a.join();
    b.join();
    return 0;
}

TEST(WineCrashLog, WritesEveryThreadWithItsStack) {
    auto log = fs::temp_directory_path() / ("kestrel-crash-" + std::to_string(GetCurrentProcessId()) + ".log");
    fs::remove(log);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --crash-child \"" + log.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 60'000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));

    auto text = app::read_file(log).value_or("");
    EXPECT_NE(text.find("EXCEPTION_ACCESS_VIOLATION"), std::string::npos) << text;
    EXPECT_NE(text.find("=== Край на записа ==="), std::string::npos) << text;
    // The faulting thread and both waiting ones, each with frames of this program.
    int threads = 0;
    for (auto at = text.find("--- Нишка "); at != std::string::npos; at = text.find("--- Нишка ", at + 1)) ++threads;
    EXPECT_GE(threads, 3) << text;
    EXPECT_EQ(text.find("(стекът не може да се прочете)"), std::string::npos) << text;
    fs::remove(log);
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--crash-child") return kestrel::crash_child(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
