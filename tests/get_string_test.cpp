// SPDX-License-Identifier: MIT
// The sender's token reader: plain and quoted tokens, escapes, the cut of long tokens and where the
// next token starts; and its writing side, which the reader must take back unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common.h"

namespace {

TEST(GetStringTest, ReadsOneToken) {
    struct {
        std::string text;
        size_t size;
        bool fails;
        std::string token;
        std::string rest; // the text from the returned position
    } cases[] = {
        {"", 16, false, "", ""},
        {"host key value", 16, false, "host", "key value"},
        {"  \thost \t key", 16, false, "host", "key"},
        {"host", 16, false, "host", ""},
        {"host   ", 16, false, "host", ""},
        {"   \t ", 16, false, "", ""},
        {"ab\"cd ef", 16, false, "ab\"cd", "ef"},
        {"\"a b\" c", 16, false, "a b", "c"},
        {"\"a b\"", 16, false, "a b", ""},
        {"\"a b\"\t  c d", 16, false, "a b", "c d"},
        {"\"\" x", 16, false, "", "x"},
        {"\"q\\\"q\" x", 16, false, "q\"q", "x"},
        {"\"b\\\\s\" x", 16, false, "b\\s", "x"},
        {"\"l\\nf\" x", 16, false, "l\nf", "x"},
        {"\"o\\ther\" x", 16, false, "o\\ther", "x"},
        {"\"end\\\\\" x", 16, false, "end\\", "x"},
        {"\"tail\\\"", 16, true, "", ""},
        {"\"unclosed", 16, true, "", ""},
        {"\"unclosed\\", 16, true, "", ""},
        {"\"a\"b c", 16, true, "", ""},
        {"\"-\" key", 16, false, "-", "key"},
        // a long token is cut to size - 1 characters and the rest is skipped
        {"abcdefgh next", 4, false, "abc", "next"},
        {"\"abc def\" next", 4, false, "abc", "next"},
        {"\"a\\\"\\\"\\\"b\" next", 3, false, "a\"", "next"},
        {"\"ab\\\"cdef\\\"g\" next", 5, false, "ab\"c", "next"},
        {"abc", 1, false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string buffer(c.size + 8, '#');
        const char *next = get_string(c.text.c_str(), buffer.data(), c.size);
        if (c.fails) {
            EXPECT_EQ(nullptr, next);
            continue;
        }
        ASSERT_NE(nullptr, next);
        EXPECT_EQ(c.token, std::string(buffer.c_str()));
        EXPECT_EQ(c.rest, std::string(next));
        EXPECT_TRUE(next >= c.text.c_str() && next <= c.text.c_str() + c.text.size());
        // nothing is written past the given size
        EXPECT_EQ(std::string(8, '#'), buffer.substr(c.size));
    }
}

std::string put(const std::string &text, int value) {
    size_t alloc_len = 16, offset = 0;
    char *buf = static_cast<char *>(kvn_malloc(NULL, alloc_len));
    buf[0] = '\0';
    put_string(&buf, &alloc_len, &offset, text.c_str(), value);
    std::string out(buf, offset);
    kvn_free(buf);
    return out;
}

TEST(PutStringTest, WritesTheShortestForm) {
    struct {
        std::string text;
        std::string token; // as a host, key or timestamp
        std::string value; // as the value column
    } cases[] = {
        {"web1", "web1", "web1"},
        {"a b", "\"a b\"", "a b"},
        {"a\tb", "\"a\tb\"", "a\tb"},
        {" lead", "\" lead\"", "\" lead\""},
        {"trail ", "\"trail \"", "trail "},
        {"\"q", "\"\\\"q\"", "\"\\\"q\""},
        {"in\"side", "in\"side", "in\"side"},
        {"C:\\dir\\file", "C:\\dir\\file", "C:\\dir\\file"},
        {"x y\\z", "\"x y\\z\"", "x y\\z"},
        // a backslash is doubled only before what would make an escape of it, or before the closing quote
        {"a b\\", "\"a b\\\\\"", "a b\\"},
        {"a\\\\ b", "\"a\\\\\\ b\"", "a\\\\ b"},
        {"l\nf", "\"l\\nf\"", "\"l\\nf\""},
        {"b\\n", "b\\n", "b\\n"},
        {"b\\n c", "\"b\\\\n c\"", "b\\n c"},
        {"cr\r", "cr\r", "\"cr\r\""},
        {"", "\"\"", "\"\""},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.token, put(c.text, 0));
        EXPECT_EQ(c.value, put(c.text, 1));
    }
}

// The value column as the line reader takes it: one quoted token, or the rest of the line, without the
// line ends at its end.
std::string read_value(const std::string &column) {
    std::string buffer(column.size() + 1, '\0');
    if ('"' == column[0]) {
        if (nullptr == get_string(column.c_str(), buffer.data(), buffer.size()))
            return "(unreadable)";
    } else {
        buffer = column;
    }
    kvn_rtrim(buffer.data(), "\r\n");
    return buffer.c_str();
}

// Random texts, mostly of the characters that matter to the reader, read back after writing: a token
// followed by more of the line, and a value.
TEST(PutStringTest, ReaderTakesBackWhatWasWritten) {
    const std::string alphabet[] = {" ", "\t", "\"",       "\\",           "n",   "\n", "\r",
                                    "x", "-",  "\xc3\xa9", "\xe2\x82\xac", "\x7f"};
    std::mt19937 random(17);
    for (int i = 0; i < 20000; i++) {
        std::string text;
        for (size_t n = random() % 12; n > 0; n--)
            text += alphabet[random() % std::size(alphabet)];
        SCOPED_TRACE(testing::PrintToString(text));

        if (!text.empty()) {
            std::string line = put(text, 0) + " rest";
            std::string buffer(text.size() + 1, '#');
            const char *next = get_string(line.c_str(), buffer.data(), buffer.size());
            ASSERT_NE(nullptr, next);
            EXPECT_EQ(text, buffer.c_str());
            EXPECT_STREQ("rest", next);
        }

        std::string value = put(text, 1);
        EXPECT_EQ(std::string::npos, value.find('\n'));
        if (!text.empty() && '\r' != text.back() && '\n' != text.back()) {
            EXPECT_EQ(text, read_value(value));
        }
    }
}

} // namespace
