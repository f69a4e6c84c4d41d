// SPDX-License-Identifier: MIT
// JSON writer: the fixed layout, escaping, growth of the text, the lifecycle, and random documents checked
// against an independent parser and read back with the reader.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "json.h"

namespace {

// Ties the init and the free of a writer to a scope. While the text is small, its pointer leads
// into the writer's own builtin array, so the holder must not be copied or moved; the tests create
// it on the heap, where its address stays the same.
struct writer_holder_t {
    kvn_json_writer_t j;
    // The default size keeps the text in the builtin array; a test that wants a heap text from the
    // start passes a larger one.
    explicit writer_holder_t(size_t size = KVN_JSON_BUILTIN_SIZE) {
        kvn_json_init(&j, size);
    }
    ~writer_holder_t() {
        kvn_json_free(&j);
    }
    // Goes by the stored length and ignores the terminator, which is why several tests compare
    // strlen with it separately.
    std::string text() const {
        return std::string(j.text, j.length);
    }
};

// The text is a complete document from the start. New elements go in at insert_at, between the
// braces, and the closing brackets stay behind them; depth counts the open containers, including
// the top-level object.
TEST(JsonWriter, InitOpensTheTopLevelObject) {
    auto w = std::make_unique<writer_holder_t>();
    EXPECT_STREQ("{}", w->j.text);
    EXPECT_EQ(2u, w->j.length);
    EXPECT_EQ(1u, w->j.insert_at);
    EXPECT_EQ(1, w->j.depth);
    // Cleared because the next element will be the first of its container.
    EXPECT_EQ(0, w->j.need_comma);
    EXPECT_EQ(w->j.builtin, w->j.text);
    EXPECT_EQ(4096u, w->j.capacity);
}

// A named element or a container starts a new line with one tab for each open container, while an
// unnamed plain value follows directly. Closing brackets get no line of their own.
TEST(JsonWriter, LayoutOfNestedContainers) {
    auto w = std::make_unique<writer_holder_t>();
    kvn_json_writer_t *j = &w->j;

    kvn_json_addstring(j, "name", "x", JSON_VALUE_STRING);
    kvn_json_addarray(j, "list");
    // An array element has no name, which is passed as NULL.
    kvn_json_addobject(j, NULL);
    // Three containers are open here, the top level, the list and the object, so "n" is indented
    // by three tabs.
    kvn_json_adduint64(j, "n", 5);
    EXPECT_EQ(SUCCEED, kvn_json_close(j));
    // The object has been closed, so this goes into the list, directly after the comma.
    kvn_json_addstring(j, NULL, "y", JSON_VALUE_STRING);
    EXPECT_EQ(SUCCEED, kvn_json_close(j));
    kvn_json_addstring(j, "z", NULL, JSON_VALUE_STRING);

    EXPECT_EQ("{\n\t\"name\":\"x\",\n\t\"list\":[\n\t\t{\n\t\t\t\"n\":5},\"y\"],\n\t\"z\":null}", w->text());
    EXPECT_EQ(w->text().size(), strlen(j->text));
}

TEST(JsonWriter, ArrayElementsAndObjectsInArrays) {
    auto w = std::make_unique<writer_holder_t>();
    kvn_json_writer_t *j = &w->j;

    kvn_json_addarray(j, "a");
    // The number type writes the given text without quotes.
    kvn_json_addstring(j, NULL, "1", JSON_VALUE_NUMBER);
    kvn_json_addstring(j, NULL, "s", JSON_VALUE_STRING);
    kvn_json_addstring(j, NULL, NULL, JSON_VALUE_NUMBER);
    kvn_json_addobject(j, NULL);
    kvn_json_close(j);
    kvn_json_addobject(j, NULL);
    kvn_json_addarray(j, "e");
    // The three closes end "e", the object around it and the array "a", in that order.
    kvn_json_close(j);
    kvn_json_close(j);
    kvn_json_close(j);
    // The largest 64-bit value, which must not come out negative or rounded.
    kvn_json_adduint64(j, "m", 18446744073709551615ULL);
    kvn_json_adduint64(j, "zero", 0);

    EXPECT_EQ("{\n\t\"a\":[1,\"s\",null,\n\t\t{},\n\t\t{\n\t\t\t\"e\":[]}],\n\t\"m\":18446744073709551615,"
              "\n\t\"zero\":0}",
              w->text());
}

/* Deep nesting: the one-pass insertion sets aside at most sixteen bytes of closing brackets and writes the
 * indentation in one block, so the layout must stay the same on both sides of those limits. */
TEST(JsonWriter, LayoutOfDeeplyNestedObjects) {
    auto w = std::make_unique<writer_holder_t>();
    kvn_json_writer_t *j = &w->j;
    const char *value = "a/b\"c\td-efghij";
    const std::string escaped = "a\\/b\\\"c\\td-efghij";
    // At level n there are n closing brackets behind the insertion point, so twenty levels pass
    // the limit of sixteen on the way in and again on the way out.
    const int deepest = 20;
    auto tabs = [](int n) { return std::string(static_cast<size_t>(n), '\t'); };

    // Built without closing brackets on the way in; each one is added on the way out, where the
    // writer leaves the object.
    std::string expected = "{";
    for (int depth = 1; depth < deepest; depth++) {
        kvn_json_addstring(j, "k", value, JSON_VALUE_STRING);
        kvn_json_addobject(j, "o");
        expected.append("\n").append(tabs(depth)).append("\"k\":\"").append(escaped).append("\",\n");
        expected.append(tabs(depth)).append("\"o\":{");
    }
    kvn_json_addstring(j, "k", value, JSON_VALUE_STRING);
    expected += "\n" + tabs(deepest) + "\"k\":\"" + escaped + "\"";
    // Adding a number after each close shows that the comma and the indentation are those of the
    // outer object again. The first round appends the brace, a comma and "e":19 behind nineteen
    // tabs.
    for (int depth = deepest - 1; depth >= 1; depth--) {
        ASSERT_EQ(SUCCEED, kvn_json_close(j));
        kvn_json_adduint64(j, "e", static_cast<uint64_t>(depth));
        expected += "},\n" + tabs(depth) + "\"e\":" + std::to_string(depth);
    }
    expected += "}";

    EXPECT_EQ(expected, w->text());
    EXPECT_EQ(expected.size(), strlen(j->text));
    // Only the brace of the top-level object is left behind the insertion point.
    EXPECT_EQ(expected.size() - 1, j->insert_at);
    EXPECT_EQ(1, j->depth);
}

TEST(JsonWriter, EscapesValuesAndNames) {
    struct {
        const char *value;
        const char *escaped;
    } cases[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"/", "\\/"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"\x01", "\\u0001"},
        {"\x0b", "\\u000b"},
        {"\x1f", "\\u001f"},
        {"\x1a", "\\u001a"},
        {"\x7f", "\x7f"},
        {"\x80\xc3\xa9\xe2\x82\xac\xff", "\x80\xc3\xa9\xe2\x82\xac\xff"},
        {" ~'", " ~'"},
        {"", ""},
        {"a\"b\\c/d\te\nf\x01g", "a\\\"b\\\\c\\/d\\te\\nf\\u0001g"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.escaped);
        auto w = std::make_unique<writer_holder_t>();
        kvn_json_addstring(&w->j, NULL, c.value, JSON_VALUE_STRING);
        EXPECT_EQ(std::string("{\"") + c.escaped + "\"}", w->text());

        // Back to "{}", so that each of the four results can be compared as a whole document.
        kvn_json_clean(&w->j);
        kvn_json_addstring(&w->j, c.value, "v", JSON_VALUE_STRING);
        EXPECT_EQ(std::string("{\n\t\"") + c.escaped + "\":\"v\"}", w->text());

        kvn_json_clean(&w->j);
        // The number type leaves out the quotes but still escapes. It does not check that the text
        // is a number, so that is up to the caller.
        kvn_json_addstring(&w->j, NULL, c.value, JSON_VALUE_NUMBER);
        EXPECT_EQ(std::string("{") + c.escaped + "}", w->text());

        kvn_json_clean(&w->j);
        kvn_json_addobject(&w->j, c.value);
        EXPECT_EQ(std::string("{\n\t\"") + c.escaped + "\":{}}", w->text());
    }
}

