// Large messages taken apart as they arrive: whatever the pieces, the request is the one the whole text
// gives, each moved document holds what base64_decode gives for its field (or its error), what is not
// JSON stays not JSON, and no file is left behind once the documents are dropped.
#include "server/message_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "app/fsutil.h"
#include "app/jsonfmt.h"
#include "server/message_json.h"
#include "support/test_support.h"

namespace kestrel::server {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t SPOOL_FROM = 8;  // small, so short texts exercise the files

IncomingMessage stream_in_pieces(const fs::path& folder, std::string_view text, std::size_t piece) {
    MessageStream stream(folder, SPOOL_FROM);
    for (std::size_t at = 0; at < text.size(); at += piece) stream.feed(text.substr(at, piece));
    return stream.finish();
}

bool folder_empty(const fs::path& folder) {
    return fs::is_empty(folder);
}

// Streams `text` in pieces of several sizes and compares with parsing it whole.
void expect_same_as_whole(const fs::path& folder, const std::string& text) {
    const Json whole = parse_message(text);
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}, text.size() + 1}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece << ": " << text.substr(0, 120));
        {
            IncomingMessage message = stream_in_pieces(folder, text, piece);
            Json got = parse_message(message.text);
            ASSERT_EQ(got.is_discarded(), whole.is_discarded());
            InlineDocuments documents = InlineDocuments::attach(got, std::move(message.documents));
            if (whole.is_discarded()) {
                EXPECT_TRUE(documents.empty());
                continue;
            }
            // The same keys in the same order; the moved fields hold what their text decodes to.
            ASSERT_EQ(got.size(), whole.size());
            if (got.is_object()) {
                auto g = got.begin();
                for (auto w = whole.begin(); w != whole.end(); ++w, ++g) {
                    ASSERT_EQ(g.key(), w.key());
                    auto document = documents.find(w.key());
                    if (!document) {
                        EXPECT_EQ(*g, *w) << w.key();
                        continue;
                    }
                    std::string decoded, problem;
                    try {
                        decoded = base64_decode(w->get<std::string>());
                    } catch (const std::runtime_error& e) {
                        problem = e.what();
                    }
                    EXPECT_EQ(document->problem(), problem);
                    if (problem.empty()) {
                        EXPECT_EQ(app::read_file(document->file()).value_or("(no file)"), decoded);
                        EXPECT_EQ(document->size(), decoded.size());
                    } else {
                        EXPECT_FALSE(fs::exists(document->file()));
                    }
                }
            } else {
                EXPECT_EQ(got, whole);
            }
        }
        EXPECT_TRUE(folder_empty(folder)) << "a file stayed behind";
    }
}

TEST(MessageStream, GivesTheRequestTheWholeTextGives) {
    test::TempDir dir;
    const std::string long_b64 = "SGVsbG8gd29ybGQsIHRoaXMgaXMgYSBsb25nZXIgZG9jdW1lbnQu";
    const std::string cases[] = {
        // the moved fields, before and after others, with the request's usual neighbours
        R"({"action": "print", "data": ")" + long_b64 + R"(", "wait": false, "copies": 2})",
        R"({"raw_base64": ")" + long_b64 + R"(", "action": "print", "title": "Фактура № 12"})",
        // short texts stay as they came; a document of exactly the threshold moves
        R"({"data": "SGVsbG8=", "raw_base64": "QUJDREVGR0g="})",
        R"({"data": "", "raw_base64": "x"})",
        // escapes inside a moved text: the solidus, ASCII in \u form (letters and "="), line breaks,
        // surrogate pairs and other characters outside the alphabet
        R"({"data": "SGVs\/bG8g\u0064\u0032\u0039\u0079\u0062\u0047\u0051\u003d\r\n"})",
        R"({"data": "SGVs bG8g d29y bGQs IHRo aXMg\n\t\"\\ \ud83d\ude00 \u00e9 Фа \u0000"})",
        R"({"data": "SGVsbG8gd29ybGQ=ignored after the padding \"quoted\""})",
        // bad base64 in a moved text: the error base64_decode gives
        R"({"data": "SGVsbG8gd29ybGQ", "action": "print"})",
        R"({"raw_base64": "SGVsbG8gd29ybGQsI"})",
        R"({"data": 12345678901234, "raw_base64": ["SGVsbG8gd29ybGQsIHRo"]})",
        // a later field of the same name replaces the earlier one, moved or not
        R"({"data": ")" + long_b64 + R"(", "data": ")" + long_b64 + R"(AAAA"})",
        R"({"data": ")" + long_b64 + R"(", "data": "short"})",
        R"({"data": "short", "data": ")" + long_b64 + R"("})",
        // the same names elsewhere are not moved
        R"({"nested": {"data": ")" + long_b64 + R"("}, "list": ["data", ")" + long_b64 + R"("]})",
        R"([{"data": ")" + long_b64 + R"("}])",
        R"({"k": "data", "v": ")" + long_b64 + R"("})",
        R"({"d\u0061ta": ")" + long_b64 + R"("})",
        R"({"da\"ta": ")" + long_b64 + R"(", "x\\": "data", "data" : ")" + long_b64 + R"("})",
        // spaces around the colon, a byte-order mark, nothing but a string
        "\xEF\xBB\xBF { \"data\"\t:\n\"" + long_b64 + "\" } ",
        "\"" + long_b64 + "\"",
        // not JSON: in the moved text (control character, bad escape, lone surrogates, bad UTF-8,
        // cut off) and around it
        "{\"data\": \"SGVsbG8gd29y\nbGQ=\"}",
        R"({"data": "SGVsbG8gd29ybGQ=\x"})",
        R"({"data": "SGVsbG8gd29ybGQ=\u12G4"})",
        R"({"data": "SGVsbG8gd29ybGQ=\ud800"})",
        R"({"data": "SGVsbG8gd29ybGQ=\ud800\u0041"})",
        R"({"data": "SGVsbG8gd29ybGQ=\udc00\ud800"})",
        "{\"data\": \"SGVsbG8gd29ybGQ=\xC0\xAF\"}",
        "{\"data\": \"SGVsbG8gd29ybGQ=\xED\xA0\x80\"}",
        "{\"data\": \"SGVsbG8gd29ybGQ=\xF4\x90\x80\x80\"}",
        "{\"data\": \"SGVsbG8gd29ybGQ=\xE2\x82\"}",
        R"({"data": "SGVsbG8gd29ybGQ=)",
        R"({"data": "SGVsbG8gd29ybGQ=\)",
        R"({"data": "SGVsbG8gd29ybGQ=")",
        R"({"data": "SGVsbG8gd29ybGQ=" "x": 1})",
        R"({"data": "SGVsbG8gd29ybGQ="} trailing)",
        R"({"data": "SGVsbG8gd29ybGQ=", "a": [1, 2})",
        R"({"data": "SGVsbG8gd29ybGQ=", "a": "\q"})",
        "",
    };
    for (const auto& text : cases) expect_same_as_whole(dir.path(), text);
}

