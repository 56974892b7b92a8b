#pragma once
// Shared by the error-reporting tests: a loopback stand-in for the error-reporting service that records
// every batch and answers with a status the test sets, and a fixture that points the client at it with
// a private spool and short waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "maintenance/vigil_client.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace kestrel::test {

using Json = nlohmann::ordered_json;
namespace velmo_vigil = maintenance::velmo_vigil;

inline const std::string TEST_TOKEN(64, 'T');

class VigilReceiver {
  public:
    VigilReceiver()
        : server_([this](const SeenRequest& request) {
              if (during_request) during_request(request);
              return Answer{status.load(), {}, "{}"};
          }) {}

    std::string base_url() const { return server_.url(""); }
    std::string ingest_url() const { return server_.url("/api/vigil/ingest"); }
    std::vector<SeenRequest> requests() const { return server_.requests(); }
    std::vector<Json> batches() const {
        std::vector<Json> out;
        for (const auto& r : server_.requests()) out.push_back(Json::parse(r.body));
        return out;
    }
    // All reports received, in order.
    std::vector<Json> reports() const {
        std::vector<Json> out;
        for (const auto& b : batches())
            for (const auto& r : b["reports"]) out.push_back(r);
        return out;
    }
    // Waits until `count` requests have come (the worker sends on its own thread).
    bool wait_for_requests(size_t count, int timeout_ms = 10000) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (server_.requests().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Waits until `count` reports have come, in any number of batches.
    bool wait_for_reports(size_t count, int timeout_ms = 10000) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (reports().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::atomic<int> status{200};
    // Runs inside each request before it is answered (on the receiver's thread).
    std::function<void(const SeenRequest&)> during_request;

  private:
    HttpServer server_;
};

// A client configured against a receiver, with its spool in a private data folder.
class VigilClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        velmo_vigil::reset();
        velmo_vigil::Tuning tuning;
        tuning.flush_interval = std::chrono::hours(1);  // the worker only sends when asked
        tuning.timeout = std::chrono::milliseconds(2000);
        velmo_vigil::set_tuning(tuning);
    }
    void TearDown() override { velmo_vigil::reset(); }

    Json options() const {
        return Json{{"url", receiver.ingest_url()}, {"token", TEST_TOKEN},         {"service", "kestrel"},
                    {"release", "2.1.0"},           {"environment", "production"}, {"spool", spool.string()}};
    }
    void configure() { velmo_vigil::setup(options()); }

    std::vector<std::string> spool_lines() const {
        std::vector<std::string> out;
        if (!fs::exists(spool)) return out;
        std::string text = read_text(spool);
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            out.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }

    IsolatedData data;
    fs::path spool = data.root() / "spool" / "vigil.ndjson";
    VigilReceiver receiver;
};

}  // namespace kestrel::test
