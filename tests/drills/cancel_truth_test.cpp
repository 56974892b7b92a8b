// A site cancels a job in each state it can be in, with each engine that can follow a job (the built-in
// one through lp and CUPS, and IPP straight to the printer), and the three witnesses must agree: the
// site's answer, the job's final state in the history and what the printer itself did with the job.
// A true answer means `canceled` and nothing printed; a false one means the job printed and says so.
#include <unistd.h>

#include <atomic>

#include "converter_watch.h"
#include "peer_drill.h"
#include "support/http_server.h"

namespace kestrel::drills {
namespace {

enum class Stage { downloading, preparing, queued, waiting_printer, printing, followed, printed };

const char* stage_name(Stage stage) {
    switch (stage) {
        case Stage::downloading:
            return "downloading";
        case Stage::preparing:
            return "preparing";
        case Stage::queued:
            return "queued";
        case Stage::waiting_printer:
            return "waiting_printer";
        case Stage::printing:
            return "printing";
        case Stage::followed:
            return "followed";
        case Stage::printed:
            return "printed";
    }
    return "?";
}

struct Case {
    std::string engine;
    Stage stage;
    bool answer;  // what the site must be told
};

class CancelTruth : public PeerDrill {
  protected:
    // Brings the job of `title` to the case's stage and cancels it there; the site's answer.
    bool cancel_at(const Case& c, const std::string& title, std::int64_t& id) {
        const std::string document = pdf();
        switch (c.stage) {
            case Stage::downloading: {
                id = print(title, c.engine, "", Json{{"url", site->url("/slow.pdf")}});
                EXPECT_TRUE(wait_state(id, {"downloading"})) << last_seen(id);
                return cancel(id);
            }
            case Stage::preparing: {
                // HTML whose layout would keep the converter busy for minutes.
                const auto html = QByteArray::fromStdString(nested_tables(21)).toBase64().toStdString();
                id = print(title, c.engine, "", Json{{"type", "html"}, {"data", html}});
                EXPECT_TRUE(wait_state(id, {"preparing"})) << last_seen(id);
                for (int i = 0; i < 300 && converters() == 0; ++i) std::this_thread::sleep_for(20ms);
                EXPECT_EQ(converters(), 1) << "the converter never started";
                const bool answer = cancel(id);
                // The conversion stops, not only the job: its pool thread is free once the helper is
                // gone and the preparation has given up.
                auto ended = wait_for(
                    id, [](const app::Job& j) { return j.message == "Отказано преди печат"; }, 20s);
                EXPECT_TRUE(ended) << last_seen(id);
                EXPECT_EQ(converters(), 0) << "the converter outlived the cancel";
                return answer;
            }
            case Stage::queued: {
                // The job ahead waits for the paused queue; this one waits behind it in the program.
                pause_queue();
                const auto ahead = print(title + "-ahead", c.engine, document);
                EXPECT_TRUE(wait_state(ahead, {"waiting_printer"})) << last_seen(ahead);
                id = print(title, c.engine, document);
                EXPECT_TRUE(wait_state(id, {"queued"})) << last_seen(id);
                const bool answer = cancel(id);
                EXPECT_TRUE(cancel(ahead));
                return answer;
            }
            case Stage::waiting_printer: {
                pause_queue();
                id = print(title, c.engine, document);
                EXPECT_TRUE(wait_state(id, {"waiting_printer"})) << last_seen(id);
                return cancel(id);
            }
            case Stage::printing: {
                // Asked the moment the attempt starts, from the server's own thread: the answer waits
                // for the attempt, whatever it did.
                // Shared with the watcher, which may still be running on that thread when this returns.
                struct Asked {
                    std::promise<std::future<Json>> answer;
                    std::atomic<bool> once{false};
                };
                auto asked = std::make_shared<Asked>();
                auto answer = asked->answer.get_future();
                {
                    std::lock_guard lock(mutex);
                    on_job = [asked, title, this](const app::Job& job) {
                        if (job.title != title || job.state != "printing" || asked->once.exchange(true))
                            return;
                        asked->answer.set_value(ask(Json{{"action", "cancel"}, {"job_id", job.id}}));
                    };
                }
                id = print(title, c.engine, document);
                const bool came = answer.wait_for(60s) == std::future_status::ready;
                {
                    std::lock_guard lock(mutex);
                    on_job = nullptr;
                }
                if (!came) {
                    ADD_FAILURE() << "the job never read `printing`: " << last_seen(id);
                    return false;
                }
                return answered_once_stopping(answer.get(), title);
            }
            case Stage::followed: {
                // Sent, followed, and in the printer's hands, which keeps it until the gate opens.
                id = print(title, c.engine, document);
                auto sent =
                    wait_for(id, [](const app::Job& j) { return j.state == "sent" && !j.spool_id.empty(); });
                EXPECT_TRUE(sent) << last_seen(id);
                for (int i = 0; i < 300 && printer->job_state(title) != "processing"; ++i)
                    std::this_thread::sleep_for(100ms);
                EXPECT_EQ(printer->job_state(title), "processing");
                return answered_once_stopping(ask(Json{{"action", "cancel"}, {"job_id", id}}), title);
            }
            case Stage::printed: {
                printer->open_gate();
                id = print(title, c.engine, document);
                auto done = wait_final(id);
                EXPECT_TRUE(done && done->state == "printed") << last_seen(id);
                return cancel(id);
            }
        }
        return false;
    }

