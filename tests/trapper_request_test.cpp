// SPDX-License-Identifier: MIT
// The trapper's request check: which requests are refused and why, which values count as failed, the
// lines it writes (read back with the sender's token reader), and the answer document.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json.h"
#include "trapper.h"

namespace {

/* Output lines collected in memory. */
class memory_out {
public:
    memory_out() = default;
    memory_out(const memory_out &) = delete;
    memory_out &operator=(const memory_out &) = delete;
    ~memory_out() {
        trapper_lines_free(&lines_);
    }
    trapper_lines_t *get() {
        return &lines_;
    }
    void put(char c) {
        trapper_lines_reserve(&lines_, 1);
        lines_.text[lines_.len++] = c;
    }
    std::string str() const {
        return std::string(lines_.text, lines_.len);
    }

private:
    trapper_lines_t lines_ = {nullptr, 0, 0};
};

// One request and all that the check must produce from it. lines is compared as a whole, so a
// missing newline or an extra line also fails.
struct request_case {
    const char *request;
    int result;
    const char *error; /* reason of a refused request */
    int processed, failed, total;
    const char *lines;
};

TEST(TrapperRequest, CheckAndValueLines) {
    // A bad entry does not refuse the request, it only counts as failed. The fourth row has ten
    // entries: the values "7" and 8 pass, and the other eight fail for a wrong type, a missing or
    // empty field, a null value, or a clock that is a string or negative. A valid clock adds a
    // third column before the value, while the clock of the request itself, 1700000001 in the
    // second row, does not reach the line. The value "c d " stays unquoted there, although a host
    // with a space is quoted.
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
        // The check takes a writable buffer, so it works on a copy; the literal stays intact for
        // the failure messages.
        std::string text = c.request;
        memory_out out;
        // Starting from -1 proves that the counts are set by the call, also for a refused request,
        // where all three must become 0.
        trapper_counts_t counts = {-1, -1, -1};
        // Accepted requests expect an empty reason, so the call must not leave text here when it
        // succeeds.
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
    // The buffers are far larger than the test tokens, so their size plays no part in the result.
    char hbuf[2048], kbuf[2048], vbuf[65536];
    const char *p = get_string(line.c_str(), hbuf, sizeof(hbuf));
    EXPECT_NE(nullptr, p);
    p = get_string(p, kbuf, sizeof(kbuf));
    EXPECT_NE(nullptr, p);
    *host = hbuf;
    *key = kbuf;
    // A value without a leading quote is the rest of the line, spaces included, and needs no
    // decoding. Only a quoted one goes through get_string, which undoes the escapes.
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
            trapper_write_token(out.get(), host, 0);
            out.put(' ');
            trapper_write_token(out.get(), "key", 0);
            out.put(' ');
            trapper_write_token(out.get(), value, 1);
            std::string line = out.str();
            ASSERT_EQ(std::string::npos, line.find('\n')) << line;

            std::string h, k;
            EXPECT_EQ(value, read_back(line, &h, &k)) << line;
            EXPECT_EQ(host, h) << line;
            EXPECT_EQ("key", k) << line;
        }
    }
}

/* The straightforward reading of a request, kept as the reference of the one-pass reader: every field looked
 * up by name from the start of its object, every token written character by character. */
