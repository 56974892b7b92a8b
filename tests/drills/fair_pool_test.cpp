// Forty downloads from a site that sends one byte every five seconds, from one site and split over two,
// while another connection prints an inline label to a real CUPS raw queue onto a port-9100 sink and a
// third keeps asking `ping`, `list_printers` and `printer_status`: the label reaches the sink while the
// downloads still hold every turn they get, the other requests are answered all the while, no site has
// more than its share of downloads under way (the rest wait in order, still `queued`), a cancel reaches
// downloads under way and waiting alike, and every download ends at the deadline or by its cancel with
// that as its final state.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <set>

#include "drill_support.h"
#include "printing/tcp_sink.h"
#include "support/peers.h"

namespace kestrel::drills {
namespace {

constexpr const char* OTHER_SHOP = "https://other-shop.example";
constexpr int DOWNLOADS = 40;
constexpr int SITE_SHARE = 4;  // the server's downloads of one site at once
constexpr int DEADLINE_SECONDS = 10;
const std::string DEADLINE_MESSAGE =
    "Файлът не се изтегли: изтеглянето не завърши за 10 с (настройката download_deadline)";

// An HTTP server that answers every GET with a body it sends one byte at a time, `pause` apart, until
// the client goes away. It keeps which paths are being sent now, and the most of one site's (the first
// part of the path) at once.
class TricklingSite {
  public:
    explicit TricklingSite(std::chrono::milliseconds pause) : pause_(pause) {
        auto listening = test::listen_tcp("127.0.0.1", 0, 128);
        listen_fd_ = listening.fd;
        port_ = listening.port;
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TricklingSite() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            changed_.notify_all();
        }
        acceptor_.join();
        for (auto& t : senders_) t.join();
        ::close(listen_fd_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The paths asked for so far, in the order asked.
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::size_t open() const {
        std::lock_guard lock(mutex_);
        return open_.size();
    }
    bool is_open(const std::string& path) const {
        std::lock_guard lock(mutex_);
        return being_sent(open_, path);
    }
    static bool being_sent(const std::map<int, std::string>& open, const std::string& path) {
        return std::any_of(open.begin(), open.end(), [&](const auto& entry) { return entry.second == path; });
    }
    std::size_t most_at_once(const std::string& site) const {
        std::lock_guard lock(mutex_);
        auto it = most_.find(site);
        return it == most_.end() ? 0 : it->second;
    }
    // Waits until `test` holds (asked under the lock); false after `limit`.
    template <class Test>
    bool wait(Test test, std::chrono::milliseconds limit = 10s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return test(asked_, open_); });
    }

  private:
    static std::string site_of(const std::string& path) { return path.substr(0, path.find('/', 1)); }

    void accept_loop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
            }
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) senders_.emplace_back([this, fd] { send_slowly(fd); });
        }
    }

    void send_slowly(int fd) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const auto first_space = head.find(' ');
        const std::string path =
            first_space == std::string::npos
                ? "?"
                : head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(path);
            // Of the site's others, those whose client is gone count no more (their sender may not have
            // seen it yet): a look at each socket, which stays open while it is listed.
            std::size_t of_site = 1;
            for (const auto& [other_fd, other] : open_) {
                char peek;
                if (site_of(other) == site_of(path) &&
                    ::recv(other_fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) != 0)
                    ++of_site;
            }
            open_[fd] = path;
            most_[site_of(path)] = std::max(most_[site_of(path)], of_site);
            changed_.notify_all();
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n";
        bool going = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
        while (going) {
            // The client's end shows as a readable socket that reads nothing.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(pause_.count())) > 0) {
                if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
            }
            {
                std::lock_guard lock(mutex_);
                if (stop_) break;
            }
            going = ::send(fd, "^", 1, MSG_NOSIGNAL) == 1;
        }
        {
            std::lock_guard lock(mutex_);
            open_.erase(fd);
            changed_.notify_all();
        }
        ::close(fd);  // after it left the list, so no other sender looks at a number used again
    }

    std::chrono::milliseconds pause_;
    int listen_fd_ = -1, port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    std::vector<std::string> asked_;
    std::map<int, std::string> open_;  // path by socket
    std::map<std::string, std::size_t> most_;
    std::thread acceptor_;
    std::vector<std::thread> senders_;
};

