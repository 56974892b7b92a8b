// A site's idempotency keys in the job history's database: one job per key and site for a day, in a
// table of their own.
#include <gtest/gtest.h>

#include "app/appconfig.h"
#include "app/clock.h"
#include "app/jobs.h"
#include "app/site_lists.h"
#include "app/sqlite.h"
#include "support/test_support.h"

namespace kestrel::test {
namespace {

using app::JobStore;
using app::Json;

constexpr const char* SHOP = "https://shop.example";

class PrintKeys : public ::testing::Test {
  protected:
    // The origin stays SHOP even where a test keys the job to another site: the key's site is the
    // separate argument of create_keyed.
    Json fields(const char* title) { return Json{{"origin", SHOP}, {"title", title}, {"state", "queued"}}; }
    // Opens a second connection to the store's database for the length of one call, to change what
    // the test cannot change through JobStore, such as the age of a key.
    void run_sql(const std::string& sql) {
        app::sqlite::Database db(data.data() / "jobs.sqlite");
        db.exec(sql);
    }
    // Declared before the store, so the isolated folder exists when the store is built and
    // outlives it.
    IsolatedData data;
    JobStore store;
};

TEST_F(PrintKeys, OneJobPerKeyAndSite) {
    auto [first, created] = store.create_keyed(fields("a"), SHOP, "k1");
    EXPECT_TRUE(created);
    auto [again, created_again] = store.create_keyed(fields("b"), SHOP, "k1");
    EXPECT_FALSE(created_again);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.title, "a") << "the first request's job, not the repeat's fields";
    EXPECT_EQ(store.find_keyed(SHOP, "k1")->id, first.id);
    EXPECT_FALSE(store.find_keyed("https://other.example", "k1"));
    EXPECT_FALSE(store.find_keyed(SHOP, "K1")) << "keys are compared exactly";
    EXPECT_TRUE(store.create_keyed(fields("c"), "https://other.example", "k1").second);
    // Three calls but two jobs: the repeated "k1" of the same site added no row.
    EXPECT_EQ(store.recent(10).size(), 2u);
}

TEST_F(PrintKeys, AKeyNamesNothingAfterADayOrOnceItsJobIsDeleted) {
    auto first = store.create_keyed(fields("a"), SHOP, "old").first;
    // A day is 86400 seconds; moving the creation time back by 86401 puts the key one second past
    // its life without waiting.
    run_sql("UPDATE print_keys SET created = created - 86401");
    EXPECT_FALSE(store.find_keyed(SHOP, "old"));
    // The expired key can be taken again and now names a new job.
    auto renewed = store.create_keyed(fields("b"), SHOP, "old");
    EXPECT_TRUE(renewed.second);
    EXPECT_NE(renewed.first.id, first.id);

    Json done = fields("c");
    done["state"] = "printed";  // the history keeps active jobs
    store.create_keyed(done, SHOP, "gone");
    // The queued jobs from above stay, the printed one goes, and its key must go with it, or a
    // repeat would be answered with a job that no longer exists.
    EXPECT_GT(store.clear_history(), 0);
    EXPECT_FALSE(store.find_keyed(SHOP, "gone"));
    EXPECT_TRUE(store.create_keyed(fields("d"), SHOP, "gone").second);
}

TEST_F(PrintKeys, TheJobsTableKeepsItsColumns) {
    store.create_keyed(fields("a"), SHOP, "k");
    app::sqlite::Database db(data.data() / "jobs.sqlite");
    auto q = db.prepare("SELECT count(*) FROM pragma_table_info('jobs')");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.int64(0), 22);
}

// The site lists as --allow-site and --block-site edit them.
TEST(SiteLists, OriginsOfAddressesAndMovesBetweenTheLists) {
    // Case, path, surrounding spaces and the scheme's default port are dropped, while another port
    // is kept. Text without a scheme, or with one other than http and https, has no origin.
    struct {
        const char* url;
        std::optional<std::string> origin;
    } cases[] = {{"https://Shop.example/cart?x=1", "https://shop.example"},
                 {"http://shop.example:80/", "http://shop.example"},
                 {"https://shop.example:8443", "https://shop.example:8443"},
                 {"  https://shop.example  ", "https://shop.example"},
                 {"http://[::1]:3000/", "http://[::1]:3000"},
                 {"shop.example", std::nullopt},
                 {"ftp://shop.example", std::nullopt},
                 {"", std::nullopt}};
    for (auto& k : cases) EXPECT_EQ(app::origin_of_url(k.url), k.origin) << k.url;

    app::Config c = app::DEFAULT_CONFIG();
    // The blocked entry differs from the site's origin in case and a trailing slash, yet allowing
    // the site must remove it.
    c["blocked_origins"] = Json::array({"https://Shop.example/", "https://keep.example"});
    c = app::with_site_allowed(c, "https://shop.example");
    // Repeated on purpose: the site must not be listed twice.
    c = app::with_site_allowed(c, "https://shop.example");
    EXPECT_EQ(c["allowed_origins"], Json::array({"https://shop.example"}));
    EXPECT_EQ(c["blocked_origins"], Json::array({"https://keep.example"}));
    c = app::with_site_blocked(c, "https://shop.example");
    EXPECT_EQ(c["allowed_origins"], Json::array());
    EXPECT_EQ(c["blocked_origins"], Json::array({"https://keep.example", "https://shop.example"}));
}

}  // namespace
}  // namespace kestrel::test
