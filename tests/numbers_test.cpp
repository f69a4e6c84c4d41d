// SPDX-License-Identifier: MIT
// Number validators (fractions, unsigned integers with time suffixes, 16-bit numbers, octal, hexadecimal,
// hexadecimal byte strings, boolean words) and the suffix-aware converter.
#include <gtest/gtest.h>

#include <string>

#include "common.h"

namespace {

// Pins down the accepted syntax, edges included. is_double allows surrounding spaces but no tabs,
// plus sign or exponent, while is_double_suffix allows no spaces and only one suffix, at the very
// end. The digits are optional there, so even an empty string passes. is_uint checks form and not
// range, as the 30-digit row shows, and is_hex_string wants two-digit groups separated by exactly
// one space or newline.
TEST(Numbers, PlainForms) {
    using check = int (*)(const char *);
    struct {
        const char *name;
        // Keeping the function in the row lets one loop drive validators that share this
        // signature; the name beside it serves the failure message.
        check fn;
        const char *text;
        int result;
    } cases[] = {
        {"is_double", is_double, "1", SUCCEED},
        {"is_double", is_double, "-1", SUCCEED},
        {"is_double", is_double, "1.", SUCCEED},
        {"is_double", is_double, ".5", SUCCEED},
        {"is_double", is_double, "  12.5  ", SUCCEED},
        {"is_double", is_double, "  -3", SUCCEED},
        {"is_double", is_double, "-", SUCCEED},
        {"is_double", is_double, "-.", SUCCEED},
        {"is_double", is_double, "1.2.3", FAIL},
        {"is_double", is_double, "1e5", FAIL},
        {"is_double", is_double, "+1", FAIL},
        {"is_double", is_double, "1 2", FAIL},
        {"is_double", is_double, ".", FAIL},
        {"is_double", is_double, " . ", FAIL},
        {"is_double", is_double, "", FAIL},
        {"is_double", is_double, "   ", FAIL},
        {"is_double", is_double, "1-", FAIL},
        {"is_double", is_double, "\t1", FAIL},
        {"is_double", is_double, "1\t", FAIL},

        {"is_double_suffix", is_double_suffix, "10K", SUCCEED},
        {"is_double_suffix", is_double_suffix, "-1.5h", SUCCEED},
        {"is_double_suffix", is_double_suffix, "3w", SUCCEED},
        {"is_double_suffix", is_double_suffix, "7T", SUCCEED},
        {"is_double_suffix", is_double_suffix, "", SUCCEED},
        {"is_double_suffix", is_double_suffix, "-", SUCCEED},
        {"is_double_suffix", is_double_suffix, ".", SUCCEED},
        {"is_double_suffix", is_double_suffix, "K", SUCCEED},
        {"is_double_suffix", is_double_suffix, "10k", FAIL},
        {"is_double_suffix", is_double_suffix, "10KB", FAIL},
        {"is_double_suffix", is_double_suffix, "K5", FAIL},
        {"is_double_suffix", is_double_suffix, "1m5", FAIL},
        {"is_double_suffix", is_double_suffix, " 1", FAIL},
        {"is_double_suffix", is_double_suffix, "1 ", FAIL},
        {"is_double_suffix", is_double_suffix, "1-", FAIL},
        {"is_double_suffix", is_double_suffix, "1..2", FAIL},

        {"is_uint", is_uint, "0", SUCCEED},
        {"is_uint", is_uint, "  42  ", SUCCEED},
        {"is_uint", is_uint, "123456789012345678901234567890", SUCCEED},
        {"is_uint", is_uint, "", FAIL},
        {"is_uint", is_uint, "  ", FAIL},
        {"is_uint", is_uint, "-1", FAIL},
        {"is_uint", is_uint, "1 2", FAIL},
        {"is_uint", is_uint, "1.0", FAIL},

        {"is_int_prefix", is_int_prefix, "5abc", SUCCEED},
        {"is_int_prefix", is_int_prefix, "  -7", SUCCEED},
        {"is_int_prefix", is_int_prefix, "+1x", SUCCEED},
        {"is_int_prefix", is_int_prefix, "- 1", FAIL},
        {"is_int_prefix", is_int_prefix, "+", FAIL},
        {"is_int_prefix", is_int_prefix, "x1", FAIL},
        {"is_int_prefix", is_int_prefix, "", FAIL},

        {"is_uoct", is_uoct, " 0755 ", SUCCEED},
        {"is_uoct", is_uoct, "8", FAIL},
        {"is_uoct", is_uoct, "1 2", FAIL},
        {"is_uoct", is_uoct, "", FAIL},

        {"is_uhex", is_uhex, " fF ", SUCCEED},
        {"is_uhex", is_uhex, "0123456789abcdefABCDEF", SUCCEED},
        {"is_uhex", is_uhex, "0x1f", FAIL},
        {"is_uhex", is_uhex, "g", FAIL},
        {"is_uhex", is_uhex, " ", FAIL},

        {"is_hex_string", is_hex_string, "0a 1B\nff", SUCCEED},
        {"is_hex_string", is_hex_string, "0a ", SUCCEED},
        {"is_hex_string", is_hex_string, "ab", SUCCEED},
        {"is_hex_string", is_hex_string, "0a  1b", FAIL},
        {"is_hex_string", is_hex_string, "0a1b", FAIL},
        {"is_hex_string", is_hex_string, "0a1", FAIL},
        {"is_hex_string", is_hex_string, "0a 1", FAIL},
        {"is_hex_string", is_hex_string, "0a\t1b", FAIL},
        {"is_hex_string", is_hex_string, "", FAIL},
        {"is_hex_string", is_hex_string, "zz", FAIL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.text), c.result) << c.name << "(\"" << c.text << "\")";
    // Null is checked apart from the table because only these two functions are held to refusing
    // it here.
    EXPECT_EQ(is_double(nullptr), FAIL);
    EXPECT_EQ(is_hex_string(nullptr), FAIL);
}

// The limit applies after the suffix is multiplied in: 7101w is 7101 * 604800 = 4294684800 and
// still fits 32 bits, while 7102w is 4295289600 and does not. Zero and leading zeros are refused,
// and the suffixes are lower case only.
TEST(Numbers, UintSuffix) {
    struct {
        const char *text;
        int result;
        uint32_t value;
    } cases[] = {
        {"30", SUCCEED, 30},
        {"5m", SUCCEED, 300},
        {"1s", SUCCEED, 1},
        {"2h", SUCCEED, 7200},
        {"3d", SUCCEED, 259200},
        {"2w", SUCCEED, 1209600},
        {"4294967295", SUCCEED, 4294967295U},
        {"7101w", SUCCEED, 7101U * 604800U},
        {"0", FAIL, 0},
        {"05", FAIL, 0},
        {"4294967296", FAIL, 0},
        {"42949672950", FAIL, 0},
        {"7102w", FAIL, 0},
        {"5ms", FAIL, 0},
        {"5M", FAIL, 0},
        {"m", FAIL, 0},
        {"", FAIL, 0},
        {" 5", FAIL, 0},
    };
    for (const auto &c : cases) {
        // No row expects 12345, so finding it afterwards proves that a refused text leaves the
        // caller's variable untouched.
        uint32_t value = 12345;
        EXPECT_EQ(is_uint_suffix(c.text, &value), c.result) << c.text;
        EXPECT_EQ(value, c.result == SUCCEED ? c.value : 12345u) << c.text;
        // The output pointer is optional: with null the function only validates, and must reach
        // the same verdict.
        EXPECT_EQ(is_uint_suffix(c.text, nullptr), c.result) << c.text;
    }
}

// Unlike the suffixed form, this accepts 0 and leading zeros, so the length of the text says
// nothing about its range. 65536 must be refused, not wrapped to 0.
TEST(Numbers, Ushort) {
    struct {
        const char *text;
        int result;
        uint16_t value;
    } cases[] = {
        {"65535", SUCCEED, 65535}, {"0065535", SUCCEED, 65535},
        {"0", SUCCEED, 0},         {"65536", FAIL, 0},
        {"99999", FAIL, 0},        {" 1", FAIL, 0},
        {"1 ", FAIL, 0},           {"", FAIL, 0},
        {"-1", FAIL, 0},
    };
    for (const auto &c : cases) {
        // As 7 is not among the expected values, it reveals any write made for a refused text.
        uint16_t value = 7;
        EXPECT_EQ(is_ushort(c.text, &value), c.result) << c.text;
        EXPECT_EQ(value, c.result == SUCCEED ? c.value : 7) << c.text;
        EXPECT_EQ(is_ushort(c.text, nullptr), c.result) << c.text;
    }
}

// Words match as a whole and in any case, so "yess" fails and "unavailable" is not taken for
// "available". Other texts are judged as numbers, where anything but zero is 1, even -0.5. Spaces
// are allowed around a number but not around a word.
TEST(Numbers, Boolean) {
    struct {
        const char *text;
        int result;
        uint64_t value;
    } cases[] = {
        {"Yes", SUCCEED, 1},         {"RUNNING", SUCCEED, 1},
        {"0.0", SUCCEED, 0},         {"2", SUCCEED, 1},
        {" -0.5 ", SUCCEED, 1},      {"true", SUCCEED, 1},
        {"t", SUCCEED, 1},           {"available", SUCCEED, 1},
        {"unavailable", SUCCEED, 0}, {"Off", SUCCEED, 0},
        {"DOWN", SUCCEED, 0},        {"unused", SUCCEED, 0},
        {"maybe", FAIL, 0},          {"", FAIL, 0},
        {"yess", FAIL, 0},           {"unavailablexxxxxx", FAIL, 0},
        {" yes", FAIL, 0},
    };
    for (const auto &c : cases) {
        // The marker has bits set above the lower 32, so a function that stored only half of the
        // 64-bit result would be noticed too.
        uint64_t value = 0xdeadbeefcafeULL;
        EXPECT_EQ(is_boolean(c.text, &value), c.result) << c.text;
        EXPECT_EQ(value, c.result == SUCCEED ? c.value : 0xdeadbeefcafeULL) << c.text;
    }
}

// Upper-case suffixes are powers of 1024 and lower-case ones are seconds, so case matters: 1.5K is
// 1.5 * 1024 = 1536, 1M is 1048576, but 2m is 2 * 60 = 120. An unknown suffix is ignored (3k gives
// 3) and text without a number gives 0, so a caller that must tell bad input from a real zero has
// to validate first.
TEST(Numbers, Str2double) {
    struct {
        const char *text;
        double value;
    } cases[] = {
        {"1.5K", 1536},  {"2T", 2199023255552.0},
        {"10s", 10},     {"7", 7},
        {"1M", 1048576}, {"1G", 1073741824.0},
        {"2m", 120},     {"1h", 3600},
        {"1d", 86400},   {"1w", 604800},
        {"", 0},         {"-2K", -2048},
        {"3k", 3},       {"abc", 0},
    };
    // EXPECT_DOUBLE_EQ tolerates a difference of a few units in the last place, where a plain
    // comparison would demand identical values.
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(str2double(c.text), c.value) << c.text;
}

} // namespace
