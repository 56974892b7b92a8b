// What `printer_status` tells a site about a printer's queue, against the real CUPS scheduler: a job
// CUPS holds, jobs in a stopped queue and a job the program keeps back while the printer reports the
// stop each count once in `queued`, and the count falls as they go.
#include "peer_drill.h"

namespace kestrel::drills {
namespace {

class QueueCount : public PeerDrill {
  protected:
    Json status() {
        return ask(Json{{"action", "printer_status"}, {"printer_name", queue->name()}})
            .get()
            .value("printer", Json());
    }
    // A job handed to CUPS beside the program (another user's, say); lp's options as given.
    void lp(std::vector<std::string> options) {
        test::TempDir folder;
        test::write_text(folder.path() / "doc.pdf", pdf());
        std::vector<std::string> command = {"lp", "-d", queue->name()};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back((folder.path() / "doc.pdf").string());
        ASSERT_EQ(test::run_command(command).status, 0);
    }
};

TEST_F(QueueCount, HeldAndStoppedJobsCountOnceEach) {
    ASSERT_NO_FATAL_FAILURE(start());
    if (IsSkipped()) return;
    printer->shut_gate();  // what reaches the printer stays there, `processing`

    // Held by CUPS: the printer is ready, and the job is still in its queue.
    ASSERT_NO_FATAL_FAILURE(lp({"-H", "hold"}));
    Json seen = status();
    EXPECT_EQ(seen["ready"], true) << seen;
    EXPECT_EQ(seen["queued"], 1) << seen;

    // The queue stopped with one more job in it.
    pause_queue();
    ASSERT_NO_FATAL_FAILURE(lp({}));
    seen = status();
    EXPECT_EQ(seen["ready"], false) << seen;
    EXPECT_EQ(seen["queued"], 2) << seen;

    // The program's own job waits for the stopped queue, before CUPS has it.
    const auto id = print("queue-count-own", "builtin", pdf());
    ASSERT_TRUE(wait_state(id, {"waiting_printer"})) << last_seen(id);
    EXPECT_EQ(status()["queued"], 3);

    // Going on, the stopped job reaches the printer and the program's job passes into CUPS behind it:
    // still three, none counted twice.
    resume_queue();
    auto sent = wait_for(id, [](const app::Job& j) { return j.state == "sent"; });
    ASSERT_TRUE(sent) << last_seen(id);
    EXPECT_EQ(status()["queued"], 3);

    printer->open_gate();
    ASSERT_EQ(test::run_command({"cancel", "-a", queue->name()}).status, 0);
    EXPECT_EQ(drain_cups(), "");
    EXPECT_EQ(status()["queued"], 0);
}

}  // namespace
}  // namespace kestrel::drills