/* Values are escaped in blocks of sixteen bytes where possible, and the one-pass writing finds their end in
 * the same blocks: bytes to escape at every position of values of many lengths, alone and as a run to the
 * end. Each case is written at the first level, where the element is written in
 * one pass, and inside seventeen open objects, where the closing brackets are too many for that and the
 * size is measured first. */
TEST(JsonWriter, EscapesAtEveryPositionOfLongerValues) {
    struct {
        char byte;
        const char *escaped;
    } specials[] = {{'"', "\\\""}, {'\\', "\\\\"},   {'/', "\\/"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"},
                    {'\n', "\\n"}, {'\x7f', "\x7f"}, {' ', " "},   {'\x80', "\x80"}};
    for (int depth : {0, 17}) {
        auto w = std::make_unique<writer_holder_t>();
        for (int d = 0; d < depth; d++)
            kvn_json_addobject(&w->j, "o");
        // Splits the document with its empty containers at the insertion point. For depth 17 the
        // tail is eighteen closing braces and the indentation eighteen tabs; the expected text is
        // then the head, the new element and the tail.
        const std::string before = w->text(), head = before.substr(0, w->j.insert_at),
                          tail = before.substr(w->j.insert_at),
                          indent = "\n" + std::string(static_cast<size_t>(depth) + 1, '\t');
        // Up to 40 bytes, which is two whole blocks of sixteen and a rest of eight.
        for (size_t len = 1; len <= 40; len++) {
            for (size_t at = 0; at < len; at++) {
                // 0x7f, the space and 0x80 are in the table because they must not be escaped,
                // though they lie close to the limits of the ranges that a block comparison tests.
                for (const auto &special : specials) {
                    for (bool run : {false, true}) {
                        // With length 5 and position 2, a single quote gives aa"aa and a run gives
                        // aa""".
                        const size_t count = run ? len - at : 1;
                        std::string value(len, 'a'), escaped(at, 'a');
                        for (size_t k = at; k < at + count; k++) {
                            value[k] = special.byte;
                            escaped += special.escaped;
                        }
                        escaped += std::string(len - at - count, 'a');
                        kvn_json_writer_t *j = &w->j;
                        /* back to the empty containers: clean and open them again */
                        kvn_json_clean(j);
                        for (int d = 0; d < depth; d++)
                            kvn_json_addobject(j, "o");
                        // The same text serves as name and value, so both ways of writing it are
                        // checked at once.
                        kvn_json_addstring(j, value.c_str(), value.c_str(), JSON_VALUE_STRING);
                        ASSERT_EQ(head + indent + "\"" + escaped + "\":\"" + escaped + "\"" + tail, w->text())
                            << "length " << len << " at " << at << (run ? " to the end" : "");
                        ASSERT_EQ(w->text().size(), std::strlen(j->text));
                    }
                }
            }
        }
    }
}

/* Strings added in a row, given by their lengths, are the same text as added one by one: random strings
 * with and without bytes to escape, at several depths, before and after the text outgrows its area. */
TEST(JsonWriter, StringsInARowAreWrittenAsOneByOne) {
    std::mt19937 random(20261230);
    const std::string alphabet = std::string("ab z\"\\/\n\t\x01\x1f\x7f\xc3\xa9") + std::string(40, 'x');
    auto random_string = [&](size_t max) {
        std::string s(random() % (max + 1), 'x');
        for (char &c : s)
            c = alphabet[random() % alphabet.size()];
        return s;
    };

    for (int round = 0; round < 200; round++) {
        writer_holder_t one, row;
        const int depth = static_cast<int>(random() % 4);
        for (int d = 0; d < depth; d++) {
            kvn_json_addobject(&one.j, "o");
            kvn_json_addobject(&row.j, "o");
        }
        for (int batch = 0; batch < 20; batch++) {
            const int count = static_cast<int>(random() % 5);
            std::vector<std::string> names, strings;
            for (int i = 0; i < count; i++) {
                names.push_back(random_string(6));
                strings.push_back(random_string(0 == random() % 8 ? 600 : 40));
            }
            const bool named = 0 != random() % 4;
            std::vector<const char *> name_ptrs, string_ptrs;
            std::vector<size_t> lengths;
            for (int i = 0; i < count; i++) {
                name_ptrs.push_back(named ? names[static_cast<size_t>(i)].c_str() : nullptr);
                /* the string is given by its length: a byte after it is not read as part of it */
                strings[static_cast<size_t>(i)] += "\"tail";
                string_ptrs.push_back(strings[static_cast<size_t>(i)].c_str());
                lengths.push_back(strings[static_cast<size_t>(i)].size() - 5);
            }
            for (int i = 0; i < count; i++) {
                const std::string value =
                    strings[static_cast<size_t>(i)].substr(0, lengths[static_cast<size_t>(i)]);
                kvn_json_addstring(&one.j, name_ptrs[static_cast<size_t>(i)], value.c_str(),
                                   JSON_VALUE_STRING);
            }
            kvn_json_addstrings(&row.j, name_ptrs.data(), string_ptrs.data(), lengths.data(), count);
            ASSERT_EQ(one.text(), row.text()) << "round " << round << " batch " << batch;
            ASSERT_EQ(one.j.insert_at, row.j.insert_at);
            ASSERT_EQ(one.j.need_comma, row.j.need_comma);
            ASSERT_EQ(row.text().size(), std::strlen(row.j.text));
            if (0 == random() % 3) {
                kvn_json_addobject(&one.j, nullptr);
                kvn_json_addobject(&row.j, nullptr);
            } else if (depth < one.j.depth - 1 && 0 == random() % 2) {
                ASSERT_EQ(SUCCEED, kvn_json_close(&one.j));
                ASSERT_EQ(SUCCEED, kvn_json_close(&row.j));
            }
        }
    }
}

/* The one-pass writing reads whole blocks that may reach past a value's terminator: a name and a value that
 * end at the last byte before an inaccessible page are read without a fault and written whole. */
TEST(JsonWriter, ReadsNothingOfThePageAfterAValue) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Two pages in one mapping, so that the second surely lies right behind the first.
    void *map = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, map);
    char *guard = static_cast<char *>(map) + page;
    // From here on, a read of even one byte of the second page ends the process with a signal.
    ASSERT_EQ(0, mprotect(guard, page, PROT_NONE));

    auto w = std::make_unique<writer_holder_t>();
    for (size_t len = 0; len <= 40; len++) {
        for (const char *fill : {"a", "\""}) {
            std::string value, escaped;
            for (size_t k = 0; k < len; k++) {
                // Puts the fill at positions 0, 5, 10 and so on: length 7 with the quote gives
                // "aaaa"a. With the letter the whole value is plain.
                value += (0 == k % 5) ? fill : "a";
                escaped += (0 == k % 5 && '"' == *fill) ? "\\\"" : "a";
            }
            // Places the terminator on the last readable byte: a value of 3 bytes starts 4 bytes
            // before the guarded page. The distance to the page changes with the length, so a
            // block read meets the border at different offsets.
            char *s = guard - len - 1;
            std::memcpy(s, value.c_str(), len + 1);
            kvn_json_clean(&w->j);
            kvn_json_addstring(&w->j, s, s, JSON_VALUE_STRING);
            // A container takes its name in a call of its own, so that path is tested at the page
            // border too.
            kvn_json_addobject(&w->j, s);
            ASSERT_EQ("{\n\t\"" + escaped + "\":\"" + escaped + "\",\n\t\"" + escaped + "\":{}}", w->text())
                << "length " << len;
        }
    }
    munmap(map, 2 * page);
}

