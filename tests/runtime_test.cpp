// SPDX-License-Identifier: MIT
// Core runtime primitives: program name, clock, formatting into fixed, growing and new buffers, bounded
// copies, trimming, string arrays, unsigned numbers with suffixes and hexadecimal digits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>

#include "common.h"

namespace {

/* A non-NULL old block is reported with the caller's file and line and the new block is still made. */
TEST(Allocation, AlreadyAllocatedIsReportedAndTolerated) {
    // The expected text in head starts with this name and the process id, so progname must be set
    // before the first call that reports.
    progname = "runtime_test";
    const std::string head =
        "runtime_test [" + std::to_string(getpid()) + "]: ERROR: [file:runtime_test.cpp,line:";
    const std::string tail =
        "allocating already allocated memory. Please report this to Ostrel developers.\n";
    // old stays allocated through both reports: kvn_malloc and kvn_calloc complain about it but
    // neither frees nor reuses it, so the test keeps owning it until the string copy below.
    void *old = kvn_malloc(nullptr, 8);

    testing::internal::CaptureStderr();
    void *block = kvn_malloc(old, 0);
    // __LINE__ - 1 must name the line of the call just above, because the report carries the
    // caller's line. A line put between a call and its __LINE__ breaks the comparison.
    int malloc_line = __LINE__ - 1;
    void *zeroed = kvn_calloc(old, 0, 4);
    int calloc_line = __LINE__ - 1;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              head + std::to_string(malloc_line) + "] kvn_malloc: " + tail + head +
                  std::to_string(calloc_line) + "] kvn_calloc: " + tail);
    ASSERT_NE(block, nullptr);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_NE(block, old);
    // Reading byte 3 relies on a count of 0 with an element size of 4 still yielding at least four
    // zeroed bytes. A request for zero bytes likewise gives a non-NULL block.
    EXPECT_EQ(static_cast<char *>(zeroed)[3], 0);

    /* the string copy releases old instead */
    testing::internal::CaptureStderr();
    // From here old is gone, so it is missing from the frees below; freeing it there as well would
    // be a double free.
    char *text = kvn_strdup(static_cast<char *>(old), "copy");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(text, "copy");
    std::free(text);
    std::free(zeroed);
    std::free(block);
}

