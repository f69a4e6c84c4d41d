// SPDX-License-Identifier: MIT
// Item keys, host names and parameter lists: character classes, the expression scanners, the parameter
// machine (count, extract, remove) and the field and list helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common.h"

namespace {

// Owns a buffer that a tested function allocates with malloc. Tests pass &p as the output argument
// or store a returned pointer in it, and the destructor frees it even when a failed ASSERT leaves
// the test early. A null p is fine, as free ignores it. Don't copy an instance: both copies would
// free the same pointer.
struct heap_text {
    char *p = nullptr;
    ~heap_text() {
        std::free(p);
    }
};

TEST(ItemKeys, CharacterClasses) {
    // Each row gives the expected answer of the four classifiers for one character. '@' and '`'
    // sit directly before 'A' and 'a' in ASCII, so they catch a range that starts one too early.
    // '\xe9' and '\x80' are negative where char is signed. The terminating '\0' belongs to no
    // class, so a scan over accepted characters ends with the string.
    struct {
        char c;
        int host, key, func, macro;
    } cases[] = {
        {'a', SUCCEED, SUCCEED, SUCCEED, FAIL}, {'z', SUCCEED, SUCCEED, SUCCEED, FAIL},
        {'A', SUCCEED, SUCCEED, FAIL, SUCCEED}, {'Z', SUCCEED, SUCCEED, FAIL, SUCCEED},
        {'0', SUCCEED, SUCCEED, FAIL, SUCCEED}, {'9', SUCCEED, SUCCEED, FAIL, SUCCEED},
        {'.', SUCCEED, SUCCEED, FAIL, SUCCEED}, {'_', SUCCEED, SUCCEED, FAIL, SUCCEED},
        {'-', SUCCEED, SUCCEED, FAIL, FAIL},    {' ', SUCCEED, FAIL, FAIL, FAIL},
        {':', FAIL, FAIL, FAIL, FAIL},          {'[', FAIL, FAIL, FAIL, FAIL},
        {'\0', FAIL, FAIL, FAIL, FAIL},         {'\t', FAIL, FAIL, FAIL, FAIL},
        {'\xe9', FAIL, FAIL, FAIL, FAIL},       {'\x80', FAIL, FAIL, FAIL, FAIL},
        {'@', FAIL, FAIL, FAIL, FAIL},          {'`', FAIL, FAIL, FAIL, FAIL},
    };
    for (const auto &c : cases) {
        // The character is printed as a number because several rows hold control or non-ASCII
        // bytes that would be unreadable in a failure message.
        EXPECT_EQ(is_hostname_char(c.c), c.host) << int(c.c);
        EXPECT_EQ(is_key_char(c.c), c.key) << int(c.c);
        EXPECT_EQ(is_function_char(c.c), c.func) << int(c.c);
        EXPECT_EQ(is_macro_char(c.c), c.macro) << int(c.c);
    }
}

// A time function must match as a whole and in the same case: "no" is just the start of a name,
// "nowx" runs past one, and "date,time" would pass if the names were looked up as a substring of a
// comma-separated list.
TEST(ItemKeys, NamesAndHostnames) {
    struct {
        const char *name;
        int time_function;
    } functions[] = {
        {"nodata", SUCCEED}, {"date", SUCCEED}, {"dayofmonth", SUCCEED}, {"dayofweek", SUCCEED},
        {"time", SUCCEED},   {"now", SUCCEED},  {"last", FAIL},          {"", FAIL},
        {"no", FAIL},        {"nowx", FAIL},    {"Now", FAIL},           {"date,time", FAIL},
    };
    for (const auto &c : functions)
        EXPECT_EQ(is_time_function(c.name), c.time_function) << c.name;

    // The longest accepted host name has 64 characters, so these two strings sit on either side of
    // the limit.
    const std::string h64(64, 'a'), h65(65, 'a');
    struct {
        std::string name;
        int result;
    } hosts[] = {
        {h64, SUCCEED},
        {h65, FAIL},
        {"", FAIL},
        {"web 1", SUCCEED},
        {"a", SUCCEED},
        {"a:b", FAIL},
        {"caf\xc3\xa9", FAIL},
        {"web-1.example_x", SUCCEED},
        {"a\tb", FAIL},
    };
    for (const auto &c : hosts)
        EXPECT_EQ(kvn_check_hostname(c.name.c_str()), c.result) << c.name;
    EXPECT_EQ(kvn_check_hostname(nullptr), FAIL);

    // make_hostname works in place, so it needs a writable array and not a literal. Each refused
    // character becomes one '_', which keeps the length: ':', '/' and the byte 0xff are replaced,
    // while the space and the dot stay.
    char host[] = "a:b/c d\xff.e";
    make_hostname(host);
    EXPECT_STREQ(host, "a_b_c d_.e");
}

// parse_host advances the caller's position over the host name and stops on the colon, not behind
// it: "web 1:key" ends at offset 5. The colon is optional, so "host" succeeds at the end of the
// text. An empty name fails with the position unmoved and no string allocated.
TEST(ItemKeys, ParseHost) {
    struct {
        const char *text;
        int result;
        const char *host;
        size_t rest; // offset where the position ends
    } cases[] = {
        {"web 1:key", SUCCEED, "web 1", 5},
        {"host", SUCCEED, "host", 4},
        {":key", FAIL, nullptr, 0},
        {"", FAIL, nullptr, 0},
    };
    for (const auto &c : cases) {
        // The parser takes a char **, so it gets a writable copy of the literal. The comparison at
        // the end of the loop checks that the copy reads the same after the call, on success and
        // on failure.
        std::string text(c.text);
        char *exp = text.data();
        heap_text host;
        EXPECT_EQ(parse_host(&exp, &host.p), c.result) << c.text;
        EXPECT_EQ(static_cast<size_t>(exp - text.data()), c.rest) << c.text;
        if (c.host != nullptr)
            EXPECT_STREQ(host.p, c.host) << c.text;
        else
            EXPECT_EQ(host.p, nullptr) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

// A name followed by '(' is a key plus a function: "agent.ping.last(0)" gives the key "agent.ping"
// and stops at offset 10, on the dot before "last". Without such a dot, "last(0)" fails on the
// parenthesis at 4. Failures leave the position where parsing broke off, so "key[\"a\"x]" stops at
// 7, on the x after the closing quote. Empty text is accepted as an empty key, but "(x)" is not.
TEST(ItemKeys, ParseKey) {
    struct {
        const char *text;
        int result;
        const char *key; // on success
        size_t stop;     // where the position ends
    } cases[] = {
        {"", SUCCEED, "", 0},
        {"agent.ping", SUCCEED, "agent.ping", 10},
        {"agent.ping.last(0)", SUCCEED, "agent.ping", 10},
        {"key[a]b", SUCCEED, "key[a]", 6},
        {"key[a", FAIL, nullptr, 5},
        {"key[a][b]", SUCCEED, "key[a][b]", 9},
        {"key[a,\"b,]\",[c,d]]+1", SUCCEED, "key[a,\"b,]\",[c,d]]", 18},
        {"key[\"a\\\"]\"]", SUCCEED, "key[\"a\\\"]\"]", 11},
        {"key[\"a\"x]", FAIL, nullptr, 7},
        {"key[\"a\"  ]", SUCCEED, "key[\"a\"  ]", 10},
        {"key[[a] x]", FAIL, nullptr, 8},
        {"key[[a] ]z", SUCCEED, "key[[a] ]", 9},
        {"key[[a],b]", SUCCEED, "key[[a],b]", 10},
        {"key[[[a] ] ]", SUCCEED, "key[[[a] ] ]", 12},
        {"key[]", SUCCEED, "key[]", 5},
        {"last(0)", FAIL, nullptr, 4},
        {".last(0)", FAIL, nullptr, 5},
        {"(x)", FAIL, nullptr, 0},
        {"key:x", FAIL, nullptr, 3},
        {"key[\"abc", FAIL, nullptr, 8},
        {"key[[a]", FAIL, nullptr, 7},
    };
    for (const auto &c : cases) {
        std::string text(c.text);
        char *exp = text.data();
        heap_text key;
        EXPECT_EQ(parse_key(&exp, &key.p), c.result) << c.text;
        EXPECT_EQ(static_cast<size_t>(exp - text.data()), c.stop) << c.text;
        if (c.key != nullptr)
            EXPECT_STREQ(key.p, c.key) << c.text;
        else
            EXPECT_EQ(key.p, nullptr) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

// On success the position is just behind the closing parenthesis, and the parameters are returned
// raw, with their quotes, escapes and spaces. A parenthesis inside a quoted parameter does not end
// the list. A quote counts as an opening one just at the start of a parameter, so "find(a\"b)" is
// complete. On failure both outputs stay null, even where the name was already read, as in
// "last(0".
TEST(ItemKeys, ParseFunction) {
    struct {
        const char *text;
        int result;
        const char *func, *params;
        size_t stop;
    } cases[] = {
        {"last(0)+1", SUCCEED, "last", "0", 7},
        {"count()", SUCCEED, "count", "", 7},
        {"find(, \"a,)\" ,b)", SUCCEED, "find", ", \"a,)\" ,b", 16},
        {"find(\"a\\\")\")", SUCCEED, "find", "\"a\\\")\"", 12},
        {"find(\"\")", SUCCEED, "find", "\"\"", 8},
        {"find(\"a\"\"b\")", FAIL, nullptr, nullptr, 7},
        {"find(a\"b)", SUCCEED, "find", "a\"b", 9},
        {"last", FAIL, nullptr, nullptr, 4},
        {"(0)", FAIL, nullptr, nullptr, 0},
        {"Last(0)", FAIL, nullptr, nullptr, 0},
        {"last[0]", FAIL, nullptr, nullptr, 4},
        {"last(0", FAIL, nullptr, nullptr, 6},
        {"last(\"0)", FAIL, nullptr, nullptr, 8},
    };
    for (const auto &c : cases) {
        std::string text(c.text);
        char *exp = text.data();
        heap_text func, params;
        EXPECT_EQ(parse_function(&exp, &func.p, &params.p), c.result) << c.text;
        EXPECT_EQ(static_cast<size_t>(exp - text.data()), c.stop) << c.text;
        if (c.result == SUCCEED) {
            EXPECT_STREQ(func.p, c.func) << c.text;
            EXPECT_STREQ(params.p, c.params) << c.text;
        } else {
            EXPECT_EQ(func.p, nullptr) << c.text;
            EXPECT_EQ(params.p, nullptr) << c.text;
        }
        EXPECT_EQ(text, c.text);
    }
}

// The text splits at the first colon, provided that what precedes it can be a host name. In
// "key[a:b]" the bracket comes before the colon, so the whole text is the key and the host pointer
// is not written. A leading colon is different: it yields an allocated empty host. "h:k:x" shows
// that later colons belong to the key.
TEST(ItemKeys, ParseHostKey) {
    struct {
        const char *text;
        const char *host; // nullptr: left untouched
        const char *key;
    } cases[] = {
        {"web 1:agent.ping", "web 1", "agent.ping"},
        {":agent.ping", "", "agent.ping"},
        {"key[a:b]", nullptr, "key[a:b]"},
        {"agent.ping", nullptr, "agent.ping"},
        {"h:k:x", "h", "k:x"},
    };
    for (const auto &c : cases) {
        heap_text host, key;
        EXPECT_EQ(parse_host_key(c.text, &host.p, &key.p), SUCCEED) << c.text;
        if (c.host != nullptr)
            EXPECT_STREQ(host.p, c.host) << c.text;
        else
            EXPECT_EQ(host.p, nullptr) << c.text;
        EXPECT_STREQ(key.p, c.key) << c.text;
    }
    heap_text host, key;
    EXPECT_EQ(parse_host_key("", &host.p, &key.p), FAIL);
    EXPECT_EQ(parse_host_key(nullptr, &host.p, &key.p), FAIL);
    EXPECT_EQ(key.p, nullptr);
}

// A count of 0 means a malformed list or a null pointer; an empty string still holds one empty
// parameter. Quotes and brackets have a meaning at the start of a parameter, so "a[b,c" counts 2
// while "[a,b" is an unclosed array and counts 0. After a closing quote or bracket, just spaces
// may come before the next comma.
TEST(ParamList, Count) {
    struct {
        const char *list;
        int count;
    } cases[] = {
        {"", 1},      {"a,b,c", 3},       {"a,[b,c],d", 3},     {"\"a,b\",c", 2},
        {" , ,", 3},  {"\"a\\\",b\"", 1}, {"[\"a\\\",]\"]", 1}, {"[[a,b],[c]] , d", 2},
        {"]", 1},     {"a]b,c", 2},       {"a\"b,c", 2},        {"a[b,c", 2},
        {"\"abc", 0}, {"[a,b", 0},        {"[[a]", 0},          {"\"a\" x,b", 0},
        {"[a] x", 0}, {"[a]]", 0},        {"\"a\"]", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(num_param(c.list), c.count) << c.list;
    EXPECT_EQ(num_param(nullptr), 0);
}

// Here 0 is success and 1 is failure. Leading spaces are dropped, but trailing ones of an unquoted
// parameter are kept. A top-level quoted parameter loses its quotes and the backslash of \", and
// an array loses its outer brackets while quotes inside it stay. Numbers below 1 give an empty
// value with success. Damage behind the requested parameter goes unnoticed: "a,\"b" delivers 1 and
// fails for 2.
TEST(ParamList, Get) {
    struct {
        const char *list;
        int num;
        size_t size;
        int result;
        const char *value; // checked when the result is 0, or when given for a result of 1
    } cases[] = {
        {"a,b", 3, 16, 1, ""},
        {"a,b", 1, 16, 0, "a"},
        {"  a b ,c", 1, 16, 0, "a b "},
        {"a,  b", 2, 16, 0, "b"},
        {"a\\b", 1, 16, 0, "a\\b"},
        {"\"a\\\"b\"", 1, 16, 0, "a\"b"},
        {"\"a\\b\"", 1, 16, 0, "a\\b"},
        {" \"a,b\" ,c", 1, 16, 0, "a,b"},
        {"[ x , y ]", 1, 16, 0, "x ,y "},
        {"[\"a\", [b, c] ,d]", 1, 32, 0, "\"a\",[b,c],d"},
        {"[\"a\\\"]\"]", 1, 16, 0, "\"a\\\"]\""},
        {"[\"a\\\"\", b]", 1, 16, 0, "\"a\\\"\",b"},
        {"a,\"b", 1, 16, 0, "a"},
        {"a,\"b", 2, 16, 1, nullptr},
        {"\"a\"x,b", 1, 16, 1, nullptr},
        {"", 1, 16, 0, ""},
        {"a,b", 0, 16, 0, ""},
        {"a,b", -3, 16, 0, ""},
        {"abc", 1, 1, 1, nullptr},
        {"abc", 1, 3, 1, nullptr},
        {"abc", 1, 4, 0, "abc"},
        {"", 1, 1, 0, ""},
        {"a,,c", 2, 16, 0, ""},
        {"a,b,", 3, 16, 0, ""},
    };
    for (const auto &c : cases) {
        char buf[32];
        // The filler makes sure that an expected empty value was really written by the call and is
        // not left over from a zeroed buffer.
        std::memset(buf, 'X', sizeof(buf));
        buf[sizeof(buf) - 1] = '\0'; // a refused copy may leave the buffer unterminated
        ASSERT_LE(c.size, sizeof(buf));
        EXPECT_EQ(get_param(c.list, c.num, buf, c.size), c.result) << c.list << " #" << c.num;
        if (c.value != nullptr) {
            EXPECT_STREQ(buf, c.value) << c.list << " #" << c.num;
        }

        heap_text dyn;
        dyn.p = get_param_dyn(c.list, c.num);
        // get_param_dyn takes no size, so rows with another size than 16, which are there for the
        // buffer limit or need more room, are not compared. The size counts the terminator: "abc"
        // fails with 3 and fits with 4.
        if (c.result == 0 && c.size == 16) {
            ASSERT_NE(dyn.p, nullptr) << c.list << " #" << c.num;
            EXPECT_STREQ(dyn.p, c.value);
        }
    }
    // With size 0 there is no room even for a terminator, so the call must fail and leave the
    // buffer as it was.
    char buf[4] = "xyz";
    EXPECT_EQ(get_param("a", 1, buf, 0), 1);
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(get_param(nullptr, 1, buf, sizeof(buf)), 1);
}

TEST(ParamList, GetDynFailures) {
    struct {
        const char *list;
        int num;
    } cases[] = {
        {"a,b", 3}, {"\"abc", 1}, {"[a", 1}, {"\"a\"x,b", 1}, {"a,\"b", 2}, {nullptr, 1},
    };
    for (const auto &c : cases) {
        heap_text dyn;
        dyn.p = get_param_dyn(c.list, c.num);
        EXPECT_EQ(dyn.p, nullptr) << (c.list ? c.list : "(null)") << " #" << c.num;
    }
}

// Removing a parameter also removes the comma behind it. The last one has none, and the comma
// before it stays: "a,b,c" without 3 becomes "a,b,", which still counts as three parameters with
// an empty last one. Numbers outside the list change nothing.
TEST(ParamList, Remove) {
    struct {
        const char *list;
        int num;
        const char *result;
    } cases[] = {
        {"a,b,c", 1, "b,c"},
        {"a,b,c", 2, "a,c"},
        {"a,b,c", 3, "a,b,"},
        {"a,b,c", 4, "a,b,c"},
        {"a,b,c", 0, "a,b,c"},
        {"a", 1, ""},
        {"a, b", 2, "a,"},
        {"a,b", 2, "a,"},
        {"a,b ", 2, "a,"},
        {"a,  b ,c", 2, "a,c"},
        {"\"a\\\",x\",\"b\\\"\",c", 3, "\"a\\\",x\",\"b\\\"\","},
        {"\"a\\\",x\",b", 1, "b"},
        {"[a,b],c", 1, "c"},
        {"[a,b],c", 2, "[a,b],"},
        {"x,[a,[b,\"]\"]],c", 2, "x,c"},
        {"a,b,", 3, "a,b,"},
    };
    for (const auto &c : cases) {
        // The edit happens inside the string's own storage, so list.size() keeps the old length.
        // Comparing through c_str() stops at the new terminator.
        std::string list(c.list);
        remove_param(list.data(), c.num);
        EXPECT_STREQ(list.c_str(), c.result) << c.list << " #" << c.num;
    }
}

// These functions work on the text between the brackets of a key. Without a proper pair, as in
// "key[a" or "key]a[", the count is 0 and reading fails. "key[]" has one empty parameter, in line
// with num_param on an empty list.
TEST(ParamList, KeyParams) {
    struct {
        const char *key;
        int count;
        int num;
        int result;
        const char *value;
    } cases[] = {
        {"system.cpu.load[all,avg1]", 2, 2, 0, "avg1"},
        {"key[\"a]\",b]", 2, 1, 0, "a]"},
        {"key[[x,y],z]", 2, 1, 0, "x,y"},
        {"key", 0, 1, 1, nullptr},
        {"key[a", 0, 1, 1, nullptr},
        {"key]a[", 0, 1, 1, nullptr},
        {"key[]", 1, 1, 0, ""},
    };
    for (const auto &c : cases) {
        char buf[16];
        EXPECT_EQ(num_key_param(c.key), c.count) << c.key;
        EXPECT_EQ(get_key_param(c.key, c.num, buf, sizeof(buf)), c.result) << c.key;
        if (c.value != nullptr) {
            EXPECT_STREQ(buf, c.value) << c.key;
        }
    }
    EXPECT_EQ(num_key_param(nullptr), 0);
}

// Each call moves the line pointer behind the separator and sets it to null once the last field is
// taken. That tells "x" from "x,", which has a second, empty field. The separator '\0' gives the
// whole line as one field.
TEST(Lists, NextField) {
    struct {
        const char *line;
        char sep;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,bb,,ccc", ',', {"a", "bb", "", "ccc"}},
        {"whole line", ',', {"whole line"}},
        {"", ',', {""}},
        {"x,", ',', {"x", ""}},
        {"a|b", '\0', {"a|b"}},
    };
    for (const auto &c : cases) {
        const char *line = c.line;
        heap_text out;
        size_t olen = 0;
        std::vector<std::string> got;
        // The guard ends the loop if the line pointer never becomes null, so a broken function
        // fails the comparison below instead of hanging the test.
        for (int guard = 0; line != nullptr && guard < 100; guard++) {
            size_t len = kvn_get_next_field(&line, &out.p, &olen, c.sep);
            EXPECT_EQ(len, std::strlen(out.p));
            EXPECT_GE(olen, len + 1);
            got.emplace_back(out.p);
        }
        EXPECT_EQ(got, c.fields) << c.line;
        // A call after the end returns 0 but still writes an empty string, so the previous field
        // does not linger in the buffer.
        EXPECT_EQ(kvn_get_next_field(&line, &out.p, &olen, c.sep), 0u);
        EXPECT_STREQ(out.p, "");
    }

    // the buffer grows to twice the field's length, and never to less than the length plus one
    const char *line = "abcdef,g";
    heap_text out;
    // The start buffer must come from malloc because the function may resize it. "abcdef" needs 7
    // bytes and only 2 are there, so the size becomes 2 * 6 = 12. The next field "g" needs 2 and
    // leaves the size alone.
    out.p = static_cast<char *>(std::malloc(2));
    size_t olen = 2;
    EXPECT_EQ(kvn_get_next_field(&line, &out.p, &olen, ','), 6u);
    EXPECT_EQ(olen, 12u);
    EXPECT_STREQ(line, "g");
    EXPECT_EQ(kvn_get_next_field(&line, &out.p, &olen, ','), 1u);
    EXPECT_EQ(olen, 12u);
    EXPECT_EQ(line, nullptr);

    // With neither line nor buffer, the function still allocates: twice the length 0 is too small
    // for the terminator, so the size is 0 + 1 = 1.
    const char *empty = nullptr;
    heap_text none;
    size_t nlen = 0;
    EXPECT_EQ(kvn_get_next_field(&empty, &none.p, &nlen, ','), 0u);
    EXPECT_STREQ(none.p, "");
    EXPECT_EQ(nlen, 1u);
}

// The value must equal a whole element, with case respected: "ab" is not found in "abc,d". An
// empty value matches just an empty element, which "a,,b", "x," and the empty list have and "a,b"
// lacks.
TEST(Lists, StrInList) {
    struct {
        const char *list;
        const char *value;
        char delimiter;
        int result;
    } cases[] = {
        {"a,,b", "", ',', SUCCEED},   {"a,b", "", ',', FAIL},         {"abc,d", "ab", ',', FAIL},
        {"abc,d", "d", ',', SUCCEED}, {"abc,d", "abc", ',', SUCCEED}, {"a;b", "b", ';', SUCCEED},
        {"a;b", "a;b", ',', SUCCEED}, {"A,b", "a", ',', FAIL},        {"", "", ',', SUCCEED},
        {"x,", "", ',', SUCCEED},     {"abc", "abcd", ',', FAIL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str_in_list(c.list, c.value, c.delimiter), c.result) << c.list << " / " << c.value;
}

// Random well-formed lists with the text that get_param delivers for each parameter: num_param counts
// them all, get_param and get_param_dyn deliver each one and nothing beyond, and remove_param leaves the
// others (one fewer, or an empty last one in place of the last).
class list_gen {
public:
    explicit list_gen(unsigned seed) : rng(seed) {}

    struct param {
        std::string raw;       // as written in the list, with its surrounding spaces
        std::string delivered; // what get_param copies
    };

    // Gives 1 to max_params parameters, since even an empty list text counts as one.
    std::vector<param> list(int max_params) {
        std::vector<param> out(pick(max_params) + 1);
        for (auto &p : out)
            p = element(0);
        return out;
    }

private:
    std::mt19937 rng;

    // Returns 0 to n - 1; n must be positive. The plain modulo keeps the lists the same for a
    // given seed everywhere, which the standard distributions do not promise.
    int pick(int n) {
        return static_cast<int>(rng() % static_cast<unsigned>(n));
    }
    std::string spaces() {
        return std::string(pick(3) == 0 ? pick(3) : 0, ' ');
    }
    std::string from(const char *alphabet, int max_len) {
        std::string s;
        int n = pick(max_len + 1);
        for (int i = 0; i < n; i++)
            s += alphabet[pick(static_cast<int>(std::strlen(alphabet)))];
        return s;
    }

    // one element at nesting level `level`: what is copied of it inside an array (as written without the
    // skipped spaces) and, at level 0, what get_param delivers
    param element(int level) {
        const std::string lead = spaces();
        // Arrays are chosen at levels 0 to 2 only, so at level 3 the recursion is sure to end.
        switch (pick(level < 3 ? 3 : 2)) {
        case 0: { // unquoted: must not start with a space, a quote or a bracket
            std::string body;
            if (pick(4) != 0) {
                // The first character comes from a set that cannot open a quote or an array or be
                // skipped as a space. When the draw is empty, "u" takes its place, because the
                // characters added next may be any of those.
                body = from("abxy.\\-", 1);
                if (body.empty())
                    body = "u";
                // A closing bracket is ordinary text at the top level, but inside an array it
                // would end the array early. Commas are left out at each level, as they would
                // split the element.
                body += from(level == 0 ? "ab \\\"[]." : "ab \\\"[.", 5);
            }
            return {lead + body, body};
        }
        // raw and plain grow side by side: an escaped quote adds two characters to raw and one to
        // plain, while \b is copied unchanged. No piece ends in a backslash, which would escape
        // the closing quote.
        case 1: { // quoted, with escaped quotes and backslashes that do not precede a quote
            std::string raw, plain;
            for (int i = pick(5); i > 0; i--) {
                switch (pick(4)) {
                case 0:
                    raw += "\\\"";
                    plain += "\"";
                    break;
                case 1:
                    raw += "\\b";
                    plain += "\\b";
                    break;
                default: {
                    std::string s = from("ab ,[]", 2);
                    raw += s;
                    plain += s;
                }
                }
            }
            const std::string quoted = "\"" + raw + "\"";
            return {lead + quoted + spaces(), level == 0 ? plain : quoted};
        }
        // Nested elements contribute their own delivered text, so nested brackets and quotes
        // survive and just the outermost brackets go. For example "[ a,[b] ]" at level 0 delivers
        // "a,[b]".
        default: { // array of elements
            std::string raw = "[", inner;
            int n = pick(4) + 1;
            for (int i = 0; i < n; i++) {
                param e = element(level + 1);
                raw += (i ? "," : "") + e.raw;
                inner += (i ? "," : "") + e.delivered;
            }
            raw += "]" + spaces();
            return {lead + raw, level == 0 ? inner : "[" + inner + "]"};
        }
        }
    }
};

std::string join(const std::vector<list_gen::param> &params) {
    std::string s;
    for (size_t i = 0; i < params.size(); i++)
        s += (i ? "," : "") + params[i].raw;
    return s;
}

TEST(ParamList, RandomWellFormedLists) {
    list_gen gen(20240611);
    for (int round = 0; round < 3000; round++) {
        const auto params = gen.list(6);
        const std::string text = join(params);
        const int n = static_cast<int>(params.size());
        ASSERT_EQ(num_param(text.c_str()), n) << text;

        // One buffer of the list's length plus the terminator is enough for each parameter, since
        // delivering only drops characters.
        std::vector<char> buf(text.size() + 1);
        for (int i = 1; i <= n; i++) {
            ASSERT_EQ(get_param(text.c_str(), i, buf.data(), buf.size()), 0) << text << " #" << i;
            EXPECT_EQ(std::string(buf.data()), params[i - 1].delivered) << text << " #" << i;
            heap_text dyn;
            dyn.p = get_param_dyn(text.c_str(), i);
            ASSERT_NE(dyn.p, nullptr) << text << " #" << i;
            EXPECT_EQ(std::string(dyn.p), params[i - 1].delivered) << text << " #" << i;
        }
        EXPECT_EQ(get_param(text.c_str(), n + 1, buf.data(), buf.size()), 1) << text;
        heap_text beyond;
        beyond.p = get_param_dyn(text.c_str(), n + 1);
        EXPECT_EQ(beyond.p, nullptr) << text;

        // Lists with a single parameter are skipped here, as there is no comma before it to keep;
        // the Remove table covers that case with "a".
        for (int i = 1; i <= n && n >= 2; i++) {
            std::string removed = text;
            remove_param(removed.data(), i);
            // Cuts off the stale characters that remain behind the terminator after the removal in
            // place.
            removed.resize(std::strlen(removed.c_str()));
            // without its last parameter the list keeps the comma before it: an empty last parameter
            const int left = i == n ? n : n - 1;
            ASSERT_EQ(num_param(removed.c_str()), left) << text << " without #" << i << ": " << removed;
            std::vector<char> out(removed.size() + 1);
            // j numbers the parameters of the original list and k those of the shortened one.
            // Without parameter 2 of 4, j runs over 1, 3, 4 while k runs over 1, 2, 3.
            for (int j = 1, k = 1; j <= n; j++) {
                if (j == i)
                    continue;
                ASSERT_EQ(get_param(removed.c_str(), k, out.data(), out.size()), 0) << removed;
                EXPECT_EQ(std::string(out.data()), params[j - 1].delivered) << removed << " #" << k;
                k++;
            }
            if (i == n) {
                ASSERT_EQ(get_param(removed.c_str(), n, out.data(), out.size()), 0) << removed;
                EXPECT_STREQ(out.data(), "") << removed;
            }
        }
    }
}

} // namespace