/* A value that the one-pass writing begins near the end of the text and cannot finish there is written
 * again after the text has grown: at every distance from the end of the builtin area. */
TEST(JsonWriter, ValueThatOutgrowsTheTextOnTheWay) {
    // Sixty times 5 bytes that become 8 when escaped: 300 bytes turn into 480, more than the
    // largest room tried below.
    std::string value, escaped;
    for (int k = 0; k < 60; k++) {
        value += "ab\"/\n";
        escaped += "ab\\\"\\/\\n";
    }
    // With a small room the value fails to fit at once, with a larger one only after part of it
    // has been written.
    for (size_t room = 1; room <= 400; room++) {
        SCOPED_TRACE(room);
        auto w = std::make_unique<writer_holder_t>();
        /* "{" "\"" first "\"" "}" and the terminator leave `room` bytes of the builtin area free */
        const std::string first(KVN_JSON_BUILTIN_SIZE - 5 - room, 'x');
        kvn_json_addstring(&w->j, NULL, first.c_str(), JSON_VALUE_STRING);
        // Makes sure that the first value alone has not caused the growth, or the distances would
        // mean nothing.
        ASSERT_EQ(w->j.builtin, w->j.text);
        // Needs 12 bytes with its comma, indentation and both brackets, so with fewer left this
        // call already outgrows the area.
        kvn_json_addarray(&w->j, "list");
        kvn_json_addstring(&w->j, NULL, value.c_str(), JSON_VALUE_STRING);
        // The writer adds the name although the container is an array; it leaves the choice
        // between named and unnamed to the caller.
        kvn_json_addstring(&w->j, "n", value.c_str(), JSON_VALUE_NUMBER);
        ASSERT_EQ("{\"" + first + "\",\n\t\"list\":[\"" + escaped + "\",\n\t\t\"n\":" + escaped + "]}",
                  w->text());
        EXPECT_EQ(w->text().size(), std::strlen(w->j.text));
        // One doubling is enough: the finished text has between 4677 and 5076 bytes, depending on
        // the room.
        EXPECT_EQ(8192u, w->j.capacity);
    }
}

