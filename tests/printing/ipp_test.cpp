/*
 * Exercises the IPP client bottom up: first the encoder and the decoder on bytes held in memory,
 * then the small text parsers, then whole operations against a scripted printer on a loopback
 * port. Golden bytes written by hand pin down single attributes and one full request; the later
 * tests build their expected bodies with the same encoder and so rest on those. One answer holding
 * many kinds of value feeds the decoder's plain, prefix and mutation tests. The operation tests
 * script the replies, call the client, and then compare the recorded requests, the log lines and
 * the error texts. User-facing messages are compared word for word, so rewording one in the client
 * breaks tests here.
 */
#include "printing/ipp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support/ipp_responder.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace kestrel::printing {
namespace {

using test::IppAnswer;
using test::IppResponder;
using test::LogCapture;
using Reply = IppResponder::Reply;

// Bytes written as hex pairs ("47 00 12"), for golden values.
std::string hex(std::string_view pairs) {
    // Spaces may stand between pairs but not inside one, since two characters are taken at a time:
    // "47 0012" gives the three bytes 47 00 12. A character that is no hex digit at the start of a
    // pair makes std::stoi throw, which fails the test.
    std::string out;
    for (std::size_t i = 0; i < pairs.size();) {
        if (pairs[i] == ' ') {
            ++i;
            continue;
        }
        out += static_cast<char>(std::stoi(std::string(pairs.substr(i, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

// The fixed 8 bytes of a response with that status, before any group.
std::string header(std::uint16_t status = 0) {
    // Version 1.1, the status with its high byte first, then request id 1: status 0x040B gives 01
    // 01 04 0B 00 00 00 01. The braced list keeps the zero bytes, where a plain string literal
    // would end at the first of them.
    return {0x01, 0x01, static_cast<char>(status >> 8), static_cast<char>(status & 0xFF), 0, 0, 0, 1};
}

// A missing attribute comes back as an empty list, so a comparison reports it as a normal mismatch
// instead of following a null pointer.
std::vector<IppValue> values_of(const IppResponse& r, const std::string& name) {
    auto* v = r.attributes.find(name);
    return v ? *v : std::vector<IppValue>{};
}

// ---- Encoding (RFC 8010 sections 3.1.4 to 3.1.6) ----

TEST(IppEncode, AttributeBytesFollowTheTagNameValueLayout) {
    // The expected bytes are spelled out rather than computed. For the charset row: tag 47, name
    // length 0x0012 for the 18 letters of the name, the name, value length 0x0005, the value.
    // Lengths count bytes, not letters, so the seven Cyrillic letters of the last row give 0x000e.
    struct Case {
        const char* what;
        std::uint8_t tag;
        std::string name;
        IppValue value;
        std::string bytes;
    } cases[] = {
        {"charset text", CHARSET, "attributes-charset", std::string("utf-8"),
         hex("47 0012") + "attributes-charset" + hex("0005") + "utf-8"},
        {"integer, 4 bytes big-endian", INTEGER, "copies", 3,
         hex("21 0006") + "copies" + hex("0004 00000003")},
        {"negative enum", ENUM, "e", -2, hex("23 0001") + "e" + hex("0004 fffffffe")},
        {"boolean true", BOOLEAN, "b", true, hex("22 0001") + "b" + hex("0001 01")},
        {"boolean false", BOOLEAN, "b", false, hex("22 0001") + "b" + hex("0001 00")},
        {"range: lower then upper", RANGE, "page-ranges", IppRange{5, 7},
         hex("33 000b") + "page-ranges" + hex("0008 00000005 00000007")},
        {"additional value: empty name", KEYWORD, "", std::string("toner-low"),
         hex("44 0000 0009") + "toner-low"},
        {"UTF-8 name text", NAME, "job-name", std::string("Фактура"),
         hex("42 0008") + "job-name" + hex("000e") + "Фактура"},
    };
    // The row's description is printed on a mismatch; the raw bytes alone would not tell which row
    // failed.
    for (auto& c : cases) EXPECT_EQ(_attr(c.tag, c.name, c.value), c.bytes) << c.what;
}

TEST(IppEncode, RefusesWhatTheLengthFieldsCannotHold) {
    // Name and value lengths are 16-bit fields. 65535 is the largest length they can state and
    // must still be accepted, while 65536 would wrap to 0 and shift everything after it, so it is
    // refused.
    EXPECT_THROW(_attr(KEYWORD, std::string(65536, 'n'), std::string("v")), IppError);
    EXPECT_THROW(_attr(KEYWORD, "n", std::string(65536, 'v')), IppError);
    EXPECT_NO_THROW(_attr(KEYWORD, "n", std::string(65535, 'v')));
    // A value whose type does not fit its tag is a mistake of the calling code, not something a
    // printer caused, hence a different exception type.
    EXPECT_THROW(_attr(RANGE, "page-ranges", 3), std::invalid_argument);
}

TEST(IppEncode, GetPrinterAttributesRequestIsByteExact) {
    // 28 characters, which is the 001c in the expected bytes. Changing the address means changing
    // that length too.
    std::string uri = "ipp://10.0.0.5:631/ipp/print";
    std::string expected = hex("0101 000b 00000001")                                        // 1.1, op, id 1
                           + hex("01")                                                      // operation group
                           + hex("47 0012") + "attributes-charset" + hex("0005") + "utf-8"  //
                           + hex("48 001b") + "attributes-natural-language" + hex("0002") + "en"  //
                           + hex("45 000b") + "printer-uri" + hex("001c") + uri                   //
                           + hex("42 0014") + "requesting-user-name" + hex("0007") + "kestrel"    //
                           + hex("44 0014") + "requested-attributes" + hex("0019") +
                           "document-format-supported"  //
                           + hex("03");                 // no job group
    // The caller passes just its own attributes; the request builder puts the charset, the
    // language and the printer URI in front of them.
    std::vector<IppAttr> attrs = {
        {NAME, "requesting-user-name", std::string("kestrel")},
        {KEYWORD, "requested-attributes", std::string("document-format-supported")}};
    std::string request = _request(GET_PRINTER_ATTRIBUTES, uri, attrs);
    EXPECT_EQ(request, expected);
    // The same start once more as one literal: 8 header bytes, the operation group tag 01, the
    // value tag 47 and the name length 0012.
    EXPECT_EQ(request.substr(0, 12), hex("01 01 00 0B 00 00 00 01 01 47 00 12"));
    // The end tag must be the last byte, because a print request has its document appended
    // straight after it.
    EXPECT_EQ(request.back(), '\x03');
}

TEST(IppEncode, JobGroupOnlyWhenThereAreJobAttributes) {
    // Everything a request carries even when the caller gives no attributes. It is built with the
    // attribute encoder, whose bytes the tests above check, so this test is about the grouping
    // alone.
    std::string fixed = hex("0101 0002 00000001 01") +
                        _attr(CHARSET, "attributes-charset", std::string("utf-8")) +
                        _attr(LANGUAGE, "attributes-natural-language", std::string("en")) +
                        _attr(URI, "printer-uri", std::string("ipp://h:631/"));
    EXPECT_EQ(_request(PRINT_JOB, "ipp://h:631/", {}), fixed + hex("03"));
    // With a job attribute, tag 02 opens a second group between the operation attributes and the
    // end tag. Without one, the tag is left out as well, rather than sent for an empty group.
    EXPECT_EQ(_request(PRINT_JOB, "ipp://h:631/", {}, {{INTEGER, "copies", 2}}),
              fixed + hex("02 21 0006") + "copies" + hex("0004 00000002 03"));
}

// ---- Print-Job job attributes ----

struct JobCase {
    // Printed when the case fails.
    const char* what;
    std::string format;
    PrintOptions options;
    std::vector<std::pair<std::string, IppValue>> expected;  // (name, value) in order
};

// Starts from the default options, so that each case names just what it changes and the rest of
// its expectations follow from the defaults.
PrintOptions with(std::function<void(PrintOptions&)> change) {
    PrintOptions o;
    change(o);
    return o;
}

// Each JobCase in the table below runs as a test of its own, so one failing case does not hide the
// others.
class PrintJobAttributes : public ::testing::TestWithParam<JobCase> {};

TEST_P(PrintJobAttributes, FollowTheOptions) {
    const auto& c = GetParam();
    // The attributes are built without sending anything, so these cases need no printer.
    auto attrs = _print_job_attributes(&c.options, c.format);
    std::vector<std::pair<std::string, IppValue>> got;
    // Tags are left out of the comparison; names, values and their order are what counts. Order
    // matters because a nameless entry belongs to the attribute before it.
    for (auto& a : attrs) got.emplace_back(a.name, a.value);
    EXPECT_EQ(got, c.expected);
}

// Also used further down, where the body of a whole Print-Job request is compared.
const std::string PDF = "application/pdf";
const std::string RAW = "application/octet-stream";

// Raw data gets a copy count at most. A PDF gets orientation and scaling in every case, even with
// default options, while media, page ranges, sides and colour appear when their option holds
// something usable. One copy is expressed by leaving the attribute out.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintJobAttributes,
    ::testing::Values(
        JobCase{"raw with 3 copies: copies alone", RAW, with([](auto& o) { o.copies = 3; }), {{"copies", 3}}},
        JobCase{"raw with 1 copy: no job group", RAW, PrintOptions{}, {}},
        JobCase{"raw ignores layout",
                RAW,
                with([](auto& o) {
                    // Raw data is already in the printer's own language, so orientation and paper
                    // have nothing to act on and no job group results.
                    o.orientation = "horizontal";
                    o.paper = "A4";
                }),
                {}},
        JobCase{"pdf defaults",
                PDF,
                PrintOptions{},
                {{"orientation-requested", 3}, {"print-scaling", std::string("fit")}}},
        JobCase{"auto orientation sends 3",
                PDF,
                with([](auto& o) { o.orientation = "auto"; }),
                {{"orientation-requested", 3}, {"print-scaling", std::string("fit")}}},
        JobCase{"horizontal, shrink, A4, pages 1-3, 5, long edge, mono, 2 copies",
                PDF,
                with([](auto& o) {
                    // Orientation 4 is landscape in IPP and 3 is portrait; "auto" in the case
                    // above also ends as 3.
                    o.orientation = "horizontal";
                    o.scale = "shrink";
                    // Spaces around the paper name and its letter case do not matter: " a4 " still
                    // gives iso_a4_210x297mm.
                    o.paper = " a4 ";
                    // "1-3, 5" becomes two values of one attribute: the range 1 to 3 under the
                    // name page-ranges, then 5 to 5 under an empty name. A single page is sent as
                    // a range with equal ends.
                    o.pages = "1-3, 5";
                    o.duplex = "long";
                    o.color = "mono";
                    o.copies = 2;
                }),
                {{"orientation-requested", 4},
                 {"print-scaling", std::string("auto-fit")},
                 {"media", std::string("iso_a4_210x297mm")},
                 {"page-ranges", IppRange{1, 3}},
                 {"", IppRange{5, 5}},
                 {"sides", std::string("two-sided-long-edge")},
                 {"print-color-mode", std::string("monochrome")},
                 {"copies", 2}}},
        JobCase{"unusable pages send no page-ranges",
                PDF,
                with([](auto& o) { o.pages = "0-2,5-3"; }),
                {{"orientation-requested", 3}, {"print-scaling", std::string("fit")}}},
        JobCase{"scale none, fill, custom paper, short edge, colour",
                PDF,
                with([](auto& o) {
                    o.scale = "fill";
                    // A size instead of a known name becomes a custom keyword, in which the
                    // dimensions stand twice: once as the name of the medium and once as its size.
                    o.paper = "100x150";
                    o.duplex = "short";
                    o.color = "color";
                }),
                {{"orientation-requested", 3},
                 {"print-scaling", std::string("fill")},
                 {"media", std::string("custom_100x150mm_100x150mm")},
                 {"sides", std::string("two-sided-short-edge")},
                 {"print-color-mode", std::string("color")}}},
        JobCase{"scale none, one-sided, unknown paper",
                PDF,
                with([](auto& o) {
                    o.scale = "none";
                    // Asking for one side sends "one-sided" explicitly, whereas the default
                    // options send no sides attribute at all and leave the choice to the printer.
                    o.duplex = "none";
                    // A paper name that maps to no keyword drops the media attribute; the job
                    // still goes out with its other settings.
                    o.paper = "Tabloid";
                }),
                {{"orientation-requested", 3},
                 {"print-scaling", std::string("none")},
                 {"sides", std::string("one-sided")}}},
        JobCase{"copies 0 count as 1", RAW, with([](auto& o) { o.copies = 0; }), {}}));

// ---- Decoding (RFC 8010 section 3.1) ----

// A printer's answer with every kind of value the decoder reads.
std::string rich_answer() {
    // Status 0x0001 is a success code that is not zero, so a decoder that loses the low byte shows
    // up. The two attributes that IppAnswer writes itself, charset and language, come before the
    // first group opened here. The malformed-looking entries are deliberate: each has a correct
    // length, so decoding must carry on past it.
    return IppAnswer(0x0001)
        .group(0x04)
        .attr(ENUM, "printer-state", 5)
        .attr(KEYWORD, "printer-state-reasons", std::string("media-low-report"))
        .attr(KEYWORD, "", std::string("toner-low-warning"))
        .attr(BOOLEAN, "printer-is-accepting-jobs", false)
        .attr(RANGE, "copies-supported", IppRange{1, 999})
        .raw(hex("30 0006") + "octets" + hex("0002 01ab"))    // octetString → hex
        .attr(0x21, "short-integer", std::string("AB"))       // integer of 2 bytes → text
        .attr(0x13, "no-value", std::string())                // out-of-band → text ""
        .raw(hex("44 0008") + "bad-utf8" + hex("0002 61ff"))  // invalid UTF-8 → repaired
        .attr(0x34, "media-col", std::string())               // collection begin
        .attr(0x4A, "", std::string("media-key"))             // member name
        .attr(KEYWORD, "", std::string("iso_a4"))             //
        .attr(0x34, "", std::string())                        // nested begin
        .attr(0x4A, "", std::string("x-dimension"))           //
        .attr(INTEGER, "", 21000)                             //
        .attr(0x37, "", std::string())                        // nested end
        .attr(0x37, "", std::string())                        // end
        .group(0x02)
        .attr(ENUM, "printer-state", 3)  // the same name in another group joins the list
        .bytes();
}

TEST(IppDecode, ReadsStatusAndValuesAcrossGroups) {
    // The whole answer is decoded once, and the checks below look at one kind of value each.
    auto r = _parse(rich_answer());
    EXPECT_EQ(r.status, 0x0001);
    std::vector<std::string> names;
    for (auto& [name, v] : r.attributes.entries()) names.push_back(name);
    // Names keep the order in which they first appeared. The nameless values add no entry, and the
    // second printer-state joins the first instead of being listed again.
    EXPECT_EQ(names, (std::vector<std::string>{"attributes-charset", "attributes-natural-language",
                                               "printer-state", "printer-state-reasons",
                                               "printer-is-accepting-jobs", "copies-supported", "octets",
                                               "short-integer", "no-value", "bad-utf8", "media-col"}));
    // 5 came in the printer group and 3 in the job group; the decoder keeps no record of the
    // group, so both sit in one list in order of arrival.
    EXPECT_EQ(values_of(r, "printer-state"), (std::vector<IppValue>{5, 3}));
    EXPECT_EQ(values_of(r, "printer-state-reasons"),
              (std::vector<IppValue>{std::string("media-low-report"), std::string("toner-low-warning")}));
    EXPECT_EQ(values_of(r, "printer-is-accepting-jobs"), (std::vector<IppValue>{false}));
    EXPECT_EQ(values_of(r, "copies-supported"), (std::vector<IppValue>{IppRange{1, 999}}));
    // The two bytes 01 and ab turn into four hex digits of text.
    EXPECT_EQ(values_of(r, "octets"), (std::vector<IppValue>{std::string("01ab")}));
    EXPECT_EQ(values_of(r, "short-integer"), (std::vector<IppValue>{std::string("AB")}));
    EXPECT_EQ(values_of(r, "no-value"), (std::vector<IppValue>{std::string()}));
    // The byte ff cannot occur in UTF-8 and is replaced by U+FFFD, whose three bytes are EF BF BD;
    // the valid "a" before it stays.
    EXPECT_EQ(values_of(r, "bad-utf8"), (std::vector<IppValue>{std::string("a\xEF\xBF\xBD")}));
    // A collection is flattened, not nested. Its begin, member name, member value and end entries
    // all have empty names, so they count as further values of media-col: eight here, with empty
    // text for the two begins and the two ends.
    EXPECT_EQ(
        values_of(r, "media-col"),
        (std::vector<IppValue>{std::string(), std::string("media-key"), std::string("iso_a4"), std::string(),
                               std::string("x-dimension"), 21000, std::string(), std::string()}));
}

TEST(IppDecode, ValuesBeforeAnyNameAreDroppedAndNothingAfterTheEndIsRead) {
    // A nameless value continues the attribute before it. Here there is none, so the value has
    // nowhere to go.
    std::string data = header() + hex("01") + _attr(KEYWORD, "", std::string("lost")) +
                       _attr(KEYWORD, "kept", std::string("yes")) + hex("03") + "garbage after the end";
    auto r = _parse(data);
    // Exactly one entry shows that the lost value was not stored under an empty name and that the
    // text behind the end tag was not read as attributes.
    ASSERT_EQ(r.attributes.size(), 1u);
    EXPECT_EQ(values_of(r, "kept"), (std::vector<IppValue>{std::string("yes")}));
}

TEST(IppDecode, ThousandsOfValuesStayOneList) {
    IppAnswer answer;
    // One named value and 4999 nameless ones, v1 to v4999, make 5000; the check on the last one
    // shows that they stay in order.
    answer.group(0x04).attr(KEYWORD, "many", std::string("v0"));
    for (int i = 1; i < 5000; ++i) answer.attr(KEYWORD, "", "v" + std::to_string(i));
    auto r = _parse(answer.bytes());
    auto v = values_of(r, "many");
    ASSERT_EQ(v.size(), 5000u);
    EXPECT_EQ(v.back(), IppValue(std::string("v4999")));
}

// Malformed answers: each either decodes to what is there or fails with the decoder's own error.
TEST(IppDecode, MalformedAnswersFailCleanly) {
    // Header plus an open operation group. Each row adds an attribute to it, and the rows that
    // must fail stop at successive points: after the tag, inside the name length, inside the name,
    // inside the value length and inside the value.
    const std::string base = header() + hex("01");
    struct Case {
        const char* what;
        std::string data;
        bool cut;  // true: IppDecodeError; false: decodes
    } cases[] = {
        {"tag byte alone at the end", base + hex("44"), true},
        {"name length cut to one byte", base + hex("44 00"), true},
        {"name longer than what is left", base + hex("44 0010") + "abc", true},
        {"value length missing", base + hex("44 0001") + "a", true},
        {"value length cut to one byte", base + hex("44 0001") + "a" + hex("00"), true},
        {"value longer than what is left", base + hex("44 0001") + "a" + hex("0008") + "abc", true},
        {"integer declares 4 bytes, 2 are there", base + hex("21 0001") + "n" + hex("0004 0001"), true},
        {"maximum lengths past the end", base + hex("44 ffff"), true},
        {"integer of 2 bytes is text", base + hex("21 0001") + "n" + hex("0002 4142"), false},
        {"boolean of 2 bytes is text", base + hex("22 0001") + "b" + hex("0002 4142"), false},
        {"range of 4 bytes is hex", base + hex("33 0001") + "r" + hex("0004 00000001"), false},
        {"delimiters only", base + hex("02 04 05 06 0f"), false},
        {"collection never ended", base + hex("34 0001") + "c" + hex("0000") + hex("4a 0000 0001") + "k",
         false},
        {"collection ends never begun", base + hex("37 0000 0000 37 0001") + "c" + hex("0000"), false},
        {"no end tag", base + _attr(KEYWORD, "k", std::string("v")), false},
    };
    for (auto& c : cases) {
        // A cut attribute must raise the decoder's own exception type; a standard library
        // exception such as std::out_of_range would fail the row.
        if (c.cut) {
            EXPECT_THROW(_parse(c.data), IppDecodeError) << c.what;
        } else {
            // Odd but complete structures decode: every length stated in them is covered by the
            // data, so nothing has to be guessed.
            EXPECT_NO_THROW(_parse(c.data)) << c.what;
        }
    }
    // The index counts rows from 0, so a row added above these two shifts it. A value whose length
    // does not suit its tag is kept rather than refused: the two bytes 41 42 of the integer come
    // back as "AB".
    EXPECT_EQ(values_of(_parse(cases[8].data), "n"), (std::vector<IppValue>{std::string("AB")}));
    // Four bytes under the range tag are too few for two bounds, so they are returned as hex
    // digits.
    EXPECT_EQ(values_of(_parse(cases[10].data), "r"), (std::vector<IppValue>{std::string("00000001")}));
}

TEST(IppDecode, FewerThanEightBytesIsAnEmptyAnswer) {
    // The fixed part of an answer is 8 bytes, so the lengths 0 to 7 cannot even hold a status.
    // Each of them gives the same message as a truly empty body.
    for (std::size_t n = 0; n < 8; ++n) {
        try {
            _parse(header().substr(0, n));
            ADD_FAILURE() << n << " bytes decoded";
        } catch (const IppError& e) {
            EXPECT_STREQ(e.what(), "Празен отговор от принтера");
        }
    }
}

TEST(IppDecode, EveryPrefixOfAValidAnswerDecodesOrFailsCleanly) {
    std::string full = rich_answer();
    int decoded = 0;
    // The upper bound is included, so the uncut answer is decoded too.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        try {
            _parse(full.substr(0, n));
            ++decoded;
        } catch (const IppError&) {
            // Two kinds of failure split at byte 8: a shorter prefix is no answer at all, a longer
            // one is an answer cut in the middle. IppDecodeError must not derive from IppError, or
            // this first handler would catch both and the check would fail.
            EXPECT_LT(n, 8u);
        } catch (const IppDecodeError&) {
            EXPECT_GE(n, 8u);
        }
    }
    // The answer holds 20 values, charset and language included. A cut behind any of them decodes,
    // and so does one right after the header or a group tag, which takes the count past 20. A
    // decoder that refused every cut answer would fail here.
    EXPECT_GT(decoded, 20);  // every attribute boundary
}

TEST(IppDecode, MutatedAnswersNeverEscapeTheDecoder) {
    std::string full = rich_answer();
    // The seed is fixed and the generator's sequence is defined by the C++ standard, so each run
    // makes the same mutations and a failure can be repeated.
    std::mt19937 random(8010);
    for (int round = 0; round < 20000; ++round) {
        std::string data = full;
        int flips = 1 + static_cast<int>(random() % 4);
        // Between one and four bytes are overwritten, possibly the same one twice. The right side
        // of the assignment is evaluated first, so the new byte is drawn before its position;
        // swapping the draws would change the whole sequence.
        for (int i = 0; i < flips; ++i) data[random() % data.size()] = static_cast<char>(random() & 0xFF);
        // About a third of the rounds are also cut short, to anything from 0 bytes to one less
        // than the full length.
        if (random() % 3 == 0) data.resize(random() % data.size());
        // Nothing is asserted about the result, since a mutated answer may well decode. The two
        // empty handlers name the permitted failures; any other exception leaves the test body and
        // fails it.
        try {
            _parse(data);
        } catch (const IppError&) {
        } catch (const IppDecodeError&) {
        }
    }
}

// ---- Text parsers ----

TEST(IppText, ParseRanges) {
    using R = std::vector<std::pair<int, int>>;
    // A part that cannot be used is dropped by itself and the others stay. Page 0, a reversed
    // range such as 5-3, a missing start and a leading plus sign are unusable, while a missing end
    // means one page, so "3-" is 3 to 3. Order and duplicates are kept, and a number too large for
    // an int is clamped to 2147483647.
    struct Case {
        std::optional<std::string_view> text;
        R expected;
    } cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {"1-3, 5", {{1, 3}, {5, 5}}},
        {"3-", {{3, 3}}},
        {"-3,2-4-6,a,,", {}},
        {"0-2,5-3", {}},
        {"4,1-2,1-2", {{4, 4}, {1, 2}, {1, 2}}},
        {" 1 - 2 ", {{1, 2}}},
        {"1-99999999999", {{1, 2147483647}}},
        {"+3", {}},
    };
    // No text at all is a valid input, so the failure message needs a stand-alone word for it.
    for (auto& c : cases) EXPECT_EQ(parse_ranges(c.text), c.expected) << c.text.value_or("(none)");
}

TEST(IppText, ParseSizeMm) {
    using S = std::optional<std::pair<double, double>>;
    // Both the letter x, in either case, and the multiplication sign separate the two numbers, and
    // the unit is optional. Exactly two numbers are required, but their size is not judged: 0x0
    // parses.
    struct Case {
        std::optional<std::string_view> text;
        S expected;
    } cases[] = {
        {"100 x 150 mm", std::make_pair(100.0, 150.0)},
        {"100×150mm", std::make_pair(100.0, 150.0)},
        {"57.5X40", std::make_pair(57.5, 40.0)},
        {"0x0", std::make_pair(0.0, 0.0)},
        {"100x", std::nullopt},
        {"100", std::nullopt},
        {"1x2x3", std::nullopt},
        {"axb", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(parse_size_mm(c.text), c.expected) << c.text.value_or("(none)");
    // The same under a decimal-comma locale (LANG=bg_BG.UTF-8 once turned 57.5 mm into 57).
    test::CommaLocale comma;
    // On a system where the comma locale cannot be activated the second pass is skipped, and the
    // test then says nothing about decimal commas.
    if (comma.active())
        for (auto& c : cases)
            EXPECT_EQ(parse_size_mm(c.text), c.expected) << c.text.value_or("(none)") << " (bg)";
}

TEST(IppText, MediaKeyword) {
    // Known names are matched without regard to case or surrounding spaces. Sizes are rewritten in
    // one form: the multiplication sign becomes x, 57.5 keeps its fraction and 100 gets none.
    // Anything else gives no keyword, and the job then goes without a media attribute.
    struct Case {
        std::optional<std::string_view> paper;
        std::optional<std::string> expected;
    } cases[] = {
        {" a4 ", "iso_a4_210x297mm"},
        {"letter", "na_letter_8.5x11in"},
        {"Legal", "na_legal_8.5x14in"},
        {"A3", "iso_a3_297x420mm"},
        {"100×150mm", "custom_100x150mm_100x150mm"},
        {"57.5x40", "custom_57.5x40mm_57.5x40mm"},
        {"Tabloid", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(media_keyword(c.paper), c.expected) << c.paper.value_or("(none)");
}

TEST(IppText, CandidateUrisAndStateTables) {
    // The order is part of the contract, because the printer search further down takes the first
    // address that answers.
    EXPECT_EQ(candidate_uris("10.0.0.5"),
              (std::vector<std::string>{"ipp://10.0.0.5:631/ipp/print", "ipp://10.0.0.5:631/ipp",
                                        "ipp://10.0.0.5:631/ipp/printer", "ipp://10.0.0.5:631/printers/print",
                                        "ipp://10.0.0.5:631/"}));
    EXPECT_EQ(printer_state_text(5), "stopped");
    // IPP printer states run from 3 to 5 and job states from 3 to 9. 6 and 2 lie just outside, and
    // such a number must give "unknown" instead of reading past a table.
    EXPECT_EQ(printer_state_text(6), "unknown");
    EXPECT_EQ(job_state_text(9), "completed");
    EXPECT_EQ(job_state_text(2), "unknown");
}

// ---- Transport and operations against a scripted printer ----

TEST(IppTransport, UrlOrderDependsOnTheScheme) {
    // Both schemes are tried in either case; the printer URI decides which comes first. The port
    // is carried over unchanged, so plain HTTP may be tried on 443.
    EXPECT_EQ(_http_urls("ipps://p:443/ipp/print"),
              (std::vector<std::string>{"https://p:443/ipp/print", "http://p:443/ipp/print"}));
    EXPECT_EQ(_http_urls("ipp://p:631/ipp/print"),
              (std::vector<std::string>{"http://p:631/ipp/print", "https://p:631/ipp/print"}));
}

TEST(IppTransport, GetFormatsPostsTheExactRequestAndLogsBothWays) {
    // Capturing starts before the call, so that both the request and the answer line are caught.
    LogCapture log;
    IppResponder printer(
        {IppResponder::ipp(IppAnswer()
                               .group(0x04)
                               .attr(MIME, "document-format-supported", std::string("application/pdf"))
                               .attr(MIME, "", std::string("image/urf")))});
    std::string uri = printer.uri();
    EXPECT_EQ(get_formats(uri), (std::vector<std::string>{"application/pdf", "image/urf"}));

    auto requests = printer.requests();
    // ASSERT rather than EXPECT, because the checks below index the first request and must not run
    // without it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/ipp/print");
    EXPECT_EQ(requests[0].headers["content-type"], "application/ipp");
    // Together with the missing transfer-encoding header this shows that the body is sent with its
    // length stated up front, not in chunks.
    EXPECT_EQ(requests[0].headers["content-length"], std::to_string(requests[0].body.size()));
    EXPECT_EQ(requests[0].headers.count("transfer-encoding"), 0u);
    std::vector<IppAttr> attrs = {
        {NAME, "requesting-user-name", std::string("kestrel")},
        {KEYWORD, "requested-attributes", std::string("document-format-supported")}};
    // These are the attributes of the byte-exact encoder test above, so the request on the wire is
    // tied to hand-written bytes and not just to the encoder's own output.
    EXPECT_EQ(requests[0].body, _request(GET_PRINTER_ATTRIBUTES, uri, attrs));

    std::string url = "http://127.0.0.1:" + std::to_string(printer.port()) + "/ipp/print";
    // One line for each direction. A single value is logged bare, while several are shown as a
    // bracketed list with the texts in quotes.
    EXPECT_EQ(log.messages("kestrel.ipp"),
              (std::vector<std::string>{
                  "IPP 0x000b → " + url + " (" + std::to_string(requests[0].body.size()) + " байта)",
                  "IPP ← статус 0x0000, attributes-charset=utf-8, attributes-natural-language=en, "
                  "document-format-supported=['application/pdf', 'image/urf']"}));
}

TEST(IppTransport, AnswerLogShowsTheFirstFourteenAttributes) {
    LogCapture log;
    IppAnswer answer;
    answer.group(0x04);
    for (int i = 0; i < 20; ++i) answer.attr(INTEGER, "a" + std::to_string(i), i);
    // Sent after a19 but under the name a0, so it joins the value at the front and is shown as [0,
    // True] there instead of making a new entry.
    answer.attr(BOOLEAN, "a0", true);
    IppResponder printer({IppResponder::ipp(answer)});
    get_formats(printer.uri());
    auto lines = log.messages("kestrel.ipp");
    ASSERT_EQ(lines.size(), 2u);
    // Charset and language use up two of the fourteen places, which leaves twelve for a0 to a11;
    // a12 to a19 are not logged.
    EXPECT_EQ(
        lines[1],
        "IPP ← статус 0x0000, attributes-charset=utf-8, attributes-natural-language=en, a0=[0, True], a1=1, "
        "a2=2, a3=3, a4=4, a5=5, a6=6, a7=7, a8=8, a9=9, a10=10, a11=11");
}

TEST(IppTransport, IppsTriesHttpsFirstAndHtmlIsNotAnAnswer) {
    LogCapture log;
    // The scripted printer completes no TLS handshake, so the https attempt fails and the client
    // moves on to http, where this page is waiting.
    IppResponder printer({IppResponder::http(200, "text/html", "<html>setup page</html>")});
    std::string https = "https://127.0.0.1:" + std::to_string(printer.port()) + "/ipp/print";
    std::string http = "http://127.0.0.1:" + std::to_string(printer.port()) + "/ipp/print";
    try {
        get_formats(printer.uri("/ipp/print", "ipps"));
        FAIL() << "an HTML page was taken for an answer";
    } catch (const IppError& e) {
        // The error joins one record for each URL, in the order tried. Status 200 counts as a
        // failure here because the content type is not IPP.
        EXPECT_EQ(std::string(e.what()), https + ": грешка в TLS; " + http + ": HTTP 200");
    }
    auto requests = printer.requests();
    // This list also holds the attempt that failed in TLS. Where just the real HTTP exchanges
    // matter, the tests below ask for http_requests() instead.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].tls);
    EXPECT_FALSE(requests[1].tls);
    EXPECT_TRUE(log.has("IPP ✕ " + http + ": HTTP 200"));
}

TEST(IppTransport, FailureRecordsNameEachUrl) {
    // Every row ends with the same TLS record, because the client tries https after any failure
    // over http; the rows differ in the first record alone. The error page with a valid IPP body
    // shows that the HTTP status is checked as well as the type, and the last row that the type
    // must match in full, not as a prefix.
    struct Case {
        const char* what;
        Reply reply;
        std::string first;  // the record of the http attempt
    } cases[] = {
        {"not found", IppResponder::http(404, "text/html", "no"), "HTTP 404"},
        {"IPP type on an error page", IppResponder::http(500, "application/ipp", IppAnswer().bytes()),
         "HTTP 500"},
        {"closed without an answer", IppResponder::closed(), "връзката прекъсна"},
        {"content type only close to IPP", IppResponder::http(200, "application/ip", IppAnswer().bytes()),
         "HTTP 200"},
    };
    for (auto& c : cases) {
        IppResponder printer({c.reply});
        std::string base = "127.0.0.1:" + std::to_string(printer.port()) + "/ipp/print";
        try {
            get_formats(printer.uri());
            ADD_FAILURE() << c.what;
        } catch (const IppError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "http://" + base + ": " + c.first + "; https://" + base + ": грешка в TLS")
                << c.what;
        }
    }
}

TEST(IppTransport, RefusedConnectionAndTimeOutAreRecorded) {
    // Nobody listens on this port, so https fails at the connection too, before TLS starts, and
    // both records read the same.
    int closed = test::free_port();
    std::string base = "127.0.0.1:" + std::to_string(closed) + "/";
    try {
        get_formats("ipp://" + base);
        FAIL();
    } catch (const IppError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "http://" + base + ": няма връзка; https://" + base + ": няма връзка");
    }

    // A printer that takes the request and never answers: the wait for data ends with the time-out.
    IppResponder printer({IppResponder::stalled()});
    std::string url = "127.0.0.1:" + std::to_string(printer.port()) + "/ipp/print";
    try {
        // A short time-out is passed in so that the test need not sit out the default one.
        print_document(printer.uri(), "%PDF", "Kestrel", "application/octet-stream", nullptr,
                       std::chrono::milliseconds(200));
        FAIL();
    } catch (const IppError& e) {
        // A time-out over http does not end the attempt; https is still tried afterwards and adds
        // its own record.
        EXPECT_EQ(std::string(e.what()),
                  "http://" + url + ": изтече времето; https://" + url + ": грешка в TLS");
    }
}

TEST(IppTransport, RedirectIsFollowedWithThePostKept) {
    // The reply is chosen by path, so the test does not depend on how many requests arrive.
    IppResponder printer([](const IppResponder::Request& r) {
        if (r.path == "/old") return IppResponder::redirect("/ipp/print");
        return IppResponder::ipp(
            IppAnswer().group(0x04).attr(MIME, "document-format-supported", std::string("a/b")));
    });
    EXPECT_EQ(get_formats(printer.uri("/old")), (std::vector<std::string>{"a/b"}));
    auto requests = printer.http_requests();
    ASSERT_EQ(requests.size(), 2u);
    // HTTP clients commonly turn a redirected POST into a GET without a body, which would lose the
    // IPP request.
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, requests[0].body);
}

// A document from a file is read as it is sent, and sent again whole after a redirect.
TEST(IppTransport, ADocumentFromAFileArrivesWholeAlsoAfterARedirect) {
    test::TempDir dir;
    std::string document;
    // The lines are numbered, so a block that is lost, sent twice or out of order changes the text
    // and cannot go unnoticed, as it could with one repeated character.
    for (int i = 0; document.size() < 3'000'000; ++i) document += "%PDF line " + std::to_string(i) + "\n";
    test::write_text(dir.path() / "job.pdf", document);
    IppResponder printer([](const IppResponder::Request& r) {
        if (r.path == "/old") return IppResponder::redirect("/ipp/print");
        return IppResponder::ipp(IppAnswer().group(0x02).attr(INTEGER, "job-id", 9));
    });
    // The first path takes the document directly. The second redirects, so the client has to go
    // back to the start of the file and read it again.
    for (std::string path : {"/ipp/print", "/old"}) {
        SCOPED_TRACE(path);
        // Opened anew for each path, since the round before has read the stream to its end.
        std::ifstream file(dir.path() / "job.pdf", std::ios::binary);
        EXPECT_EQ(print_document(printer.uri(path), IppDocument(file, document.size())), 9);
        // The last request is the one that reached the final path; on the redirect round an
        // earlier one went to /old.
        const auto request = printer.http_requests().back();
        ASSERT_GT(request.body.size(), document.size());
        // The IPP attributes come first, so the document is compared with the end of the body.
        // EXPECT_TRUE also keeps three megabytes of text out of a failure message.
        EXPECT_TRUE(request.body.ends_with(document));
        // Requests and answers share one layout, and the bytes that hold the status in an answer
        // hold the operation code in a request. That is why the operation is read from the status
        // field.
        EXPECT_EQ(request.ipp().status, PRINT_JOB);
    }
}

// A file that ends before its size is a failure at once, not a shorter job and not a try over HTTPS.
TEST(IppTransport, AFileThatEndsEarlyFailsTheRequest) {
    test::TempDir dir;
    test::write_text(dir.path() / "job.pdf", std::string(1000, 'x'));
    // The printer would accept the job and return id 9, so a shortened document that slipped
    // through would reach the FAIL below.
    IppResponder printer({IppResponder::ipp(IppAnswer().group(0x02).attr(INTEGER, "job-id", 9))});
    std::ifstream file(dir.path() / "job.pdf", std::ios::binary);
    try {
        // The stated size is 5000 while the file holds 1000 bytes; the message has to name both
        // numbers.
        print_document(printer.uri(), IppDocument(file, 5000));
        FAIL() << "a short file was sent as a job";
    } catch (const IppError& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "файлът на задачата не може да се дочете (прочетени 1000 от 5000 байта)"),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(std::string(e.what()).find("https://"), std::string::npos) << e.what();
    }
}

TEST(IppTransport, AnswersPastTheSizeLimitAreRefused) {
    // One byte over the limit is enough to be refused.
    IppResponder printer(
        {IppResponder::http(200, "application/ipp", std::string(MAX_ANSWER_BYTES + 1, '\x03'))});
    try {
        get_formats(printer.uri());
        FAIL();
    } catch (const IppError& e) {
        // The text is searched with the "; " behind it, which shows that a record for the second
        // URL follows and that the large answer did not end the attempts.
        EXPECT_NE(std::string(e.what()).find(": отговорът е твърде голям; "), std::string::npos) << e.what();
    }
}

TEST(IppOperations, ErrorStatusesRaiseExceptForCancel) {
    // One scripted reply serves all the calls below.
    IppResponder printer({IppResponder::ipp(IppAnswer(0x0406))});
    // Returns the error text of a call, or "no error" when nothing was thrown, so a missing
    // exception shows up as a plain mismatch.
    auto message = [](auto&& call) {
        try {
            call();
        } catch (const IppError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { get_formats(printer.uri()); }), "IPP статус 0x0406");
    EXPECT_EQ(message([&] { get_printer_status(printer.uri()); }), "IPP статус 0x0406");
    EXPECT_EQ(message([&] { get_job_state(printer.uri(), 4); }), "IPP статус 0x0406");
    // A printer may refuse a cancel simply because the job has already ended, so the refusal is a
    // return value and not an exception.
    EXPECT_FALSE(cancel_job(printer.uri(), 4));

    // 0x0001 is in the range of success codes, so the test for success must not be a comparison
    // with 0.
    IppResponder accepting({IppResponder::ipp(IppAnswer(0x0001))});
    EXPECT_TRUE(cancel_job(accepting.uri(), 4));
    // False means that the printer answered and refused. When no answer came at all, cancelling
    // raises like the other operations.
    EXPECT_THROW(cancel_job("ipp://127.0.0.1:" + std::to_string(test::free_port()) + "/", 4), IppError);
}

TEST(IppOperations, CutAnswerIsNotAnIppError) {
    std::string full =
        IppAnswer().group(0x04).attr(MIME, "document-format-supported", std::string("x/y")).bytes();
    // Dropping the last four bytes cuts into the only attribute, so its stated length no longer
    // matches what is there. The HTTP exchange itself succeeded, and the decoder's error reaches
    // the caller unchanged.
    IppResponder printer({IppResponder::http(200, "application/ipp", full.substr(0, full.size() - 4))});
    EXPECT_THROW(get_formats(printer.uri()), IppDecodeError);
    // Too short to hold the fixed 8 bytes, which is the empty-answer case and therefore an
    // IppError.
    IppResponder short_answer({IppResponder::http(200, "application/ipp", "\x01\x01\x00")});
    EXPECT_THROW(get_formats(short_answer.uri()), IppError);
}

TEST(IppOperations, PrinterStatusRecord) {
    // Three marker names, two levels and no colours: the record is built from lists of unequal
    // length, and the names decide how many markers there are.
    IppResponder printer({IppResponder::ipp(IppAnswer()
                                                .group(0x04)
                                                .attr(ENUM, "printer-state", 5)
                                                .attr(KEYWORD, "printer-state-reasons", std::string("none"))
                                                .attr(NAME, "marker-names", std::string("Black"))
                                                .attr(NAME, "", std::string("Cyan"))
                                                .attr(NAME, "", std::string("Waste"))
                                                .attr(INTEGER, "marker-levels", 80)
                                                .attr(INTEGER, "", -3))});
    auto st = get_printer_status(printer.uri());
    EXPECT_EQ(st.state, "stopped");
    EXPECT_TRUE(st.reasons.empty());
    // The answer says nothing about accepting jobs, and a printer that does not say counts as
    // accepting. The message and the queue length fall back to empty and 0 in the same way.
    EXPECT_TRUE(st.accepting);
    EXPECT_EQ(st.message, "");
    EXPECT_EQ(st.queued, 0);
    // -3 is the printer's own value and is passed on as it came, while -1 is filled in for the
    // third marker, which has no level. Missing colours become empty text.
    EXPECT_EQ(st.markers, (std::vector<Marker>{{"Black", 80, ""}, {"Cyan", -3, ""}, {"Waste", -1, ""}}));

    auto request = printer.requests().at(0).ipp();
    EXPECT_EQ(request.status, GET_PRINTER_ATTRIBUTES);
    // The order is compared too: it is the order in which the names go into the request.
    EXPECT_EQ(values_of(request, "requested-attributes"),
              (std::vector<IppValue>{std::string("printer-state"), std::string("printer-state-reasons"),
                                     std::string("printer-is-accepting-jobs"),
                                     std::string("printer-state-message"), std::string("marker-names"),
                                     std::string("marker-levels"), std::string("marker-colors"),
                                     std::string("marker-types"), std::string("queued-job-count")}));
}

TEST(IppOperations, PrinterStatusReadsEveryField) {
    // Every optional field is present here, the counterpart of the test above. The empty reason in
    // the middle must vanish without ending the list, so three values give two reasons.
    IppResponder printer(
        {IppResponder::ipp(IppAnswer()
                               .group(0x04)
                               .attr(ENUM, "printer-state", 4)
                               .attr(KEYWORD, "printer-state-reasons", std::string("media-low-report"))
                               .attr(KEYWORD, "", std::string(""))
                               .attr(KEYWORD, "", std::string("toner-low-warning"))
                               .attr(BOOLEAN, "printer-is-accepting-jobs", false)
                               .attr(0x41, "printer-state-message", std::string("Warming up"))
                               .attr(INTEGER, "queued-job-count", 2)
                               .attr(NAME, "marker-names", std::string("Black"))
                               .attr(INTEGER, "marker-levels", 15)
                               .attr(0x41, "marker-colors", std::string("#000000")))});
    auto st = get_printer_status(printer.uri());
    EXPECT_EQ(st.state, "processing");
    EXPECT_EQ(st.reasons, (std::vector<std::string>{"media-low-report", "toner-low-warning"}));
    EXPECT_FALSE(st.accepting);
    EXPECT_EQ(st.message, "Warming up");
    EXPECT_EQ(st.queued, 2);
    EXPECT_EQ(st.markers, (std::vector<Marker>{{"Black", 15, "#000000"}}));
}

TEST(IppOperations, JobStateAndCancelSendTheJobIdFirst) {
    // The word "none" is dropped even when a real reason follows it.
    IppResponder printer(
        {IppResponder::ipp(IppAnswer()
                               .group(0x02)
                               .attr(ENUM, "job-state", 6)
                               .attr(KEYWORD, "job-state-reasons", std::string("none"))
                               .attr(KEYWORD, "", std::string("media-empty-error"))
                               .attr(0x41, "job-state-message", std::string("Load paper")))});
    auto st = get_job_state(printer.uri(), 42);
    EXPECT_EQ(st.state, "stopped");
    EXPECT_EQ(st.reasons, (std::vector<std::string>{"media-empty-error"}));
    EXPECT_EQ(st.message, "Load paper");
    // The return value is ignored; the call is made for its request, which is compared below.
    cancel_job(printer.uri(), 42);

    auto requests = printer.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The job id comes right after the printer URI and before the user name; a comparison of whole
    // bodies catches a change in that order.
    std::vector<IppAttr> job_attrs = {{INTEGER, "job-id", 42},
                                      {NAME, "requesting-user-name", std::string("kestrel")},
                                      {KEYWORD, "requested-attributes", std::string("job-state")},
                                      {KEYWORD, "", std::string("job-state-reasons")},
                                      {KEYWORD, "", std::string("job-state-message")}};
    EXPECT_EQ(requests[0].body, _request(GET_JOB_ATTRIBUTES, printer.uri(), job_attrs));
    std::vector<IppAttr> cancel_attrs = {{INTEGER, "job-id", 42},
                                         {NAME, "requesting-user-name", std::string("kestrel")}};
    EXPECT_EQ(requests[1].body, _request(CANCEL_JOB, printer.uri(), cancel_attrs));
}

TEST(IppOperations, PrintJobCarriesTheDocumentAndReturnsTheJobId) {
    IppResponder printer({IppResponder::ipp(IppAnswer().group(0x02).attr(INTEGER, "job-id", 17))});
    std::string document = "%PDF-1.4 document bytes \x00\x01\xff";
    // 250 characters, of which the request below carries 200.
    std::string long_name(250, 'n');
    PrintOptions options;
    options.copies = 2;
    EXPECT_EQ(print_document(printer.uri(), document, long_name, "application/pdf", &options), 17);

    auto requests = printer.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<IppAttr> op = {{NAME, "requesting-user-name", std::string("kestrel")},
                               {NAME, "job-name", std::string(200, 'n')},
                               {MIME, "document-format", std::string("application/pdf")}};
    // The document follows the end tag directly, with no length or separator between them.
    EXPECT_EQ(requests[0].body,
              _request(PRINT_JOB, printer.uri(), op, _print_job_attributes(&options, PDF)) + document);

    // A success status without a job id still means that the job was taken. The caller gets no id
    // and thus nothing to poll or cancel, but no error either.
    IppResponder silent({IppResponder::ipp(IppAnswer())});
    EXPECT_EQ(print_document(silent.uri(), document), std::nullopt);
}

TEST(IppOperations, JobNameIsCutByCharactersNotBytes) {
    IppResponder printer({IppResponder::ipp(IppAnswer())});
    std::string name;
    // 210 letters of two bytes each make 420 bytes. Cutting at 200 bytes would leave 100 letters;
    // cutting at 200 characters leaves 400 bytes.
    for (int i = 0; i < 210; ++i) name += "ж";
    print_document(printer.uri(), "x", name, "application/octet-stream");
    auto request = printer.requests().at(0).ipp();
    auto v = values_of(request, "job-name");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(std::get<std::string>(v[0]).size(), 400u);  // 200 two-byte characters
}

TEST(IppOperations, RefusedPrintJobIsRetriedWithCopiesOnly) {
    LogCapture log;
    // The one scripted reply answers both attempts, so the retry is refused as well and the error
    // reaches the caller.
    IppResponder printer({IppResponder::ipp(IppAnswer(0x040B))});
    PrintOptions options;
    options.copies = 3;
    options.paper = "A4";
    try {
        print_document(printer.uri(), "%PDF", "Kestrel", "application/pdf", &options);
        FAIL();
    } catch (const IppError& e) {
        // A refused job has its own wording around the status, unlike the bare status text of the
        // other operations.
        EXPECT_STREQ(e.what(), "Принтерът отказа заявката (IPP статус 0x040b)");
    }
    auto requests = printer.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<IppAttr> op = {{NAME, "requesting-user-name", std::string("kestrel")},
                               {NAME, "job-name", std::string("Kestrel")},
                               {MIME, "document-format", std::string("application/pdf")}};
    // The retry drops the paper and other layout settings but keeps the copies: a different layout
    // may be acceptable, a wrong number of copies is not made up for by the printer.
    EXPECT_EQ(requests[1].body, _request(PRINT_JOB, printer.uri(), op, {{INTEGER, "copies", 3}}) + "%PDF");
    EXPECT_TRUE(log.has("IPP отказ 0x040b с настройките — опитвам без тях"));
}

TEST(IppOperations, RetryWithoutCopiesSendsNoJobGroupAndSucceeds) {
    // Replies are used in order: the first attempt is refused, the second accepted with job id 5.
    IppResponder printer({IppResponder::ipp(IppAnswer(0x040B)),
                          IppResponder::ipp(IppAnswer().group(0x02).attr(INTEGER, "job-id", 5))});
    EXPECT_EQ(print_document(printer.uri(), "%PDF"), 5);
    auto requests = printer.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The call above names neither job nor format, so these are the defaults: "Kestrel" and
    // application/pdf.
    std::vector<IppAttr> op = {{NAME, "requesting-user-name", std::string("kestrel")},
                               {NAME, "job-name", std::string("Kestrel")},
                               {MIME, "document-format", std::string("application/pdf")}};
    // No copies were asked for, so nothing remains for the job group and the retry leaves it out
    // entirely.
    EXPECT_EQ(requests[1].body, _request(PRINT_JOB, printer.uri(), op) + "%PDF");
}

TEST(IppOperations, RawJobWithoutAttributesIsNotRetried) {
    // A raw job without options has no job attributes that could be dropped; a second try would
    // repeat the same request.
    IppResponder printer({IppResponder::ipp(IppAnswer(0x0400))});
    EXPECT_THROW(print_document(printer.uri(), "^XA^XZ", "Label", "application/octet-stream"), IppError);
    EXPECT_EQ(printer.requests().size(), 1u);
}

// ---- find_printer ----

TEST(IppFindPrinter, ClosedPortSendsNoRequest) {
    // The search uses the fixed port 631, so the test needs a loopback address on which nothing
    // listens there, and is skipped otherwise.
    if (port_open("127.0.0.2", 631)) GTEST_SKIP() << "something listens on 127.0.0.2:631";
    LogCapture log;
    EXPECT_EQ(find_printer("127.0.0.2"), std::nullopt);
    // An empty log shows that the search ended at the port check, before any IPP request was made.
    EXPECT_TRUE(log.messages("kestrel.ipp").empty());
}

TEST(IppFindPrinter, TriesTheCommonPathsInOrder) {
    // Declared outside the try block because the printer has to outlive it; inside, it would be
    // gone before the search starts.
    std::unique_ptr<IppResponder> printer;
    try {
        printer = std::make_unique<IppResponder>(
            [](const IppResponder::Request& r) {
                if (r.path != "/ipp/printer") return IppResponder::http(404, "text/html", "no");
                return IppResponder::ipp(IppAnswer());  // answers, with no formats
            },
            "127.0.0.3", 631);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "cannot listen on 127.0.0.3:631 here: " << e.what();
    }
    auto found = find_printer("127.0.0.3");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, "ipp://127.0.0.3:631/ipp/printer");
    // An answer without formats still counts as a printer found; the caller gets the address with
    // an empty list.
    EXPECT_TRUE(found->second.empty());
    std::vector<std::string> paths;
    for (auto& r : printer->http_requests()) paths.push_back(r.path);
    // The search stops at the third path, so the remaining two candidates are not asked. The https
    // attempts made after each 404 are not in this list.
    EXPECT_EQ(paths, (std::vector<std::string>{"/ipp/print", "/ipp", "/ipp/printer"}));
}

TEST(IppFindPrinter, NoPathAnswersGivesNone) {
    std::unique_ptr<IppResponder> printer;
    try {
        // The list type is written out because make_unique cannot deduce it from a bare braced
        // list.
        printer = std::make_unique<IppResponder>(
            std::vector<Reply>{IppResponder::http(404, "text/html", "no")}, "127.0.0.3", 631);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "cannot listen on 127.0.0.3:631 here: " << e.what();
    }
    EXPECT_EQ(find_printer("127.0.0.3"), std::nullopt);
    // One plain HTTP request for each of the five candidate addresses; the https attempts are not
    // counted.
    EXPECT_EQ(printer->http_requests().size(), 5u);
}

}  // namespace
}  // namespace kestrel::printing