// Round trips of one kind of request, in seconds, and how many of them were both asked and answered
// while downloads were being sent.
struct Times {
    std::vector<double> seconds;
    int during_trickle = 0;
    double median() const {
        if (seconds.empty()) return 0;
        auto sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    double slowest() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
};

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Split {
    const char* name;
    int sites;
};

class FairPool : public DrillFolder, public ::testing::WithParamInterface<Split> {};

TEST_P(FairPool, TricklingDownloadsLeaveTheLabelAndTheAnswersTheirTurn) {
    KESTREL_REQUIRE_PEER(test::cups_missing());
    const int sites = GetParam().sites;
    TricklingSite trickle(5s);
    printing::test::TcpSink sink;
    test::CupsQueue queue("socket://127.0.0.1:" + std::to_string(sink.port()), "raw");
    ASSERT_TRUE(queue.ok()) << queue.error();
    write_config({{"allowed_origins", Json::array({SHOP, OTHER_SHOP})},
                  {"download_deadline", DEADLINE_SECONDS},
                  {"retry_count", 0}});
    DrillServer server(Json{{"system", "native"}});
    server.start();
    const WsClient::Local local{app::local_token()};
    WsClient shop(server.port(), SHOP), other_shop(server.port(), OTHER_SHOP);
    WsClient labels(server.port(), SHOP), asker(server.port(), local);

    // The downloads: the first site's first, then the second's (when split).
    struct Download {
        std::int64_t id;
        std::string path;
        WsClient* client;
    };
    std::vector<Download> downloads;
    const auto asked_at = std::chrono::steady_clock::now();
    for (int i = 0; i < DOWNLOADS; ++i) {
        const bool second = sites == 2 && i >= DOWNLOADS / 2;
        WsClient& client = second ? other_shop : shop;
        const std::string path = std::string(second ? "/b/" : "/a/") + std::to_string(i) + ".zpl";
        auto reply = client.request(Json{{"action", "print"},
                                         {"printer_name", queue.name()},
                                         {"url", trickle.url(path)},
                                         {"wait", false}});
        ASSERT_TRUE(reply && (*reply)["status"] == true) << (reply ? reply->dump() : "no reply");
        downloads.push_back({(*reply)["job_id"].get<std::int64_t>(), path, &client});
    }
    // Each site's share is under way; the second site's did not wait behind the first one's.
    const std::size_t share_of_all = static_cast<std::size_t>(SITE_SHARE * sites);
    ASSERT_TRUE(trickle.wait([&](const auto& asked, const auto&) { return asked.size() >= share_of_all; }))
        << trickle.asked().size() << " downloads started";

    // Meanwhile: a label, and pings, printer lists and status queries all along.
    std::atomic<bool> asking{true};
    std::mutex times_mutex;
    std::map<std::string, Times> times;  // by action
    std::thread asking_thread([&] {
        while (asking) {
            for (const char* action : {"ping", "list_printers", "printer_status"}) {
                const bool trickling = trickle.open() > 0;
                const auto start = std::chrono::steady_clock::now();
                auto answer = asker.request(Json{{"action", action}, {"printer_name", queue.name()}});
                const double took = since(start);
                EXPECT_TRUE(answer && (*answer)["status"] == true) << action;
                std::lock_guard lock(times_mutex);
                times[action].seconds.push_back(took);
                if (trickling && trickle.open() > 0) ++times[action].during_trickle;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto label_asked = std::chrono::steady_clock::now();
    auto label = labels.request(Json{{"action", "print"},
                                     {"printer_name", queue.name()},
                                     {"raw", "^XA^FO40,40^FDfair share^FS^XZ"},
                                     {"wait", "sent"}});
    ASSERT_TRUE(label && (*label)["status"] == true) << (label ? label->dump() : "no reply");
    const double label_sent = since(label_asked);
    ASSERT_TRUE(sink.wait_for(1, 20s)) << "the label never reached the sink";
    const double label_printed = since(label_asked);
    EXPECT_NE(sink.received().front().find("fair share"), std::string::npos);
    {
        // It did not wait for a download to end: they hold their turns until their deadline.
        History history(history_path());
        for (const auto& d : downloads) {
            auto row = history.job(d.id);
            ASSERT_TRUE(row);
            EXPECT_FALSE(app::is_final(row->state)) << d.path << " ended before the label was printed";
        }
        EXPECT_GE(trickle.open(), share_of_all);
    }

    // Those waiting are still queued, and say why.
    const Download& waiting = downloads[SITE_SHARE + 2];
    auto waiting_row = History(history_path()).job(waiting.id);
    ASSERT_TRUE(waiting_row);
    EXPECT_EQ(waiting_row->state, "queued");
    EXPECT_EQ(waiting_row->message, "Чака ред за изтегляне");
    EXPECT_FALSE(trickle.is_open(waiting.path));

    // Cancels: the first site's downloads under way and its last waiting one. The next of its waiting
    // ones start: the earliest asked (the turns come in that order; the transfers, each on a thread of
    // its own, may reach the site in any order among them).
    std::set<std::int64_t> cancelled;
    std::vector<Download> cancels(downloads.begin(), downloads.begin() + SITE_SHARE);
    cancels.push_back(downloads[(sites == 2 ? DOWNLOADS / 2 : DOWNLOADS) - 1]);
    for (const auto& d : cancels) {
        auto reply = d.client->request(Json{{"action", "cancel"}, {"job_id", d.id}});
        ASSERT_TRUE(reply && (*reply)["status"] == true) << reply->dump();
        cancelled.insert(d.id);
    }
    std::vector<std::string> next;
    for (int i = SITE_SHARE; i < 2 * SITE_SHARE; ++i) next.push_back(downloads[i].path);
    EXPECT_TRUE(trickle.wait(
        [&](const auto& asked, const auto& open) {
            for (int i = 0; i < SITE_SHARE; ++i)
                if (TricklingSite::being_sent(open, downloads[i].path)) return false;
            for (const auto& path : next)
                if (std::find(asked.begin(), asked.end(), path) == asked.end()) return false;
            return true;
        },
        5s))
        << "the cancelled downloads did not end, or the next ones did not start";
    {
        // The next ones were the earliest asked, after the first share.
        auto asked = trickle.asked();
        std::vector<std::string> of_first_site;
        for (const auto& path : asked)
            if (path.rfind("/a/", 0) == 0) of_first_site.push_back(path);
        ASSERT_GE(of_first_site.size(), next.size() + SITE_SHARE);
        std::vector<std::string> came(of_first_site.begin() + SITE_SHARE,
                                      of_first_site.begin() + SITE_SHARE + next.size());
        std::sort(came.begin(), came.end());
        EXPECT_EQ(came, next);
    }

    // Every download ends: the cancelled ones `canceled`, the others at the deadline.
    std::map<std::int64_t, StoredJob> ends;
    for (int i = 0; i < (DEADLINE_SECONDS + 20) * 10 && ends.size() < downloads.size(); ++i) {
        History history(history_path());
        for (const auto& d : downloads)
            if (auto row = history.job(d.id); row && app::is_final(row->state)) ends[d.id] = *row;
        std::this_thread::sleep_for(100ms);
    }
    const double all_ended = since(asked_at);
    asking = false;
    asking_thread.join();
    ASSERT_EQ(ends.size(), downloads.size());
    for (const auto& d : downloads) {
        const StoredJob& row = ends[d.id];
        if (cancelled.count(d.id)) {
            // "Отказано" at once, and "Отказано преди печат" once its download has ended.
            EXPECT_EQ(row.state, "canceled") << d.path;
            EXPECT_TRUE(row.message == "Отказано" || row.message == "Отказано преди печат")
                << d.path << " " << row.message;
        } else {
            EXPECT_EQ(row.state, "error") << d.path << " " << row.message;
            EXPECT_EQ(row.message, DEADLINE_MESSAGE) << d.path;
        }
    }
    EXPECT_TRUE(trickle.wait([](const auto&, const auto& open) { return open.empty(); }, 5s))
        << trickle.open() << " downloads still open";
    EXPECT_EQ(trickle.most_at_once("/a"), static_cast<std::size_t>(SITE_SHARE));
    if (sites == 2) {
        EXPECT_EQ(trickle.most_at_once("/b"), static_cast<std::size_t>(SITE_SHARE));
    }
    EXPECT_EQ(sink.received().size(), 1u);  // nothing of the downloads was printed

    const Times& pings = times["ping"];
    const Times& lists = times["list_printers"];
    const Times& statuses = times["printer_status"];
    std::cout << "label sent after " << label_sent << " s, at the sink after " << label_printed << " s";
    for (const auto& [action, t] : times)
        std::cout << "; " << action << " median " << t.median() * 1000 << " ms, slowest "
                  << t.slowest() * 1000 << " ms (" << t.seconds.size() << ", " << t.during_trickle
                  << " while downloads were sent)";
    std::cout << "; every download ended after " << all_ended << " s\n";
    RecordProperty("label_at_sink_ms", static_cast<int>(label_printed * 1000));
    RecordProperty("ping_median_us", static_cast<int>(pings.median() * 1e6));
    RecordProperty("ping_slowest_us", static_cast<int>(pings.slowest() * 1e6));
    RecordProperty("list_printers_median_us", static_cast<int>(lists.median() * 1e6));
    RecordProperty("printer_status_median_us", static_cast<int>(statuses.median() * 1e6));
    RecordProperty("printer_status_slowest_us", static_cast<int>(statuses.slowest() * 1e6));
    // Starved requests would have been answered only once the downloads had ended.
    for (const auto& [action, t] : times)
        EXPECT_GE(t.during_trickle, 10) << action << ": too few answered while the downloads were sent";
    EXPECT_EQ(server.stop(), 0) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Drills, FairPool, ::testing::Values(Split{"one_site", 1}, Split{"two_sites", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::drills