// A null pointer is handled before the type matters, so it never becomes a quoted "null", and even
// the unknown type is accepted.
TEST(JsonWriter, NullValueIsBareWhateverTheType) {
    for (int type : {JSON_VALUE_STRING, JSON_VALUE_NUMBER, JSON_VALUE_UNKNOWN}) {
        auto w = std::make_unique<writer_holder_t>();
        kvn_json_addstring(&w->j, "k", NULL, type);
        EXPECT_EQ("{\n\t\"k\":null}", w->text());
    }
}

TEST(JsonWriter, CloseStopsAtTheTopLevelObject) {
    auto w = std::make_unique<writer_holder_t>();
    kvn_json_writer_t *j = &w->j;

    kvn_json_addstring(j, "a", "b", JSON_VALUE_STRING);
    // Replaces any earlier message, so the text checked below can come only from the failed close.
    kvn_json_set_error("something else");
    std::string before = w->text();
    EXPECT_EQ(FAIL, kvn_json_close(j));
    EXPECT_STREQ("cannot close top level object", kvn_json_strerror());
    // A refused close must leave the text, the depth and the insertion point as they were.
    EXPECT_EQ(before, w->text());
    EXPECT_EQ(1, j->depth);
    EXPECT_EQ(before.size() - 1, j->insert_at);

    // The writer stays usable after the failure: an array can be opened and closed, and only the
    // next close is refused again.
    kvn_json_addarray(j, "c");
    EXPECT_EQ(SUCCEED, kvn_json_close(j));
    EXPECT_EQ(FAIL, kvn_json_close(j));
    kvn_json_addstring(j, "d", "1", JSON_VALUE_NUMBER);
    EXPECT_EQ("{\n\t\"a\":\"b\",\n\t\"c\":[],\n\t\"d\":1}", w->text());
}