namespace reference {

/* the length of a character written as \u escape at p (C0 but tab and line feed, DEL, C1, U+2028, U+2029) */
size_t control(const char *p, unsigned int *cp) {
    const std::string s(p, strnlen(p, 3));
    for (unsigned int c = 0; c < 0xa0; c++) {
        if (('\t' == c || '\n' == c || 0x20 <= c) && 0x7f != c && 0x80 > c)
            continue;
        std::string utf8 = 0x80 > c ? std::string(1, static_cast<char>(c))
                                    : std::string{static_cast<char>(0xc2), static_cast<char>(c)};
        if (0 == s.compare(0, utf8.size(), utf8)) {
            *cp = c;
            return utf8.size();
        }
    }
    for (unsigned int c : {0x2028u, 0x2029u}) {
        if (0 == s.compare(0, 3, std::string{"\xe2\x80"} + static_cast<char>(0x80 + (c & 0x3f)))) {
            *cp = c;
            return 3;
        }
    }
    return 0;
}

void token(std::string *out, const char *t, bool last) {
    size_t len = strlen(t);
    unsigned int cp;
    bool plain = 0 != len && '"' != t[0] && ' ' != t[0] && '\t' != t[0] && nullptr == strchr(t, '\n');
    for (const char *p = t; plain && '\0' != *p; p++)
        plain = 0 == control(p, &cp);
    if (plain && !last)
        plain = nullptr == strpbrk(t, " \t");
    if (plain) {
        *out += t;
        return;
    }
    *out += '"';
    for (const char *p = t; '\0' != *p; p++) {
        size_t n;
        if ('"' == *p || '\\' == *p) {
            *out += '\\', *out += *p;
        } else if ('\n' == *p) {
            *out += "\\n";
        } else if (0 != (n = control(p, &cp))) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", cp);
            *out += esc;
            p += n - 1;
        } else {
            *out += *p;
        }
    }
    *out += '"';
}

/* SUCCEED with the lines and counts, or FAIL (the reasons are pinned by the table above) */
int process(char *text, std::string *out, trapper_counts_t *counts) {
    kvn_json_span_t jp, data;
    char request[2048];
    *counts = {0, 0, 0};
    if (SUCCEED != kvn_json_open(text, &jp) ||
        SUCCEED != kvn_json_value_by_name(&jp, "request", request, sizeof(request)) ||
        0 != strcmp("sender data", request) || SUCCEED != kvn_json_brackets_by_name(&jp, "data", &data) ||
        '[' != *data.start)
        return FAIL;

    char *host = nullptr, *key = nullptr, *value = nullptr;
    size_t host_alloc = 0, key_alloc = 0, value_alloc = 0;
    for (char *p = nullptr; nullptr != (p = kvn_json_next(&data, p));) {
        counts->total++;
        kvn_json_span_t row;
        char clock[32] = "";
        bool ok = '{' == *p && SUCCEED == kvn_json_brackets_open(p, &row) &&
                  SUCCEED == kvn_json_value_by_name_dyn(&row, "host", &host, &host_alloc) && '\0' != *host &&
                  SUCCEED == kvn_json_value_by_name_dyn(&row, "key", &key, &key_alloc) && '\0' != *key &&
                  SUCCEED == kvn_json_value_by_name_dyn(&row, "value", &value, &value_alloc);
        if (ok) {
            const char *c = kvn_json_pair_by_name(&row, "clock");
            uint64_t ts;
            if (nullptr != c)
                ok = '0' <= *c && '9' >= *c &&
                     SUCCEED == kvn_json_value_by_name(&row, "clock", clock, sizeof(clock)) &&
                     SUCCEED == is_uint64_n(clock, strlen(clock), &ts);
        }
        if (!ok) {
            counts->failed++;
            continue;
        }
        token(out, host, false);
        *out += ' ';
        token(out, key, false);
        *out += ' ';
        if ('\0' != *clock)
            *out += clock, *out += ' ';
        token(out, value, true);
        *out += '\n';
        counts->processed++;
    }
    free(host);
    free(key);
    free(value);
    return SUCCEED;
}

} // namespace reference

/* Random requests of a fixed seed (the same on every run): values with quotes, backslashes, blanks, UTF-8
 * (some of it as \\u escapes, surrogate pairs too), control characters, C1 controls, U+2028 and broken
 * bytes; fields in any order, repeated, missing or of the wrong kind, names escaped, clocks good and bad,
 * elements that are no object. A strict maker writes JSON as the sender does (blanks between the tokens,
 * nothing a JSON reader would refuse, now and then an element that is not usable), a lenient one anything
 * the reader may meet. */
