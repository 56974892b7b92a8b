// The hot-folder watcher on real folders with a recording submitter: what it takes, when, and where
// each file ends. The same watcher printing through a real CUPS queue is in hot_folders_print_test.
#include "desktop/hot_folders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "app/fsutil.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::Json;
using test::TempDir;
using test::write_text;

// Much shorter than in the printing test, as submissions here are answered in memory.
constexpr auto INTERVAL = 40ms;

// Polls with plain sleeps and runs no event loop, so the watcher has to make progress on its own
// while the test's thread is blocked.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Records every submission; answers them with the state `answer` at once, or keeps them for the test
// to finish (answer empty). `accept` false plays a server that is not running.
struct Recorder {
    // Guards paths and pending, which the submit callback fills while the test thread reads them.
    std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<HotFolders::Done> pending;
    std::string answer = "printed";
    // Atomic because a test flips it while the watcher is running, outside the mutex.
    std::atomic<bool> accept{true};

    // The callback captures this, so the recorder must outlive any watcher that uses it. A refused
    // file is not recorded, and its completion is dropped uncalled.
    HotFolders::Submit submit() {
        return [this](const std::string& path, const Json&, HotFolders::Done done) {
            if (!accept) return false;
            std::lock_guard lock(mutex);
            paths.push_back(app::path_text(app::u8path(path).filename()));
            if (answer.empty()) {
                pending.push_back(std::move(done));
            } else {
                app::Job job;
                job.state = answer;
                // Called before submit has returned and with the mutex held. The watcher must
                // therefore cope with a job that ends during its own submission, and the
                // completion must not call back into the recorder.
                done(job);
            }
            return true;
        };
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        return paths;
    }
    // Takes the lock through names, so calling it with the mutex already held would deadlock.
    std::size_t count(const std::string& name) {
        auto n = names();
        return std::count(n.begin(), n.end(), name);
    }
};

// Runs a watcher over one temporary folder, with a recorder standing in for the server.
struct Watched : ::testing::Test {
    // Sets the folder record before the watcher exists, then adds the extra keys to it, such as
    // enabled. Tests that need files present at the first scan write them before calling this.
    void start(Json extra = Json::object(), std::chrono::milliseconds interval = INTERVAL) {
        folder = Json{{"path", app::path_text(dir.path())}};
        for (auto& [k, v] : extra.items()) folder[k] = v;
        watcher = std::make_unique<HotFolders>(
            [this] {
                // The watcher asks for the list again as it runs, while set_folder may be
                // replacing the record from the test thread.
                std::lock_guard lock(config_mutex);
                return Json::array({folder});
            },
            recorder.submit(), interval);
        watcher->start();
    }
    void set_folder(Json f) {
        std::lock_guard lock(config_mutex);
        folder = std::move(f);
    }
    fs::path done_dir() const { return dir.path() / app::u8path(DONE_DIR); }
    fs::path error_dir() const { return dir.path() / app::u8path(ERROR_DIR); }
    // A few scans go by.
    static void scans(int n = 5) { std::this_thread::sleep_for(INTERVAL * n); }

    TempDir dir;
    std::mutex config_mutex;
    Json folder;
    Recorder recorder;
    // Declared last so that it is destroyed first, while the recorder, the record and the mutex
    // its callbacks use still exist.
    std::unique_ptr<HotFolders> watcher;
};

// The content is read even for an unknown extension, which just leaves both the type and the kind
// empty. A .zpl file has a kind but no content type, and a missing file throws instead of passing
// for an empty one.
TEST(HotFolderFiles, ReadFileGivesTheTypeByExtensionInAnyCase) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* type;
        const char* kind;
    };
    for (auto c : {Case{"SCAN.PDF", "application/pdf", ""}, Case{"a.Jpeg", "image/jpeg", "image"},
                   Case{"l.zpl", "", "raw"}, Case{"n.txt", "text/plain", "text"}, Case{"x.docx", "", ""}}) {
        write_text(dir.path() / c.name, "bytes");
        auto f = read_file(dir.path() / c.name);
        EXPECT_EQ(f.content, "bytes") << c.name;
        EXPECT_EQ(f.content_type, c.type) << c.name;
        EXPECT_EQ(f.kind, c.kind) << c.name;
    }
    EXPECT_THROW(read_file(dir.path() / "missing.pdf"), std::runtime_error);
}