/* Adds the same pair until the text has grown past `until` bytes; returns what the text must be. */
std::string fill(kvn_json_writer_t *j, size_t until, std::vector<size_t> *capacities) {
    // A pair takes 110 bytes with this value, and 111 with its comma.
    const std::string value(100, 'v');
    std::string expected = "{";
    bool first = true;
    // The length is tested before each pair, so the text may end up to one pair beyond the limit.
    while (j->length < until) {
        kvn_json_addstring(j, "key", value.c_str(), JSON_VALUE_STRING);
        expected.append(first ? "" : ",").append("\n\t\"key\":\"").append(value).append("\"");
        first = false;
        // Stores a capacity only when it differs from the last one, which leaves the sequence of
        // growth steps.
        if (capacities->empty() || capacities->back() != j->capacity)
            capacities->push_back(j->capacity);
        // Strictly less, because the terminator needs a byte as well.
        EXPECT_LT(j->length, j->capacity);
    }
    return expected + "}";
}

TEST(JsonWriter, GrowsFromTheBuiltinAreaByDoubling) {
    auto w = std::make_unique<writer_holder_t>();
    std::vector<size_t> capacities;
    std::string expected = fill(&w->j, 20000, &capacities);

    // 16384 is too small for 20000 bytes and 32768 is enough, so there are three doublings.
    EXPECT_EQ((std::vector<size_t>{4096, 8192, 16384, 32768}), capacities);
    EXPECT_NE(w->j.builtin, w->j.text);
    EXPECT_EQ(expected, w->text());
    EXPECT_EQ(expected.size(), strlen(w->j.text));
}

