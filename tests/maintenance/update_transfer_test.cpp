#include "maintenance/update_transfer.h"

#include <gtest/gtest.h>

#include <string>

#include "app/traced_error.h"

namespace kestrel::maintenance {
namespace {

TEST(OfferDocument, NestingPastTheBoundIsRefusedAsNoOffer) {
    // Within the service's 1 MiB answer: deep enough to exhaust the stack when the offer is copied.
    const int depth = 400'000;
    std::string body = R"({"offer": {"version": "2.2", "notes": )" + std::string(depth, '[') +
                       std::string(depth, ']') + "}}";
    EXPECT_THROW(parse_offer_document(body), app::TracedError);

    std::string shallow = R"({"offer": {"version": "2.2", "notes": [[["a"]]]}})";
    auto answer = parse_offer_document(shallow);
    ASSERT_TRUE(answer.offer);
    EXPECT_EQ((*answer.offer)["notes"][0][0][0], "a");
}

}  // namespace
}  // namespace kestrel::maintenance