// Walks through the three steps of choosing a name: the plain name while it is free, then one with
// the time added, then the same with a counter that starts at 2.
TEST(HotFolderFiles, AFreeTargetNeverNamesAnExistingFile) {
    TempDir dir;
    std::tm t{};
    // In std::tm years count from 1900 and months from 0, so month 2 is March and the expected
    // stamp reads 20240315_093012.
    t.tm_year = 2024 - 1900, t.tm_mon = 2, t.tm_mday = 15, t.tm_hour = 9, t.tm_min = 30, t.tm_sec = 12;
    // Lets mktime work out daylight saving itself, so the local time keeps its 09:30:12 whatever
    // the time zone.
    t.tm_isdst = -1;
    auto when = std::chrono::system_clock::from_time_t(std::mktime(&t));
    EXPECT_EQ(free_target(dir.path(), "faktura.pdf", when), dir.path() / "faktura.pdf");
    write_text(dir.path() / "faktura.pdf", "1");
    EXPECT_EQ(free_target(dir.path(), "faktura.pdf", when), dir.path() / "faktura_20240315_093012.pdf");
    write_text(dir.path() / "faktura_20240315_093012.pdf", "2");
    EXPECT_EQ(free_target(dir.path(), "faktura.pdf", when), dir.path() / "faktura_20240315_093012_2.pdf");
}

TEST_F(Watched, TakesSupportedVisibleFilesOnceAndMovesThemToThePrintedFolder) {
    for (const char* name : {"~lock.pdf", ".hidden.pdf", "notes.docx", "SCAN.PDF", "label.zpl"})
        write_text(dir.path() / name, "content");
    fs::create_directories(dir.path() / "sub");
    // A supported file one level down, to show that the scan does not enter sub-folders.
    write_text(dir.path() / "sub" / "inner.pdf", "content");
    start();
    ASSERT_TRUE(eventually([&] { return fs::exists(done_dir() / "label.zpl"); }));
    ASSERT_TRUE(eventually([&] { return fs::exists(done_dir() / "SCAN.PDF"); }));
    // Some more scans after both files have landed, so that a second submission or a wrongly taken
    // file would show in the list.
    scans();
    auto names = recorder.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"SCAN.PDF", "label.zpl"}));
    for (const char* left : {"~lock.pdf", ".hidden.pdf", "notes.docx"})
        EXPECT_TRUE(fs::exists(dir.path() / left));
    EXPECT_TRUE(fs::exists(dir.path() / "sub" / "inner.pdf"));
    EXPECT_TRUE(watcher->in_progress().empty());
}

TEST_F(Watched, AFileIsTakenOnlyAfterItStopsGrowingAndNeverWhileEmpty) {
    // A longer interval than the writer's pace by far, so that a busy machine pausing the writer
    // does not make it look finished.
    constexpr auto interval = 200ms;
    // At this interval the writer adds a chunk every 25 ms, about eight between two scans, so
    // consecutive scans see different sizes.
    start(Json::object(), interval);
    auto slow = dir.path() / "slow.pdf";
    auto empty = dir.path() / "empty.pdf";
    write_text(empty, "");
    {
        std::ofstream out(slow, std::ios::binary);
        for (int i = 0; i < 15; ++i) {  // grows over several intervals
            out << "chunk " << i << "\n" << std::flush;
            std::this_thread::sleep_for(interval / 8);
            EXPECT_EQ(recorder.count("slow.pdf"), 0u) << "taken while still growing, at chunk " << i;
        }
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(done_dir() / "slow.pdf"); }));
    // The last chunk is present, so the file was moved only after the writer had finished.
    EXPECT_NE(test::read_text(done_dir() / "slow.pdf").find("chunk 14\n"), std::string::npos);
    EXPECT_EQ(recorder.count("slow.pdf"), 1u);
    EXPECT_EQ(recorder.count("empty.pdf"), 0u);
    EXPECT_TRUE(fs::exists(empty));
    // The empty file was passed over, not written off: once it has content it is taken like a new
    // one.
    write_text(empty, "now with content");
    ASSERT_TRUE(eventually([&] { return fs::exists(done_dir() / "empty.pdf"); }));
    EXPECT_EQ(recorder.count("empty.pdf"), 1u);
}