class request_maker {
public:
    explicit request_maker(bool strict = false, unsigned int seed = 20240611) : strict_(strict), rnd_(seed) {}

    std::string request(int values) {
        if (strict_)
            return strict_request(values);
        std::string r = pick(8) ? R"({"request":"sender data","data":[)" : "{\"data\" : [\n";
        for (int i = 0; i < values; i++) {
            if (0 != i)
                r += pick(4) ? "," : " ,\n\t";
            r += element();
        }
        r += "]";
        if (!pick(8))
            r += R"(,"request":"sender data")";
        return r + "}";
    }

    unsigned int below(unsigned int n) {
        return static_cast<unsigned int>(rnd_() % n);
    }

private:
    bool strict_;
    bool clean_ = false; /* a strict request of usable elements only */
    std::mt19937 rnd_;

    std::string strict_request(int values) {
        clean_ = pick(4);
        std::string r = "{\n\t\"request\":\"sender data\",\n\t\"data\":[";
        if (!pick(8))
            r = "{\"data\": [";
        for (int i = 0; i < values; i++)
            r += (0 != i ? ",\n\t\t" : "\n\t\t") + element();
        r += "]";
        if (!pick(8) && '{' == r[0] && '"' == r[1])
            r += ", \"request\" : \"sender data\"";
        if (!pick(4))
            r += ",\n\t\"clock\":1700000000,\n\t\"ns\":[1, 2.5e-3, {\"a\": [true, false, null]}]";
        return r + (pick(4) ? "}" : "}\r\n");
    }

    bool pick(unsigned int n) { /* true but once in n */
        return 0 != below(n);
    }

    /* one character of a JSON string: raw or escaped */
    std::string character() {
        static const char *const raw[] = {
            " ",        "\t",           "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
            "\xc2\x85", "\xe2\x80\xa8", "\xff",     "\x80",         "/",
            "\x7f",     "\x1b",         "\r",       "\n",           "\xe2\x80\xa9",
            "\xc2\x9f"};
        /* the last two are no JSON escapes: the strict maker leaves them out */
        static const char *const escaped[] = {"\\n",
                                              "\\r",
                                              "\\t",
                                              "\\b",
                                              "\\f",
                                              "\\/",
                                              "\\\"",
                                              "\\\\",
                                              "\\u0041",
                                              "\\u00e9",
                                              "\\u0085",
                                              "\\u2028",
                                              "\\u001b",
                                              "\\ud83d\\ude00",
                                              "\\ud800",
                                              "\\u0000",
                                              "\\uDC00",
                                              "\\u00C9",
                                              "\\ud83d\\u0041",
                                              "\\q",
                                              "\\u12"};
        switch (below(10)) {
        case 0:
            return raw[below(ARRSIZE(raw))];
        case 1:
            return escaped[below(ARRSIZE(escaped) - (strict_ ? 2 : 0))];
        default:
            return std::string(1, static_cast<char>("abcxyz019-.[],:{} "[below(18)]));
        }
    }

    std::string string(unsigned int max) {
        std::string s = "\"";
        /* an empty host or key is not usable */
        for (unsigned int n = below(max + 1) + (clean_ ? 1 : 0); 0 != n; n--)
            s += character();
        return s + "\"";
    }

    std::string value() {
        switch (clean_ ? 3 + below(7) : below(strict_ ? 40 : 12)) {
        case 4:
            return std::to_string(rnd_());
        case 0:
            return std::to_string(rnd_()) + (pick(2) ? "" : ".5e3");
        case 1:
            return "null";
        case 2:
            return "[1,\"]\"]";
        case 3:
            return "-0.25";
        default:
            return string(24);
        }
    }

    std::string name(const char *field) {
        if (clean_)
            return std::string("\"") + field + "\"";
        if (!pick(strict_ ? 300 : 30))
            return "\"h\\u006fst\"";
        if (!pick(40))
            return string(3);
        return std::string("\"") + field + "\"";
    }

