/*
 * Turns a typed lab line first into statements and then into words. split_statements cuts at
 * unquoted semicolons and drops comments, but copies quotes and backslashes through untouched, so
 * tokenize can later read each statement's quotes and escapes on its own. Both tokenize and
 * unescape decode escapes through decode_escape. escape_for_display writes bytes back in the same
 * escape forms.
 */
#include "tools/serial-lab/tokenizer.h"

#include <cctype>

#include <fmt/format.h>

namespace lab {
namespace {

// Only these four separate words; a vertical tab or a form feed is part of a word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns -1 for anything that is not a hex digit, which is what ends a \x escape.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the escape that starts after the backslash at text[pos]; advances pos past it.
// Outside quotes (`literal_others`) a backslash before any other character keeps that
// character as typed, as a shell does: "one\ word", "\>", "\;".
Result<char> decode_escape(std::string_view text, std::size_t& pos, bool literal_others = false) {
    if (pos >= text.size()) return error("a backslash ends the text");
    const char c = text[pos++];
    switch (c) {
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'a':
        return '\a';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'v':
        return '\v';
    case 'e':
        return '\x1b';
    case '\\':
        return '\\';
    case '"':
        return '"';
    case '\'':
        return '\'';
    case 'x': {
        int value = 0;
        int digits = 0;
        // At most two hex digits are taken, so in "\x123" the escape is \x12 and '3' stays a plain
        // character.
        while (digits < 2 && pos < text.size() && hex_digit_value(text[pos]) >= 0) {
            value = value * 16 + hex_digit_value(text[pos]);
            ++pos;
            ++digits;
        }
        if (digits == 0) return error("\\x needs one or two hex digits");
        return static_cast<char>(value);
    }
    default:
        // Octal as in C, one to three digits; outside quotes only \0 starts one (\1 is a
        // plain '1' there, as in a shell).
        if (c >= '0' && c <= '7' && (!literal_others || c == '0')) {
            int value = c - '0';
            const std::size_t start = pos - 1;
            // start marks the first digit, so the loop stops after three digits in all: \101 gives
            // 65, and \400 reaches 256 and is refused below; an 8 or 9 simply ends the escape.
            while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '7')
                value = value * 8 + (text[pos++] - '0');
            if (value > 0377) {
                return error(fmt::format("octal escape '\\{}' is more than a byte (at most \\377)",
                                         text.substr(start, pos - start)));
            }
            return static_cast<char>(value);
        }
        // Outside quotes a character with no meaning here, including 8, 9 and 1 to 7, comes back
        // as itself; the named escapes above still decode there, so an unquoted \n is a newline.
        if (literal_others) return c;
        return error(fmt::format("unknown escape '\\{}'", c));
    }
}

}  // namespace

