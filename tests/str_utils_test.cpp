// SPDX-License-Identifier: MIT
// Further text operations: replacement, trailing zeros, character removal, sign normalisation, space
// trimming, case-insensitive search, comparisons, case conversion and the escaping of control characters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"

namespace {

// Matches are taken from the left without overlap: in "aaa" the first two letters become "b" and
// the third stays, giving "ba". An empty search text matches nothing.
TEST(StrUtils, StringReplace) {
    struct {
        const char *str, *from, *to, *result;
    } cases[] = {
        {"aaa", "aa", "b", "ba"},
        {"a-b-c", "-", "", "abc"},
        {"abc", "x", "y", "abc"},
        {"abc", "", "y", "abc"},
        {"", "a", "b", ""},
        {"xx", "x", "longer", "longerlonger"},
        {"abcabc", "abc", "abc", "abcabc"},
        {"aXbXc", "X", "{}", "a{}b{}c"},
    };
    for (const auto &c : cases) {
        char *r = string_replace(c.str, c.from, c.to);
        EXPECT_STREQ(r, c.result) << c.str << " / " << c.from << " / " << c.to;
        // The result is a new block even when nothing was replaced, so the caller can free it
        // without checking.
        EXPECT_NE(r, c.str);
        std::free(r);
    }
}

// l and r are the first and last replaced positions, both inclusive, and r is moved to the last
// character of the new value, l + length - 1. For "abcdef" with 1..2 and "XYZ" that is 1 + 3 - 1 =
// 3. An r of l - 1 marks an empty range and makes the call an insertion before l, or an append
// when l is the text's length.
TEST(StrUtils, ReplaceString) {
    struct {
        const char *text;
        size_t l, r;
        const char *value;
        const char *result;
        size_t new_r;
    } cases[] = {
        {"abcdef", 1, 2, "XYZ", "aXYZdef", 3}, {"abcdef", 1, 2, "", "adef", 0},
        {"abcdef", 0, 5, "Q", "Q", 0},         {"abcdef", 5, 5, "tail", "abcdetail", 8},
        {"abcdef", 2, 3, "XY", "abXYef", 3},   {"abc", 3, 2, "de", "abcde", 4},
        {"abc", 1, 0, "+", "a+bc", 1},
    };
    for (const auto &c : cases) {
        // The text has to be a heap block passed by address, since a longer value needs more room
        // than the original allocation has.
        char *data = static_cast<char *>(std::malloc(std::strlen(c.text) + 1));
        std::strcpy(data, c.text);
        size_t r = c.r;
        kvn_replace_string(&data, c.l, &r, c.value);
        EXPECT_STREQ(data, c.result) << c.text << " " << c.l << ".." << c.r << " " << c.value;
        EXPECT_EQ(r, c.new_r) << c.text;
        std::free(data);
    }
}

TEST(StrUtils, InPlaceEdits) {
    using edit = void (*)(char *);
    // In the compress_signs rows a run of signs becomes one: an odd number of minuses is negative,
    // written N, and an even number is positive. A joining + is kept only after a digit or a dot,
    // so "1---2" gives "1+N2", while "-4" gives "N4" and "a+-+-b" gives "ab". The del_zeroes rows
    // drop the dot along with the last zero, and leave text without a dot or with an exponent
    // alone.
    struct {
        const char *name;
        edit fn;
        const char *text, *result;
    } cases[] = {
        {"del_zeroes", del_zeroes, "1.500", "1.5"},
        {"del_zeroes", del_zeroes, "2.000", "2"},
        {"del_zeroes", del_zeroes, "10.0", "10"},
        {"del_zeroes", del_zeroes, "100", "100"},
        {"del_zeroes", del_zeroes, "1.05", "1.05"},
        {"del_zeroes", del_zeroes, "1.0e10", "1.0e10"},
        {"del_zeroes", del_zeroes, "", ""},

        {"compress_signs", compress_signs, "1+-2", "1+N2"},
        {"compress_signs", compress_signs, "1---2", "1+N2"},
        {"compress_signs", compress_signs, "1--2", "1+2"},
        {"compress_signs", compress_signs, "3--2", "3+2"},
        {"compress_signs", compress_signs, "5-2", "5+N2"},
        {"compress_signs", compress_signs, "+5", "5"},
        {"compress_signs", compress_signs, "-4", "N4"},
        {"compress_signs", compress_signs, "(-+4)", "(N4)"},
        {"compress_signs", compress_signs, "2.-1", "2.+N1"},
        {"compress_signs", compress_signs, "7", "7"},
        {"compress_signs", compress_signs, "1-2-3", "1+N2+N3"},
        {"compress_signs", compress_signs, "a+-+-b", "ab"},
        {"compress_signs", compress_signs, "1+-+-b", "1+b"},
        {"compress_signs", compress_signs, "x*-+-y", "x*y"},
        {"compress_signs", compress_signs, "", ""},

        {"rtrim_spaces", rtrim_spaces, "ab  ", "ab"},
        {"rtrim_spaces", rtrim_spaces, "   ", ""},
        {"rtrim_spaces", rtrim_spaces, "ab\t", "ab\t"},
        {"rtrim_spaces", rtrim_spaces, " a b ", " a b"},
        {"ltrim_spaces", ltrim_spaces, "  ab ", "ab "},
        {"ltrim_spaces", ltrim_spaces, "   ", ""},
        {"ltrim_spaces", ltrim_spaces, "\tab", "\tab"},
        {"lrtrim_spaces", lrtrim_spaces, "  a b  ", "a b"},
        {"lrtrim_spaces", lrtrim_spaces, "  ", ""},

        {"kvn_strlower", kvn_strlower, "AbC-1\xc4", "abc-1\xc4"},
        {"kvn_strupper", kvn_strupper, "aBc-1\xe4", "ABC-1\xe4"},
    };
    for (const auto &c : cases) {
        // The edits write into their argument, so each literal is copied first. The buffer needs
        // spare room because compress_signs can lengthen the text.
        char buf[32] = {};
        std::strcpy(buf, c.text);
        c.fn(buf);
        EXPECT_STREQ(buf, c.result) << c.name << "(\"" << c.text << "\")";
    }
}

TEST(StrUtils, CompressSignsStaysInItsBytes) {
    // a minus after a digit takes exactly one more byte: the result fits a buffer sized for it
    const char *text = "1-2-3";
    // Five characters, one extra for each of the two minuses, and the terminator make 8 bytes,
    // exactly what "1+N2+N3" takes. A heap block of that size lets a memory checker notice a
    // single byte too many, which the roomy buffer of InPlaceEdits would hide.
    const size_t size = std::strlen(text) + 2 + 1;
    char *buf = static_cast<char *>(std::malloc(size));
    std::strcpy(buf, text);
    compress_signs(buf);
    EXPECT_STREQ(buf, "1+N2+N3");
    std::free(buf);
}

// The token is a set of single characters, not a substring: "-_" removes each '-' and each '_'
// wherever it stands. An empty or NULL set removes nothing.
TEST(StrUtils, RemoveChars) {
    struct {
        const char *text, *token, *result;
    } cases[] = {
        {"a-b_c", "-_", "abc"}, {"abc", "", "abc"}, {"", "a", ""}, {"aaa", "a", ""}, {"abc", "xyz", "abc"},
    };
    for (const auto &c : cases) {
        char buf[16];
        std::strcpy(buf, c.text);
        kvn_remove_chars(buf, c.token);
        EXPECT_STREQ(buf, c.result) << c.text << " / " << c.token;
    }
    char buf[] = "abc";
    kvn_remove_chars(buf, nullptr);
    EXPECT_STREQ(buf, "abc");
}

TEST(StrUtils, CaseInsensitiveSearch) {
    struct {
        const char *haystack, *needle;
        long offset; // -1: not found
    } cases[] = {
        {"system.cpu.load", "LOAD", 11},
        {"system.cpu.load", "", 0},
        {"abc", "abcd", -1},
        {"", "a", -1},
        {"aAb", "ab", 1},
        {"abc", "x", -1},
        {"ABC", "abc", 0},
    };
    for (const auto &c : cases) {
        const char *found = kvn_strcasestr(c.haystack, c.needle);
        if (c.offset < 0)
            EXPECT_EQ(found, nullptr) << c.haystack << " / " << c.needle;
        else
            EXPECT_EQ(found, c.haystack + c.offset) << c.haystack << " / " << c.needle;
    }
    const char *h = "abc";
    // A NULL needle acts like an empty one and matches at the start, while a NULL haystack gives
    // NULL.
    EXPECT_EQ(kvn_strcasestr(h, nullptr), h);
    EXPECT_EQ(kvn_strcasestr(static_cast<const char *>(nullptr), "a"), nullptr);
}

// The mismatch is the index of the first differing byte with the terminator included, so "abc" and
// "ab" differ at 2; equal texts give the largest size_t. Key comparison looks only at the part
// before '[' or ',', so "key,a" and "key[b]" are the same key although they differ at index 3.
TEST(StrUtils, Comparisons) {
    struct {
        const char *a, *b;
        size_t mismatch;
        int starts; // starts_with(a, b)
        int same_key;
    } cases[] = {
        {"abc", "abd", 2, FAIL, FAIL},
        {"abc", "ab", 2, SUCCEED, FAIL},
        {"ab", "abc", 2, FAIL, FAIL},
        {"abc", "abc", static_cast<size_t>(-1), SUCCEED, SUCCEED},
        {"abc", "", 0, SUCCEED, FAIL},
        {"", "", static_cast<size_t>(-1), SUCCEED, SUCCEED},
        {"system.cpu.load[all,avg1]", "system.cpu.load", 15, SUCCEED, SUCCEED},
        {"agent.ping", "agent.pingx", 10, FAIL, FAIL},
        {"key,a", "key[b]", 3, FAIL, SUCCEED},
        {"key[a]", "key[b]", 4, FAIL, SUCCEED},
        {"Key", "key", 0, FAIL, FAIL},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kvn_mismatch(c.a, c.b), c.mismatch) << c.a << " / " << c.b;
        EXPECT_EQ(starts_with(c.a, c.b), c.starts) << c.a << " / " << c.b;
        EXPECT_EQ(cmp_key_id(c.a, c.b), c.same_key) << c.a << " / " << c.b;
        // Key comparison must give the same answer with its arguments swapped, unlike starts_with,
        // where the second text is the prefix.
        EXPECT_EQ(cmp_key_id(c.b, c.a), c.same_key) << c.b << " / " << c.a;
    }
    EXPECT_EQ(starts_with(nullptr, "a"), FAIL);
    EXPECT_EQ(cmp_key_id("a", nullptr), FAIL);
    EXPECT_EQ(kvn_mismatch("a", nullptr), 0u);
}

/* Only control characters are escaped; a backslash, UTF-8 and bytes that are no UTF-8 pass unchanged. */
TEST(StrUtils, EscapeControls) {
    // Newline, CR and tab get their letter; other control bytes, 0x7f among them, become \x and
    // two lower-case hex digits. As a backslash is not escaped, a real newline and the two
    // characters "\n" print alike, so the output cannot be turned back into the original.
    struct {
        const char *text, *printed;
    } cases[] = {
        {"", ""},
        {"plain text ~", "plain text ~"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"back\\slash \\n", "back\\slash \\n"},
        {"caf\xc3\xa9 \xe2\x82\xac \xff\x80", "caf\xc3\xa9 \xe2\x82\xac \xff\x80"},
    };
    for (const auto &c : cases) {
        char *printed = kvn_escape_controls(c.text);
        EXPECT_STREQ(c.printed, printed) << c.text;
        // The printed text is a separate allocation even when nothing was escaped, and the caller
        // frees it.
        std::free(printed);
    }
}

} // namespace