    std::string element() {
        switch (clean_ ? 3 : below(strict_ ? 400 : 40)) {
        case 0:
            return "7";
        case 1:
            return string(4);
        case 2:
            return "{\"host\":\"h\",\"key\":\"k\",\"value\":\"v\"]";
        default:
            break;
        }
        std::vector<std::string> pairs;
        static const char *const fields[] = {"host", "key", "value"};
        const char *colon = strict_ && !pick(4) ? " : " : ":";
        for (const char *f : fields)
            if (clean_ || pick(strict_ ? 400 : 40))
                pairs.push_back(name(f) + colon + value());
        if (!pick(3)) {
            /* the last ones are read leniently: no JSON number, or more than the clock's buffer */
            static const char *const clocks[] = {"1700000000",
                                                 "0",
                                                 "18446744073709551615",
                                                 "-1",
                                                 "\"12\"",
                                                 "1.5",
                                                 "18446744073709551616",
                                                 "1e3",
                                                 "00000000000000000000000000000000000000017",
                                                 "017"};
            pairs.push_back(
                std::string("\"clock\"") + colon +
                clocks[clean_ || (strict_ && pick(20)) ? below(3)
                                                       : below(ARRSIZE(clocks) - (strict_ ? 2 : 0))]);
        }
        if (!pick(10))
            pairs.push_back(name("value") + colon + value()); /* a second one: the first counts */
        if (!pick(10))
            pairs.push_back("\"ns\":" + std::to_string(below(1000000000)));
        if (!pick(strict_ ? 20 : 50))
            pairs.push_back(strict_ ? "\"x\":{\"host\":\"no\",\"y\":[[],{}]}"
                                    : "5"); /* 5: the walk ends there */
        for (size_t i = pairs.size(); i > 1; i--)
            std::swap(pairs[i - 1], pairs[below(static_cast<unsigned int>(i))]);
        std::string e = "{";
        for (size_t i = 0; i < pairs.size(); i++)
            e += (0 != i ? (strict_ ? ",\n\t\t\t" : ",") : (strict_ ? "\n\t\t\t" : "")) + pairs[i];
        return e + "}";
    }
};

TEST(TrapperRequest, OnePassReadsAsLookupsByName) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "lenient");
        request_maker maker(strict);
        int processed = 0, failed = 0;
        for (int r = 0; r < 40; r++) {
            std::string text = maker.request(250);
            std::string copy = text;

            std::string expected;
            trapper_counts_t want;
            int want_result = reference::process(copy.data(), &expected, &want);

            memory_out out;
            trapper_counts_t counts;
            char error[256];
            ASSERT_EQ(want_result,
                      trapper_process_request(text.data(), out.get(), &counts, error, sizeof(error)))
                << copy;
            if (SUCCEED != want_result)
                continue;
            ASSERT_EQ(expected, out.str()) << copy;
            EXPECT_EQ(want.processed, counts.processed);
            EXPECT_EQ(want.failed, counts.failed);
            EXPECT_EQ(want.total, counts.total);
            processed += counts.processed;
            failed += counts.failed;
        }
        /* the cases are mixed: most values are usable, many (few of the strict ones) are not */
        EXPECT_LT(strict ? 8000 : 2000, processed);
        EXPECT_LT(strict ? 100 : 1000, failed);
    }
}

/* The answer to a request and a digest of its lines, one line of the recorded answers. */
std::string answer_record(const std::string &request) {
    std::string text = request;
    memory_out out;
    trapper_counts_t counts = {-1, -1, -1};
    char error[256] = "";
    int result = trapper_process_request(text.data(), out.get(), &counts, error, sizeof(error));
    std::string lines = out.str();
    uint64_t hash = UINT64_C(14695981039346656037); /* FNV-1a */
    for (char c : lines)
        hash = (hash ^ static_cast<unsigned char>(c)) * UINT64_C(1099511628211);
    char head[128];
    snprintf(head, sizeof(head), "%d %d %d %d %zu %016llx ", result, counts.processed, counts.failed,
             counts.total, lines.size(), static_cast<unsigned long long>(hash));
    return head + std::string(error);
}

