// SPDX-License-Identifier: MIT
// JSON reader: opening and compaction, values by name with unescaping and truncation, walks over pairs and
// elements, nested spans, counting, and the heap-buffer read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "json.h"

namespace {

/* A writable copy of a JSON text, opened. */
struct doc_t {
    // Backing store of the document. The span's pointers lead into this vector, so the object must
    // stay alive while they are in use, and a copied doc_t would still point into the first one's
    // bytes.
    std::vector<char> text;
    kvn_json_span_t span;
    // Result of the open, stored for the test to check, because a constructor cannot use the
    // ASSERT macros, which return from the function.
    int rc;
    // The iterator range leaves out the string's terminator, so a zero byte is appended before
    // opening. The open rewrites the text in place, which is why it gets a mutable copy and not a
    // literal.
    explicit doc_t(const std::string &s) : text(s.begin(), s.end()) {
        text.push_back('\0');
        rc = kvn_json_open(text.data(), &span);
    }
    // Reads up to the first zero byte, so after a compaction this is the shortened text, while the
    // vector keeps its original size.
    std::string str() const {
        return text.data();
    }
};

// The end of a span points at its closing bracket, not past it, hence the + 1: for "{}" the
// distance is 1 and the length 2.
std::string span_text(const kvn_json_span_t &s) {
    return std::string(s.start, static_cast<size_t>(s.end - s.start + 1));
}

// Success is judged by the rewritten bytes and both ends of the span, failure by the module error
// text. Blanks inside strings stay, escaped quotes do not end a string, and brackets must match in
// kind, so "[1}" is refused. The message quotes text that is already compacted, as "{} x" comes
// back as "{}x", and only the beginning of a very long one.
TEST(JsonReader, OpenCompactsOrRejects) {
    struct {
        const char *text;
        int rc;
        const char *after; /* the compacted text, or the module error text on failure */
    } cases[] = {
        {"  {\"a\" : \"b c\" }\n", SUCCEED, "{\"a\":\"b c\"}"},
        {"\r\n\t{ \"a\" :\t[ 1 ,\r\n2 ] , \"b\\\" x\" : { } }  \n ", SUCCEED, "{\"a\":[1,2],\"b\\\" x\":{}}"},
        {"{\"a\":\"\\\\\",\"b\":\" } \"}", SUCCEED, "{\"a\":\"\\\\\",\"b\":\" } \"}"},
        {"{}", SUCCEED, "{}"},
        {"[1]", FAIL, "Can't open JSON object \"[1]\""},
        {"  [1]", FAIL, "Can't open JSON object \"[1]\""},
        {"{} x", FAIL, "Can't open JSON object \"{}x\""},
        {"{\"a\":1", FAIL, "Can't open JSON object \"{\"a\":1\""},
        {"{\"a\":[1}", FAIL, "Can't open JSON object \"{\"a\":[1}\""},
        {"{\"a\":1]", FAIL, "Can't open JSON object \"{\"a\":1]\""},
        {"{\"a\":\"}", FAIL, "Can't open JSON object \"{\"a\":\"}\""},
        {"{\"a\":\"x\\", FAIL, "Can't open JSON object \"{\"a\":\"x\\\""},
        {"{}}", FAIL, "Can't open JSON object \"{}}\""},
        {"", FAIL, "Can't open JSON object \"\""},
        {" \n ", FAIL, "Can't open JSON object \"\""},
        {"x{}", FAIL, "Can't open JSON object \"x{}\""},
        {"{\"0123456789012345678901234567890123456789012345678901234567890123456789\"", FAIL,
         "Can't open JSON object \"{\"01234567890123456789012345678901234567890123456789012345678901\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        doc_t d(c.text);
        ASSERT_EQ(c.rc, d.rc);
        if (SUCCEED == c.rc) {
            /* compaction starts at the opening brace */
            const std::string blanks(c.text, strspn(c.text, " \t\r\n"));
            // Leading blanks are not removed from the buffer: in the first case it still begins
            // with two spaces, followed by the compacted object.
            EXPECT_EQ(blanks + c.after, d.str());
            // Compared as an address: the object has to be compacted where it stood, with the span
            // starting at its brace behind the blanks.
            EXPECT_EQ(d.text.data() + blanks.size(), d.span.start);
            // The terminator directly follows the closing brace and cuts off what is left of the
            // longer original text.
            EXPECT_EQ('\0', d.span.end[1]);
        } else {
            EXPECT_STREQ(c.after, kvn_json_strerror());
        }
    }
}

TEST(JsonReader, ValuesByName) {
    struct {
        const char *text;
        const char *name;
        int rc;
        const char *value; /* or the module error text on failure */
    } cases[] = {
        {"{\"a\":\"x\",\"a\":\"y\"}", "a", SUCCEED, "x"},
        {"{\"a\":\"x\",\"b\":\"y\"}", "b", SUCCEED, "y"},
        {"{\"s\":\"line\\nnext\\u0041\\/\"}", "s", SUCCEED, "line\nnextA/"},
        {"{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", "s", SUCCEED, "\"\\/\b\f\n\r\t"},
        {"{\"s\":\"\\u00C9\\u00c9\"}", "s", SUCCEED, "\xc3\x89\xc3\x89"},
        {"{\"s\":\"\\u20ac\"}", "s", SUCCEED, "\xe2\x82\xac"},
        {"{\"s\":\"\\u007f\\u0080\\u07FF\\u0800\\uffff\"}", "s", SUCCEED,
         "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {"{\"s\":\"\\ud83d\\ude00\"}", "s", SUCCEED, "\xf0\x9f\x98\x80"},
        {"{\"s\":\"\\uDBFF\\uDFFF\"}", "s", SUCCEED, "\xf4\x8f\xbf\xbf"},
        {"{\"s\":\"\\ud83dx\"}", "s", SUCCEED, "\xef\xbf\xbdx"},
        {"{\"s\":\"\\ud83d\\u0041\"}", "s", SUCCEED,
         "\xef\xbf\xbd"
         "A"},
        {"{\"s\":\"\\ud83d\\ud83d\\ude00\"}", "s", SUCCEED, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {"{\"s\":\"\\ude00\\ud83d\"}", "s", SUCCEED, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"{\"s\":\"\\u12x4\"}", "s", SUCCEED, "12x4"},
        {"{\"s\":\"\\u12\"}", "s", SUCCEED, "12"},
        {"{\"s\":\"a\\qb\"}", "s", SUCCEED, "ab"},
        {"{\"s\":\"a\\u0000b\"}", "s", SUCCEED,
         "a\xef\xbf\xbd"
         "b"},
        {"{\"a\\u0000b\":1}", "a", FAIL, "Can't find pair with name \"a\""},
        {"{\"s\":\"caf\xc3\xa9 \xe2\x82\xac\"}", "s", SUCCEED, "caf\xc3\xa9 \xe2\x82\xac"},
        {"{\"s\":\"\"}", "s", SUCCEED, ""},
        {"{\"n\":-12}", "n", SUCCEED, "-12"},
        {"{\"n\":1.5}", "n", SUCCEED, "1.5"},
        {"{\"n\":-2.5E+10,\"m\":1}", "n", SUCCEED, "-2.5E+10"},
        {"{\"n\":6.02e-23}", "n", SUCCEED, "6.02e-23"},
        {"{\"n\":null}", "n", SUCCEED, ""},
        {"{\"n\":true}", "n", FAIL, "Invalid type of JSON value \"true}\""},
        {"{\"n\":false,\"m\":1}", "n", FAIL, "Invalid type of JSON value \"false,\"m\":1}\""},
        {"{\"n\":{\"a\":1}}", "n", FAIL, NULL},
        {"{\"n\":[1]}", "n", FAIL, NULL},
        {"{\"a\":1}", "zz", FAIL, "Can't find pair with name \"zz\""},
        {"{}", "a", FAIL, "Can't find pair with name \"a\""},
        {"{\"a\":{\"b\":1}}", "b", FAIL, "Can't find pair with name \"b\""},
        {"{\"a\\\"b\":2}", "a\"b", SUCCEED, "2"},
        {"{\"x\":1,2,\"a\":3}", "a", FAIL, "Can't find pair with name \"a\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        doc_t d(c.text);
        // Opening checks less than the full grammar: even the text with a bare 2 among its pairs
        // has to open here, and its fault shows only in the lookup.
        ASSERT_EQ(SUCCEED, d.rc);
        // Plants a known error text. The rows with a NULL value expect it back, because reading an
        // object or an array as a value fails without setting a message.
        kvn_json_set_error("untouched");
        // Starts with other content, so that the empty result expected for null and for "" proves
        // that the call wrote a terminator.
        char buffer[256] = "not written";
        ASSERT_EQ(c.rc, kvn_json_value_by_name(&d.span, c.name, buffer, sizeof(buffer)));
        if (SUCCEED == c.rc)
            EXPECT_STREQ(c.value, buffer);
        else
            EXPECT_STREQ(NULL == c.value ? "untouched" : c.value, kvn_json_strerror());
    }
}

/* Truncation keeps a prefix and never cuts a UTF-8 sequence, escaped or not. */
TEST(JsonReader, TruncatesToTheBuffer) {
    struct {
        const char *value; /* inside the quotes */
        // Counts the terminator: size 5 leaves room for "0123", and size 1 for the empty string
        // only.
        size_t size;
        const char *expected;
    } cases[] = {
        {"0123456789", 5, "0123"},
        {"0123456789", 1, ""},
        {"0123456789", 10, "012345678"},
        {"0123456789", 11, "0123456789"},
        {"a\\\"bc", 3, "a\""},
        {"a\\u00e9b", 2, "a"},
        {"a\\u00e9b", 3, "a"},
        {"a\\u00e9b", 4, "a\xc3\xa9"},
        {"a\xc3\xa9z", 3, "a"},
        {"a\xc3\xa9z", 4, "a\xc3\xa9"},
        {"\xe2\x82\xac\xe2\x82\xac", 6, "\xe2\x82\xac"},
        {"\xe2\x82\xac\xe2\x82\xac", 7, "\xe2\x82\xac\xe2\x82\xac"},
        {"\\u20ac\\u20ac", 6, "\xe2\x82\xac"},
        {"x\\ud83d\\ude00y", 5, "x"},
        {"x\\ud83d\\ude00y", 6, "x\xf0\x9f\x98\x80"},
        {"\xf0\x9f\x98\x80", 4, ""},
        {"\xf0\x9f\x98\x80", 5, "\xf0\x9f\x98\x80"},
        {"a\xc3z", 2, "a"}, /* a lead byte without its continuation passes alone */
        {"a\xc3z", 3, "a\xc3"},
        {"\x80\x80\x80", 3, "\x80\x80"}, /* so do stray continuation bytes */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.value) + " size " + std::to_string(c.size));
        // The second pair gives the read something to run into: if it missed the closing quote,
        // bytes of the next pair would show up in the result.
        doc_t d(std::string("{\"s\":\"") + c.value + "\",\"t\":\"after\"}");
        ASSERT_EQ(SUCCEED, d.rc);
        // Eight marker bytes lie behind the part that the call is told about; the loop at the end
        // checks that they are untouched.
        std::vector<char> buffer(c.size + 8, '#');
        ASSERT_EQ(SUCCEED, kvn_json_value_by_name(&d.span, "s", buffer.data(), c.size));
        EXPECT_STREQ(c.expected, buffer.data());
        for (size_t i = c.size; i < buffer.size(); i++)
            ASSERT_EQ('#', buffer[i]) << "written past the buffer at " << i;
    }

    // Numbers are cut like strings, and the call still succeeds. With 4 bytes, -1234.5e6 turns
    // into "-12", a different number, so a caller that needs the value must pass a large enough
    // buffer.
    doc_t n("{\"n\":-1234.5e6}");
    char small[4];
    ASSERT_EQ(SUCCEED, kvn_json_value_by_name(&n.span, "n", small, sizeof(small)));
    EXPECT_STREQ("-12", small);
}

/* A name longer than the buffer, with an escaped quote beyond the cut, still ends at its real closing
 * quote, so the walk goes on with the next pair. */
TEST(JsonReader, WalksPairsWithTruncatedNames) {
    // The first name holds escaped quotes, a comma and a colon, each of which would mislead a scan
    // that did not track escapes and string ends.
    doc_t d("{\"abcdefgh\\\"ij,\\\":x\":1,\"b\":\"two\",\"c\":[3,{\"d\":4}],\"e\":null}");
    ASSERT_EQ(SUCCEED, d.rc);
    struct {
        const char *name;
        const char *value;
    } expected[] = {{"abc", "1"}, {"b", "\"two\""}, {"c", "[3,{\"d\":4}]"}, {"e", "null"}};

    // Room for three characters and the terminator, so the first name arrives as "abc".
    char name[4];
    const char *p = NULL;
    for (const auto &e : expected) {
        // A null position starts the walk. Afterwards the pointer to the value just returned is
        // handed back, and the next pair is searched from there.
        p = kvn_json_pair_next(&d.span, p, name, sizeof(name));
        ASSERT_NE(nullptr, p);
        EXPECT_STREQ(e.name, name);
        // The returned pointer leads into the document and is not terminated after the value. For
        // the first pair it reads 1,"b":"two" and so on, so only the leading bytes are compared.
        EXPECT_EQ(0, std::string(p).compare(0, strlen(e.value), e.value));
    }
    EXPECT_EQ(nullptr, kvn_json_pair_next(&d.span, p, name, sizeof(name)));

    /* lookups by name go through the same walk */
    char value[16];
    EXPECT_EQ(SUCCEED, kvn_json_value_by_name(&d.span, "b", value, sizeof(value)));
    EXPECT_STREQ("two", value);
    // The name is passed unescaped and is matched in full; the cut to three characters above came
    // only from the caller's small buffer.
    EXPECT_EQ(SUCCEED, kvn_json_value_by_name(&d.span, "abcdefgh\"ij,\":x", value, sizeof(value)));
    EXPECT_STREQ("1", value);
}

// The three arrays start with a string followed by a comma, with a number, and with a nested
// array. None of them yields a pair, and neither call descends into the inner array, where "a"
// also occurs.
TEST(JsonReader, PairsNeedAStringAndAColon) {
    for (const char *text : {"{\"o\":[\"a\",\"b\"]}", "{\"o\":[1,2]}", "{\"o\":[[\"a\",1]]}"}) {
        SCOPED_TRACE(text);
        doc_t d(text);
        ASSERT_EQ(SUCCEED, d.rc);
        kvn_json_span_t array;
        ASSERT_EQ(SUCCEED, kvn_json_brackets_by_name(&d.span, "o", &array));
        char name[16];
        EXPECT_EQ(nullptr, kvn_json_pair_next(&array, NULL, name, sizeof(name)));
        EXPECT_EQ(nullptr, kvn_json_pair_by_name(&array, "a"));
        EXPECT_STREQ("Can't find pair with name \"a\"", kvn_json_strerror());
    }
}

TEST(JsonReader, WalksElementsWithTheNullFlag) {
    // Five elements can be read as values; the object and true cannot, and test how the walk gets
    // past them.
    doc_t d("{\"a\":[1,\"two\",null,-3.5,\"\\u0041\",{\"x\":1},true]}");
    ASSERT_EQ(SUCCEED, d.rc);
    kvn_json_span_t array;
    ASSERT_EQ(SUCCEED, kvn_json_brackets_by_name(&d.span, "a", &array));

    struct {
        const char *value;
        int is_null;
    } expected[] = {{"1", 0}, {"two", 0}, {"", 1}, {"-3.5", 0}, {"A", 0}};
    char value[16];
    // Neither 0 nor 1, so the first comparison can pass only if the call has stored the flag.
    int is_null = -1;
    const char *p = NULL;
    for (const auto &e : expected) {
        SCOPED_TRACE(e.value);
        p = kvn_json_next_value(&array, p, value, sizeof(value), &is_null);
        ASSERT_NE(nullptr, p);
        // The null element comes right after "two", so the empty text shows that the buffer is
        // overwritten and not left as it was.
        EXPECT_STREQ(e.value, value);
        // The flag is what tells a null from an empty string, since both give an empty buffer.
        EXPECT_EQ(e.is_null, is_null);
    }
    /* the object cannot be read as a value; the walk goes on past it with kvn_json_next */
    EXPECT_EQ(nullptr, kvn_json_next_value(&array, p, value, sizeof(value), NULL));
    // The failed read did not change p, which still stands on the fifth element, so this step
    // lands on the object.
    p = kvn_json_next(&array, p);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ('{', *p);
    // Reading on from the object reaches true, which is refused as well. This time a message is
    // set, and it quotes the text from the value to the end of the document.
    EXPECT_EQ(nullptr, kvn_json_next_value(&array, p, value, sizeof(value), &is_null));
    EXPECT_STREQ("Invalid type of JSON value \"true]}\"", kvn_json_strerror());
    p = kvn_json_next(&array, p);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(nullptr, kvn_json_next(&array, p));
}

// Only direct members count: the mixed array has 4, although commas and brackets also occur in its
// strings and inner containers. Each text is tried as a nested value and then as a whole document.
TEST(JsonReader, CountsAndEmptiness) {
    struct {
        const char *text; /* the value of "v" */
        int count;
        // The emptiness check answers with a result code, SUCCEED for an empty container and FAIL
        // otherwise, so it must not be used as a plain truth value.
        int empty;
    } cases[] = {
        {"{}", 0, SUCCEED},
        {"[]", 0, SUCCEED},
        {"[1,2,3]", 3, FAIL},
        {"{\"a\":1}", 1, FAIL},
        {"{\"a\":[1,2],\"b\":{\"c\":3}}", 2, FAIL},
        {"[\"a,b\",\"]\",[1,[2,3]],{\"x\":\",\"}]", 4, FAIL},
        {"[\"\\\"\",\"\\\\\"]", 2, FAIL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        doc_t d(std::string("{\"v\":") + c.text + "}");
        ASSERT_EQ(SUCCEED, d.rc);
        kvn_json_span_t v;
        ASSERT_EQ(SUCCEED, kvn_json_brackets_by_name(&d.span, "v", &v));
        // The span has to cover exactly the nested value, without the brace that closes the
        // wrapper.
        EXPECT_EQ(c.text, span_text(v));
        EXPECT_EQ(c.count, kvn_json_count(&v));
        EXPECT_EQ(c.empty, kvn_json_object_is_empty(&v));

        // Opening takes only objects at the top level, so this second check runs for the three
        // texts in braces and is skipped for the arrays.
        doc_t top(c.text);
        if (SUCCEED == top.rc) {
            EXPECT_EQ(c.count, kvn_json_count(&top.span));
            EXPECT_EQ(c.empty, kvn_json_object_is_empty(&top.span));
        }
    }
}

// Nested spans are windows into the same text, so a span found in one call can be searched by the
// next: "c" first, then "d" inside it, then "e" inside that.
TEST(JsonReader, NestedSpans) {
    doc_t d("{\"a\":1,\"b\":[1,[2,3]],\"c\":{\"d\":{\"e\":\"deep\"}}}");
    ASSERT_EQ(SUCCEED, d.rc);
    kvn_json_span_t b, inner, c, dd;

    ASSERT_EQ(SUCCEED, kvn_json_brackets_by_name(&d.span, "b", &b));
    EXPECT_EQ("[1,[2,3]]", span_text(b));
    EXPECT_EQ(2, kvn_json_count(&b));
    // The inner call gives the first element, 1; the outer one goes on from there to [2,3].
    const char *p = kvn_json_next(&b, kvn_json_next(&b, NULL));
    // The walk returns a const pointer while this call takes a mutable one. The cast is legal
    // because the bytes belong to the vector in d, which is not const.
    ASSERT_EQ(SUCCEED, kvn_json_brackets_open(const_cast<char *>(p), &inner));
    EXPECT_EQ("[2,3]", span_text(inner));

    ASSERT_EQ(SUCCEED, kvn_json_brackets_by_name(&d.span, "c", &c));
    ASSERT_EQ(SUCCEED, kvn_json_brackets_by_name(&c, "d", &dd));
    char value[8];
    EXPECT_EQ(SUCCEED, kvn_json_value_by_name(&dd, "e", value, sizeof(value)));
    EXPECT_STREQ("deep", value);

    // Filled with usable pointers beforehand, so that the checks can tell which of them a failed
    // call changes.
    kvn_json_span_t failed = {d.span.start, d.span.end};
    EXPECT_EQ(FAIL, kvn_json_brackets_by_name(&d.span, "a", &failed));
    EXPECT_STREQ("Can't open JSON object or array \"1,\"b\":[1,[2,3]],\"c\":{\"d\":{\"e\":\"deep\"}}}\"",
                 kvn_json_strerror());
    EXPECT_EQ(d.span.start, failed.start);
    // A value that is no container leaves the start alone but sets the end to null, so the span
    // must not be used after a failure.
    EXPECT_EQ(nullptr, failed.end);
    EXPECT_EQ(FAIL, kvn_json_brackets_by_name(&d.span, "zz", &failed));
    EXPECT_STREQ("Can't find pair with name \"zz\"", kvn_json_strerror());
}

// Pairs the pointer and the size that the heap read updates together, and frees the block even
// when an ASSERT leaves the test early. It must not be copied, or two holders would free the same
// block.
struct heap_buffer_t {
    char *data = NULL;
    size_t size = 0;
    ~heap_buffer_t() {
        std::free(data);
    }
};

/* The one-pass walk meets the pairs of the name walk, in the same order and at the same values; a name
 * without escapes is shown in place, whole, and one with escapes unescaped into the buffer. */
TEST(JsonReader, PairWalkGivesNamesAndValues) {
    struct {
        const char *text;
        std::vector<std::pair<std::string, std::string>> pairs; /* name, start of the value */
    } cases[] = {
        {"{\"host\":\"h\",\"key\":\"k[\\\"a,b\\\"]\",\"value\":1.5}",
         {{"host", "\"h\""}, {"key", "\"k[\\\""}, {"value", "1.5"}}},
        {"{}", {}},
        {"{\"h\\u006fst\":null,\"a\\\"b\":{\"x\":1},\"\":[2]}",
         {{"host", "null"}, {"a\"b", "{\"x\""}, {"", "[2]"}}},
        /* an escaped name is cut to the buffer in whole characters; a plain one is shown whole */
        {"{\"\\u00e9\\u00e9\\u00e9x\":1,\"abcdefghijkl\":2}",
         {{"\xc3\xa9\xc3\xa9", "1"}, {"abcdefghijkl", "2"}}},
        /* the walk ends at an element that is not a pair, or a name without its colon */
        {"{\"a\":1,5,\"b\":2}", {{"a", "1"}}},
        {"{\"a\":1,\"b\",\"c\":3}", {{"a", "1"}}},
        {"{\"a\"1}", {}},
        {"{\"a\\u0062\"1}", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        doc_t d(c.text);
        ASSERT_EQ(SUCCEED, d.rc);
        char buf[6], name[6];
        kvn_json_pair_t pair;
        const char *p = NULL, *q = NULL;
        for (const auto &e : c.pairs) {
            p = kvn_json_pair_walk(&d.span, p, &pair, buf, sizeof(buf));
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(e.first, std::string(pair.name, pair.name_len));
            EXPECT_EQ(p, pair.value);
            EXPECT_EQ(0, std::string(p).compare(0, e.second.size(), e.second));
            q = kvn_json_pair_next(&d.span, q, name, sizeof(name));
            EXPECT_EQ(q, p);
        }
        EXPECT_EQ(nullptr, kvn_json_pair_walk(&d.span, p, &pair, buf, sizeof(buf)));
        EXPECT_EQ(nullptr, kvn_json_pair_next(&d.span, q, name, sizeof(name)));
    }
}

/* A value read at its position reads as the same value read by name. */
TEST(JsonReader, DecodesAValueAtItsPosition) {
    doc_t d("{\"s\":\"a\\u00e9\\n\",\"n\":-12.5e3,\"z\":null,\"o\":{},\"b\":true}");
    ASSERT_EQ(SUCCEED, d.rc);
    struct {
        const char *name;
        const char *fixed; /* into 4 bytes; NULL: not a value */
        int is_null;
        const char *heap; /* NULL: FAIL */
    } cases[] = {
        {"s", "a\xc3\xa9", 0, "a\xc3\xa9\n"},
        {"n", "-12", 0, "-12.5e3"},
        {"z", "", 1, NULL},
        {"o", NULL, 0, NULL},
        {"b", NULL, 0, NULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char *p = kvn_json_pair_by_name(&d.span, c.name);
        ASSERT_NE(nullptr, p);
        char fixed[4];
        int is_null = -1;
        char *after = kvn_json_decode_value(p, fixed, sizeof(fixed), &is_null);
        if (NULL == c.fixed) {
            EXPECT_EQ(nullptr, after);
        } else {
            ASSERT_NE(nullptr, after);
            EXPECT_TRUE(',' == *after || '}' == *after);
            EXPECT_STREQ(c.fixed, fixed);
            EXPECT_EQ(c.is_null, is_null);
        }
        heap_buffer_t heap, by_name;
        int rc = kvn_json_decode_value_dyn(p, &heap.data, &heap.size);
        EXPECT_EQ(rc, kvn_json_value_by_name_dyn(&d.span, c.name, &by_name.data, &by_name.size));
        if (NULL == c.heap) {
            EXPECT_EQ(FAIL, rc);
        } else {
            ASSERT_EQ(SUCCEED, rc);
            EXPECT_STREQ(c.heap, heap.data);
            EXPECT_STREQ(c.heap, by_name.data);
        }
    }
}

TEST(JsonReader, ValueByNameIntoAHeapBuffer) {
    struct {
        const char *value; /* the JSON value of "v" */
        int rc;
        size_t alloc; /* measure + 1 */
        const char *expected;
    } cases[] = {
        {"\"abc\"", SUCCEED, 4, "abc"},
        {"\"\"", SUCCEED, 1, ""},
        {"\"a\\nb\\\"\"", SUCCEED, 5, "a\nb\""},
        {"\"x\\u0041\"", SUCCEED, 5, "xA"},
        {"\"\\u20ac\"", SUCCEED, 4, "\xe2\x82\xac"},
        {"\"\\ud83d\\ude00\"", SUCCEED, 7, "\xf0\x9f\x98\x80"},
        {"\"\\ud83d\"", SUCCEED, 4, "\xef\xbf\xbd"},
        {"\"\\u12x4\"", SUCCEED, 5, "12x4"},
        {"\"a\\qb\"", SUCCEED, 3, "ab"},
        {"\"\\u0000\"", SUCCEED, 4, "\xef\xbf\xbd"},
        {"\"\xe2\x82\xac\"", SUCCEED, 4, "\xe2\x82\xac"},
        {"-12.5e3", SUCCEED, 8, "-12.5e3"},
        {"null", FAIL, 0, NULL},
        {"true", FAIL, 0, NULL},
        {"[1]", FAIL, 0, NULL},
        {"{}", FAIL, 0, NULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        doc_t d(std::string("{\"v\":") + c.value + "}");
        ASSERT_EQ(SUCCEED, d.rc);
        heap_buffer_t b;
        ASSERT_EQ(c.rc, kvn_json_value_by_name_dyn(&d.span, "v", &b.data, &b.size));
        // On failure the size has to stay 0, as nothing was allocated.
        EXPECT_EQ(c.alloc, b.size);
        if (SUCCEED == c.rc) {
            EXPECT_STREQ(c.expected, b.data);
            EXPECT_LT(strlen(b.data), b.size);
        }
    }

    doc_t d("{\"v\":\"0123456789\"}");
    heap_buffer_t b;
    EXPECT_EQ(FAIL, kvn_json_value_by_name_dyn(&d.span, "missing", &b.data, &b.size));
    EXPECT_EQ(nullptr, b.data);

    /* a large enough buffer is kept with its size; a smaller one grows to measure + 1 */
    b.size = 64;
    // Taken from malloc because the call may replace the block with a larger one, and the holder
    // releases whatever is left with free.
    b.data = static_cast<char *>(std::malloc(b.size));
    char *kept = b.data;
    ASSERT_EQ(SUCCEED, kvn_json_value_by_name_dyn(&d.span, "v", &b.data, &b.size));
    EXPECT_EQ(kept, b.data);
    EXPECT_EQ(64u, b.size);
    EXPECT_STREQ("0123456789", b.data);

    // Understates the block, which really has 64 bytes. The value needs 10 characters and a
    // terminator, 11 in all, so 10 is just too small and forces the growth.
    b.size = 10;
    ASSERT_EQ(SUCCEED, kvn_json_value_by_name_dyn(&d.span, "v", &b.data, &b.size));
    EXPECT_EQ(11u, b.size);
    EXPECT_STREQ("0123456789", b.data);

    /* a null buffer is allocated whatever size it claims */
    heap_buffer_t claimed;
    claimed.size = 100;
    ASSERT_EQ(SUCCEED, kvn_json_value_by_name_dyn(&d.span, "v", &claimed.data, &claimed.size));
    EXPECT_EQ(11u, claimed.size);
    EXPECT_STREQ("0123456789", claimed.data);
}

/* Byte length of the UTF-8 sequence that starts with c (1 for anything else). */
size_t sequence_length(unsigned char c) {
    // Looks at the lead byte only: 0xE2 gives 3, while ASCII and continuation bytes give 1.
    // Callers convert to unsigned char first, since a signed char would make bytes from 0x80 up
    // negative.
    return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
}

/* Random escaped strings: the heap read's measure bounds what it writes, and every truncated read is the
 * longest prefix of the whole value that ends on a character boundary and fits. */
TEST(JsonReader, RandomEscapesTruncateOnCharacterBoundaries) {
    std::mt19937 rng(77);
    const char *pieces[] = {"a",
                            "Z",
                            "\\n",
                            "\\\"",
                            "\\\\",
                            "\\/",
                            "\\u0041",
                            "\\u00e9",
                            "\\u07ff",
                            "\\u20AC",
                            "\\uffff",
                            "\\ud83d\\ude00",
                            "\\ud800",
                            "\\udfff",
                            "\xc3\xa9",
                            "\xe2\x82\xac",
                            "\xf0\x9f\x98\x80"};
    // Both bounds are inclusive, hence the - 1; a count of 0 gives the empty value.
    std::uniform_int_distribution<size_t> pick(0, ARRSIZE(pieces) - 1), count(0, 12);

    for (int round = 0; round < 300; round++) {
        std::string value;
        for (size_t i = count(rng); i > 0; i--)
            value += pieces[pick(rng)];
        SCOPED_TRACE(value);
        doc_t d("{\"v\":\"" + value + "\"}");
        ASSERT_EQ(SUCCEED, d.rc);

        heap_buffer_t whole;
        ASSERT_EQ(SUCCEED, kvn_json_value_by_name_dyn(&d.span, "v", &whole.data, &whole.size));
        const std::string full = whole.data;
        ASSERT_LT(full.size(), whole.size);

        // Offsets at which the text may be cut, in ascending order. For "a" followed by a two-byte
        // character they are 0, 1 and 3.
        std::vector<size_t> boundaries = {0};
        for (size_t i = 0; i < full.size(); i += sequence_length(static_cast<unsigned char>(full[i])))
            boundaries.push_back(i + sequence_length(static_cast<unsigned char>(full[i])));

        // Runs from room for the terminator alone up to the size at which the whole value fits.
        for (size_t size = 1; size <= full.size() + 1; size++) {
            std::vector<char> buffer(size);
            ASSERT_EQ(SUCCEED, kvn_json_value_by_name(&d.span, "v", buffer.data(), size));
            // The largest boundary that leaves a byte for the terminator. With boundaries 0, 1 and
            // 3, size 3 keeps one byte and size 4 keeps three.
            size_t expected = 0;
            for (size_t b : boundaries)
                if (b <= size - 1)
                    expected = b;
            EXPECT_EQ(full.substr(0, expected), buffer.data()) << "size " << size;
        }
    }
}

/* The byte-wise rule of the scans, as the reader has always read: the compaction, the closing bracket and
 * the next element. The block-wise scans must agree with it on every text. */
namespace bytewise {

void compact(char *in) {
    char *out = in;
    bool in_string = false;
    for (;; in++) {
        const char c = *in;
        if ('\0' == c)
            break;
        if ('"' == c) {
            in_string = !in_string;
        } else if ('\\' == c) {
            *out++ = c;
            if ('\0' == *++in)
                break;
            *out++ = *in;
            continue;
        } else if (!in_string && (' ' == c || '\t' == c || '\r' == c || '\n' == c)) {
            continue;
        }
        *out++ = c;
    }
    *out = '\0';
}

char *closing(char *p) {
    char want = '{' == *p ? '}' : ('[' == *p ? ']' : '\0');
    if ('\0' == want)
        return nullptr;
    int depth = 0;
    bool in_string = false;
    for (; '\0' != *p; p++) {
        if ('"' == *p) {
            in_string = !in_string;
        } else if (in_string) {
            if ('\\' == *p && '\0' == *++p)
                return nullptr;
        } else if ('{' == *p || '[' == *p) {
            depth++;
        } else if ('}' == *p || ']' == *p) {
            if (0 == --depth)
                return want == *p ? p : nullptr;
        }
    }
    return nullptr;
}

char *next(const kvn_json_span_t *jp, const char *p) {
    int depth = 0;
    bool in_string = false;
    for (; p <= jp->end; p++) {
        if ('"' == *p) {
            in_string = !in_string;
        } else if (in_string) {
            if ('\\' == *p)
                p++;
        } else if ('{' == *p || '[' == *p) {
            depth++;
        } else if ('}' == *p || ']' == *p) {
            if (0 == depth)
                return nullptr;
            depth--;
        } else if (',' == *p && 0 == depth) {
            return const_cast<char *>(p + 1);
        }
    }
    return nullptr;
}

} // namespace bytewise

/* Random texts of the bytes that matter (quotes, backslashes, brackets, commas, blanks) among others, placed
 * at every distance from the end of a page, so that blocks start anywhere, cross strings and escapes, and
 * meet the page's end and the terminator: every scan gives what the byte-wise rule gives. */
TEST(JsonReader, BlockScansReadAsTheBytewiseRule) {
    std::mt19937 rnd(7);
    const char alphabet[] = "\"\"\"\\\\{}[],:  \t\n\rab1-";
    constexpr size_t page = 4096;
    void *mem = nullptr;
    ASSERT_EQ(0, posix_memalign(&mem, page, 2 * page));
    char *area = static_cast<char *>(mem);

    for (int round = 0; round < 20000; round++) {
        size_t len = 1 + rnd() % (0 == round % 4 ? 600 : 120); /* long ones drop blocks of blanks */
        std::string text = 0 == rnd() % 2 ? "{" : "[";
        while (text.size() < len) {
            /* long runs of plain bytes too, so that whole blocks pass */
            if (0 == rnd() % 8)
                text.append(rnd() % 40, 'x');
            else
                text += alphabet[rnd() % (sizeof(alphabet) - 1)];
        }
        size_t room = text.size() + 1;
        size_t at = page + page - room - rnd() % 48; /* ends within 48 bytes of the page's end */
        if (0 == rnd() % 4)
            at = rnd() % (2 * page - room);
        char *a = area + at;
        memcpy(a, text.c_str(), room);
        std::string b = text;

        SCOPED_TRACE(text);
        kvn_json_span_t jp;
        int rc = kvn_json_open(a, &jp);
        if ('{' == b[0]) /* only an object is compacted */
            bytewise::compact(b.data());
        std::string compacted(b.c_str());
        ASSERT_EQ(compacted, std::string(a));
        char *want = bytewise::closing(a);
        ASSERT_EQ(want, kvn_json_brackets_open(a, &jp) == SUCCEED ? jp.end : nullptr);
        (void)rc;
        if (nullptr == want)
            continue;
        /* every element walk from every position of the span */
        jp.start = a;
        jp.end = want;
        for (const char *p = a; p <= want; p++)
            ASSERT_EQ(bytewise::next(&jp, p), kvn_json_next(&jp, p)) << (p - a);
    }
    free(mem);
}

} // namespace

namespace {

/* The value at p as the lenient reader decodes it, from a copy of the text. */
std::string lenient_value(const std::string &text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    std::vector<char> out(text.size() + 8);
    if (nullptr == kvn_json_decode_value(copy.data(), out.data(), out.size(), nullptr))
        return "<null>";
    return out.data();
}

} // namespace

/* The strict reading takes JSON's own strings, numbers and values and nothing else, and what it takes
 * reads as the lenient reader reads it. */
TEST(JsonReader, StrictReadingTakesJsonAlone) {
    const struct {
        const char *text;
        int taken; /* bytes up to the position after the string; -1: refused */
        int escaped;
    } strings[] = {
        {R"("")", 2, 0},
        {R"("abc" x)", 5, 0},
        {"\"raw \t\n\x01\x7f\xc2\x85\xe2\x80\xa8\xff bytes\"", 22, 0},
        {R"("a\"b\\c\/d\b\f\n\r\t")", 22, 1},
        {R"("\u0041\u00e9\u00C9\ud83d\ude00\ud800\u0000\uDFFF")", 50, 1},
        {R"("0123456789abcdef0123456789abcdef\"0123456789abcdef")", 52, 1},
        {R"("a\qb")", -1, 0},
        {R"("a\u12")", -1, 0},
        {R"("a\u12g4")", -1, 0},
        {R"("a\)", -1, 0},
        {R"("unterminated)", -1, 0},
        {R"("0123456789abcdef0123456789abcdef)", -1, 0},
        {"x", -1, 0},
    };
    for (const auto &c : strings) {
        int escaped = -1;
        const char *end = kvn_json_strict_string(c.text, &escaped);
        if (0 > c.taken) {
            EXPECT_EQ(nullptr, end) << c.text;
            continue;
        }
        ASSERT_NE(nullptr, end) << c.text;
        EXPECT_EQ(c.taken, end - c.text) << c.text;
        EXPECT_EQ(c.escaped, escaped) << c.text;
        std::vector<char> out(strlen(c.text) + 1);
        size_t len = kvn_json_unescape(c.text + 1, static_cast<size_t>(end - c.text) - 2, out.data());
        EXPECT_EQ(lenient_value(c.text), std::string(out.data(), len)) << c.text;
    }

    const struct {
        const char *text;
        int taken;
    } numbers[] = {
        {"0 ", 1},    {"-0,", 2}, {"12}", 2}, {"1.5e+3]", 6}, {"-2.25E-2 ", 8}, {"01", -1},
        {"1.", -1},   {".5", -1}, {"-", -1},  {"1e", -1},     {"1.5.3", -1},    {"1-2", -1},
        {"1e3e", -1}, {"+1", -1}, {"x", -1},  {"", -1},
    };
    for (const auto &c : numbers) {
        const char *end = kvn_json_strict_number(c.text);
        if (0 > c.taken) {
            EXPECT_EQ(nullptr, end) << c.text;
            continue;
        }
        ASSERT_NE(nullptr, end) << c.text;
        EXPECT_EQ(c.taken, end - c.text) << c.text;
        EXPECT_EQ(std::string(c.text, static_cast<size_t>(c.taken)), lenient_value(c.text)) << c.text;
    }

    const struct {
        const char *text;
        int depth;
        int taken;
    } values[] = {
        {R"({"a" : [1, "x", {}, [], true, false, null] , "b":{"c":-1.5}} x)", 8, 60},
        {"{ \t\r\n}", 1, 6},
        {"[ ]", 1, 3},
        {"[[[]]]", 3, 6},
        {"[[[]]]", 2, -1},
        {"{}", 0, -1},
        {R"({"a":1,})", 8, -1},
        {R"({"a" 1})", 8, -1},
        {R"({a:1})", 8, -1},
        {R"([1 2])", 8, -1},
        {R"([1,,2])", 8, -1},
        {R"({"a":1)", 8, -1},
        {R"({"a":tru})", 8, -1},
        {R"({"a":"\q"})", 8, -1},
        {"nul", 8, -1},
        {"true", 8, 4},
    };
    for (const auto &c : values) {
        const char *end = kvn_json_strict_value(c.text, c.depth);
        if (0 > c.taken)
            EXPECT_EQ(nullptr, end) << c.text;
        else
            EXPECT_EQ(c.text + c.taken, end) << c.text;
    }
    EXPECT_STREQ("x", kvn_json_skip_blanks(" \t\r\nx"));
}
