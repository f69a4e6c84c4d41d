// SPDX-License-Identifier: MIT
// The trapper's request check: which requests are refused and why, which values count as failed, the
// lines it writes (read back with the sender's token reader), and the answer document.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "json.h"
#include "trapper.h"

namespace {

/* Output lines collected in memory. */
class memory_out {
public:
    memory_out() : f_(open_memstream(&buf_, &len_)) {}
    memory_out(const memory_out &) = delete;
    memory_out &operator=(const memory_out &) = delete;
    ~memory_out() {
        if (nullptr != f_)
            fclose(f_);
        free(buf_);
    }
    FILE *get() {
        return f_;
    }
    std::string str() {
        fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char *buf_ = nullptr;
    size_t len_ = 0;
    FILE *f_;
};

struct request_case {
    const char *request;
    int result;
    const char *error; /* reason of a refused request */
    int processed, failed, total;
    const char *lines;
};

TEST(TrapperRequest, CheckAndValueLines) {
    const request_case cases[] = {
        {R"({"request":"sender data","data":[{"host":"web1","key":"load","value":"1.5"}]})", SUCCEED, "", 1,
         0, 1, "web1 load 1.5\n"},
        {"{\n\t\"request\":\"sender "
         "data\",\n\t\"data\":[\n\t\t{\n\t\t\t\"host\":\"a\",\n\t\t\t\"key\":\"b\",\n\t\t\t"
         "\"value\":\"c d \",\n\t\t\t\"clock\":1700000000}],\n\t\"clock\":1700000001}",
         SUCCEED, "", 1, 0, 1, "a b 1700000000 c d \n"},
        {R"({"request":"sender data","data":[]})", SUCCEED, "", 0, 0, 0, ""},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":"7"},7,"x",{"host":"h"},)"
         R"({"host":"","key":"k","value":"v"},{"host":"h","key":"","value":"v"},)"
         R"({"host":"h","key":"k","value":null},{"host":"h","key":"k","value":"v","clock":"12"},)"
         R"({"host":"h","key":"k","value":"v","clock":-1},{"host":"h","key":"k","value":8}]})",
         SUCCEED, "", 2, 8, 10, "h k 7\nh k 8\n"},
        {R"({"request":"sender data","data":[{"host":"my host","key":"k[\"a b\"]","value":"x\ny"}]})",
         SUCCEED, "", 1, 0, 1, "\"my host\" \"k[\\\"a b\\\"]\" \"x\\ny\"\n"},
        {"not json", FAIL, "cannot parse request: Can't open JSON object \"not json\"", 0, 0, 0, ""},
        {"", FAIL, "cannot parse request: Can't open JSON object \"\"", 0, 0, 0, ""},
        {R"([{"request":"sender data"}])", FAIL,
         R"(cannot parse request: Can't open JSON object "[{"request":"sender data"}]")", 0, 0, 0, ""},
        {R"({"data":[]})", FAIL, "cannot find the \"request\" tag", 0, 0, 0, ""},
        {R"({"request":"agent data","data":[]})", FAIL, "unsupported request \"agent data\"", 0, 0, 0, ""},
        {R"({"request":"Sender data","data":[]})", FAIL, "unsupported request \"Sender data\"", 0, 0, 0, ""},
        {R"({"request":"sender data"})", FAIL, "cannot find the \"data\" array", 0, 0, 0, ""},
        {R"({"request":"sender data","data":{"host":"h"}})", FAIL, "cannot find the \"data\" array", 0, 0, 0,
         ""},
        {R"({"request":"sender data","data":"x"})", FAIL, "cannot find the \"data\" array", 0, 0, 0, ""},
        /* the reason goes into the log and the answer: a peer's control bytes and broken UTF-8 cannot start
         * a line of their own, colour a terminal or spoil the answer document; whole characters stay */
        {"x\nostrel_trapper [1]: listening on 1.2.3.4:5\r\x1b[31m\x7f\t", FAIL,
         "cannot parse request: Can't open JSON object \"x?ostrel_trapper [1]: listening on "
         "1.2.3.4:5??[31m??\"",
         0, 0, 0, ""},
        {"{\"request\":\"\xff caf\\u00e9\\n\",\"data\":[]}", FAIL, "unsupported request \"? caf\xc3\xa9?\"",
         0, 0, 0, ""},
        {"{\"request\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xc3\xa9\",\"data\":["
         "]}",
         FAIL, "unsupported request \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa?\"", 0,
         0, 0, ""},
    };
    for (const auto &c : cases) {
        std::string text = c.request;
        memory_out out;
        trapper_counts_t counts = {-1, -1, -1};
        char error[256] = "";
        ASSERT_EQ(c.result, trapper_process_request(text.data(), out.get(), &counts, error, sizeof(error)))
            << c.request;
        EXPECT_STREQ(c.error, error) << c.request;
        EXPECT_EQ(c.processed, counts.processed) << c.request;
        EXPECT_EQ(c.failed, counts.failed) << c.request;
        EXPECT_EQ(c.total, counts.total) << c.request;
        EXPECT_EQ(c.lines, out.str()) << c.request;
    }
}

