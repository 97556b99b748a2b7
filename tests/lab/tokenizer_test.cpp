/*
 * Tests the tokenizer. It turns a line into Words, each a text plus a quoted mark, and returns an
 * error instead of throwing. Double quotes take C-style escapes, single quotes keep the text as
 * typed, and a backslash outside quotes escapes the next character. split_statements divides a
 * line at semicolons outside quotes, before each statement is tokenized. unescape and
 * escape_for_display convert between raw bytes and the escaped text, and they accept the same
 * escapes as the tokenizer.
 */
#include "tools/serial-lab/tokenizer.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace lab {
namespace {

// Keeps only each word's text and drops the quoted mark.
std::vector<std::string> texts(const Words& words) {
    std::vector<std::string> result;
    for (const auto& word : words) result.push_back(word.text);
    return result;
}

struct TokenCase {
    std::string line;
    std::vector<std::string> words;
    friend std::ostream& operator<<(std::ostream& out, const TokenCase& c) {
        return out << '"' << c.line << '"';
    }
};

class TokenizeTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeTest, SplitsAsAShellUserExpects) {
    const auto words = tokenize(GetParam().line);
    ASSERT_TRUE(words.ok()) << words.error().message;
    EXPECT_EQ(texts(*words), GetParam().words);
}

// Quoted and bare pieces that touch join into one word, so "a b"'c d'e gives "a bc de". Expected
// strings holding a NUL are built with an explicit length, because the literal would end there. #
// starts a comment only at the start of a word, so a#b stays whole. "" gives an empty word, and a
// blank line gives no words at all.
INSTANTIATE_TEST_SUITE_P(
    Lines, TokenizeTest,
    ::testing::Values(TokenCase{"  insmod   8250\tnr_uarts=8 ", {"insmod", "8250", "nr_uarts=8"}},
                      TokenCase{R"(write ttyS0 "hello\r\n")", {"write", "ttyS0", "hello\r\n"}},
                      TokenCase{R"(write ttyS0 'as\typed')", {"write", "ttyS0", R"(as\typed)"}},
                      TokenCase{R"(write ttyS0 "a b"'c d'e)", {"write", "ttyS0", "a bc de"}},
                      TokenCase{R"(write ttyS0 "\x41\x7e\0\e")",
                                {"write", "ttyS0", std::string("A~\0\x1b", 4)}},
                      // Octal as in C: one to three digits, so "\0377" is \037 and a '7'.
                      TokenCase{R"(write ttyS0 "\033[0m\12\0\1x\377\0377")",
                                {"write", "ttyS0",
                                 std::string("\x1b[0m\n\0\x01x\xff\x1f"
                                             "7",
                                             11)}},
                      TokenCase{R"(write ttyS0 one\ word)", {"write", "ttyS0", "one word"}},
                      TokenCase{"dmesg # the log", {"dmesg"}}, TokenCase{"echo a#b", {"echo", "a#b"}},
                      TokenCase{R"(echo "" x)", {"echo", "", "x"}}, TokenCase{"   ", {}}));

TEST(TokenizeErrors, BadQuotingAndEscapesAreRefused) {
    // The refused lines are: an unterminated double quote, an unterminated single quote, an
    // unknown escape, \x with no digit, and a backslash at the end of the line.
    for (const char* line : {R"(write ttyS0 "open)", "write ttyS0 'open", R"(write "\q")", R"(write "\x")",
                             "write ttyS0 trailing\\"}) {
        EXPECT_FALSE(tokenize(line).ok()) << line;
    }
}

TEST(TokenizeOperators, QuotedWordsAreMarked) {
    // The bare > at index 2 is unmarked, while both the quoted ">" and the escaped \> are marked
    // quoted, so a caller can tell an operator from a literal character.
    const auto words = tokenize(R"(echo 1 > ">" \>)");
    ASSERT_TRUE(words.ok());
    ASSERT_EQ(words->size(), 5u);
    EXPECT_FALSE((*words)[2].quoted);
    EXPECT_TRUE((*words)[3].quoted);
    EXPECT_TRUE((*words)[4].quoted);
}

TEST(SplitStatements, SemicolonsOutsideQuotesSeparate) {
    // The semicolon inside "a;b" does not split, the empty statement between "; ;" is dropped, and
    // the comment takes "x; y" with it, which leaves 3 statements. An open quote fails the split,
    // and an escaped semicolon does not divide.
    const auto statements = split_statements(R"(insmod 8250; write ttyS0 "a;b" ; ;dmesg # x; y)");
    ASSERT_TRUE(statements.ok());
    ASSERT_EQ(statements->size(), 3u);
    EXPECT_EQ(texts(*tokenize((*statements)[1])), (std::vector<std::string>{"write", "ttyS0", "a;b"}));
    EXPECT_EQ(texts(*tokenize((*statements)[2])), (std::vector<std::string>{"dmesg"}));
    EXPECT_FALSE(split_statements(R"(echo "a; b)").ok());
    EXPECT_EQ(split_statements(R"(echo a\;b)")->size(), 1u);
}

struct RefusedEscape {
    std::string line;
    std::string message;
    friend std::ostream& operator<<(std::ostream& out, const RefusedEscape& c) { return out << c.line; }
};

class RefusedEscapeTest : public ::testing::TestWithParam<RefusedEscape> {};

TEST_P(RefusedEscapeTest, NamesTheEscape) {
    const auto words = tokenize(GetParam().line);
    ASSERT_FALSE(words.ok());
    EXPECT_EQ(words.error().message, GetParam().message);
    // The text after the first double quote is fed to unescape, which must refuse the same escape.
    const auto bytes = unescape(GetParam().line.substr(GetParam().line.find('"') + 1));
    EXPECT_FALSE(bytes.ok()) << "unescape takes the same escapes";
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, RefusedEscapeTest,
    ::testing::Values(
        RefusedEscape{R"(write ttyS0 "\400")", "octal escape '\\400' is more than a byte (at most \\377)"},
        RefusedEscape{R"(write ttyS0 "\777")", "octal escape '\\777' is more than a byte (at most \\377)"},
        RefusedEscape{R"(write ttyS0 "\8")", "unknown escape '\\8'"},
        RefusedEscape{R"(write ttyS0 "\q")", "unknown escape '\\q'"},
        RefusedEscape{R"(write ttyS0 "\x")", "\\x needs one or two hex digits"}));

TEST(EscapeForDisplay, RoundTripsThroughUnescape) {
    // The length is given because the bytes include \x01 and \xff.
    const std::string bytes("hi\r\n\t\"\\\x01\xff~", 10);
    const auto shown = escape_for_display(bytes);
    // Control bytes are shown with their C escapes or as two lowercase hex digits, quote and
    // backslash get a backslash, and ~ is shown as it is.
    EXPECT_EQ(shown, R"(hi\r\n\t\"\\\x01\xff~)");
    EXPECT_EQ(*unescape(shown), bytes);
}

}  // namespace
}  // namespace lab