/* Requests that the reader must take exactly as it always has: malformed in every way met so far, and
 * random requests (their fields escaped, raw controls, C1 and U+2028 in them) cut, with bytes dropped,
 * doubled or replaced by structure. Their answers and lines are recorded in tests/data: a change of any of
 * them is a change of what the trapper accepts, refuses or writes. */
std::vector<std::string> recorded_requests() {
    std::vector<std::string> requests = {
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}])",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}]}})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}]} x)",
        "{\"request\":\"sender data\",\"data\":[{\"host\":\"h\",\"key\":\"k\",\"value\":\"v\"}]} \t\r\n",
        " \t\r\n{\"request\":\"sender data\",\"data\":[{\"host\":\"h\",\"key\":\"k\",\"value\":\"v\"}]}",
        R"({ "request" : "sender data" , "data" : [ { "host" : "h" , "key" : "k" , "value" : "v" } ] })",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"]}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}}})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}]]})",
        R"({"request":"sender data","request":"x","data":[]})",
        R"({"request":"x","request":"sender data","data":[]})",
        R"({"request":"sender data","data":[],"data":[{"host":"h","key":"k","value":"v"}]})",
        R"({"request":"sender data","data":5,"data":[]})",
        R"({"data":[{"host":"h","key":"k","value":"v"}],"request":"sender data"})",
        R"({"data":[{"host":"h","key":"k","value":"v"}],"request":"sender data","request":5})",
        R"({"request":sender data,"data":[]})",
        R"({"request":null,"data":[]})",
        R"({"request":5,"data":[]})",
        R"({"request":["sender data"],"data":[]})",
        R"({"request":"sender\u0020data","data":[]})",
        R"({"req\u0075est":"sender data","data":[]})",
        R"({"request":"sender data","da\"ta":[]})",
        R"({"request":"sender data","d\u0061ta":[{"host":"h","key":"k","value":"v"}]})",
        R"({"request":"sender data" "data":[{"host":"h","key":"k","value":"v"}]})",
        R"({"request":"sender data",,"data":[{"host":"h","key":"k","value":"v"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"},]})",
        R"({"request":"sender data","data":[,{"host":"h","key":"k","value":"v"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"},,{"host":"h","key":"k","value":"w"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v",}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v" "clock":1}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k" "value":"v"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":1 2}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":- 1}]})",
        R"({"request":"sender data","data":[{"host":h,"key":"k","value":"v"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":true}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":{"a":1}}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":["v"]}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":null}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":-}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":1.5e+3}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":1x}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":01}]})",
        R"({"request":"sender data","data":[{"host":1,"key":-2.5,"value":3e9}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"a\qb"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"a\u12"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"a\u00e"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"a\)",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v\"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}\]})",
        R"({"request":"sender data","data":[\"{"host":"h","key":"k","value":"v"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}],"x":tru})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}],"x":"open})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}],"data":[)",
        R"({"request":"sender data","data":[{"ho\u0073t":"h","key":"k","value":"v"}]})",
        R"({"request":"sender data","data":[{"h\u006fst\u0000":"h","key":"k","value":"v"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","host":"g","value":"w"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k"}]})",
        R"({"request":"sender data","data":[{"key":"k","value":"v"}]})",
        R"({"request":"sender data","data":[{"host":"","key":"k","value":"v"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"","value":""}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","clock":"1"}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","clock":01}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","clock":1700000000.0}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","clock":18446744073709551615}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","clock":18446744073709551616}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","clock":null}]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}, 1, "s", [], {}, null, true]})",
        R"({"request":"sender data","data":[{"host":"h\"\\\/\b\f\n\r\t","key":"k","value":"\ud83d\ude00\ud800\u0000\uDFFF"}]})",
        "{\"request\":\"sender "
        "data\",\"data\":[{\"host\":\"h\x01\x1b\x7f\",\"key\":\"\xc2\x85\xe2\x80\xa8\",\"value\":\"\r\n\t "
        "\xff\"}]}",
        "{\"request\":\"sender data\",\x01\"data\":[]}",
        "{\"request\":\"sender data\",\"data\":[{\"host\":\"h\",\"key\":\"k\",\"value\":\"v\"}\x0b]}",
        "{\"request\":\"sender data\",\"data\":[{\"host\":\"h\",\"key\":\"k\",\"value\":\"v\"}]}\x0c",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","x":[{"y":"]}"}]}]})",
        R"({"request":"sender data","data":[[{"host":"h","key":"k","value":"v"}]]})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}],"more":{"a":[1,{"b":[]}]}})",
        R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}],"more":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
        R"({"request":"sender data","data":[]})",
        R"({"request":"sender data","data":[ ]})",
        R"({"request":"sender data","data":{}})",
        R"({"request":"sender data"})",
        R"({"data":[]})",
        "{}",
        "{",
        "",
        "\xef\xbb\xbf{\"request\":\"sender data\",\"data\":[]}",
    };

    /* random requests, each changed in a few places */
    for (bool strict : {false, true}) {
        request_maker maker(strict, strict ? 777 : 555);
        for (int r = 0; r < 150; r++) {
            std::string text = maker.request(static_cast<int>(1 + maker.below(20)));
            for (unsigned int edits = maker.below(4); 0 != edits; edits--) {
                static const char structure[] = "\"{}[],:\\ \t0a-";
                size_t at = maker.below(static_cast<unsigned int>(text.size()));
                switch (maker.below(4)) {
                case 0:
                    text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, text[at]);
                    break;
                case 2:
                    text[at] = structure[maker.below(sizeof(structure) - 1)];
                    break;
                default:
                    text.resize(at);
                    break;
                }
            }
            requests.push_back(text);
        }
    }
    /* the requests of ten thousand values, unchanged */
    for (bool strict : {false, true}) {
        request_maker maker(strict);
        for (int r = 0; r < 40; r++)
            requests.push_back(maker.request(250));
    }
    return requests;
}

