// Hot folders printing for real: the watcher hands files to AppState's running server, which prints
// them through a CUPS queue into ippeveprinter. Each file must arrive at the printer exactly once
// and end where its outcome says.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "desktop/app_state.h"
#include "desktop/hot_folders.h"
#include "support/peers.h"
#include "support/test_pdf.h"
#include "support/test_support.h"

namespace kestrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::Json;
using test::write_text;

// The scan period handed to the watcher. The pauses below are multiples of it, so they keep their
// meaning if it changes.
constexpr auto INTERVAL = 250ms;

// Polls until the condition holds or the time runs out. Qt events are processed between the
// checks, because a plain sleep would hold up anything queued for this thread's event loop. The
// condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Lets a fixed time pass with events still being handled: the condition never holds, so the wait
// runs to its timeout and the false result is dropped. Used to give an unwanted extra print the
// time to show up.
void settle(std::chrono::milliseconds how_long) {
    wait_until([] { return false; }, how_long);
}

// Builds the whole chain in order of dependence: the printer, a CUPS queue pointing at its
// address, the saved configuration, then the server. The watcher is left to each test, which calls
// watch with its own folder records.
struct PrintingFolders : ::testing::Test {
    void SetUp() override {
        KESTREL_REQUIRE_PEER(test::cups_missing());
        KESTREL_REQUIRE_PEER(test::ippeveprinter_missing());
        test::IppEvePrinter::Options o;
        o.extra_args = {"-c", "/bin/true"};  // each job ends at once
        printer = std::make_unique<test::IppEvePrinter>(o);
        // FAIL returns from SetUp, so the lines below never use a printer that did not start.
        // GoogleTest then skips the test body but still runs TearDown, where resetting empty
        // pointers is harmless.
        if (!printer->running()) FAIL() << printer->error();
        queue = std::make_unique<test::CupsQueue>(printer->uri());
        if (!queue->ok()) FAIL() << queue->error();
        Config config = app::DEFAULT_CONFIG();
        config["host"] = "127.0.0.1";
        config["port"] = test::free_port();
        // Saved before AppState is constructed, so the host and the free port are already in place
        // when the server starts.
        app::save_config(config);
        state = std::make_unique<AppState>();
        state->start_server();
        // The server may not be up when start_server returns, and a file handed over too early
        // could be refused, so the tests begin only once it reports "running".
        ASSERT_TRUE(wait_until([&] { return state->state() == "running"; })) << state->state_message();
        test::write_test_pdf(pdf, 1);
    }
    void TearDown() override {
        // The watcher goes first because its submit callback uses state; in the other order a late
        // scan would call through an empty pointer.
        watcher.reset();
        state.reset();
    }
    // Fills folders before the watcher exists, since the callback reads that member without a
    // lock. The list must not be changed while the watcher runs.
    void watch(std::vector<Json> records) {
        folders = Json::array();
        for (auto& r : records) folders.push_back(r);
        watcher = std::make_unique<HotFolders>(
            [this] { return folders; },
            [this](const std::string& path, const Json& folder, HotFolders::Done done) {
                return state->submit_folder_file(path, folder, std::move(done));
            },
            INTERVAL);
        watcher->start();
    }
    // Makes a record for the fixture's own queue. Keys in extra are applied last and replace the
    // defaults, which is how one folder gets a printer that does not exist.
    Json record(const fs::path& dir, Json extra = Json::object()) {
        Json r{{"path", app::path_text(dir)}, {"printer", queue->name()}};
        for (auto& [k, v] : extra.items()) r[k] = v;
        return r;
    }
    std::size_t received() const { return printer->received().size(); }

    // First among the members, so it outlives the rest and is ready when pdf is initialised from
    // its root.
    test::IsolatedData data;
    std::unique_ptr<test::IppEvePrinter> printer;
    std::unique_ptr<test::CupsQueue> queue;
    std::unique_ptr<AppState> state;
    std::unique_ptr<HotFolders> watcher;
    Json folders;
    test::TempDir in, deleting, wrong;
    fs::path pdf = data.root() / "source.pdf";
};

// The sub-folder names are UTF-8 text with Cyrillic letters, so they are converted explicitly
// instead of relying on the platform's narrow encoding.
fs::path sub(const fs::path& dir, const char* name) {
    return dir / app::u8path(name);
}