// Copies the line character by character while tracking the open quote, so ';' and '#' act only
// outside quotes; everything kept, quotes and backslashes included, goes into the statement text
// unchanged.
Result<std::vector<std::string>> split_statements(std::string_view line) {
    std::vector<std::string> statements;
    std::string current;
    char quote = 0;
    // True at the start, after a blank and after ';'; only then does '#' begin a comment, so "a#b"
    // keeps its '#'.
    bool at_word_start = true;
    for (std::size_t pos = 0; pos < line.size(); ++pos) {
        const char c = line[pos];
        if (quote != 0) {
            current += c;
            // Inside double quotes a backslash carries the next character with it, so an escaped
            // quote does not close the string; inside single quotes a backslash is plain.
            if (c == '\\' && quote == '"' && pos + 1 < line.size()) {
                current += line[++pos];
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '#' && at_word_start) break;
        if (c == ';') {
            statements.push_back(std::move(current));
            current.clear();
            at_word_start = true;
            continue;
        }
        // The opening quote is not copied here; it falls through to the general copy below.
        if (c == '"' || c == '\'') quote = c;
        // A backslash outside quotes shields the next character from the ';' and '#' checks; a
        // backslash that is the last character is copied alone, and tokenize rejects it later.
        if (c == '\\' && pos + 1 < line.size()) {
            current += c;
            current += line[++pos];
            at_word_start = false;
            continue;
        }
        current += c;
        at_word_start = is_blank(c);
    }
    // An open quote fails the whole line, and no statement is returned.
    if (quote != 0) return error(fmt::format("unterminated {} quote", quote == '"' ? "double" : "single"));
    statements.push_back(std::move(current));
    // Statements holding only blanks are dropped: "a;;b" and a trailing ';' are harmless.
    std::vector<std::string> kept;
    for (auto& statement : statements) {
        bool blank = true;
        for (char c : statement) blank = blank && is_blank(c);
        if (!blank) kept.push_back(std::move(statement));
    }
    return kept;
}

// Builds each word from plain characters, single-quoted text taken as typed, double-quoted text
// with its escapes decoded, and backslash escapes; touching parts join into one word, so a"b c"'d'
// is the single word "ab cd".
Result<Words> tokenize(std::string_view statement) {
    Words words;
    Word current;
    // Set by any character that is not a blank, so an empty pair of quotes still yields a word
    // with empty text.
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < statement.size()) {
        const char c = statement[pos];
        if (is_blank(c)) {
            if (in_word) words.push_back(std::move(current));
            current = Word{};
            in_word = false;
            ++pos;
            continue;
        }
        // '#' starts a comment only at the start of a word; in "a#b" it is part of the word.
        if (c == '#' && !in_word) break;
        in_word = true;
        if (c == '\'') {
            const auto end = statement.find('\'', pos + 1);
            if (end == std::string_view::npos) return error("unterminated single quote");
            current.text.append(statement.substr(pos + 1, end - pos - 1));
            current.quoted = true;
            pos = end + 1;
        } else if (c == '"') {
            current.quoted = true;
            ++pos;
            for (;;) {
                if (pos >= statement.size()) return error("unterminated double quote");
                const char inner = statement[pos];
                if (inner == '"') {
                    ++pos;
                    break;
                }
                if (inner == '\\') {
                    ++pos;
                    const auto decoded = TRY(decode_escape(statement, pos));
                    current.text += decoded;
                } else {
                    current.text += inner;
                    ++pos;
                }
            }
        } else if (c == '\\') {
            ++pos;
            const auto decoded = TRY(decode_escape(statement, pos, true));
            current.text += decoded;
            // An escaped character makes the word count as quoted, so "\>" is the text ">" and is
            // not taken as an operator.
            current.quoted = true;
        } else {
            current.text += c;
            ++pos;
        }
    }
    if (in_word) words.push_back(std::move(current));
    return words;
}

// Decodes every backslash with the strict rules of double quotes, so an unknown escape such as \q
// is an error; quote characters are copied as ordinary bytes.
Result<std::string> unescape(std::string_view text) {
    std::string bytes;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\\') {
            ++pos;
            const auto decoded = TRY(decode_escape(text, pos));
            bytes += decoded;
        } else {
            bytes += text[pos++];
        }
    }
    return bytes;
}

// Reads bytes as unsigned char, so bytes above 0x7f reach std::isprint as 128 to 255 and not as
// negative values. Any byte it cannot print is written as \x with exactly two digits, and because
// unescape reads at most two, a hex-looking character that follows never joins the escape.
std::string escape_for_display(std::string_view bytes) {
    std::string shown;
    for (unsigned char c : bytes) {
        switch (c) {
        case '\n':
            shown += "\\n";
            break;
        case '\r':
            shown += "\\r";
            break;
        case '\t':
            shown += "\\t";
            break;
        case '\\':
            shown += "\\\\";
            break;
        case '"':
            shown += "\\\"";
            break;
        default:
            if (std::isprint(c)) {
                shown += static_cast<char>(c);
            } else {
                shown += fmt::format("\\x{:02x}", c);
            }
        }
    }
    return shown;
}

}  // namespace lab
