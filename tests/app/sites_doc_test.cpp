// docs/sites.md promises site developers every configuration key with its default: the example there is
// the program's own default configuration, and every key has a line in the table beneath it.
#include <gtest/gtest.h>

#include "app/appconfig.h"
#include "support/test_support.h"

namespace kestrel::test {
namespace {

TEST(SitesDoc, TheExampleConfigurationIsTheDefaultOneAndEveryKeyIsExplained) {
    std::string doc = read_text(fs::path(KESTREL_SOURCE_TREE) / "docs" / "sites.md");
    auto section = doc.find("## 7. Configuration file");
    ASSERT_NE(section, std::string::npos);
    auto open = doc.find("```json\n", section);
    ASSERT_NE(open, std::string::npos);
    open += 8;
    auto close = doc.find("```", open);
    app::Json example = app::Json::parse(doc.substr(open, close - open));
    EXPECT_EQ(example, app::DEFAULT_CONFIG());
    std::string table = doc.substr(close, doc.find("\n## ", close) - close);
    for (const auto& [key, value] : app::DEFAULT_CONFIG().items())
        EXPECT_NE(table.find("`" + key + "`"), std::string::npos) << key << " has no line in the table";
}

}  // namespace
}  // namespace kestrel::test