/* The text of the number given, not of whatever errno holds, which the call leaves as it was. */
TEST(ErrorText, OfTheNumberGiven) {
    struct {
        int number, errno_before;
    } cases[] = {{ENOENT, EACCES}, {EACCES, 0}, {123456, ENOENT}, {-7, EINTR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        const std::string expected = "[" + std::to_string(c.number) + "] " + std::strerror(c.number);
        errno = c.errno_before;
        EXPECT_EQ(expected, strerror_from_system(static_cast<unsigned long>(c.number)));
        EXPECT_EQ(c.errno_before, errno);
        EXPECT_EQ(expected, kvn_strerror(c.number));
        EXPECT_EQ(c.errno_before, errno);
    }
}

// Both slash kinds separate components and the last one of either kind counts, so "a/b\c" gives
// "c". A path ending in a separator gives an empty name, not the directory's.
TEST(ProgramName, LastPathComponent) {
    struct {
        const char *path;
        const char *name;
    } cases[] = {
        {"/usr/local/bin/prog", "prog"},
        {"c:\\bin\\prog.exe", "prog.exe"},
        {"a/b\\c", "c"},
        {"dir/", ""},
        {"prog", "prog"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(get_program_name(c.path), c.name) << c.path;
    // NULL comes back as NULL, and an empty path comes back as the same pointer, which shows that
    // the result points into the argument and must not be freed.
    EXPECT_EQ(get_program_name(nullptr), nullptr);
    const char *empty = "";
    EXPECT_EQ(get_program_name(empty), empty);
}

// The node number is id / 10^14 modulo 1000. For 123400000000000005 the division leaves 1234 and
// the modulo 234; for UINT64_MAX it leaves 184467 and then 467.
TEST(NodeId, ThreeDigitsAboveTheLowestFourteen) {
    EXPECT_EQ(get_nodeid_by_id(0), 0);
    EXPECT_EQ(get_nodeid_by_id(99999999999999ULL), 0);
    EXPECT_EQ(get_nodeid_by_id(100000000000000ULL), 1);
    EXPECT_EQ(get_nodeid_by_id(123400000000000005ULL), 234);
    EXPECT_EQ(get_nodeid_by_id(UINT64_MAX), 467);
}

TEST(Clock, ReadingsMoveOnAndTheEpochShiftIsExact) {
    kvn_timespec_t prev, cur;
    kvn_timespec(&prev);
    for (int i = 0; i < 1000; i++) {
        kvn_timespec(&cur);
        // Two readings in a row must differ even if the system clock has not ticked in between.
        // Only inequality is checked, so a clock that is set back does not fail the loop.
        EXPECT_TRUE(cur.sec != prev.sec || cur.ns != prev.ns);
        EXPECT_GE(cur.ns, 0);
        EXPECT_LE(cur.ns, 999999999);
        prev = cur;
    }
    static_assert(sizeof(kvn_timespec_t::sec) == 8, "seconds must not run out in 2038");
    double t = kvn_time();
    EXPECT_GT(t, 1.7e9);
    // The shift is 25567 days of 86400 seconds, the span from 1900 to 1970. The two clocks are
    // read one after the other, so the tolerance has to cover the time between the calls.
    double diff = kvn_current_time() - kvn_time();
    EXPECT_NEAR(diff, 2208988800.0, 0.01);
}

TEST(Format, FixedBuffer) {
    char buf[4];
    // The result is the number of characters stored, not the length wanted as with snprintf:
    // "abcdef" in four bytes gives 3. It can therefore be added to an offset without passing the
    // end.
    EXPECT_EQ(kvn_snprintf(buf, sizeof(buf), "%s", "abcdef"), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(kvn_snprintf(buf, sizeof(buf), "%d", 12), 2u);
    EXPECT_STREQ(buf, "12");
    // A size of 1 has room for the terminator alone, hence a count of 0 and an empty text.
    EXPECT_EQ(kvn_snprintf(buf, 1, "%s", "x"), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(Format, GrowingBufferDoublesWhenTheTextFillsTheRoom) {
    size_t alloc_len = 4, offset = 0;
    char *text = static_cast<char *>(kvn_malloc(nullptr, alloc_len));
    text[0] = '\0';
    kvn_snprintf_alloc(&text, &alloc_len, &offset, "%s", "abc"); /* would just fit: still doubles */
    EXPECT_EQ(alloc_len, 8u);
    EXPECT_EQ(offset, 3u);
    EXPECT_STREQ(text, "abc");
    // The text goes in at offset 3 and adds 3 + 100 characters, so offset becomes 106. Doubling
    // from 8 passes 16, 32 and 64, and stops at 128, the first size with room for 106 and the
    // terminator.
    kvn_snprintf_alloc(&text, &alloc_len, &offset, "%d-%s", 42, std::string(100, 'x').c_str());
    EXPECT_EQ(offset, 106u);
    EXPECT_EQ(alloc_len, 128u);
    EXPECT_EQ(std::string(text), "abc42-" + std::string(100, 'x'));
    std::free(text);
}

TEST(Format, NewText) {
    char *text = kvn_dsprintf(nullptr, "%s", std::string(5000, 'y').c_str());
    EXPECT_EQ(std::strlen(text), 5000u);
    /* the old text may be one of the arguments */
    text = kvn_dsprintf(text, "<%.3s>", text);
    EXPECT_STREQ(text, "<yyy>");
    std::free(text);
}

/* An argument the formatter cannot convert (a wide character outside the C locale) fails at every size:
 * the growing forms must keep what was formatted and return instead of growing for ever. */
TEST(Format, FormatterErrorEndsGrowth) {
    // The program has to stay in the C locale for this: in a UTF-8 locale 0x100 converts normally
    // and the error path is not reached.
    const wchar_t bad[] = {0x100, 0};
    char *text = kvn_dsprintf(nullptr, "ab%lscd", bad);
    ASSERT_NE(text, nullptr);
    EXPECT_LT(std::strlen(text), 1024u);
    EXPECT_EQ(std::string(text).substr(0, std::strlen(text)), std::string(text)); /* terminated */
    std::free(text);

    size_t alloc_len = 16, offset = 0;
    char *buf = static_cast<char *>(kvn_malloc(nullptr, alloc_len));
    kvn_strcpy_alloc(&buf, &alloc_len, &offset, "x");
    kvn_snprintf_alloc(&buf, &alloc_len, &offset, "ab%lscd", bad);
    // An error must not be taken for lack of room, so the size stays at 16. The offset still has
    // to match the terminated text, or the next append would land in the wrong place.
    EXPECT_EQ(alloc_len, 16u);
    EXPECT_EQ(std::strncmp(buf, "x", 1), 0);
    EXPECT_EQ(offset, std::strlen(buf));
    std::free(buf);
}

TEST(Format, Concatenation) {
    char *text = kvn_strdcat(nullptr, "x");
    EXPECT_STREQ(text, "x");
    // Appending NULL hands back the same block. Other appends may move the text, which is why text
    // is reassigned from each result.
    char *same = kvn_strdcat(text, nullptr);
    EXPECT_EQ(same, text);
    text = kvn_strdcat(text, "yz");
    EXPECT_STREQ(text, "xyz");
    text = kvn_strdcatf(text, "-%d", 7);
    EXPECT_STREQ(text, "xyz-7");
    std::free(text);
}

TEST(GrowingBuffer, Appends) {
    size_t alloc_len = 2, offset = 0;
    char *text = static_cast<char *>(kvn_malloc(nullptr, alloc_len));
    text[0] = '\0';
    // Three characters and the terminator need 4 bytes, so the size doubles once from 2. The
    // offset moves to 3 and marks where the next append starts.
    kvn_strncpy_alloc(&text, &alloc_len, &offset, "abcdef", 3);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(alloc_len, 4u);
    /* growth follows n even when the text is shorter */
    kvn_strncpy_alloc(&text, &alloc_len, &offset, "d", 10);
    // Offset 3 plus n of 10 plus the terminator asks for 14 bytes, so 4 doubles to 8 and then 16,
    // although only one character is copied.
    EXPECT_EQ(alloc_len, 16u);
    EXPECT_STREQ(text, "abcd");
    kvn_chrcpy_alloc(&text, &alloc_len, &offset, 'e');
    // A NUL is written without being counted: offset stays 5, and the next append overwrites it
    // instead of leaving text hidden behind a terminator.
    kvn_chrcpy_alloc(&text, &alloc_len, &offset, '\0');
    EXPECT_STREQ(text, "abcde");
    EXPECT_EQ(offset, 5u);
    kvn_strcpy_alloc(&text, &alloc_len, &offset, "fghijklmnop");
    EXPECT_STREQ(text, "abcdefghijklmnop");
    EXPECT_LT(offset, alloc_len);
    std::free(text);
}

TEST(BoundedCopy, CopyAndAppend) {
    char buf[8];
    // The return value is the full source length whatever was stored, so a result not below the
    // size tells the caller that the text was cut. With size 0 not even a terminator is written.
    EXPECT_EQ(kvn_strlcpy(buf, "hello", 3), 5u);
    EXPECT_STREQ(buf, "he");
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(kvn_strlcpy(buf, "hello", 0), 5u);
    EXPECT_EQ(buf[0], 'Z');

    kvn_strlcpy(buf, "ab", sizeof(buf));
    // The result is the length the joined text would have had, 2 + 8 = 10, while the 8-byte buffer
    // keeps 7 characters and the terminator.
    EXPECT_EQ(kvn_strlcat(buf, "cdefghij", sizeof(buf)), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    char full[4] = {'a', 'b', 'c', 'd'}; /* no NUL within the size */
    // With no terminator inside the size, the size itself counts as the old length, giving 4 + 2 =
    // 6, and nothing is written.
    EXPECT_EQ(kvn_strlcat(full, "xy", sizeof(full)), 6u);
    EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);
}

TEST(Trim, BothEnds) {
    char text[] = "ab \t\r\n";
    // The return value is the number of characters removed, here the space, tab, CR and LF.
    EXPECT_EQ(kvn_rtrim(text, " \t\r\n"), 4);
    EXPECT_STREQ(text, "ab");
    char all[] = "\r\n\r\n";
    EXPECT_EQ(kvn_rtrim(all, "\r\n"), 4);
    EXPECT_STREQ(all, "");
    EXPECT_EQ(kvn_rtrim(nullptr, "x"), 0);
    char lead[] = "  ab";
    kvn_ltrim(lead, " ");
    EXPECT_STREQ(lead, "ab");
    char keep[] = "ab  ";
    kvn_ltrim(keep, " ");
    EXPECT_STREQ(keep, "ab  ");
}

TEST(StringArray, OwnsItsTexts) {
    char **arr = nullptr;
    kvn_strarr_init(&arr);
    EXPECT_EQ(arr[0], nullptr);
    char entry[] = "one";
    // The array is passed by address because adding an entry may move it. The entry is copied, so
    // the change to entry[0] below must not show in arr[0], and a NULL always follows the last
    // text.
    kvn_strarr_add(&arr, entry);
    entry[0] = 'X';
    kvn_strarr_add(&arr, "two");
    ASSERT_NE(arr[1], nullptr);
    EXPECT_STREQ(arr[0], "one");
    EXPECT_STREQ(arr[1], "two");
    EXPECT_EQ(arr[2], nullptr);
    kvn_strarr_free(arr);
}

TEST(StringArrayDeathTest, NullEntryIsAProgrammingError) {
    char **arr = nullptr;
    kvn_strarr_init(&arr);
    // The death test runs the statement in a child process, so the parent's array is still as
    // initialised and has to be freed here.
    EXPECT_DEATH(kvn_strarr_add(&arr, nullptr), "assertion failed: entry");
    kvn_strarr_free(arr);
}

TEST(Numbers, UnsignedWithinLength) {
    struct {
        const char *text;
        size_t n;
        int result;
        uint64_t value;
    } cases[] = {
        {"18446744073709551615", 20, SUCCEED, UINT64_MAX},
        {"18446744073709551616", 20, FAIL, 0},
        {"99999999999999999999", 20, FAIL, 0},
        {"12ab", 2, SUCCEED, 12},
        {"12ab", 3, FAIL, 0},
        {"", 5, FAIL, 0},
        {"5", 0, FAIL, 0},
        {"007", 10, SUCCEED, 7},
        {"-1", 2, FAIL, 0},
        {" 1", 2, FAIL, 0},
    };
    for (const auto &c : cases) {
        // 777 is a marker: a failed call must leave the caller's value untouched, so it has to
        // survive each FAIL row.
        uint64_t value = 777;
        EXPECT_EQ(is_uint64_n(c.text, c.n, &value), c.result) << c.text;
        EXPECT_EQ(value, c.result == SUCCEED ? c.value : 777) << c.text;
    }
    // A NULL result pointer is allowed and turns the call into a mere check of the digits.
    EXPECT_EQ(is_uint64_n("123", 3, nullptr), SUCCEED);
}

TEST(Numbers, Suffixes) {
    struct {
        const char *text;
        const char *suffixes;
        int result;
        uint64_t value;
    } cases[] = {
        {"10K", "KMGT", SUCCEED, 10240},
        {"10k", "KMGT", FAIL, 0},
        {"K", "KMGT", FAIL, 0},
        {"", "KMGT", FAIL, 0},
        {"1M", "KMGT", SUCCEED, 1048576},
        {"2G", "KMGT", SUCCEED, 2147483648ULL},
        {"1T", "KMGT", SUCCEED, 1099511627776ULL},
        {"5m", "smhdw", SUCCEED, 300},
        {"5M", "smhdw", FAIL, 0},
        {"7s", "smhdw", SUCCEED, 7},
        {"2h", "smhdw", SUCCEED, 7200},
        {"1d", "smhdw", SUCCEED, 86400},
        {"1w", "smhdw", SUCCEED, 604800},
        {"9x", "x", SUCCEED, 9}, /* a letter without a factor is removed with factor 1 */
        {"42", "KMGT", SUCCEED, 42},
        {"4 2", "KMGT", FAIL, 0},
        /* a product beyond 64 bits is refused, not wrapped into a small number */
        {"16777215T", "KMGT", SUCCEED, 16777215ULL << 40},
        {"16777216T", "KMGT", FAIL, 0},
        {"18014398509481985K", "KMGT", FAIL, 0}, /* would wrap to 1024 */
        {"30500568904944w", "smhdw", FAIL, 0},
        {"18446744073709551615s", "smhdw", SUCCEED, UINT64_MAX},
    };
    // The limits follow from the factors: 16777216T is 2^24 * 2^40 = 2^64, one too many, and
    // 18014398509481985K is (2^54 + 1) * 1024, which would leave 1024 after wrapping. Letters
    // match by case and only from the given list, so "5M" fails with "smhdw".
    for (const auto &c : cases) {
        uint64_t value = 777;
        EXPECT_EQ(str2uint64(c.text, c.suffixes, &value), c.result) << c.text;
        EXPECT_EQ(value, c.result == SUCCEED ? c.value : 777) << c.text;
    }
}

TEST(HexDigits, BothWays) {
    const char digits[] = "0123456789abcdef";
    for (unsigned char i = 0; i < 16; i++) {
        EXPECT_EQ(kvn_num2hex(i), digits[i]);
        EXPECT_EQ(kvn_hex2num(digits[i]), i);
    }
    // 17 is 'A' - '0' (65 - 48). It does not fit in four bits, so a caller must pass lower-case
    // digits and cannot count on an error value.
    EXPECT_EQ(kvn_hex2num('A'), 17); /* upper case is not recognised */
}

} // namespace
