// The printer registry and its caches over a scripted Windows spooler (the OS is a runtime value).
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server/printer_server.h"
#include "support/fake_spooler.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

using printing::SpoolerPrinter;
using printing::SpoolerPrinterInfo;

// Installs the scripted spooler before building the server, so a refresh reads the script, and
// counts just the events of kind "printers". A test then changes the script or the configuration,
// asks for a refresh and compares records, log lines and the counter. Probes run in the
// background, so a test that depends on their results or events calls wait_for_probes first.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        spooler = std::make_shared<test::FakeSpooler>();
        printing::install_spooler(spooler);
        config = app::DEFAULT_CONFIG();
        // A probe thread may still send its event after the test ends: the counter outlives the fixture.
        auto count = counter;
        server = std::make_shared<PrinterServer>(config, [count](const std::string& kind, const Json& data) {
            if (kind == "printers") ++*count;
        }, std::make_shared<app::JobStore>(data.root() / "jobs.sqlite"));
    }
    // The order matters: the stop flag goes up first, running probes are waited for, and the
    // spooler is taken away last, so a probe still at work finds the scripted one in place.
    void TearDown() override {
        server->stopping = true;  // probes that end now send nothing
        wait_for_probes();
        printing::install_spooler(nullptr);
    }
    void add(const std::string& name, const std::string& port = "USB001") {
        spooler->add_printer(SpoolerPrinter{name, "Бележка", port, "Driver " + name});
    }
    // Polls up to 500 times, 10 ms apart, then returns after about five seconds without failing,
    // so a return is no proof that the probes ended. It asks about names in the current list; a
    // probe for a printer that has left the list is not waited for.
    void wait_for_probes() {
        for (int i = 0; i < 500; ++i) {
            bool any = false;
            for (auto& p : server->printer_list()) any = any || server->is_probing(p.name);
            if (!any) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int events() { return counter->load(); }

    // Members are destroyed from the bottom up, so the fixture lets go of its server before data,
    // whose root holds the server's jobs.sqlite.
    test::IsolatedData data;
    test::ScopedOs windows{app::Os::Windows};
    std::shared_ptr<test::FakeSpooler> spooler;
    Config config;
    std::shared_ptr<PrinterServer> server;
    std::shared_ptr<std::atomic<int>> counter = std::make_shared<std::atomic<int>>(0);
};

TEST_F(Registry, RecordsCarryPositionsDefaultAndEngines) {
    add("Office");
    add("Zebra");
    add("Label");
    spooler->set_default("Zebra");
    // Three ways to an engine: Office has no entry and takes the general "ipp", Zebra's own entry
    // wins over it, and Label's unknown name ends at "builtin" rather than at the general setting.
    config["printer_engines"] = Json{{"Zebra", "raw9100"}, {"Label", "no-such-engine"}};
    config["print_engine"] = "ipp";
    server->replace_config(config);
    auto list = server->refresh_printers();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "printer_0");
    EXPECT_EQ(list[2].id, "printer_2");
    EXPECT_EQ(list[0].info, "Бележка (Port: USB001)");
    EXPECT_EQ(list[1].driver, "Driver Zebra");
    EXPECT_EQ(server->default_printer()->name, "Zebra");
    EXPECT_EQ(list[0].engine, "ipp");
    EXPECT_EQ(list[1].engine, "raw9100");
    EXPECT_EQ(list[2].engine, "builtin");
    // An id that does not exist with the name of an existing printer finds that printer.
    EXPECT_EQ(server->find_printer(std::string("printer_9"), std::string("Label"))->id, "printer_2");
    EXPECT_FALSE(server->find_printer(std::string("office"), std::nullopt));  // exact comparison
}

TEST_F(Registry, WithoutADefaultTheFirstPrinterServesAndIdsFollowPositions) {
    add("A");
    add("B");
    server->refresh_printers();
    EXPECT_EQ(server->default_printer()->name, "A");

    // B was second, so its id was printer_1; alone in the new spooler it becomes printer_0. An id
    // is therefore a position in the latest list and must not be kept as a lasting key for a
    // printer.
    auto fresh = std::make_shared<test::FakeSpooler>();
    fresh->add_printer(SpoolerPrinter{"B", "", "", ""});
    printing::install_spooler(fresh);
    auto list = server->refresh_printers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "printer_0");
    EXPECT_EQ(list[0].name, "B");
    EXPECT_EQ(list[0].info, "N/A (Port: )");
}