TEST(TrapperRequest, RecordedAnswers) {
    const char *dir = getenv("OSTREL_SOURCE_DIR");
    std::string path = std::string(nullptr != dir ? dir : ".") + "/tests/data/trapper_request_answers.txt";
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, f) << path;
    std::vector<std::string> recorded;
    char line[1024];
    while (nullptr != fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\n")] = '\0';
        recorded.emplace_back(line);
    }
    fclose(f);

    std::vector<std::string> requests = recorded_requests();
    ASSERT_EQ(requests.size(), recorded.size());
    for (size_t i = 0; i < requests.size(); i++)
        EXPECT_EQ(recorded[i], answer_record(requests[i])) << "request " << i << ": " << requests[i];
}

/* A request read in one pass is left as it was received and reads as the lookups by name read it; one
 * that is not taken leaves nothing behind, and the lookups read it. */
void expect_one_pass_as_lookups(const std::string &request, bool *taken) {
    std::string text = request;
    memory_out out, expected;
    /* lines of an earlier request stay, and the bytes after them are no part of a token: continuation
     * bytes there would make a lead byte at a token's end look like a character that is escaped */
    trapper_lines_reserve(out.get(), 1 << 16);
    memset(out.get()->text, 0x85, out.get()->alloc);
    out.put('x');
    trapper_counts_t counts, want;
    *taken = SUCCEED == trapper_read_plain_request(text.c_str(), out.get(), &counts);
    if (!*taken) {
        EXPECT_EQ("x", out.str()) << request;
        EXPECT_EQ(0, counts.total) << request;
        return;
    }
    EXPECT_EQ(request, text);
    char error[256] = "";
    ASSERT_EQ(SUCCEED, trapper_check_request(text.data(), expected.get(), &want, error, sizeof(error)))
        << request;
    EXPECT_EQ("x" + expected.str(), out.str()) << request;
    EXPECT_EQ(want.processed, counts.processed) << request;
    EXPECT_EQ(0, counts.failed) << request;
    EXPECT_EQ(want.total, counts.total) << request;
}