// Both "printed" and "sent" count as success, "error" and "canceled" as failure. The "delete"
// setting covers success only: a failed file is still kept in the error folder.
TEST_F(Watched, WhereAFinishedFileGoesByOutcomeAndAfter) {
    struct Case {
        const char* after;
        const char* state;
        const char* lands;  // DONE_DIR, ERROR_DIR or "" (deleted)
    };
    for (auto c : {Case{"move", "printed", DONE_DIR}, Case{"move", "sent", DONE_DIR},
                   Case{"move", "error", ERROR_DIR}, Case{"move", "canceled", ERROR_DIR},
                   Case{"delete", "printed", ""}, Case{"delete", "error", ERROR_DIR}}) {
        // Each case gets its own folder and recorder, declared before the watcher so that they
        // outlive it.
        TempDir place;
        Recorder rec;
        rec.answer = c.state;
        Json f{{"path", app::path_text(place.path())}, {"after", c.after}};
        HotFolders w([&] { return Json::array({f}); }, rec.submit(), INTERVAL);
        write_text(place.path() / "doc.pdf", "x");
        w.start();
        std::string what = std::string(c.after) + "/" + c.state;
        ASSERT_TRUE(eventually([&] { return !fs::exists(place.path() / "doc.pdf"); })) << what;
        scans(3);
        EXPECT_EQ(rec.count("doc.pdf"), 1u) << what;
        // Looks in both sub-folders, so a file in the wrong place fails too. For the deleted case
        // lands matches neither name, and the file must be in neither.
        for (const char* sub : {DONE_DIR, ERROR_DIR})
            EXPECT_EQ(fs::exists(place.path() / app::u8path(sub) / "doc.pdf"), std::string(sub) == c.lands)
                << what << " " << sub;
    }
}

TEST_F(Watched, ASecondFileOfTheSameNameGetsATimeStampedName) {
    // The sub-folder exists beforehand and holds a file of the same name, so the move has to find
    // another name and not overwrite it.
    fs::create_directories(done_dir());
    write_text(done_dir() / "label.zpl", "first");
    write_text(dir.path() / "label.zpl", "second");
    start();
    ASSERT_TRUE(eventually([&] { return !fs::exists(dir.path() / "label.zpl"); }));
    EXPECT_EQ(test::read_text(done_dir() / "label.zpl"), "first");
    std::vector<std::string> stamped;
    for (const auto& e : fs::directory_iterator(done_dir()))
        if (e.path().filename() != "label.zpl") stamped.push_back(e.path().filename().string());
    // Has to stop the test on failure, because the lines below read the first element.
    ASSERT_EQ(stamped.size(), 1u);
    // label_YYYYMMDD_HHMMSS.zpl
    EXPECT_TRUE(std::regex_match(stamped[0], std::regex(R"(label_\d{8}_\d{6}\.zpl)"))) << stamped[0];
    EXPECT_EQ(test::read_text(done_dir() / stamped[0]), "second");
}