// Messages put together from the pieces that matter (the moved fields among others, base64 with every
// kind of character, escape and byte sequence in it, valid or not), each also cut short or with a
// stray byte, compared with the whole text as above.
TEST(MessageStream, RandomMessagesGiveWhatTheWholeTextGives) {
    test::TempDir dir;
    std::mt19937 rng(20261221);
    auto pick = [&rng](auto const& list) { return list[rng() % std::size(list)]; };
    const char* in_text[] = {"QUJD",   "REVG",   "R0hJ", "=",      "==",     " ",      "\\/", "\\n",
                             "\\u0041", "\\u003d", "\\\"", "\\ud83d\\ude00", "\\ud800", "\\udc00x", "\\x",
                             "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc0\xaf", "\xed\xa0\x80", "\x01",
                             "\x7f", "*", "-_"};
    const char* other[] = {R"("title": "Фактура")", R"("copies": 2)", R"("n": [1, {"data": "QUJD"}])",
                           R"("wait": false)", R"("x": null)", R"("k": "data")"};
    for (int round = 0; round < 300; ++round) {
        std::string text = "{";
        const int fields = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < fields; ++f) {
            if (f) text += ", ";
            if (rng() % 3 == 0) {
                text += pick(other);
                continue;
            }
            text += rng() % 2 ? R"("data": ")" : R"("raw_base64": ")";
            const int parts = static_cast<int>(rng() % 12);
            for (int k = 0; k < parts; ++k) text += rng() % 3 ? "QUJDREVGR0hJ" : pick(in_text);
            text += '"';
        }
        text += "}";
        switch (rng() % 6) {
            case 0: text.resize(rng() % text.size()); break;                  // cut short
            case 1: text.insert(rng() % text.size(), 1, static_cast<char>(rng() % 256)); break;  // a stray byte
            default: break;
        }
        expect_same_as_whole(dir.path(), text);
        if (HasFailure()) break;
    }
}

TEST(MessageStream, DepthBeyondTheLimitIsRefusedAsInAWholeText) {
    test::TempDir dir;
    const std::string doc = R"("data": "SGVsbG8gd29ybGQsIHRoaXMg")";
    for (std::size_t depth : {app::MAX_JSON_DEPTH - 1, app::MAX_JSON_DEPTH, app::MAX_JSON_DEPTH + 1}) {
        std::string inner = std::string(depth - 1, '[') + std::string(depth - 1, ']');
        expect_same_as_whole(dir.path(), "{" + doc + ", \"deep\": " + inner + "}");
    }
}

TEST(MessageStream, ADocumentNobodyTakesLeavesNoFile) {
    test::TempDir dir;
    MessageStream stream(dir.path(), SPOOL_FROM);
    stream.feed(R"({"action": "print", "data": "SGVsbG8gd29ybGQsIHRoaXMg)");
    EXPECT_FALSE(folder_empty(dir.path()));  // written while it arrives
    {
        MessageStream dropped = std::move(stream);  // the connection went midway
    }
    EXPECT_TRUE(folder_empty(dir.path()));
}

TEST(MessageStream, AFolderThatCannotBeWrittenIsTheDocumentsError) {
    test::TempDir dir;
    MessageStream stream(dir.path() / "missing", SPOOL_FROM);
    stream.feed(R"({"data": "SGVsbG8gd29ybGQsIHRoaXMg"})");
    IncomingMessage message = stream.finish();
    Json request = parse_message(message.text);
    InlineDocuments documents = InlineDocuments::attach(request, std::move(message.documents));
    ASSERT_TRUE(documents.find("data"));
    EXPECT_TRUE(documents.find("data")->problem().starts_with("Файлът не се записа: "))
        << documents.find("data")->problem();
}

}  // namespace
}  // namespace kestrel::server