TEST_F(PrintingFolders, EachFileIsPrintedOnceAndEndsWhereItsOutcomeSays) {
    watch({record(in.path()), record(deleting.path(), {{"after", "delete"}}),
           record(wrong.path(), {{"printer", "Няма такъв принтер"}})});
    std::string bytes = test::read_text(pdf);

    // These hold a valid PDF, so only their names can be the reason they are left alone.
    for (const char* ignored : {"~lock.pdf", ".hidden.pdf", "notes.docx"})
        write_text(in.path() / ignored, bytes);
    write_text(in.path() / "empty.pdf", "");
    fs::copy_file(pdf, in.path() / "SCAN.PDF");
    fs::copy_file(pdf, in.path() / "label.pdf");
    fs::copy_file(pdf, deleting.path() / "gone.pdf");
    fs::copy_file(pdf, wrong.path() / "nowhere.pdf");
    {
        // A program writing its PDF slowly, over many scan intervals.
        std::ofstream slow(in.path() / "slow.pdf", std::ios::binary);
        // Rounded up so that at most ten chunks are written: 1000 bytes give chunks of 101, nine
        // full ones and a last one of 91. With half an interval after each, the writing lasts
        // about 1.25 seconds, or five scans.
        std::size_t chunk = bytes.size() / 10 + 1;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            slow << bytes.substr(at, chunk) << std::flush;
            settle(INTERVAL / 2);
        }
    }
    auto done = sub(in.path(), DONE_DIR);
    // Waits for every outcome at once: three files moved to the done folder, one deleted, and one
    // in the error folder.
    ASSERT_TRUE(wait_until([&] {
        return fs::exists(done / "SCAN.PDF") && fs::exists(done / "label.pdf") &&
               fs::exists(done / "slow.pdf") && !fs::exists(deleting.path() / "gone.pdf") &&
               fs::exists(sub(wrong.path(), ERROR_DIR) / "nowhere.pdf");
    })) << "printer received "
        << received();
    // Four of the five files reach the printer: SCAN, label, slow and gone. The file for the
    // unknown printer must not.
    ASSERT_TRUE(printer->wait_for_files(4))
        << test::run_command({"lpstat", "-W", "all", "-o", queue->name()}).output << received();

    // A second label.pdf while the first is in "Отпечатани"; the empty file gets its content.
    write_text(in.path() / "label.pdf", bytes + "\n% second\n");
    write_text(in.path() / "empty.pdf", bytes);
    // The done folder already has a label.pdf, so its presence there would prove nothing; the
    // second one is finished when it leaves the watched folder.
    ASSERT_TRUE(
        wait_until([&] { return !fs::exists(in.path() / "label.pdf") && fs::exists(done / "empty.pdf"); }));
    ASSERT_TRUE(printer->wait_for_files(6));
    // Two more seconds, so that a file printed twice would raise the count before it is checked.
    settle(INTERVAL * 8);
    EXPECT_EQ(received(), 6u);  // SCAN, label ×2, slow, gone, empty: each once
    EXPECT_EQ(test::read_text(done / "label.pdf"), bytes);
    int stamped = 0;
    // Exactly one name begins with "label_": the second file was renamed on arrival, and the first
    // kept both its name and its content.
    for (const auto& e : fs::directory_iterator(done))
        stamped += e.path().filename().string().rfind("label_", 0) == 0;
    EXPECT_EQ(stamped, 1);
    EXPECT_EQ(test::read_text(done / "slow.pdf"), bytes);  // taken whole, not half-written
    for (const char* ignored : {"~lock.pdf", ".hidden.pdf", "notes.docx"})
        EXPECT_TRUE(fs::exists(in.path() / ignored));
    // Neither folder is made without need: a deleted file uses no done folder, and no file from
    // the first folder failed.
    EXPECT_FALSE(fs::exists(sub(deleting.path(), DONE_DIR)));
    EXPECT_FALSE(fs::exists(sub(in.path(), ERROR_DIR)));

    // The failed job says why.
    bool found = false;
    for (const auto& job : state->store().recent(50))
        if (job.title == "nowhere.pdf") {
            found = true;
            EXPECT_EQ(job.state, "error");
            EXPECT_EQ(job.message, "Принтерът не е намерен");
        }
    // Without this check the test would pass even if the failed job were missing from the store,
    // as the loop would compare nothing.
    EXPECT_TRUE(found);
}

TEST_F(PrintingFolders, AFolderRemovedAndCreatedAgainIsPrintedFromAgain) {
    watch({record(in.path())});
    fs::copy_file(pdf, in.path() / "one.pdf");
    ASSERT_TRUE(printer->wait_for_files(1));
    // The file must be in the done folder before the directory is removed, or the removal would
    // race with the watcher's move.
    ASSERT_TRUE(wait_until([&] { return fs::exists(sub(in.path(), DONE_DIR) / "one.pdf"); }));
    fs::remove_all(in.path());
    // Long enough for several scans to find the folder missing, which must not stop the watcher.
    settle(INTERVAL * 4);
    fs::create_directories(in.path());
    fs::copy_file(pdf, in.path() / "two.pdf");
    ASSERT_TRUE(wait_until([&] { return fs::exists(sub(in.path(), DONE_DIR) / "two.pdf"); }));
    // The file is done once CUPS has the job; the printer may get it a moment later.
    EXPECT_TRUE(printer->wait_for_files(2));
    settle(INTERVAL * 4);
    EXPECT_EQ(received(), 2u);
}

}  // namespace
}  // namespace kestrel::desktop