TEST(TrapperRequest, PlainRequestsInOnePass) {
    const struct {
        const char *request;
        bool taken;
    } cases[] = {
        /* the sender's kind, and JSON of any form around its values */
        {"{\n\t\"request\":\"sender "
         "data\",\n\t\"data\":[\n\t\t{\n\t\t\t\"host\":\"host-000.example.net\",\n\t\t\t"
         "\"key\":\"vfs.fs.size[\\/var\\/lib,pfree]\",\n\t\t\t\"value\":\"\\\"quoted\\\" text\"}]}",
         true},
        {R"({"request":"sender data","data":[]})", true},
        {" \r\n{ \"data\" : [ { \"value\" : -1.5e3 , \"key\" : 7 , \"host\" : \"h\" , \"clock\" : 1700000000 "
         "} ] , "
         "\"request\" : \"sender data\" } \r\n",
         true},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","host":"g","ns":[{"a":null}]}],)"
         R"("request":"x","data":5,"clock":1,"more":{"b":[true,false]}})",
         true},
        {R"({"request":"sender data","data":[{"host":"a b","key":"k\u0000","value":"\ud83d\ude00\u2028\r"}]})",
         true},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","clock":18446744073709551615}]})",
         true},
        /* an escaped token that ends with the lead byte of C1, of U+2028 */
        {"{\"request\":\"sender "
         "data\",\"data\":[{\"host\":\"h\\/\xc2\",\"key\":\"k\\/\xe2\",\"value\":\"\\n\xc2\"}]}",
         true},
        {"{\"request\":\"sender "
         "data\",\"data\":[{\"host\":\"h\\/\xe2\x80\",\"key\":\"k\",\"value\":\"v\\/\xe2\"}]}",
         true},
        /* the lookups' to read: escaped names, other requests, unusable values, what JSON does not allow */
        {R"({"request":"sender data","data":[{"h\u006fst":"h","key":"k","value":"v"}]})", false},
        {R"({"req\u0075est":"sender data","data":[]})", false},
        {R"({"request":"sender\u0020data","data":[]})", false},
        {R"({"request":"agent data","data":[]})", false},
        {R"({"request":"sender data"})", false},
        {R"({"data":[]})", false},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"},7]})", false},
        {R"({"request":"sender data","data":[{"host":"","key":"k","value":"v"}]})", false},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":null}]})", false},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","clock":1.5}]})", false},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","clock":18446744073709551616}]})",
         false},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":"a\qb"}]})", false},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":01}]})", false},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}]} x)", false},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"},]})", false},
        {R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v"}])", false},
    };
    for (const auto &c : cases) {
        bool taken;
        expect_one_pass_as_lookups(c.request, &taken);
        EXPECT_EQ(c.taken, taken) << c.request;
    }

    /* containers nested deeper than the one pass goes are the lookups' */
    std::string deep = R"({"request":"sender data","data":[{"host":"h","key":"k","value":"v","x":)";
    deep += std::string(100, '[') + std::string(100, ']') + "}]}";
    bool taken;
    expect_one_pass_as_lookups(deep, &taken);
    EXPECT_FALSE(taken);

    /* every recorded request, and most of the strict random ones, the last of them */
    std::vector<std::string> requests = recorded_requests();
    int strict_taken = 0;
    for (size_t i = 0; i < requests.size(); i++) {
        expect_one_pass_as_lookups(requests[i], &taken);
        if (taken && i + 40 >= requests.size())
            strict_taken++;
    }
    EXPECT_LT(20, strict_taken);
}

