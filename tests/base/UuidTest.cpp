/*
 * Generates random ids and parses fixed strings to pin down the 36-character text form, its
 * version digit, and parsing as the inverse of formatting.
 */
#include "base/Uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace veltrin;

TEST(Uuid, RandomIdsAreVersion4InUpperCaseTextAndRoundTrip) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid id = Uuid::random();
        const std::string text = id.string();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');
        // Index 19 holds the variant digit, whose top bits are 10, hence 8 to B.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
        EXPECT_EQ(Uuid::parse(text), id);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(Uuid, ParseAcceptsEitherCaseAndRejectsMalformedText) {
    auto id = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Empty, undashed, one digit short, a non-hex letter, a wrong separator.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}
