// Every job has a ceiling a site cannot lift: a compressed answer that unpacks past the download size
// limit, HTML whose nested tables would keep a conversion busy for minutes, and an image whose few bytes
// decode to a huge bitmap each end the job in `error` with a message that says which limit it hit,
// within seconds, and leave no converter running; meanwhile `ping` and `printer_status` on another
// connection keep answering.
#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include "converter_watch.h"
#include "drill_support.h"
#include "support/http_server.h"

namespace kestrel::drills {
namespace {

// 64 MiB of zeros deflated: some 64 KiB on the wire.
std::string deflate_bomb() {
    QByteArray zeros(64 << 20, '\0');
    QByteArray packed = qCompress(zeros, 9);
    return std::string(packed.constData() + 4, packed.size() - 4);  // qCompress puts the length first
}

// A 1-bit PNG of 5600 × 5600 pixels: a few kilobytes.
std::string huge_mono_png() {
    QImage image(5600, 5600, QImage::Format_Mono);
    image.fill(1);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toBase64().toStdString();
}

struct Ceiling {
    const char* name;
    std::function<Json(const std::string& site)> request;
    std::string message;
};

const Ceiling CEILINGS[] = {
    {"deflate_bomb",
     [](const std::string& site) {
         return Json{
             {"action", "print"}, {"printer_name", "Office"}, {"url", site + "/bomb.pdf"}, {"wait", false}};
     },
     "Файлът не се изтегли: по-голям е от 1 MB (настройката download_max_mb)"},
    {"nested_tables",
     [](const std::string&) {
         return Json{{"action", "print"},
                     {"printer_name", "Office"},
                     {"type", "html"},
                     {"data", QByteArray::fromStdString(nested_tables(40)).toBase64().toStdString()},
                     {"wait", false}};
     },
     "Грешка при подготовката: Превръщането в PDF не завърши за 1 с и беше спряно (настройката "
     "convert_timeout)"},
    {"huge_image",
     [](const std::string&) {
         return Json{{"action", "print"},
                     {"printer_name", "Office"},
                     {"type", "image"},
                     {"data", huge_mono_png()},
                     {"wait", false}};
     },
     "Грешка при подготовката: Изображението е твърде голямо: 5600 × 5600 точки, а най-много са 10 "
     "мегапиксела"},
};

class Ceilings : public DrillData, public ::testing::WithParamInterface<Ceiling> {};

TEST_P(Ceilings, JobEndsInErrorWhileOthersKeepBeingAnswered) {
    const std::string bomb = deflate_bomb();
    test::HttpServer site([&](const test::SeenRequest&) {
        test::Answer answer;
        answer.headers = {{"Content-Type", "application/pdf"}, {"Content-Encoding", "deflate"}};
        answer.body = bomb;
        return answer;
    });
    write_config({{"download_max_mb", 1}, {"convert_timeout", 1}, {"image_max_megapixels", 10}});
    DrillServer server(
        Json{{"printers", Json::array({{{"name", "Office"}, {"port", "USB001"}, {"driver", "D"}}})},
             {"default", "Office"}});
    server.start();
    const WsClient::Local local{app::local_token()};
    WsClient client(server.port(), local), other(server.port(), local);

    auto reply = client.request(GetParam().request(site.url("")));
    ASSERT_TRUE(reply && (*reply)["status"] == true) << (reply ? reply->dump() : "no reply");
    const auto id = (*reply)["job_id"].get<std::int64_t>();
    const auto sent = std::chrono::steady_clock::now();

    // Until the job ends: the other connection's requests are answered, each within a second.
    std::optional<StoredJob> job;
    double slowest = 0;
    for (int i = 0; i < 300; ++i) {
        for (const char* action : {"ping", "printer_status"}) {
            auto asked = std::chrono::steady_clock::now();
            auto answer = other.request(Json{{"action", action}, {"printer_name", "Office"}});
            ASSERT_TRUE(answer && (*answer)["status"] == true) << action;
            slowest = std::max(
                slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
        }
        job = History(history_path()).job(id);
        if (job && job->state == "error") break;
        std::this_thread::sleep_for(20ms);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_TRUE(job && job->state == "error") << (job ? job->state + " " + job->message : "no row");
    EXPECT_EQ(job->message, GetParam().message);
    EXPECT_LT(took, 10) << "the job took " << took << " s to end";
    EXPECT_LT(slowest, 1.0) << "a request on another connection waited " << slowest << " s";
    EXPECT_EQ(children_named(server.pid(), "velmo-kestrel"), 0) << "a converter is still running";
    // Nothing of the refused download stays in the cache.
    for (const auto& entry : fs::directory_iterator(app::data_dir() / "cache"))
        EXPECT_NE(entry.path().extension(), ".download") << entry.path();
    EXPECT_EQ(server.stop(), 0) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Drills, Ceilings, ::testing::ValuesIn(CEILINGS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::drills
