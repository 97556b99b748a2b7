// The nearest known word to a slip of the fingers, and none for a word that is simply unknown.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/serial-lab/nearest_word.h"

namespace lab {
namespace {

struct Slip {
    std::string typed;
    std::optional<std::string> meant;
};

class NearestWordTest : public ::testing::TestWithParam<Slip> {};

TEST_P(NearestWordTest, FindsTheWordMeant) {
    const std::vector<std::string> known{"transfer", "trace", "stty", "setserial", "open", "crtscts", "run"};
    EXPECT_EQ(nearest_word(GetParam().typed, known), GetParam().meant);
}

INSTANTIATE_TEST_SUITE_P(Slips, NearestWordTest,
                         ::testing::Values(Slip{"tranfer", "transfer"},       // a letter left out
                                           Slip{"crtcts", "crtscts"},         // likewise
                                           Slip{"opne", "open"},              // two letters swapped
                                           Slip{"sttyy", "stty"},             // a letter added
                                           Slip{"setserail", "setserial"},    // swapped in a long word
                                           Slip{"trensfar", "transfer"},      // two changes in a long word
                                           Slip{"rum", "run"},                // one change in a short word
                                           Slip{"tr", std::nullopt},          // too far from all
                                           Slip{"frobnicate", std::nullopt},  // nothing near
                                           Slip{"stty", std::nullopt}));      // known: no slip

TEST(EditDistance, CountsEachKindOfEditOnce) {
    EXPECT_EQ(edit_distance("", ""), 0u);
    EXPECT_EQ(edit_distance("abc", ""), 3u);
    EXPECT_EQ(edit_distance("abc", "acb"), 1u);
    EXPECT_EQ(edit_distance("abc", "abxc"), 1u);
    EXPECT_EQ(edit_distance("abc", "axc"), 1u);
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
}

}  // namespace
}  // namespace lab
