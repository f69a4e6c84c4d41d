// SPDX-License-Identifier: MIT
// Tagged request fields: extraction of the text between a tag pair and decoding of a request's seven fields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"

namespace {

/* The process-wide static area, as handed out for any short value. */
char *static_area() {
    char *value = nullptr;
    EXPECT_EQ(SUCCEED, xml_get_data_dyn("<a>x</a>", "a", &value));
    char *area = value;
    xml_free_data_dyn(&value);
    return area;
}

std::string b64(const std::string &s) {
    char *out = nullptr;
    str_base64_encode_dyn(s.data(), &out, s.size());
    std::string r(out);
    std::free(out);
    return r;
}

std::string field(const char *tag, const std::string &value) {
    return std::string("<") + tag + ">" + b64(value) + "</" + tag + ">";
}

TEST(TaggedFields, Extract) {
    const struct {
        const char *text, *tag;
        int result;
        const char *value;
    } cases[] = {
        {"<a>x</a>", "a", SUCCEED, "x"},
        {"<req><host>aDE=</host></req>", "host", SUCCEED, "aDE="},
        {"<a></a>", "a", SUCCEED, ""},
        /* The first opening and the first closing tag are used. */
        {"<a>x</a><a>y</a>", "a", SUCCEED, "x"},
        {"<a>x<a>y</a>", "a", SUCCEED, "x<a>y"},
        /* Tags are matched exactly and case-sensitively. */
        {"<ab>x</ab><a>y</a>", "a", SUCCEED, "y"},
        {"<A>x</A>", "a", FAIL, nullptr},
        {"< a>x</ a>", "a", FAIL, nullptr},
        /* Missing tags, and a closing tag that stands only before the opening one. */
        {"<a>x", "a", FAIL, nullptr},
        {"x</a>", "a", FAIL, nullptr},
        {"</a><a>x", "a", FAIL, nullptr},
        {"</a><a>x</a>", "a", FAIL, nullptr},
        {"", "a", FAIL, nullptr},
    };
    for (const auto &c : cases) {
        char *value = nullptr;
        ASSERT_EQ(c.result, xml_get_data_dyn(c.text, c.tag, &value)) << c.text;
        if (c.result == FAIL) {
            EXPECT_EQ(nullptr, value) << c.text;
            continue;
        }
        EXPECT_STREQ(c.value, value) << c.text;
        xml_free_data_dyn(&value);
        EXPECT_EQ(nullptr, value);
    }
}

TEST(TaggedFields, StaticAreaBoundary) {
    char *const area = static_area();

    const std::string fits(16383, 'v');
    char *value = nullptr;
    ASSERT_EQ(SUCCEED, xml_get_data_dyn(("<d>" + fits + "</d>").c_str(), "d", &value));
    EXPECT_EQ(area, value);
    EXPECT_EQ(fits, value);
    xml_free_data_dyn(&value);
    EXPECT_EQ(nullptr, value);

    /* One character more goes into a heap block, which the release frees (the leak checker sees it). */
    const std::string longer(16384, 'w');
    ASSERT_EQ(SUCCEED, xml_get_data_dyn(("<d>" + longer + "</d>").c_str(), "d", &value));
    EXPECT_NE(area, value);
    EXPECT_EQ(longer, value);
    xml_free_data_dyn(&value);
    EXPECT_EQ(nullptr, value);

    xml_free_data_dyn(&value); /* releasing nothing does nothing */
    EXPECT_EQ(nullptr, value);
}

TEST(TaggedFields, TagTooLongForTheAreaIsNotFound) {
    /* The opening pattern of this tag does not fit the area; cut short it would match the longer tag. */
    const std::string tag(16382, 't');
    const std::string text = "<" + tag + "X>v</" + tag + "X>";
    char *value = nullptr;
    EXPECT_EQ(FAIL, xml_get_data_dyn(text.c_str(), tag.c_str(), &value));
    EXPECT_EQ(nullptr, value);

    /* The longest tag that fits is still found. */
    const std::string fits(16380, 't');
    ASSERT_EQ(SUCCEED, xml_get_data_dyn(("<" + fits + ">v</" + fits + ">").c_str(), fits.c_str(), &value));
    EXPECT_STREQ("v", value);
    xml_free_data_dyn(&value);
}

struct request {
    char host[128], key[128], data[128], lastlogsize[16], timestamp[16], source[16], severity[16];