TEST(JsonWriter, DocumentOfExactlyTheBuiltinSizeStaysBuiltin) {
    auto w = std::make_unique<writer_holder_t>();
    /* The brace, two quotes and the closing brace take 4 bytes, the comma of the empty number 1. */
    std::string value(4090, 'x');
    // 4 + 4090 bytes make 4094, and the terminator brings it to 4095 of 4096.
    kvn_json_addstring(&w->j, NULL, value.c_str(), JSON_VALUE_STRING);
    EXPECT_EQ(4094u, w->j.length);
    EXPECT_EQ(w->j.builtin, w->j.text);
    // An empty number adds nothing but its comma. The length of 4095 and the terminator now fill
    // the area exactly, and that must not cause a growth yet.
    kvn_json_addstring(&w->j, NULL, "", JSON_VALUE_NUMBER);
    EXPECT_EQ(4095u, w->j.length);
    EXPECT_EQ(w->j.builtin, w->j.text);
    // A comma and a digit would need 4098 bytes with the terminator, so the text moves to the
    // heap.
    kvn_json_addstring(&w->j, NULL, "1", JSON_VALUE_NUMBER);
    EXPECT_NE(w->j.builtin, w->j.text);
    EXPECT_EQ(8192u, w->j.capacity);
    EXPECT_EQ("{\"" + value + "\",,1}", w->text());
}

// A size above the builtin area is taken as given, not rounded up, and growth doubles that number:
// 5000 becomes 10000.
TEST(JsonWriter, LargeInitialSizeStartsOnTheHeap) {
    auto w = std::make_unique<writer_holder_t>(5000);
    EXPECT_NE(w->j.builtin, w->j.text);
    EXPECT_EQ(5000u, w->j.capacity);
    EXPECT_STREQ("{}", w->j.text);

    std::vector<size_t> capacities;
    std::string expected = fill(&w->j, 6000, &capacities);
    EXPECT_EQ((std::vector<size_t>{5000, 10000}), capacities);
    EXPECT_EQ(expected, w->text());
}

TEST(JsonWriter, CleanKeepsTheStorage) {
    auto w = std::make_unique<writer_holder_t>();
    std::vector<size_t> capacities;
    // Grows the text past the builtin area, so there is a heap block that the clean could wrongly
    // give up.
    fill(&w->j, 5000, &capacities);
    char *block = w->j.text;
    size_t capacity = w->j.capacity;
    // Leaves a container open, so the clean has to bring the depth back from 2 to 1.
    kvn_json_addarray(&w->j, "open");

    kvn_json_clean(&w->j);
    EXPECT_EQ(block, w->j.text);
    EXPECT_EQ(capacity, w->j.capacity);
    EXPECT_STREQ("{}", w->j.text);
    EXPECT_EQ(2u, w->j.length);
    EXPECT_EQ(1u, w->j.insert_at);
    EXPECT_EQ(1, w->j.depth);
    EXPECT_EQ(0, w->j.need_comma);

    // The first element after a clean must come without a comma.
    kvn_json_addstring(&w->j, "a", "b", JSON_VALUE_STRING);
    EXPECT_EQ("{\n\t\"a\":\"b\"}", w->text());
}

// Uses plain writers in place of the holder, whose destructor would call the free a second time. A
// size of 100 still gets the builtin array, which is not a heap block, so its pointer is left
// alone; a heap text is released and its pointer cleared.
TEST(JsonWriter, FreeReleasesOnlyAHeapText) {
    auto builtin = std::make_unique<kvn_json_writer_t>();
    kvn_json_init(builtin.get(), 100);
    kvn_json_free(builtin.get());
    EXPECT_EQ(builtin->builtin, builtin->text);

    auto heap = std::make_unique<kvn_json_writer_t>();
    kvn_json_init(heap.get(), 100000);
    kvn_json_free(heap.get());
    EXPECT_EQ(nullptr, heap->text);
}

/* A model of the document that the random operations build, compared with what an independent parser
 * makes of the text. */
struct node_t {
    // NUL stands for the JSON null, as NULL is a macro and cannot name an enumerator.
    enum { OBJECT, ARRAY, STRING, NUMBER, NUL } kind;
    std::string name;  /* inside objects */
    std::string value; /* strings and numbers */
    std::vector<node_t> children;
};

