// SPDX-License-Identifier: MIT
// Address and list matching: the dotted IPv4 form, the full IPv6 form and the three list matchers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common.h"
#include "log.h"

namespace {

/* The list in a heap block of exactly its size, so that AddressSanitizer catches a read past the
 * terminator, and a check that the matcher left it as it was. */
class exact_text {
public:
    // For "abc" the block is 4 bytes, the terminator included, so reading even one byte further
    // leaves the allocation.
    explicit exact_text(const std::string &s) : size_(s.size() + 1), buf_(new char[size_]) {
        std::memcpy(buf_.get(), s.c_str(), size_);
    }
    // The memory is writable, so a matcher that cuts the list in place can do so, and str() then
    // shows whether it put the text back.
    char *get() {
        return buf_.get();
    }
    std::string str() const {
        // Takes the length from size_ and not from the first terminator. If a matcher left a NUL
        // in place of a comma, the result would still have its full length and differ from the
        // original.
        return std::string(buf_.get(), size_ - 1);
    }

private:
    // Must stay declared before buf_: members are initialised in this order, and the allocation of
    // buf_ reads size_.
    size_t size_;
    std::unique_ptr<char[]> buf_;
};

struct ip4_case {
    const char *text;
    int expected;
};

TEST(AddressLists, DottedIpv4Form) {
    const ip4_case cases[] = {
        {"127.0.0.1", SUCCEED},
        {"999.1.1.1", SUCCEED},
        {"999.999.999.999", SUCCEED},
        {"0.0.0.0", SUCCEED},
        {"1.2.3", FAIL},
        {"1.2.3.4.5", FAIL},
        {"1..2.3", FAIL},
        {"1.2.3.4 ", FAIL},
        {"1234.1.1.1", FAIL},
        {"", FAIL},
        {".1.2.3", FAIL},
        {"1.2.3.", FAIL},
        {"1.2.3.4444", FAIL},
        {"a.b.c.d", FAIL},
        {" 1.2.3.4", FAIL},
        {"1.2.3.-4", FAIL},
        {"localhost", FAIL},
        {"::1", FAIL},
    };
    for (const auto &c : cases) {
        exact_text t(c.text);
        EXPECT_EQ(c.expected, is_ip4(t.get())) << "'" << c.text << "'";
        // Rows with a colon are left out because the two functions differ there: "::1" fails as
        // IPv4 but is an address to is_ip.
        if (NULL == strchr(c.text, ':')) {
            EXPECT_EQ(c.expected, is_ip(t.get())) << "'" << c.text << "'";
        }
    }
}

/* is_ip takes IPv6 addresses in every form the system reads, scoped ones included. */
TEST(AddressLists, AddressesTheSystemAccepts) {
    // The scoped rows depend on the machine: they expect a loopback interface named lo and an
    // interface with index 1. A scope naming no interface makes the whole address fail.
    const ip4_case cases[] = {
        {"::1", SUCCEED},
        {"::", SUCCEED},
        {"1:2:3:4:5:6:7:8", SUCCEED},
        {"FE80::1", SUCCEED},
        {"::ffff:1.2.3.4", SUCCEED},
        {"fe80::1%lo", SUCCEED},
        {"fe80::1%1", SUCCEED},
        {"fe80::1%no-such-interface", FAIL},
        {"1:2:3:4:5:6:7:8:9", FAIL},
        {"12345::1", FAIL},
        {"1::2::3", FAIL},
        {"::1 ", FAIL},
        {"[::1]", FAIL},
        {":", FAIL},
        {"1.2.3", FAIL},
        {"localhost", FAIL},
    };
    for (const auto &c : cases) {
        exact_text t(c.text);
        EXPECT_EQ(c.expected, is_ip(t.get())) << "'" << c.text << "'";
    }
}

// full is nullptr in the rows that must fail, where the output buffer is not checked.
struct ipv6_case {
    const char *text;
    int expected;
    const char *full;
};

TEST(AddressLists, ExpandIpv6) {
    const ipv6_case cases[] = {
        {"fe80::1", SUCCEED, "fe80:0000:0000:0000:0000:0000:0000:0001"},
        {"::1", SUCCEED, "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"::", SUCCEED, "0000:0000:0000:0000:0000:0000:0000:0000"},
        {"1:2:3", SUCCEED, "0001:0002:0003:0000:0000:0000:0000:0000"},
        {"FE80::ABCD", SUCCEED, "fe80:0000:0000:0000:0000:0000:0000:abcd"},
        {"1::", SUCCEED, "0001:0000:0000:0000:0000:0000:0000:0000"},
        {"1:2:3:4:5:6:7:8", SUCCEED, "0001:0002:0003:0004:0005:0006:0007:0008"},
        {"::3:4:5:6:7:8", SUCCEED, "0000:0000:0003:0004:0005:0006:0007:0008"},
        {"::2:3:4:5:6:7:8", FAIL, nullptr}, /* eight colons are too many */
        {"1:2:3:4:5:6::8", SUCCEED, "0001:0002:0003:0004:0005:0006:0000:0008"},
        {"2001:db8::ff00:42:8329", SUCCEED, "2001:0db8:0000:0000:0000:ff00:0042:8329"},
        {"1::2::3", FAIL, nullptr},
        {"12345::1", FAIL, nullptr},
        {":1::", FAIL, nullptr},
        {"1:2:3:4:5:6:7:8:9", FAIL, nullptr},
        {"::ffff:1.2.3.4", FAIL, nullptr},
        {"1:2", FAIL, nullptr},
        {"", FAIL, nullptr},
        {"1:2:3:", FAIL, nullptr},
        {":1:2:3", FAIL, nullptr},
        {"1:::2", FAIL, nullptr},
        {"g::1", FAIL, nullptr},
        {"1 ::2", FAIL, nullptr},
    };
    for (const auto &c : cases) {
        exact_text t(c.text);
        char out[64];
        // A known text in the buffer makes a row fail if the function reports success without
        // writing anything.
        std::strcpy(out, "untouched");
        EXPECT_EQ(c.expected, expand_ipv6(t.get(), out, sizeof(out))) << "'" << c.text << "'";
        if (nullptr != c.full) {
            EXPECT_STREQ(c.full, out) << "'" << c.text << "'";
        }
    }

    /* the full form is cut to the buffer */
    char small[10];
    // Ten bytes hold nine characters and the terminator, which is exactly "fe80:0000". Cutting the
    // text still counts as success.
    EXPECT_EQ(SUCCEED, expand_ipv6("fe80::1", small, sizeof(small)));
    EXPECT_STREQ("fe80:0000", small);
}

struct ip_list_case {
    const char *list;
    const char *ip;
    int expected;
};

TEST(AddressLists, IpInList) {
    const ip_list_case cases[] = {
        {"192.168.1.1-10,10.0.0.5", "192.168.1.7", SUCCEED},
        {"192.168.1.1-10,10.0.0.5", "10.0.0.5", SUCCEED},
        {"192.168.1.1-10,10.0.0.5", "192.168.1.11", FAIL},
        {"192.168.1.1-10,10.0.0.5", "10.0.0.6", FAIL},
        {"192.168.1.1-10,10.0.0.5", "192.168.1.1", SUCCEED},
        {"192.168.1.1-10,10.0.0.5", "192.168.1.10", SUCCEED},
        {"192.168.1.1-10,10.0.0.5", "192.168.1.0", FAIL},
        {"192.168.1.1-10,10.0.0.5", "192.168.2.5", FAIL},
        {"10.0.0.5,", "10.0.0.5", SUCCEED},
        {"10.0.0.6,", "10.0.0.5", FAIL},
        {"", "10.0.0.5", FAIL},
        {"10.0.0.5", "not an address", FAIL},
        {"bad,10.0.0.5", "10.0.0.5", SUCCEED},
        {"10.0.0.1-x,10.0.0.5", "10.0.0.3", FAIL},
        {"10.0.0.1-x,10.0.0.1-5", "10.0.0.3", SUCCEED},
        {"10.0.0.9-3", "10.0.0.5", FAIL},
        {"10.0.0,10.0.0.5", "10.0.0.5", SUCCEED},
        {",10.0.0.5", "10.0.0.5", SUCCEED},
    };
    for (const auto &c : cases) {
        exact_text list(c.list), ip(c.ip);
        EXPECT_EQ(c.expected, ip_in_list(list.get(), ip.get())) << c.list << " / " << c.ip;
        // Both arguments must come back unchanged, also when a match ends the search early.
        EXPECT_EQ(c.list, list.str());
        EXPECT_EQ(c.ip, ip.str());
    }
}

struct int_list_case {
    const char *list;
    int value;
    int expected;
};

// Text that is no number counts as 0, so "abc" matches 0, and so does the empty item inside
// "1,,2". An empty list or the end after a trailing comma does not. A leading minus is a sign:
// "-5--1" is the range from -5 to -1 and contains -3. In "5-x" the start alone still matches.
TEST(AddressLists, IntInList) {
    const int_list_case cases[] = {
        {"1,5-7,10", 6, SUCCEED},
        {"1,5-7,10", 8, FAIL},
        {"1,5-7,10", 1, SUCCEED},
        {"1,5-7,10", 10, SUCCEED},
        {"5-7", 5, SUCCEED},
        {"5-7", 7, SUCCEED},
        {"5-7", 4, FAIL},
        {"5-7", 8, FAIL},
        {"10,", 10, SUCCEED},
        {"10,", 0, FAIL},
        {"", 0, FAIL},
        {"abc", 0, SUCCEED},
        {"abc", 1, FAIL},
        {"-5--1", -3, SUCCEED},
        {"-5--1", 0, FAIL},
        {"-3", -3, SUCCEED},
        {"5-x", 5, SUCCEED},
        {"7-5", 6, FAIL},
        {"1,,2", 0, SUCCEED},
        {"99999999999", 5, FAIL},
    };
    for (const auto &c : cases) {
        exact_text list(c.list);
        EXPECT_EQ(c.expected, int_in_list(list.get(), c.value)) << c.list << " / " << c.value;
        EXPECT_EQ(c.list, list.str());
    }
}

struct uint64_list_case {
    const char *list;
    uint64_t value;
    int expected;
};

// The first rows lie at the very top of the type, where signed or floating-point arithmetic would
// confuse neighbours: ...610 is inside the range and ...609 is not. Unlike int_in_list, "abc" does
// not match 0 here; the item is skipped and "abc,3" still finds 3.
TEST(AddressLists, Uint64InList) {
    const uint64_list_case cases[] = {
        {"18446744073709551610-18446744073709551615", 18446744073709551615ULL, SUCCEED},
        {"18446744073709551610-18446744073709551615", 18446744073709551610ULL, SUCCEED},
        {"18446744073709551610-18446744073709551615", 18446744073709551609ULL, FAIL},
        {"1,5-7,10", 6, SUCCEED},
        {"1,5-7,10", 8, FAIL},
        {"1,5-7,10", 10, SUCCEED},
        {"10,", 10, SUCCEED},
        {"", 0, FAIL},
        {"abc", 0, FAIL},
        {"abc,3", 3, SUCCEED},
        {"5-x", 5, SUCCEED},
        {"18446744073709551615", 18446744073709551615ULL, SUCCEED},
    };
    for (const auto &c : cases) {
        exact_text list(c.list);
        EXPECT_EQ(c.expected, uint64_in_list(list.get(), c.value)) << c.list << " / " << c.value;
        EXPECT_EQ(c.list, list.str());
    }
}

/* Each matcher logs its entry and its result at debug level, in this order. */
TEST(AddressLists, DebugLines) {
    progname = "address_lists_test";
    // The level is global to the process, so it is set back to warnings after the capture to keep
    // later tests quiet.
    ostrel_set_log_level(LOG_LVL_DEBUG);
    testing::internal::CaptureStderr();
    char out[64];
    is_ip("1.2.3.4");
    expand_ipv6("::1", out, sizeof(out));
    ip_in_list("10.0.0.1-5", "10.0.0.9");
    int_in_list("1,5-7", 6);
    uint64_in_list("7", 18446744073709551615ULL);
    std::string log = testing::internal::GetCapturedStderr();
    ostrel_set_log_level(LOG_LVL_WARN);

    // is_ip hands a dotted address to is_ip4, so one call gives the first three lines. There is no
    // line for the end of is_ip itself.
    const char *expected[] = {
        "In is_ip() ip:'1.2.3.4'",      "In is_ip4() ip:'1.2.3.4'",
        "End of is_ip4():SUCCEED",      "In ip_in_list(list:10.0.0.1-5,ip:10.0.0.9)",
        "End of ip_in_list():FAIL",     "In int_in_list() list:'1,5-7' value:6",
        "End of int_in_list():SUCCEED", "In uint64_in_list() list:'7' value:18446744073709551615",
        "End of uint64_in_list():FAIL",
    };
    size_t at = 0;
    for (const char *line : expected) {
        // Each search starts where the last line was found, which enforces the order but allows
        // other output in between. The closing newline makes sure that nothing follows the
        // expected text on its line.
        size_t found = log.find(std::string("DEBUG: ") + line + "\n", at);
        // Stops the test at the first missing line, since the next search would otherwise start
        // from npos and report misleading failures.
        ASSERT_NE(std::string::npos, found) << line << " in:\n" << log;
        at = found;
    }
    /* expand_ipv6 logs nothing */
    EXPECT_EQ(std::string::npos, log.find("ipv6"));
}

} // namespace