/* Characters that end a line for some reader (CR, NEL, U+2028, U+2029) or drive a terminal (ESC and the
 * other controls) are written as \u escapes, like the line feed as \n: a line of the output is one value,
 * whatever splits it. A tab, broken UTF-8 and other characters stay as they are. */
TEST(TrapperRequest, ControlsAreEscaped) {
    const struct {
        const char *token;
        int last;
        const char *written;
    } cases[] = {
        {"1\rweb1 system.cpu.load 99", 1, "\"1\\u000dweb1 system.cpu.load 99\""},
        {"1\r", 1, "\"1\\u000d\""},
        {"a\x1b[2Jb", 1, "\"a\\u001b[2Jb\""},
        {"web\x1b]0;x\x07", 0, "\"web\\u001b]0;x\\u0007\""},
        {"nel\xc2\x85x", 0, "\"nel\\u0085x\""},
        {"c1\xc2\x80\xc2\x9f\xc2\xa0", 1, "\"c1\\u0080\\u009f\xc2\xa0\""},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9\xe2\x80\xaa", 1, "\"ls\\u2028ps\\u2029\xe2\x80\xaa\""},
        {"del\x7f", 0, "\"del\\u007f\""},
        {"\x01\x1f", 1, "\"\\u0001\\u001f\""},
        {"lf\ncr\r\\r\"", 1, "\"lf\\ncr\\u000d\\\\r\\\"\""},
        /* not controls: a tab is a blank, broken bytes are no characters */
        {"tab\there", 1, "tab\there"},
        {"tab\there", 0, "\"tab\there\""},
        {"\x85\xc2\xe2\x80", 0, "\x85\xc2\xe2\x80"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", 1, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
    };
    for (const auto &c : cases) {
        memory_out out;
        trapper_write_token(out.get(), c.token, c.last);
        EXPECT_EQ(c.written, out.str()) << c.token;
        std::string expected;
        reference::token(&expected, c.token, 0 != c.last);
        EXPECT_EQ(expected, out.str()) << c.token;
    }

    /* read back by the sender, an escaped control is its visible text: no line or terminal control */
    memory_out out;
    trapper_write_token(out.get(), "h", 0);
    out.put(' ');
    trapper_write_token(out.get(), "k", 0);
    out.put(' ');
    trapper_write_token(out.get(), "1\rweb1 system.cpu.load 99\x1b[0m", 1);
    std::string h, k;
    EXPECT_EQ("1\\u000dweb1 system.cpu.load 99\\u001b[0m", read_back(out.str(), &h, &k));
}

TEST(TrapperRequest, AnswerDocument) {
    kvn_json_writer_t json;
    trapper_counts_t counts = {3, 1, 4};

    kvn_json_init(&json, KVN_JSON_BUILTIN_SIZE);
    // On success the info text is made from the counts and the time, with six decimals, and the
    // error argument must not show up.
    trapper_build_answer(&json, SUCCEED, &counts, 0.25, "ignored");
    EXPECT_STREQ(
        "{\n\t\"response\":\"success\",\n\t\"info\":\"processed: 3; failed: 1; total: 4; seconds spent: "
        "0.250000\"}",
        json.text);
    kvn_json_free(&json);

    kvn_json_init(&json, KVN_JSON_BUILTIN_SIZE);
    // On failure the counts are left out and the reason takes their place. Its quotes have to be
    // escaped, or the document would no longer be valid JSON.
    trapper_build_answer(&json, FAIL, &counts, 0.25, "unsupported request \"x\"");
    EXPECT_STREQ("{\n\t\"response\":\"failed\",\n\t\"info\":\"unsupported request \\\"x\\\"\"}", json.text);
    kvn_json_free(&json);
}

} // namespace
