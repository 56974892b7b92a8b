// A message's JSON as the server reads it: the same value the library's own parser gives (order of
// keys, duplicates, every kind of value, nesting), and a discarded value for what is not JSON.
#include "server/message_json.h"

#include <gtest/gtest.h>

#include "app/jsonfmt.h"

namespace kestrel::server {
namespace {

using Json = nlohmann::ordered_json;

TEST(MessageJson, GivesWhatTheLibraryParserGives) {
    const char* texts[] = {
        R"({"action": "ping", "request_id": 7})",
        R"({"b": 1, "a": [1, -2, 3.5, 1e300, 18446744073709551615, true, false, null], "c": {}})",
        R"({"x": 1, "x": 2, "y": [[], [[{"z": "deep"}]], {}]})",
        R"({"data": "JVBERi0xLjcK", "title": "Фактура № 12 \u00e9 \ud83d\ude00", "q": "a\"b\\c\n"})",
        R"([1, {"a": [2, {"b": 3}]}, "s"])",
        R"("just text")",
        "42",
        " \n{\"spaced\" : [ 1 , 2 ] }\t",
    };
    for (const char* text : texts) {
        Json expected = Json::parse(text);
        Json got = parse_message(text);
        EXPECT_EQ(app::dumps(got), app::dumps(expected)) << text;
        EXPECT_EQ(got, expected) << text;
    }
}

TEST(MessageJson, WhatIsNotJsonIsDiscarded) {
    const char* texts[] = {"",
                           "{",
                           "nope",
                           R"({"a": 1} trailing)",
                           R"({"a": 1,})",
                           "[1, 2",
                           "{\"a\": \"\xff\"}",
                           R"({"a": "\ud800"})"};
    for (const char* text : texts) EXPECT_TRUE(parse_message(text).is_discarded()) << text;
}

TEST(MessageJson, LargeStringArrivesWhole) {
    std::string body(3 << 20, 'A');
    Json got = parse_message(R"({"action": "print", "data": ")" + body + R"(", "wait": false})");
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["data"].get_ref<const std::string&>(), body);
    EXPECT_EQ(app::dumps(got["wait"]), "false");
    EXPECT_EQ(got.begin().key(), "action");
}

}  // namespace
}  // namespace kestrel::server