// About one byte in four is drawn from the whole range 1 to 255, the others are lower-case
// letters. Zero is left out because the writer takes C strings. The result need not be valid
// UTF-8; rapidjson does not check the encoding unless asked to.
std::string random_text(std::mt19937 &rng) {
    std::uniform_int_distribution<int> len(0, 12), byte(1, 255), plain(0, 3);
    std::string s;
    for (int i = len(rng); i > 0; i--)
        s += static_cast<char>(0 == plain(rng) ? byte(rng) : 'a' + byte(rng) % 26);
    return s;
}

// Walks the model and the parsed value side by side. A failed ASSERT leaves only the current call,
// and the path in the trace says where in the document that was.
void expect_same(const node_t &model, const rapidjson::Value &v, const std::string &path) {
    SCOPED_TRACE(path);
    switch (model.kind) {
    case node_t::OBJECT: {
        ASSERT_TRUE(v.IsObject());
        // Must come before the loop, which uses the position in the parsed object as an index into
        // the model's children.
        ASSERT_EQ(model.children.size(), v.MemberCount());
        size_t i = 0;
        for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m, ++i) {
            // rapidjson keeps members in document order, so this checks the order of the pairs as
            // well as their names.
            EXPECT_EQ(model.children[i].name, std::string(m->name.GetString(), m->name.GetStringLength()));
            expect_same(model.children[i], m->value, path + "/" + model.children[i].name);
        }
        break;
    }
    case node_t::ARRAY:
        ASSERT_TRUE(v.IsArray());
        ASSERT_EQ(model.children.size(), v.Size());
        for (rapidjson::SizeType i = 0; i < v.Size(); i++)
            expect_same(model.children[i], v[i], path + "/" + std::to_string(i));
        break;
    case node_t::STRING:
        ASSERT_TRUE(v.IsString());
        EXPECT_EQ(model.value, std::string(v.GetString(), v.GetStringLength()));
        break;
    case node_t::NUMBER:
        // Also rules out a number that was parsed as negative or as floating point; the value is
        // then compared as decimal text.
        ASSERT_TRUE(v.IsUint64());
        EXPECT_EQ(model.value, std::to_string(v.GetUint64()));
        break;
    case node_t::NUL:
        EXPECT_TRUE(v.IsNull());
        break;
    }
}

/* The reader gets every value of the model back; names are unique inside each object, so that every value
 * can be read by name. */
void expect_read_back(const node_t &model, const kvn_json_span_t &span, const std::string &path) {
    SCOPED_TRACE(path);
    // Checked first, so that the walk below can expect exactly one element for each child.
    ASSERT_EQ(static_cast<int>(model.children.size()), kvn_json_count(&span));
    EXPECT_EQ(model.children.empty() ? SUCCEED : FAIL, kvn_json_object_is_empty(&span));
    std::vector<char> buffer(256);
    const char *p = NULL;
    for (const node_t &child : model.children) {
        int is_null = -1;
        const char *value;
        // In an object the walk gives the name and the value's position together.
        if (node_t::OBJECT == model.kind) {
            char name[64];
            ASSERT_NE(nullptr, value = kvn_json_pair_next(&span, p, name, sizeof(name)));
            EXPECT_EQ(child.name, name);
            // Moves on at once, because the value itself is read by name and not from this
            // position.
            p = value;
        } else {
            // Only looks ahead: p stays on the previous element, since kvn_json_next_value below
            // takes the same step itself.
            ASSERT_NE(nullptr, value = kvn_json_next(&span, p));
        }

        if (node_t::OBJECT == child.kind || node_t::ARRAY == child.kind) {
            kvn_json_span_t inner;
            // The cast is legal because the span lies in the caller's own writable copy of the
            // text.
            ASSERT_EQ(SUCCEED, kvn_json_brackets_open(const_cast<char *>(value), &inner));
            expect_read_back(child, inner, path + "/" + child.name);
        } else if (node_t::OBJECT == model.kind) {
            // A null child has an empty value in the model, which is what a read by name gives for
            // null, so it needs no case of its own.
            ASSERT_EQ(SUCCEED,
                      kvn_json_value_by_name(&span, child.name.c_str(), buffer.data(), buffer.size()));
            EXPECT_EQ(child.value, buffer.data());
        } else {
            ASSERT_NE(nullptr, kvn_json_next_value(&span, p, buffer.data(), buffer.size(), &is_null));
            EXPECT_EQ(child.value, buffer.data());
            EXPECT_EQ(node_t::NUL == child.kind ? 1 : 0, is_null);
        }
        // Moves on only now that the element has been read from the old position.
        if (node_t::ARRAY == model.kind)
            p = value;
    }
    // After the last child the walk must end. For an empty container p is still null, so the very
    // first step has to return null.
    if (node_t::OBJECT == model.kind) {
        char name[64];
        EXPECT_EQ(nullptr, kvn_json_pair_next(&span, p, name, sizeof(name)));
    } else {
        EXPECT_EQ(nullptr, kvn_json_next(&span, p));
    }
}

