// kill -9 while a job is being prepared, printed or followed, then a new start: the job history file is
// intact, no job is left in an active state (the start-up sweep ends the interrupted job with its
// message; a job already handed to the spooler stays `sent`), the earlier jobs are untouched and the
// restarted server prints again.
#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "drill_support.h"
#include "support/http_server.h"

namespace kestrel::drills {
namespace {

constexpr std::uint32_t JOB_PRINTING = 0x10;
constexpr const char* SWEPT = "Програмата беше спряна по време на печата";

// A printer port that takes a connection (the system's backlog does) and never reads from it: a
// large job's bytes stop flowing once the socket buffers are full.
class DeafPort {
  public:
    DeafPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~DeafPort() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

struct Phase {
    const char* name;
    // The print request that gets its job stuck in this phase.
    std::function<Json(const std::string& stalled_url)> request;
    // The state the job is in when the process is killed, and after the restart.
    std::string killed_in, after_restart;
};

std::string base64_of_zeros(std::size_t bytes) {
    return std::string((bytes + 2) / 3 * 4, 'A');
}

const Phase PHASES[] = {
    {"preparation",
     [](const std::string& url) {
         return Json{{"action", "print"}, {"printer_name", "Zebra"}, {"url", url}, {"wait", false}};
     },
     "downloading", "error"},
    {"printing",
     [](const std::string&) {
         return Json{{"action", "print"},
                     {"printer_name", "Zebra"},
                     {"type", "zpl"},
                     {"raw_base64", base64_of_zeros(24 << 20)},
                     {"wait", false}};
     },
     "printing", "error"},
    {"following",
     [](const std::string&) {
         return Json{{"action", "print"}, {"printer_name", "Office"}, {"raw", "^XA^XZ"}, {"wait", false}};
     },
     "sent", "sent"},
};

class KillRestart : public DrillData, public ::testing::WithParamInterface<Phase> {};

TEST_P(KillRestart, EveryJobEndsFinalAndTheHistoryStaysIntact) {
    const Phase& phase = GetParam();
    DeafPort zebra;
    test::HttpServer site([](const test::SeenRequest&) {
        // The head promises a body that never comes: the download hangs. (An empty body would make the
        // head a whole answer, and the job would race through preparation.)
        test::Answer answer;
        answer.body = "%PDF-1.4 never sent";
        answer.stall = true;
        return answer;
    });
    write_config({{"printer_engines", {{"Zebra", "raw9100"}}}});
    // Spooler jobs 41 and 42 are the earlier jobs (gone from the queue: printed); 43 stays printing.
    DrillServer server(Json{
        {"printers", Json::array({{{"name", "Office"}, {"port", "USB001"}, {"driver", "Driver"}},
                                  {{"name", "Zebra"}, {"port", "IP_127.0.0.1"}, {"driver", "ZDesigner"}}})},
        {"default", "Office"},
        {"ports", {{"IP_127.0.0.1", {{"ip", "127.0.0.1"}, {"port", zebra.port()}}}}},
        {"next_job_id", 41},
        {"jobs", {{"43", {JOB_PRINTING}}}}});
    server.start();
    const WsClient::Local local{app::local_token()};
    std::vector<std::int64_t> earlier;
    {
        WsClient client(server.port(), local);
        for (int i = 0; i < 2; ++i) {
            auto reply =
                client.request(Json{{"action", "print"}, {"raw", "^XA^FDпреди^FS^XZ"}, {"wait", "printed"}});
            ASSERT_TRUE(reply && (*reply)["status"] == true) << (reply ? reply->dump() : "no reply");
            earlier.push_back((*reply)["job_id"].get<std::int64_t>());
        }
        auto reply = client.request(phase.request(site.url("/invoice.pdf")));
        ASSERT_TRUE(reply && (*reply)["status"] == true) << (reply ? reply->dump() : "no reply");
        const auto id = (*reply)["job_id"].get<std::int64_t>();

        std::optional<StoredJob> stuck;
        for (int i = 0; i < 1200; ++i) {
            History history(history_path());
            stuck = history.job(id);
            if (stuck && stuck->state == phase.killed_in &&
                (phase.killed_in != "sent" || !stuck->spool_id.empty()))
                break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(stuck && stuck->state == phase.killed_in)
            << "the job never reached " << phase.killed_in << ": " << (stuck ? stuck->state : "no row");
        server.kill9();

        History history(history_path());
        EXPECT_EQ(history.integrity(), "ok");
        EXPECT_EQ(history.jobs().size(), 3u);
        // As the killed process left it: the state seen, or a later step it reached before the kill landed.
        static const std::vector<std::string> road{"downloading", "preparing", "queued", "printing", "sent"};
        auto left = history.job(id)->state;
        auto seen_at = std::find(road.begin(), road.end(), phase.killed_in);
        auto left_at = std::find(road.begin(), road.end(), left);
        EXPECT_TRUE(left_at != road.end() && left_at >= seen_at) << phase.killed_in << " then " << left;
    }

    server.start();
    {
        History history(history_path());
        EXPECT_EQ(history.integrity(), "ok");
        auto jobs = history.jobs();
        ASSERT_EQ(jobs.size(), 3u);
        for (auto& j : jobs) EXPECT_TRUE(app::is_final(j.state)) << "job " << j.id << " in " << j.state;
        for (auto id : earlier) EXPECT_EQ(history.job(id)->state, "printed");
        const auto& interrupted = jobs.back();
        EXPECT_EQ(interrupted.state, phase.after_restart);
        if (phase.after_restart == "error") {
            EXPECT_EQ(interrupted.message, SWEPT);
        } else {
            EXPECT_EQ(interrupted.spool_id, "");  // followed by no one now, so final for sites
        }
    }
    WsClient client(server.port(), local);
    auto status = client.request(Json{{"action", "job_status"}, {"job_id", earlier.back() + 1}});
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["job"]["state"], phase.after_restart);
    EXPECT_EQ((*status)["job"]["final"], true);
    auto again =
        client.request(Json{{"action", "print"}, {"printer_name", "Office"}, {"raw", "^XA^FDслед^FS^XZ"}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["status"], true) << again->dump();
    EXPECT_EQ(server.stop(), 0) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Phases, KillRestart, ::testing::ValuesIn(PHASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::drills