TEST_F(Registry, EmptySystemAndFailingSpoolerGiveAnEmptyList) {
    test::LogCapture log;
    EXPECT_TRUE(server->refresh_printers().empty());
    EXPECT_FALSE(server->default_printer());
    EXPECT_TRUE(log.has("Принтери в системата: няма"));

    // A failed enumeration doesn't reach the caller as an error: it gives the same empty list as a
    // system without printers, and the log is what tells the two apart.
    spooler->fail("EnumPrinters", "RPC server unavailable", 1, true);
    EXPECT_TRUE(server->refresh_printers().empty());
    int warnings = 0;
    for (auto& m : log.messages())
        if (m.rfind("Не можах да прочета принтерите: ", 0) == 0) ++warnings;
    EXPECT_EQ(warnings, 1);
}

TEST_F(Registry, ProbesRunOncePerFreshnessPeriodAndNeverTwiceAtOnce) {
    test::LogCapture log;
    add("Office");
    add("Zebra");
    // Counts from the start of the capture, so the expected numbers add up over the test. It
    // matches a prefix: a printer whose name begins with another's would be counted for both.
    auto count_probes = [&](const std::string& name) {
        int n = 0;
        for (auto& m : log.messages())
            if (m.rfind("Проверка за директен PDF: " + name, 0) == 0) ++n;
        return n;
    };
    server->refresh_printers();
    // Waiting here makes the next refresh meet a finished result. Otherwise a probe still running
    // could be what holds back the second one, and the freshness period would go untested.
    wait_for_probes();
    server->refresh_printers();
    wait_for_probes();
    EXPECT_EQ(count_probes("Office"), 1);
    EXPECT_EQ(count_probes("Zebra"), 1);
    EXPECT_TRUE(server->printer_list()[0].caps);  // the result is copied into the record

    server->probe_printers(std::vector<std::string>{"Zebra"}, true);  // the desktop's forced probe
    wait_for_probes();
    EXPECT_EQ(count_probes("Zebra"), 2);
    EXPECT_EQ(count_probes("Office"), 1);

    server->registry.CAPS_TTL = 0;  // the freshness period has passed
    server->refresh_printers();
    wait_for_probes();
    EXPECT_EQ(count_probes("Office"), 2);
}

TEST_F(Registry, StatusChangesAreLoggedOnceAndAnnounced) {
    add("Office");
    server->refresh_printers();
    // The first probes must be over before the capture and the baseline count, or their lines and
    // events would mix with those of the status reads.
    wait_for_probes();
    test::LogCapture log;
    int before = events();
    auto first = server->refresh_status("Office", true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "Готов");

    spooler->set_printer_info("Office", SpoolerPrinterInfo{0x10, 0, 0, std::nullopt});
    auto paper = server->refresh_status("Office", true);
    ASSERT_TRUE(paper);
    EXPECT_NE(paper->text.find("Няма хартия"), std::string::npos);
    server->refresh_status("Office", true);  // the same again: nothing to tell
    int lines = 0;
    for (auto& m : log.messages())
        if (m == "Принтер Office: " + paper->text) ++lines;
    EXPECT_EQ(lines, 1);
    // Three forced reads lead to a single event, since a repeated status is not announced.
    EXPECT_EQ(events() - before, 1);
    EXPECT_EQ(server->printer_list()[0].status->text, paper->text);

    // A fresh status is served from the cache unless forced.
    spooler->set_printer_info("Office", SpoolerPrinterInfo{0, 0, 0, std::nullopt});
    EXPECT_EQ(server->refresh_status("Office")->text, paper->text);
    EXPECT_FALSE(server->refresh_status("Nobody", true));
}

}  // namespace
}  // namespace kestrel::server
