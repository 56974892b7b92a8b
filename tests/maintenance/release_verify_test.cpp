/*
 * Exercises the checks a release has to pass: reading and ordering versions, the offer's version
 * and address, then the file's size, digest and Ed25519 signature, with the strict base64 and
 * signature functions tested on their own. The fixture writes a file, digests it and signs the
 * release message with a new key pair, so a case starts from an offer that verifies and spoils one
 * thing. check_offer and verify_file refuse by throwing ReleaseError, and its exact text is
 * compared because it tells which check answered. parse_version and decode_base64_strict return an
 * empty optional instead.
 */
#include "maintenance/release_verify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/platform.h"
#include "maintenance/release_keys.h"
#include "support/test_support.h"

namespace kestrel::test {
namespace {

using maintenance::Json;
using maintenance::ReleaseError;
namespace mt = maintenance;

// Outer spaces, leading zeros and trailing zero parts make no difference: " 02.1 " and "2.1.0"
// both equal {2, 1}, and "0.0.0" equals {0}. A part of six digits is read and one of seven is
// refused, as are empty parts, inner spaces, a "v" in front and a suffix.
TEST(ReleaseVersion, ReadsDottedNumbers) {
    struct Case {
        const char* text;
        std::optional<mt::Version> version;
    } cases[] = {
        {"2.1.0", mt::Version{2, 1}},
        {" 02.1 ", mt::Version{2, 1}},
        {"0", mt::Version{0}},
        {"0.0.0", mt::Version{0}},
        {"2.1.1", mt::Version{2, 1, 1}},
        {"123456.1", mt::Version{123456, 1}},
        {"1234567", std::nullopt},
        {"v2.1", std::nullopt},
        {"2..1", std::nullopt},
        {"2.1.", std::nullopt},
        {"", std::nullopt},
        {"2.1-beta", std::nullopt},
        {"2. 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mt::parse_version(c.text), c.version) << c.text;
}

TEST(ReleaseVersion, OrdersAsNumberSequences) {
    // Dereferences without a check, so pass only texts that parse_version accepts.
    auto v = [](const char* t) { return *mt::parse_version(t); };
    EXPECT_EQ(v("2.1"), v("2.1.0"));
    EXPECT_LT(v("2.1"), v("2.1.1"));
    // Parts compare as numbers; as text, "10" would sort before "9".
    EXPECT_LT(v("9"), v("10"));
    EXPECT_LT(v("2.9.9"), v("2.10"));
}

TEST(ReleaseOffer, ChecksVersionAndAddress) {
    const std::string service = "https://releases.velmo.example";
    struct Case {
        std::string version, url, running, base;
        std::string error;  // "" = accepted
    } cases[] = {
        {"2.2", "https://releases.velmo.example/k/2.2", "2.1.0", service, ""},
        {"2.2", "https://RELEASES.velmo.example:443/k", "2.1.0", service, ""},
        {"2.1", "https://releases.velmo.example/k", "2.1.0", service,
         "Версия 2.1 не е по-нова от 2.1.0 — не е инсталирана"},
        {"v2.2", "https://releases.velmo.example/k", "2.1.0", service,
         "Непозната версия „v2.2“ — не е инсталирана"},
        {"3", "https://releases.velmo.example/k", "dev-build", service, ""},  // an unreadable running version
        {"2.2", "http://releases.velmo.example/k", "2.1.0", service,
         "Адресът на новата версия не е https — не е инсталирана"},
        {"2.2", "http://localhost:8000/k/2.2", "2.1.0", "http://localhost:8000", ""},
        {"2.2", "http://127.0.0.1:8000/k", "2.1.0", "http://127.0.0.1:8000", ""},
        {"2.2", "http://dl.velmo.test/k", "2.1.0", "http://dl.velmo.test", ""},
        {"2.2", "http://releases.velmo.example/k", "2.1.0", "http://releases.velmo.example",
         "Адресът на новата версия не е https — не е инсталирана"},
        {"2.2", "ftp://releases.velmo.example/k", "2.1.0", service,
         "Адресът на новата версия не е https — не е инсталирана"},
        {"2.2", "https://releases.velmo.example:8443/k", "2.1.0", service,
         "Новата версия е от чужд адрес (releases.velmo.example) — не е инсталирана"},
        {"2.2", "https://evil.example/k", "2.1.0", service,
         "Новата версия е от чужд адрес (evil.example) — не е инсталирана"},
        {"2.2", "https:///k", "2.1.0", service, "Новата версия е от чужд адрес () — не е инсталирана"},
        {"2.2", "https://releases.velmo.example:99999/k", "2.1.0", service,
         "Адресът на новата версия не се чете — не е инсталирана"},
        {"2.2", "https://releases.velmo.example:44x/k", "2.1.0", service,
         "Адресът на новата версия не се чете — не е инсталирана"},
        {"2.2", "https://releases.velmo.example/k", "2.1.0", "https://releases.velmo.example:abc",
         "Адресът на новата версия не се чете — не е инсталирана"},
        {"2.2", "https://releases.velmo.example/k", "2.1.0", "",
         "Новата версия е от чужд адрес (releases.velmo.example) — не е инсталирана"},
    };
    for (const auto& c : cases) {
        Json offer = {{"version", c.version}, {"download_url", c.url}};
        try {
            mt::check_offer(offer, c.running, c.base);
            // Reached only when nothing was thrown, so a case that expects a refusal fails here
            // instead of passing silently.
            EXPECT_EQ(c.error, "") << c.url;
        } catch (const ReleaseError& e) {
            // c.error is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(e.what(), c.error) << c.url;
        }
    }
}

// Gives each test a file on disk, its digest and a key pair of its own. verify turns the outcome
// into one string, empty for an accepted offer, which lets the tests compare acceptance and
// refusal in the same way.
class ReleaseFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_text(file, content);
        digest = mt::file_digest(file);
    }
    // An offer for the file, signed for the product key.
    Json signed_offer(const std::string& product_key = "kestrel_linux") const {
        // The signature covers the product key, version, digest and size as they are now. A test
        // that later changes the version in the offer keeps the signature made over "2.2", which
        // then no longer fits.
        std::string signature =
            keys.sign(mt::release_message(product_key, "2.2", digest.sha256, digest.size));
        return Json{{"version", "2.2"},
                    {"download_url", "https://releases.velmo.example/k"},
                    {"sha256", digest.sha256},
                    {"size", digest.size},
                    {"signature", base64(signature)}};
    }
    // Product and public key are fixed here, so only the offer and the file's content vary. Just
    // ReleaseError becomes text; an exception of an unrelated type leaves the method and fails the
    // test.
    std::string verify(const Json& offer) const {
        try {
            auto result = mt::verify_file(offer, file, "kestrel_linux", keys.public_base64());
            // Compared with the measured digest and size, so an offer with an uppercase digest or
            // without a size must still yield the lowercase digest and the real size.
            EXPECT_EQ(result.sha256, digest.sha256);
            EXPECT_EQ(result.size, digest.size);
            return "";
        } catch (const ReleaseError& e) {
            return e.what();
        }
    }

    // Members are initialized in the order of declaration: dir has to stand before file, whose
    // path is built from it. digest gets its value in SetUp, once the file exists.
    TempDir dir;
    fs::path file = dir.path() / "velmo-kestrel.new";
    std::string content = "новата версия на програмата\n";
    mt::FileDigest digest;
    KeyPair keys;
};

TEST_F(ReleaseFileTest, AcceptsTheSignedRelease) {
    EXPECT_EQ(verify(signed_offer()), "");
    Json upper = signed_offer();
    std::string sha = upper["sha256"];
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper["sha256"] = sha;
    EXPECT_EQ(verify(upper), "");
    // Without an announced size the signature still has to match a message that contains the size,
    // so that number must come from the file itself.
    Json no_size = signed_offer();
    no_size.erase("size");
    EXPECT_EQ(verify(no_size), "");
    Json v1 = signed_offer();
    v1["signed_message_version"] = "v1";
    EXPECT_EQ(verify(v1), "");
    // Spaces and a line feed around the signature are accepted here, although decode_base64_strict
    // on its own refuses a trailing line feed.
    Json padded = signed_offer();
    padded["signature"] = "  " + padded["signature"].get<std::string>() + "\n";
    EXPECT_EQ(verify(padded), "");
}

TEST_F(ReleaseFileTest, RejectsEveryMismatch) {
    const std::string not_signed = "Новата версия не е подписана — не е инсталирана";
    const std::string size = std::to_string(digest.size);
    // The announced size must be an integer: the same digits as text, or the same value as a
    // double, are refused. The 63 bytes are readable base64, so that case fails as a signature
    // that does not match, not as one that cannot be read. The signature for kestrel_win is
    // genuine and made with the same key, which shows that the product key is part of what is
    // signed.
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::string error;
    } cases[] = {
        {"format", [](Json& o) { o["signed_message_version"] = "v2"; },
         "Непознат формат на подписа (v2) — не е инсталирана"},
        {"version", [](Json& o) { o["version"] = "2.x"; }, "Непозната версия „2.x“ — не е инсталирана"},
        {"one byte more announced", [&](Json& o) { o["size"] = digest.size + 1; },
         "Свалената версия е с друг размер (" + size + " вместо " + std::to_string(digest.size + 1) +
             ") — не е инсталирана"},
        {"size as text", [&](Json& o) { o["size"] = size; },
         "Свалената версия е с друг размер (" + size + " вместо " + size + ") — не е инсталирана"},
        {"size as fraction", [&](Json& o) { o["size"] = static_cast<double>(digest.size); },
         "Свалената версия е с друг размер (" + size + " вместо " +
             Json(static_cast<double>(digest.size)).dump() + ") — не е инсталирана"},
        {"digest", [](Json& o) { o["sha256"] = std::string(64, '0'); },
         "Свалената версия е повредена (SHA-256 не съвпада) — не е инсталирана"},
        {"no digest", [](Json& o) { o.erase("sha256"); },
         "Свалената версия е повредена (SHA-256 не съвпада) — не е инсталирана"},
        {"no signature", [](Json& o) { o.erase("signature"); }, not_signed},
        {"empty signature", [](Json& o) { o["signature"] = ""; }, not_signed},
        {"unreadable signature", [](Json& o) { o["signature"] = "abc$def="; },
         not_signed + " (подписът не се чете)"},
        {"signature of 63 bytes", [](Json& o) { o["signature"] = base64(std::string(63, 'x')); },
         not_signed + " (подписът не съвпада)"},
        {"another product", [&](Json& o) { o["signature"] = signed_offer("kestrel_win")["signature"]; },
         not_signed + " (подписът не съвпада)"},
        {"another version", [](Json& o) { o["version"] = "2.3"; }, not_signed + " (подписът не съвпада)"},
    };
    for (const auto& c : cases) {
        // A newly signed offer for each case, so changes do not add up and a refusal has one
        // cause.
        Json offer = signed_offer();
        c.change(offer);
        EXPECT_EQ(verify(offer), c.error) << c.what;
    }
}

TEST_F(ReleaseFileTest, RejectsAnEmptyDownloadAndAnotherKey) {
    // Shows that the offer and file are good under the right key, so the refusal below can only
    // come from the other key.
    EXPECT_EQ(verify(signed_offer()), "");
    KeyPair other;
    Json offer = signed_offer();
    try {
        mt::verify_file(offer, file, "kestrel_linux", other.public_base64());
        // Without this line a verifier that accepts the wrong key would leave the try block
        // quietly and the test would pass.
        ADD_FAILURE() << "a signature of another key was accepted";
    } catch (const ReleaseError& e) {
        EXPECT_STREQ(e.what(), "Новата версия не е подписана — не е инсталирана (подписът не съвпада)");
    }
    // The public key itself must be readable base64 and have the full length: 31 bytes decode well
    // but are refused too.
    EXPECT_THROW(mt::verify_file(offer, file, "kestrel_linux", "not base64!"), ReleaseError);
    EXPECT_THROW(mt::verify_file(offer, file, "kestrel_linux", base64(std::string(31, 'k'))), ReleaseError);
    // The offer still announces the old size, yet the expected text speaks of an empty file, so
    // emptiness has to be checked before the size.
    write_text(file, "");
    EXPECT_EQ(verify(offer), "Свалената версия е празна — не е инсталирана");
    EXPECT_THROW(mt::verify_file(offer, dir.path() / "missing", "kestrel_linux", keys.public_base64()),
                 app::TracedError);
}

// RFC 8032 5.1.7: S must be below the group order L, so S + L (the same value modulo L) must fail.
TEST(ReleaseSignature, RejectsAnUnreducedS) {
    // Stored with the lowest byte first, as S is inside a signature, so the two can be added index
    // by index.
    static constexpr unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    KeyPair keys;
    std::string key = *mt::decode_base64_strict(keys.public_base64());
    std::string signature = keys.sign("message");
    // The untouched signature must pass first; otherwise the refusals below would prove nothing.
    ASSERT_TRUE(mt::ed25519_verify(key, "message", signature));
    EXPECT_FALSE(mt::ed25519_verify(key, "messagE", signature));
    std::string unreduced = signature;
    unsigned carry = 0;
    // Adds L to S, the second half of the signature (bytes 32 to 63), with a carry from byte to
    // byte: 0xF0 + 0xED = 0x1DD stores 0xDD and carries 1. S and L are both below 2^253, so the
    // sum fits in 32 bytes and no carry is left at the end.
    for (int i = 0; i < 32; ++i) {
        unsigned sum = static_cast<unsigned char>(unreduced[32 + i]) + L[i] + carry;
        unreduced[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    EXPECT_FALSE(mt::ed25519_verify(key, "message", unreduced));
    // A key or signature one byte short must give false, not an exception.
    EXPECT_FALSE(mt::ed25519_verify(key.substr(0, 31), "message", signature));
    EXPECT_FALSE(mt::ed25519_verify(key, "message", signature.substr(0, 63)));
}

TEST(ReleaseMessage, FiveLinesWithoutAFinalLineFeed) {
    EXPECT_EQ(mt::release_message("kestrel_linux", "2.2", std::string(64, 'a'), 1234),
              "velmo-release-v1\nkestrel_linux\n2.2\n" + std::string(64, 'a') + "\n1234");
    EXPECT_EQ(mt::APP_CODE(), "kestrel_linux");
    app::set_current_os(app::Os::Windows);
    EXPECT_EQ(mt::APP_CODE(), "kestrel_win");
    // The chosen system outlasts this test, so it is put back for the next ones. The checks above
    // are EXPECT and not ASSERT, so a failed one still gets here.
    app::set_current_os(app::Os::Linux);
}

TEST(ReleaseDigest, HashesLargeFilesInBlocks) {
    TempDir dir;
    std::string big;
    // The length is odd, so reading in blocks of any even size ends with a partial block. The
    // pattern repeats every 23 bytes, which does not divide a power of two, so such blocks differ
    // from their neighbours and a repeated or swapped one changes the digest.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) big += static_cast<char>('a' + i % 23);
    write_text(dir.path() / "big", big);
    unsigned char md[32];
    unsigned int len = 0;
    // The expected value comes from one call over the bytes in memory, independent of how
    // file_digest reads the file.
    EVP_Digest(big.data(), big.size(), md, &len, EVP_sha256(), nullptr);
    std::string expected;
    // Two lowercase digits for each byte, with the leading zero kept: 10 becomes "0a".
    for (unsigned i = 0; i < len; ++i) expected += fmt::format("{:02x}", md[i]);
    auto digest = mt::file_digest(dir.path() / "big");
    EXPECT_EQ(digest.sha256, expected);
    EXPECT_EQ(digest.size, big.size());
    // file_digest accepts an empty file; refusing an empty download is left to verify_file.
    write_text(dir.path() / "empty", "");
    EXPECT_EQ(mt::file_digest(dir.path() / "empty").sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Empty text is a valid encoding of no bytes, so it gives an empty string and not an empty
// optional. Padding is required and may stand only at the end: "eA==" is "x", while "eA" and
// "eA==eA==" are refused. Spaces, line feeds and the "-" of the URL alphabet are refused as well.
TEST(ReleaseBase64, StrictDecoding) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"eA==", "x"},
        {"eHg=", "xx"},
        {"eHh4", "xxx"},
        {"eHh4eA==", "xxxx"},
        {"eA", std::nullopt},
        {"eA=", std::nullopt},
        {"e A==", std::nullopt},
        {"eA==eA==", std::nullopt},
        {"====", std::nullopt},
        {"eHh4\n", std::nullopt},
        {"eH-4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mt::decode_base64_strict(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace kestrel::test
