// Documents that cannot print, sent to a real printer that takes PDF and nothing else (behind a real
// CUPS queue): each job ends `error` with the reason, never `sent` or `printed`, and the printer prints
// nothing of it.
#include "peer_drill.h"

namespace kestrel::drills {
namespace {

struct Unprintable {
    std::string title, engine;
    Json request;                       // what the site sends beside printer, title and engine
    std::string message_start;          // how the message begins ("": any reason)
    std::function<void()> before = {};  // how the queue is set up for it
};

class UnprintableDocuments : public PeerDrill {};

TEST_F(UnprintableDocuments, EndInErrorWithTheirReasonAndPrintNothing) {
    ASSERT_NO_FATAL_FAILURE(start({"application/pdf"}));
    if (IsSkipped()) return;
    printer->open_gate();
    const auto b64 = [](const std::string& bytes) {
        return QByteArray::fromStdString(bytes).toBase64().toStdString();
    };
    const std::string damaged = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n";
    const std::string label = "^XA^FO50,50^A0N,40,40^FDKestrel^FS^XZ";
    const std::string raw_refused =
        "Принтерът приема само PDF — за RAW данни (ZPL, ESC/POS…) добавете опашка „raw“";
    const std::string aborted_reason = GatedPrinter::FAILURE;
    std::vector<Unprintable> cases = {
        {"damaged-builtin", "builtin", {{"data", b64(damaged)}}, "PDF файлът не може да се отвори"},
        {"damaged-ipp", "ipp", {{"data", b64(damaged)}}, "PDF файлът не може да се отвори"},
        {"no-pages-builtin",
         "builtin",
         {{"data", b64(pdf(2))}, {"pages", "5-9"}},
         "Страници „5-9“ не избират нищо от документа (2 стр.)"},
        {"no-pages-ipp",
         "ipp",
         {{"data", b64(pdf(2))}, {"pages", "5-9"}},
         "Страници „5-9“ не избират нищо от документа (2 стр.)"},
        // Found out by the IPP engine's own probe, or known from the printer list's.
        {"raw-ipp", "ipp", {{"raw", label}}, raw_refused},
        {"raw-builtin", "builtin", {{"raw", label}}, raw_refused, [this] { wait_for_formats(); }},
        // The printer takes the job and gives up on it, with its reason. Behind the CUPS queue the
        // scheduler records it `completed` or `canceled`, by chance; only the printer knows it did not
        // print. The built-in engine's case runs a few times to meet both.
        {"aborted-ipp",
         "ipp",
         {{"data", b64(pdf())}},
         aborted_reason,
         [this] { printer->set_failing(true); }},
    };
    for (int i = 1; i <= 3; ++i)
        cases.push_back({"aborted-builtin-" + std::to_string(i),
                         "builtin",
                         {{"data", b64(pdf())}},
                         "Принтерът прекъсна задачата: " + aborted_reason,
                         [this] { printer->set_failing(true); }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        printer->set_failing(false);
        if (c.before) c.before();
        const auto id = print(c.title, c.engine, "", c.request);
        auto final = wait_final(id);
        ASSERT_TRUE(final) << last_seen(id);
        EXPECT_EQ(final->state, "error") << final->message;
        EXPECT_FALSE(final->message.empty());
        EXPECT_EQ(final->message.rfind(c.message_start, 0), 0u) << final->message;
        EXPECT_EQ(drain_cups(), "");
        const auto at_printer = printer->settled_state(c.title);
        EXPECT_NE(at_printer, "completed") << "the printer printed it";
    }
}

}  // namespace
}  // namespace kestrel::drills