// A printed file that stays in the watched folder looks like new work at every scan, so the
// watcher has to remember that it was handled. That memory must hold only for the file as it was:
// rewriting it makes it a new document.
TEST_F(Watched, AFileThatCannotBeMovedIsNotPrintedAgainUntilItIsRewritten) {
    test::LogCapture log;
    // With a plain file at the sub-folder's path, neither the folder can be made nor the document
    // moved into it.
    write_text(done_dir(), "a file where the sub-folder should be");
    write_text(dir.path() / "doc.pdf", "x");
    start();
    ASSERT_TRUE(eventually([&] { return recorder.count("doc.pdf") == 1; }));
    scans(8);
    EXPECT_EQ(recorder.count("doc.pdf"), 1u);
    EXPECT_TRUE(fs::exists(dir.path() / "doc.pdf"));
    bool warned = false;
    for (const auto& m : log.messages())
        warned = warned ||
                 m.find("Папка: файлът " + app::path_text(dir.path() / "doc.pdf") + " не се премести: ") == 0;
    EXPECT_TRUE(warned);

    // The program writes the file anew: that is a new document and is printed.
    std::this_thread::sleep_for(10ms);
    // The length changes from 1 byte to 14, and the pause gives the file a later time, so the
    // rewrite differs from the remembered file in both.
    write_text(dir.path() / "doc.pdf", "second version");
    ASSERT_TRUE(eventually([&] { return recorder.count("doc.pdf") == 2; }));
}

// A refusal must leave nothing behind: the file stays in place, is not held as in progress, and is
// offered again at later scans until it is accepted.
TEST_F(Watched, AFileTheServerDidNotTakeIsTakenWhenItRunsAgain) {
    recorder.accept = false;
    write_text(dir.path() / "doc.pdf", "x");
    start();
    scans(6);
    EXPECT_TRUE(watcher->in_progress().empty());
    EXPECT_TRUE(fs::exists(dir.path() / "doc.pdf"));
    recorder.accept = true;
    ASSERT_TRUE(eventually([&] { return fs::exists(done_dir() / "doc.pdf"); }));
    EXPECT_EQ(recorder.count("doc.pdf"), 1u);
}

// The server stopped with the file's job in flight: its completion goes without ever being called. The
// file is not held for ever: it is taken again, and its completion counts once however often it comes.
TEST_F(Watched, AFileWhoseCompletionIsDroppedIsTakenAgain) {
    recorder.answer = "";
    write_text(dir.path() / "doc.pdf", "x");
    start();
    ASSERT_TRUE(eventually([&] { return recorder.count("doc.pdf") == 1; }));
    {
        std::lock_guard lock(recorder.mutex);
        // Destroys the stored completion without calling it, and that alone must release the file
        // for another try.
        recorder.pending.clear();
    }
    ASSERT_TRUE(eventually([&] { return recorder.count("doc.pdf") == 2; }));
    test::LogCapture log;
    app::Job job;
    job.state = "sent";
    {
        std::lock_guard lock(recorder.mutex);
        // The list was cleared, so index 0 is now the second submission. The repeated call must
        // not try another move: the file is already gone, and a failed attempt would be logged,
        // which the loop at the end checks for.
        recorder.pending.at(0)(job);
        recorder.pending.at(0)(job);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(done_dir() / "doc.pdf"); }));
    EXPECT_TRUE(eventually([&] { return watcher->in_progress().empty(); }));
    scans(4);
    EXPECT_EQ(recorder.count("doc.pdf"), 2u);
    for (const auto& m : log.messages()) EXPECT_EQ(m.find("не се премести"), std::string::npos) << m;
}

