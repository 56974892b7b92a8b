// The program's JSON text: separators, every kind of leaf, the escaping of quotes, backslashes, control
// characters and (when asked) non-ASCII, and invalid UTF-8 replaced instead of failing.
#include "app/jsonfmt.h"

#include <gtest/gtest.h>

namespace kestrel::app {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonText, WritesEachKindOfValue) {
    struct Case {
        Json value;
        bool ascii;
        std::string text;
    };
    const Case cases[] = {
        {Json{{"request_id", 7}, {"status", true}, {"message", "pong"}}, false,
         R"({"request_id": 7, "status": true, "message": "pong"})"},
        {Json::array({nullptr, false, -42, 18446744073709551615ull, 2.5, Json::object(), Json::array()}),
         false, R"([null, false, -42, 18446744073709551615, 2.5, {}, []])"},
        {Json("quote \" backslash \\ tab \t nl \n bell \x07 del \x7f"), false,
         R"("quote \" backslash \\ tab \t nl \n bell \u0007 del )"
         "\x7f\""},
        {Json{{"ключ", "Готово"}}, false, R"({"ключ": "Готово"})"},
        {Json{{"ключ", "Готово"}}, true,
         R"({"\u043a\u043b\u044e\u0447": "\u0413\u043e\u0442\u043e\u0432\u043e"})"},
        {Json("bad \xff byte"), false, "\"bad \xEF\xBF\xBD byte\""},
        {Json{{"a\"b", 1}}, false, R"({"a\"b": 1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(dumps(c.value, c.ascii), c.text) << c.text;
}

}  // namespace
}  // namespace kestrel::app