    request() {
        for (char *f : {host, key, data, lastlogsize, timestamp, source, severity})
            std::strcpy(f, "junk");
    }
    int parse(const std::string &text) {
        return comms_parse_response(text.c_str(), host, sizeof(host), key, sizeof(key), data, sizeof(data),
                                    lastlogsize, sizeof(lastlogsize), timestamp, sizeof(timestamp), source,
                                    sizeof(source), severity, sizeof(severity));
    }
};

TEST(TaggedRequest, Fields) {
    const struct {
        std::string text;
        int result;
        const char *host, *key, *data, *lastlogsize, *timestamp, *source, *severity;
    } cases[] = {
        {"<req>" + field("host", "h1") + field("key", "k") + field("data", "5") + "</req>", SUCCEED, "h1",
         "k", "5", "", "", "", ""},
        {"<req>" + field("host", "h1") + field("key", "k") + "</req>", FAIL, "h1", "k", "", "", "", "", ""},
        {"<req>" + field("key", "k") + field("data", "5") + "</req>", FAIL, "", "k", "5", "", "", "", ""},
        {"<req>" + field("host", "h1") + field("data", "5") + "</req>", FAIL, "h1", "", "5", "", "", "", ""},
        {"<req>" + field("host", "web 1") + field("key", "log[/var/log/x]") + field("data", "line\nof log") +
             field("lastlogsize", "1024") + field("timestamp", "1700000000") + field("source", "app") +
             field("severity", "4") + "</req>",
         SUCCEED, "web 1", "log[/var/log/x]", "line\nof log", "1024", "1700000000", "app", "4"},
        /* An empty value is found and decodes to the empty text. */
        {"<host></host><key></key><data></data>", SUCCEED, "", "", "", "", "", "", ""},
        /* Decoded values are cut to the buffer size minus one. */
        {field("host", "h") + field("key", "k") + field("data", "d") +
             field("source", "a much longer source"),
         SUCCEED, "h", "k", "d", "", "", "a much longer s", ""},
        {"", FAIL, "", "", "", "", "", "", ""},
    };
    for (const auto &c : cases) {
        request r;
        EXPECT_EQ(c.result, r.parse(c.text)) << c.text;
        EXPECT_STREQ(c.host, r.host) << c.text;
        EXPECT_STREQ(c.key, r.key) << c.text;
        EXPECT_STREQ(c.data, r.data) << c.text;
        EXPECT_STREQ(c.lastlogsize, r.lastlogsize) << c.text;
        EXPECT_STREQ(c.timestamp, r.timestamp) << c.text;
        EXPECT_STREQ(c.source, r.source) << c.text;
        EXPECT_STREQ(c.severity, r.severity) << c.text;
    }
}

TEST(TaggedRequest, LongValueAndSmallestBuffers) {
    /* A value too long for the static area is decoded from its heap block and released. */
    const std::string long_data(20000, 'z');
    const std::string text = field("host", "h") + field("key", "k") + field("data", long_data);
    std::string data(long_data.size() + 1, '\0');
    char host[1], key[2], lastlogsize[1], timestamp[1], source[1], severity[1];
    host[0] = key[0] = 'j';
    EXPECT_EQ(SUCCEED,
              comms_parse_response(text.c_str(), host, sizeof(host), key, sizeof(key), data.data(),
                                   data.size(), lastlogsize, 1, timestamp, 1, source, 1, severity, 1));
    /* A buffer of one byte holds just the terminator. */
    EXPECT_STREQ("", host);
    EXPECT_STREQ("k", key);
    EXPECT_EQ(long_data, data.c_str());
    EXPECT_STREQ("", lastlogsize);
}

TEST(TaggedRequestDeathTest, Assertions) {
    char b[4];
    const struct {
        int field;
        bool null_buffer;
        const char *message;
    } cases[] = {
        {0, true, "NULL != host && 0 != host_len"},
        {1, false, "NULL != key && 0 != key_len"},
        {2, true, "NULL != data && 0 != data_len"},
        {3, false, "NULL != lastlogsize && 0 != lastlogsize_len"},
        {4, true, "NULL != timestamp && 0 != timestamp_len"},
        {5, false, "NULL != source && 0 != source_len"},
        {6, true, "NULL != severity && 0 != severity_len"},
    };
    for (const auto &c : cases) {
        char *bufs[7];
        size_t lens[7];
        for (int i = 0; i < 7; i++) {
            bufs[i] = b;
            lens[i] = sizeof(b);
        }
        if (c.null_buffer)
            bufs[c.field] = nullptr;
        else
            lens[c.field] = 0;
        EXPECT_DEATH(comms_parse_response("", bufs[0], lens[0], bufs[1], lens[1], bufs[2], lens[2], bufs[3],
                                          lens[3], bufs[4], lens[4], bufs[5], lens[5], bufs[6], lens[6]),
                     std::string("assertion failed: ") + c.message);
    }
}

} // namespace
