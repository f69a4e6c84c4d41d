// The sender's token reader: plain and quoted tokens, escapes, the cut of long tokens and where the
// next token starts.
#include <gtest/gtest.h>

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

} // namespace