    // The answer to a cancel of a job the printer holds: it comes once the printer has let the job go,
    // so the gate opens when the printer has taken the cancel (or the answer came without it, as when
    // the spooler in between ended the job itself).
    bool answered_once_stopping(std::future<Json> reply, const std::string& title) {
        for (int i = 0; i < 300; ++i) {
            if (reply.wait_for(100ms) == std::future_status::ready) break;
            if (printer->stopping(title)) break;
        }
        printer->open_gate();
        if (reply.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer to the cancel";
            return false;
        }
        return reply.get().value("status", false);
    }

    static int converters() { return children_named(::getpid(), "velmo-kestrel"); }

    // A site whose document never comes: the head, then nothing.
    std::unique_ptr<test::HttpServer> site = std::make_unique<test::HttpServer>([](const test::SeenRequest&) {
        test::Answer stalled{200, {{"Content-Type", "application/pdf"}, {"Content-Length", "100000"}}, ""};
        stalled.stall = true;
        return stalled;
    });
};

TEST_F(CancelTruth, TheAnswerTheStateAndThePrinterAgreeInEveryStage) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    const std::vector<Case> cases = {
        {"builtin", Stage::downloading, true},
        {"builtin", Stage::preparing, true},
        {"builtin", Stage::queued, true},
        {"builtin", Stage::waiting_printer, true},
        {"builtin", Stage::printing, true},
        {"builtin", Stage::followed, true},
        {"builtin", Stage::printed, false},
        {"ipp", Stage::downloading, true},
        {"ipp", Stage::preparing, true},
        {"ipp", Stage::queued, true},
        {"ipp", Stage::waiting_printer, true},
        {"ipp", Stage::printing, true},
        {"ipp", Stage::followed, true},
        {"ipp", Stage::printed, false},
    };
    for (const auto& c : cases) {
        const std::string title = "cancel-" + c.engine + "-" + stage_name(c.stage);
        SCOPED_TRACE(title);
        printer->shut_gate();
        resume_queue();

        std::int64_t id = -1;
        const bool answer = cancel_at(c, title, id);
        EXPECT_EQ(answer, c.answer);

        // Let everything that is left run its course, then ask each witness.
        printer->open_gate();
        resume_queue();
        auto final = wait_final(id);
        ASSERT_TRUE(final) << last_seen(id);
        EXPECT_EQ(drain_cups(), "");
        const std::string at_printer = printer->settled_state(title);
        const bool printed = at_printer == "completed";

        EXPECT_EQ(final->state == "canceled", answer) << final->state << " «" << final->message << "»";
        EXPECT_EQ(printed, !answer) << "the printer's job: " << (at_printer.empty() ? "none" : at_printer);
        if (!answer) EXPECT_EQ(final->state, "printed") << final->message;
        // The scheduler may report the cancel before the program hears back from its own request.
        const std::set<std::string> canceled_texts = {"Отказано", "Отказано преди печат",
                                                      "Задачата е отказана"};
        if (answer) EXPECT_TRUE(canceled_texts.count(final->message)) << final->message;
    }
}

}  // namespace
}  // namespace kestrel::drills