/* A line written by the trapper, read back the way the sender reads its input lines. */
std::string read_back(const std::string &line, std::string *host, std::string *key) {
    char hbuf[2048], kbuf[2048], vbuf[65536];
    const char *p = get_string(line.c_str(), hbuf, sizeof(hbuf));
    EXPECT_NE(nullptr, p);
    p = get_string(p, kbuf, sizeof(kbuf));
    EXPECT_NE(nullptr, p);
    *host = hbuf;
    *key = kbuf;
    if ('"' != *p)
        return p;
    EXPECT_NE(nullptr, get_string(p, vbuf, sizeof(vbuf)));
    return vbuf;
}

TEST(TrapperRequest, TokensReadBackUnchanged) {
    const char *const tokens[] = {
        "plain",      "two words",    "tab\there", "\"quoted\"", "back\\slash", "a\"b",
        "line\nfeed", "k[a,\"b c\"]", " leading",  "trailing ",  "-x",          "\xc3\xa9t\xc3\xa9",
    };
    for (const char *host : tokens) {
        for (const char *value : tokens) {
            memory_out out;
            ASSERT_EQ(SUCCEED, trapper_write_token(out.get(), host, 0));
            fputc(' ', out.get());
            ASSERT_EQ(SUCCEED, trapper_write_token(out.get(), "key", 0));
            fputc(' ', out.get());
            ASSERT_EQ(SUCCEED, trapper_write_token(out.get(), value, 1));
            std::string line = out.str();
            ASSERT_EQ(std::string::npos, line.find('\n')) << line;

            std::string h, k;
            EXPECT_EQ(value, read_back(line, &h, &k)) << line;
            EXPECT_EQ(host, h) << line;
            EXPECT_EQ("key", k) << line;
        }
    }
}

TEST(TrapperRequest, AnswerDocument) {
    kvn_json_writer_t json;
    trapper_counts_t counts = {3, 1, 4};

    kvn_json_init(&json, KVN_JSON_BUILTIN_SIZE);
    trapper_build_answer(&json, SUCCEED, &counts, 0.25, "ignored");
    EXPECT_STREQ(
        "{\n\t\"response\":\"success\",\n\t\"info\":\"processed: 3; failed: 1; total: 4; seconds spent: "
        "0.250000\"}",
        json.text);
    kvn_json_free(&json);

    kvn_json_init(&json, KVN_JSON_BUILTIN_SIZE);
    trapper_build_answer(&json, FAIL, &counts, 0.25, "unsupported request \"x\"");
    EXPECT_STREQ("{\n\t\"response\":\"failed\",\n\t\"info\":\"unsupported request \\\"x\\\"\"}", json.text);
    kvn_json_free(&json);
}

} // namespace