TEST_F(Watched, AFileIsInProgressUntilItsJobEndsAndIsNotTakenTwiceMeanwhile) {
    recorder.answer = "";
    write_text(dir.path() / "doc.pdf", "x");
    start();
    ASSERT_TRUE(eventually([&] { return recorder.count("doc.pdf") == 1; }));
    scans(6);
    EXPECT_EQ(recorder.count("doc.pdf"), 1u);
    // Held as one entry while its completion is outstanding, and this is what keeps the scans from
    // taking it a second time.
    EXPECT_EQ(watcher->in_progress().size(), 1u);
    app::Job job;
    job.state = "sent";
    // Needs no lock: the count above was read under the mutex after the completion had been
    // stored, and no other file is waiting to be submitted.
    recorder.pending.at(0)(job);
    ASSERT_TRUE(eventually([&] { return fs::exists(done_dir() / "doc.pdf"); }));
    EXPECT_TRUE(eventually([&] { return watcher->in_progress().empty(); }));

    // A completion that arrives after the watcher is gone does nothing.
    write_text(dir.path() / "late.pdf", "x");
    ASSERT_TRUE(eventually([&] { return recorder.count("late.pdf") == 1; }));
    // Destroys the watcher while the completion for late.pdf is still stored in the recorder.
    // Calling it afterwards must neither reach the destroyed object nor move the file. Index 1 is
    // right because the first completion was never removed from the list.
    watcher.reset();
    recorder.pending.at(1)(job);
    EXPECT_TRUE(fs::exists(dir.path() / "late.pdf"));
}

TEST_F(Watched, AFolderThatIsDisabledMissingOrGoneAndBackIsHandled) {
    write_text(dir.path() / "doc.pdf", "x");
    start({{"enabled", false}});
    scans(6);
    EXPECT_EQ(recorder.count("doc.pdf"), 0u);

    // Removed (a share that dropped) while enabled: skipped silently; created again: taken.
    fs::remove_all(dir.path());
    // The new record has no enabled key, so a folder without one has to count as enabled.
    set_folder(Json{{"path", app::path_text(dir.path())}});
    scans(4);
    fs::create_directories(dir.path());
    write_text(dir.path() / "doc.pdf", "again");
    ASSERT_TRUE(eventually([&] { return fs::exists(done_dir() / "doc.pdf"); }));
    EXPECT_EQ(recorder.count("doc.pdf"), 1u);
}

// The memory of a handled file must survive scans that find the folder missing. If it were cleared
// whenever the folder disappeared, the file would be printed again on its return.
TEST_F(Watched, AnUnmovableFileInAShareThatDropsAndReturnsIsStillNotPrintedAgain) {
    write_text(done_dir(), "blocks the sub-folder");
    write_text(dir.path() / "doc.pdf", "x");
    start();
    ASSERT_TRUE(eventually([&] { return recorder.count("doc.pdf") == 1; }));
    scans(3);
    // The share goes away and comes back with the same file, as it was.
    auto aside = dir.path().string() + ".away";
    // Renaming the directory keeps the file's size and modification time, so on return it looks
    // just as it did when it was handled.
    fs::rename(dir.path(), aside);
    scans(4);
    fs::rename(aside, dir.path());
    scans(8);
    EXPECT_EQ(recorder.count("doc.pdf"), 1u);
}

TEST_F(Watched, AThousandFilesDroppedAtOnceAreEachTakenOnce) {
    constexpr int COUNT = 1000;
    // Started before the files are written, so scans can fall in the middle of the drop and see
    // only part of them.
    start();
    for (int i = 0; i < COUNT; ++i) write_text(dir.path() / fmt::format("doc{:04}.pdf", i), "x");
    ASSERT_TRUE(eventually([&] { return recorder.names().size() >= std::size_t(COUNT); }, 30s));
    // All names being recorded does not mean all files are moved yet; the done folder is counted
    // only after nothing is in progress.
    ASSERT_TRUE(eventually([&] { return watcher->in_progress().empty(); }));
    scans(4);
    auto names = recorder.names();
    std::sort(names.begin(), names.end());
    // After sorting, equal names stand next to each other, so one pass over neighbours finds any
    // duplicate.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a file was taken twice";
    EXPECT_EQ(names.size(), std::size_t(COUNT));
    // Counts the entries in the done folder. A thousand of them shows that no file was lost or
    // overwritten on the way.
    EXPECT_EQ(std::distance(fs::directory_iterator(done_dir()), fs::directory_iterator()), COUNT);
}

}  // namespace
}  // namespace kestrel::desktop