// Each step changes the writer and the model alike and then compares them twice, through rapidjson
// and through the reader. A fault thus shows at the step that caused it and not only at the end of
// a round.
TEST(JsonWriter, RandomDocumentsParseAsTheirModel) {
    std::mt19937 rng(20240601);
    // 0 opens an object, 1 an array, 2 and 3 close, 4 to 6 add a string, 7 and 8 a number, and 9 a
    // null.
    std::uniform_int_distribution<int> op(0, 9);
    std::uniform_int_distribution<uint64_t> number;
    auto w = std::make_unique<writer_holder_t>();

    for (int round = 0; round < 200; round++) {
        kvn_json_clean(&w->j);
        node_t root{node_t::OBJECT, "", "", {}};
        // Stack of the open containers, as pointers into the model. Children are added only to the
        // deepest one, whose own children are closed by then, so when its vector moves them no
        // pointer on the stack goes stale.
        std::vector<node_t *> open = {&root};
        for (int step = 0; step < 60; step++) {
            node_t *parent = open.back();
            const bool named = (node_t::OBJECT == parent->kind);
            // The index after the last # makes names unique within an object even if the random
            // parts are equal; the reader's check by name depends on it.
            std::string name = named ? random_text(rng) + "#" + std::to_string(parent->children.size()) : "";
            const char *n = named ? name.c_str() : NULL;
            int o = op(rng);
            if (o <= 1) {
                node_t child{0 == o ? node_t::OBJECT : node_t::ARRAY, name, "", {}};
                if (0 == o)
                    kvn_json_addobject(&w->j, n);
                else
                    kvn_json_addarray(&w->j, n);
                parent->children.push_back(child);
                // Taken after the push, since the address is that of the copy inside the vector
                // and not of the local child.
                open.push_back(&parent->children.back());
            } else if (o <= 3) {
                // Also called when only the root is open, where it has to fail and leave the text
                // as it is.
                int rc = kvn_json_close(&w->j);
                EXPECT_EQ(open.size() > 1 ? SUCCEED : FAIL, rc);
                if (open.size() > 1)
                    open.pop_back();
            } else if (o <= 6) {
                std::string value = random_text(rng);
                kvn_json_addstring(&w->j, n, value.c_str(), JSON_VALUE_STRING);
                parent->children.push_back({node_t::STRING, name, value, {}});
            } else if (o <= 8) {
                // The random shift of 0 to 63 bits gives numbers of different lengths; without it
                // nearly all would have close to twenty digits.
                uint64_t value = number(rng) >> (number(rng) % 64);
                kvn_json_adduint64(&w->j, n, value);
                parent->children.push_back({node_t::NUMBER, name, std::to_string(value), {}});
            } else {
                kvn_json_addstring(&w->j, n, NULL, JSON_VALUE_STRING);
                parent->children.push_back({node_t::NUL, name, "", {}});
            }
            ASSERT_EQ(static_cast<int>(open.size()), w->j.depth);

            rapidjson::Document doc;
            // Works at any step, even with containers open, because the writer keeps their closing
            // brackets in the text.
            doc.Parse(w->j.text, w->j.length);
            ASSERT_FALSE(doc.HasParseError()) << w->text();
            expect_same(root, doc, "");

            // Opening compacts the text in place, which would spoil the writer's own text and its
            // insertion point, so the reader gets a copy with the terminator.
            std::vector<char> copy(w->j.text, w->j.text + w->j.length + 1);
            kvn_json_span_t span;
            ASSERT_EQ(SUCCEED, kvn_json_open(copy.data(), &span));
            expect_read_back(root, span, "");
        }
    }
}

} // namespace
