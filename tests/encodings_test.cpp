// SPDX-License-Identifier: MIT
// Hexadecimal, escaping, conversion to UTF-8, UTF-8 checks and repairs, line endings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "utf8_validator.h"

namespace {

// Runs tables of byte strings through the library's text helpers and compares each result with a
// fixed expectation. Inputs to the helpers that work in place go through exact_copy into heap
// blocks without spare room, and owned_text releases those blocks as well as the strings the
// helpers allocate. The repair tests share repaired, and let utf8_check::valid judge its output
// besides comparing it byte for byte. append_encoded builds sequences, well formed or not, that
// would be tedious to spell out. The death tests at the end pin the argument assertions and their
// texts.
struct free_deleter {
    void operator()(char *p) const {
        std::free(p);
    }
};
using owned_text = std::unique_ptr<char, free_deleter>;

/* A heap copy of exactly the text and its terminator, so that AddressSanitizer sees any read past it. */
owned_text exact_copy(const std::string &s) {
    // The terminator of a std::string may be read through data(), so copying size() + 1 bytes
    // stays in range. An empty string still gets a block of one byte.
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.data(), s.size() + 1);
    return owned_text(p);
}

// The repair changes the buffer in place, and the returned std::string is built from it before buf
// is freed. That conversion stops at the first NUL, so an input with an embedded NUL would come
// back cut; callers have to keep NUL bytes out.
std::string repaired(const std::string &in) {
    owned_text buf = exact_copy(in);
    kvn_replace_invalid_utf8(buf.get());
    return buf.get();
}

TEST(Hex, BinaryToHex) {
    const unsigned char bytes[] = {0x00, 0xab, 0xff};
    size_t olen = 0;
    // The block is deliberately too small, so the first call has to enlarge it. The pointer goes
    // in by address because growing may move the block, and the last value of out is the one to
    // free.
    char *out = static_cast<char *>(std::malloc(1));

    EXPECT_EQ(6u, kvn_binary2hex(bytes, sizeof(bytes), &out, &olen));
    EXPECT_STREQ("00abff", out);
    // Three bytes need six digits and a terminator, and olen reports that new size.
    EXPECT_EQ(7u, olen);

    /* A buffer that is large enough is kept as it is. */
    const unsigned char more[] = {0x12, 0x9e};
    EXPECT_EQ(4u, kvn_binary2hex(more, sizeof(more), &out, &olen));
    EXPECT_STREQ("129e", out);
    EXPECT_EQ(7u, olen);

    // Empty input must still write a terminator, otherwise the "129e" of the previous call would
    // remain visible.
    EXPECT_EQ(0u, kvn_binary2hex(more, 0, &out, &olen));
    EXPECT_STREQ("", out);
    std::free(out);
}

TEST(Hex, HexToBinary) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"00abff", std::string("\x00\xab\xff", 3)},
        {"4142", "AB"},
        {"", ""},
        /* An unpaired last digit is dropped, and nothing past the text is read. */
        {"abc", "\xab"},
        {"a", ""},
        {"0a1", "\x0a"},
    };
    for (const auto &c : cases) {
        owned_text io = exact_copy(c.in);
        // The digits are overwritten by the bytes they stand for, and the returned count is the
        // only reliable length: "00abff" becomes three bytes of which the first is NUL. Hence the
        // comparison by length below instead of as a C string.
        const size_t n = kvn_hex2binary(io.get());
        EXPECT_EQ(c.out.size(), n) << c.in;
        EXPECT_EQ(c.out, std::string(io.get(), n)) << c.in;
        // The terminator has to be written after the last byte: for "00abff" n is 3, and position
        // 3 held the digit 'b' before the conversion.
        EXPECT_EQ('\0', io.get()[n]) << c.in;
    }
}

TEST(Hex, RoundTripOfEveryByte) {
    unsigned char all[256];
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<unsigned char>(i);
    size_t olen = 1;
    char *hex = static_cast<char *>(std::malloc(olen));
    // These two checks are assertions because the memcmp below reads 256 bytes from hex, which is
    // only meaningful once both conversions gave their full length. The same block serves both
    // ways, as 512 digits shrink to 256 bytes in place.
    ASSERT_EQ(512u, kvn_binary2hex(all, sizeof(all), &hex, &olen));
    ASSERT_EQ(256u, kvn_hex2binary(hex));
    EXPECT_EQ(0, std::memcmp(all, hex, sizeof(all)));
    std::free(hex);
}

TEST(Escape, InsertsBackslashBeforeListedCharacters) {
    const struct {
        const char *src, *charlist, *expected;
    } cases[] = {
        {"plain text", "\"\\", "plain text"},
        {"a\\b\\", "\\", "a\\\\b\\\\"},
        {"say \"hi\"", "\"\\", "say \\\"hi\\\""},
        {"aaa", "a", "\\a\\a\\a"},
        {"", "a", ""},
        {"abc", "", "abc"},
    };
    for (const auto &c : cases) {
        // The predicted length excludes the terminator and must agree with the string that is
        // really built: "aaa" with 'a' listed counts 3 characters plus 3 backslashes, 6 in all.
        EXPECT_EQ(std::strlen(c.expected), kvn_get_escape_string_len(c.src, c.charlist)) << c.src;
        owned_text out(kvn_dyn_escape_string(c.src, c.charlist));
        EXPECT_STREQ(c.expected, out.get()) << c.src;
    }
}

TEST(ConvertToUtf8, CopiesWhenNoConverter) {
    // The length is given explicitly because the text has a NUL in the middle; without it the
    // string would end after two bytes.
    const std::string in("a\xe9\0b", 4);
    for (const char *encoding : {"", "NO-SUCH-CHARACTER-SET"}) {
        owned_text out(convert_to_utf8(in.data(), in.size(), encoding));
        // Five bytes are compared, the four of the input and the terminator after them. memcmp
        // looks past the embedded NUL, and the lone 0xe9 must come back untouched although it is
        // not valid UTF-8.
        EXPECT_EQ(0, std::memcmp(in.data(), out.get(), in.size() + 1)) << encoding;
    }
}

TEST(ConvertToUtf8, Converts) {
    const std::string euro = "\xe2\x82\xac", cjk = "\xe4\xb8\xad", bad = "\xef\xbf\xbd";
    std::string euros_in, euros_out, cjk_in, cjk_out;
    // Fifty characters make the output longer than the input in both long cases: 50 bytes of
    // CP1252 become 150, and 100 bytes of UTF-16LE become 150.
    for (int i = 0; i < 50; i++) {
        euros_in += '\x80';
        euros_out += euro;
        cjk_in += std::string("\x2d\x4e", 2);
        cjk_out += cjk;
    }

    const struct {
        const char *encoding;
        std::string in, out;
    } cases[] = {
        {"ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
        /* Three output bytes for each input byte: the output grows more than once. */
        {"CP1252", euros_in, euros_out},
        {"UTF-16LE", std::string("h\0i\0", 4), "hi"},
        {"UTF-16LE", cjk_in, cjk_out},
        {"UTF-16BE", std::string("\xd8\x3d\xde\x00", 4), "\xf0\x9f\x98\x80"},
        /* A byte-order mark is converted like any character, neither added nor removed. */
        {"UTF-16LE", std::string("\xff\xfeh\0", 4), "\xef\xbb\xbfh"},
        {"UTF-16LE", "", ""},
        /* Each byte that cannot be converted gives one U+FFFD, and the rest of the value is kept. */
        {"UTF-8",
         "ab\xff"
         "cd",
         "ab" + bad + "cd"},
        {"US-ASCII", "a\x80\x81z", "a" + bad + bad + "z"},
        {"UTF-8", "ab\xe2\x82", "ab" + bad + bad},
        {"UTF-16LE", std::string("h\0i", 3), "h" + bad},
        /* Code points above U+10FFFF that the converter lets through become U+FFFD as well. */
        {"UTF-8",
         "a\xf4\x90\x80\x80"
         "b",
         "a" + bad + "b"},
        {"UTF-8", "\xf8\x88\x80\x80\x80\xfd\xbf\xbf\xbf\xbf\xbf\xf4\x8f\xbf\xbf",
         bad + bad + "\xf4\x8f\xbf\xbf"},
    };
    for (const auto &c : cases) {
        owned_text out(convert_to_utf8(c.in.data(), c.in.size(), c.encoding));
        // Reading the result as a C string also checks its terminator; no expected text contains a
        // NUL. Note the difference from the in-place repair: the cut sequence e2 82 gives two
        // replacement characters here, one for each byte, while kvn_replace_invalid_utf8 turns it
        // into a single '?'.
        EXPECT_EQ(c.out, std::string(out.get())) << c.encoding << " " << c.in;
    }
}

TEST(Utf8, Lengths) {
    const char *three_two_byte = "\xc3\xa9\xc3\xa8\xc3\xaa";
    EXPECT_EQ(3u, kvn_strlen_utf8(three_two_byte));
    // One character each of 1, 3 and 4 bytes: 8 bytes count as 3 characters.
    EXPECT_EQ(3u, kvn_strlen_utf8("a\xe2\x82\xac\xf0\x9f\x98\x80"));
    EXPECT_EQ(0u, kvn_strlen_utf8(""));

    const struct {
        const char *text;
        size_t maximum, bytes;
    } cases[] = {
        {three_two_byte, 2, 4},
        {three_two_byte, 0, 0},
        {three_two_byte, 3, 6},
        {three_two_byte, 10, 6},
        {"a\xe2\x82\xac"
         "b",
         2, 4},
        {"a\xe2\x82\xac"
         "b",
         1, 1},
        {"", 5, 0},
    };
    // The limit counts characters and the result counts bytes, so a character is never split: two
    // characters of "a", euro sign, "b" take 1 + 3 = 4 bytes. A limit beyond the end gives the
    // length of the whole text.
    for (const auto &c : cases)
        EXPECT_EQ(c.bytes, kvn_strlen_utf8_n(c.text, c.maximum)) << c.text << " " << c.maximum;

    const struct {
        unsigned char lead;
        size_t len;
    } leads[] = {
        {0x00, 1}, {0x41, 1}, {0x7f, 1}, {0x80, 0}, {0xbf, 0}, {0xc0, 2}, {0xdf, 2}, {0xe0, 3},
        {0xef, 3}, {0xf0, 4}, {0xf7, 4}, {0xf8, 0}, {0xfb, 0}, {0xfc, 0}, {0xfe, 0}, {0xff, 0},
    };
    // The length comes from the lead byte alone, and 0 marks a byte that cannot start a sequence.
    // A nonzero length does not promise valid text: 0xc0 gives 2 and 0xf7 gives 4, though the
    // repair test below rejects sequences that start with them.
    for (const auto &l : leads) {
        const char text[2] = {static_cast<char>(l.lead), '\0'};
        EXPECT_EQ(l.len, kvn_utf8_char_len(text)) << static_cast<int>(l.lead);
    }
}

TEST(Utf8, ReplaceEveryCharacter) {
    // An empty optional stands for a NULL result, which the function gives for a byte that cannot
    // start a sequence and for a sequence that the end of the text cuts short.
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"plain", "plain"},
        {"h\xc3\xa9llo", "h?llo"},
        {"\xe2\x82\xac"
         "1",
         "?1"},
        {"\xf0\x9f\x98\x80x", "?x"},
        {"", ""},
        /* The bytes after a lead are passed over whatever they are. */
        {"\xc3"
         "AB",
         "?B"},
        {"\x80", std::nullopt},
        {"a\xbf", std::nullopt},
        {"\xf8\x88\x80\x80\x80", std::nullopt},
        {"\xff", std::nullopt},
        {"a\xe2\x82", std::nullopt},
        {"\xc3", std::nullopt},
        {"\xf0\x9f\x98", std::nullopt},
    };
    for (const auto &c : cases) {
        owned_text in = exact_copy(c.in);
        owned_text out(kvn_replace_utf8(in.get()));
        if (!c.out) {
            EXPECT_EQ(nullptr, out.get()) << c.in;
            // The optional holds nothing in this case, so the checks below must not dereference
            // it.
            continue;
        }
        ASSERT_NE(nullptr, out.get()) << c.in;
        EXPECT_EQ(*c.out, std::string(out.get())) << c.in;
    }
}

TEST(Utf8, RepairInvalid) {
    const struct {
        std::string in, out;
    } cases[] = {
        /* Valid text stays as it is, up to U+10FFFF and at every boundary of the sequence lengths. */
        {"plain ascii", "plain ascii"},
        {"\xc2\x80\xdf\xbf", "\xc2\x80\xdf\xbf"},
        {"\xe0\xa0\x80\xef\xbf\xbf", "\xe0\xa0\x80\xef\xbf\xbf"},
        {"\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},
        {"\xf0\x90\x80\x80\xf0\x9d\xa0\x80\xf4\x8f\xbf\xbf",
         "\xf0\x90\x80\x80\xf0\x9d\xa0\x80\xf4\x8f\xbf\xbf"},
        /* Overlong forms. */
        {"\xc0\x80", "?"},
        {"\xc1\xbf", "?"},
        {"\xe0\x80\x80", "?"},
        {"\xe0\x9f\xbf", "?"},
        {"\xf0\x80\x80\x80", "?"},
        {"\xf0\x8f\xbf\xbf", "?"},
        {"\xf8\x80\x80\x80\x80", "?"},
        {"\xfc\x80\x80\x80\x80\x80", "?"},
        /* Surrogates, and values above U+10FFFF. */
        {"\xed\xa0\x80", "?"},
        {"\xed\xbf\xbf", "?"},
        {"\xed\xa0\xbd\xed\xb8\x80", "??"},
        {"\xf4\x90\x80\x80", "?"},
        {"\xf7\xbf\xbf\xbf", "?"},
        {"\xf8\x88\x80\x80\x80", "?"},
        {"\xfd\xbf\xbf\xbf\xbf\xbf", "?"},
        /* Bytes that cannot start a sequence. */
        {"a\x80z", "a?z"},
        {"\xbf\xbf", "??"},
        {"\xfe\xff", "??"},
        /* Sequences cut short: the bytes read so far become one '?', the scan goes on at the next byte. */
        {"\xe2\x82\x41", "?A"},
        {"\xe2\x82", "?"},
        {"a\xc3", "a?"},
        {"\xf0\x9f\x98"
         "b",
         "?b"},
        {"\xc3\xc3\xa9", "?\xc3\xa9"},
        {"\xfc\x80\x80\x80\x80", "?"},
        {"", ""},
    };
    for (const auto &c : cases) {
        const std::string out = repaired(c.in);
        EXPECT_EQ(c.out, out) << c.in;
        EXPECT_TRUE(utf8_check::valid(out.data(), out.size())) << c.in;
        EXPECT_LE(out.size(), c.in.size()) << c.in;
    }
}

/* Appends the sequence of a code point in the plain UTF-8 form, or in an overlong form of `len` bytes. */
void append_encoded(std::string &s, uint32_t cp, int len) {
    if (len == 1) {
        s += static_cast<char>(cp);
        return;
    }
    // Indexed by the sequence length, so entries 0 and 1 are only fillers and len must not exceed
    // 6.
    static const unsigned char lead_bits[] = {0, 0, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc};
    char bytes[6];
    // Continuation bytes are filled from the last to the first, six bits each. For 0x20ac in three
    // bytes this gives 0xac, then 0x82, and leaves 2 for the lead byte, 0xe2. With a length larger
    // than needed the upper bits are simply zero: 0x2f in two bytes becomes c0 af.
    for (int i = len - 1; i > 0; i--) {
        bytes[i] = static_cast<char>(0x80 | (cp & 0x3f));
        cp >>= 6;
    }
    // What is left of cp must fit below the marker bits, so the caller has to pass a length that
    // is large enough. 0x7fffffff in six bytes leaves 1 and gives 0xfd.
    bytes[0] = static_cast<char>(lead_bits[len] | cp);
    s.append(bytes, static_cast<size_t>(len));
}

/* The sections of the usual decoder stress text: boundary characters, unexpected continuation bytes, lonely
 * start bytes, cut sequences, impossible bytes, overlong forms and surrogates, each line between '|'. */
TEST(Utf8, RepairStressText) {
    struct section {
        std::string in, out;
    };
    // The sections are collected first because each is checked twice: alone, and later as part of
    // one long text.
    std::vector<section> sections;
    const auto add = [&](std::string in, std::string out) {
        sections.push_back({std::move(in), std::move(out)});
    };

    /* Boundary characters that are valid stay unchanged. */
    for (uint32_t cp :
         {0x80u, 0x7ffu, 0x800u, 0xffffu, 0x10000u, 0x10ffffu, 0xd7ffu, 0xe000u, 0xfffdu, 0xfffeu}) {
        std::string s;
        // Picks the shortest form, the only valid one: 0x7ff takes two bytes, 0x800 and 0xffff
        // take three, 0x10000 takes four.
        append_encoded(s, cp, cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4);
        add(s, s);
    }
    /* First sequences of five and six bytes, and values past the last code point. */
    for (auto [cp, len] : {std::pair{0x200000u, 5}, std::pair{0x4000000u, 6}, std::pair{0x110000u, 4},
                           std::pair{0x1fffffu, 4}, std::pair{0x3ffffffu, 5}, std::pair{0x7fffffffu, 6}}) {
        std::string s;
        append_encoded(s, cp, len);
        add(s, "?");
    }
    /* Every continuation byte alone, and runs of them. */
    for (int b = 0x80; b <= 0xbf; b++)
        add(std::string(1, static_cast<char>(b)), "?");
    // Stray continuation bytes are not merged into one replacement: seven bytes give seven
    // question marks.
    add("\x80\xbf\x80\xbf\x80\xbf\x80", "???????");
    /* Lonely start bytes, each followed by a space. */
    for (int b = 0xc0; b <= 0xfd; b++)
        add(std::string(1, static_cast<char>(b)) + " ", "? ");
    /* Sequences with the last continuation byte missing, alone and run together. */
    std::string cut_all, cut_all_out;
    for (auto [cp, len] : {std::pair{0u, 2}, std::pair{0u, 3}, std::pair{0u, 4}, std::pair{0u, 5},
                           std::pair{0u, 6}, std::pair{0x7ffu, 2}, std::pair{0xffffu, 3},
                           std::pair{0x1fffffu, 4}, std::pair{0x3ffffffu, 5}, std::pair{0x7fffffffu, 6}}) {
        std::string s;
        append_encoded(s, cp, len);
        // Dropping the last byte leaves an incomplete sequence, down to a lone lead byte for
        // length 2: 0x7ff is encoded as df bf and becomes df.
        s.pop_back();
        add(s, "?");
        cut_all += s;
        cut_all_out += "?";
    }
    // In the joined run, each cut sequence is ended by the lead byte of the next, which must not
    // be swallowed. Ten sequences therefore give exactly ten question marks.
    add(cut_all, cut_all_out);
    /* Impossible bytes. */
    add("\xfe", "?");
    add("\xff", "?");
    add("\xfe\xfe\xff\xff", "????");
    /* Overlong forms of '/', the largest overlong forms, and overlong NUL. */
    for (int len = 2; len <= 6; len++) {
        std::string slash, largest, nul;
        append_encoded(slash, 0x2f, len);
        // The largest value that would still fit into one byte less, so the form is overlong by
        // the smallest margin: 0x7f in two bytes is c1 bf, 0x7ff in three is e0 9f bf.
        append_encoded(largest,
                       len == 2   ? 0x7f
                       : len == 3 ? 0x7ff
                       : len == 4 ? 0xffff
                       : len == 5 ? 0x1fffff
                                  : 0x3ffffff,
                       len);
        // An overlong NUL has no zero byte in it, for example c0 80, so it does not end the C
        // string and the repair really gets to see it.
        append_encoded(nul, 0, len);
        add(slash, "?");
        add(largest, "?");
        add(nul, "?");
    }
    /* Single and paired surrogates. */
    for (uint32_t cp : {0xd800u, 0xdb7fu, 0xdb80u, 0xdbffu, 0xdc00u, 0xdf80u, 0xdfffu}) {
        std::string s;
        append_encoded(s, cp, 3);
        add(s, "?");
    }
    for (auto [hi, lo] : {std::pair{0xd800u, 0xdc00u}, std::pair{0xdbffu, 0xdfffu}}) {
        std::string s;
        append_encoded(s, hi, 3);
        append_encoded(s, lo, 3);
        add(s, "??");
    }

    std::string text, expected;
    for (const auto &s : sections) {
        EXPECT_EQ(s.out, repaired(s.in)) << s.in;
        // The ASCII bar shows whether the scan resumes at the right byte: a cut sequence that took
        // one byte too many would eat the bar and change the joined result.
        text += "|" + s.in;
        expected += "|" + s.out;
    }
    text += "|";
    expected += "|";
    const std::string out = repaired(text);
    EXPECT_EQ(expected, out);
    EXPECT_TRUE(utf8_check::valid(out.data(), out.size()));
}

TEST(Utf8, RepairOfArbitraryBytesIsValidAndNoLonger) {
    // A fixed start value makes every run produce the same inputs, so a failure can be repeated.
    // The unsigned arithmetic wraps, and the byte is taken from bits 16 to 23 because the low bits
    // of such a generator repeat after short periods.
    uint32_t state = 12345;
    const auto next = [&]() {
        state = state * 1103515245u + 12345u;
        return static_cast<char>((state >> 16) & 0xff);
    };
    for (int round = 0; round < 2000; round++) {
        std::string in;
        // Lengths run from 0 to 39, so empty and very short texts are covered too.
        const size_t len = static_cast<size_t>(round % 40);
        for (size_t i = 0; i < len; i++) {
            char c = next();
            /* Favour bytes from the interesting ranges of lead and continuation bytes. */
            if (round % 2 == 0)
                c = static_cast<char>(0x80 | (static_cast<unsigned char>(c) & 0x7f));
            in += c == '\0' ? 'x' : c;
        }
        // The loop above turned NUL bytes into 'x'; otherwise repaired would stop early and the
        // size comparison below would say nothing about the rest of the input.
        const std::string out = repaired(in);
        ASSERT_TRUE(utf8_check::valid(out.data(), out.size())) << in;
        ASSERT_LE(out.size(), in.size()) << in;
        // Text that was valid from the start must come back unchanged; a repair that replaced too
        // much would pass the two checks above.
        if (utf8_check::valid(in.data(), in.size())) {
            ASSERT_EQ(in, out);
        }
    }
}

TEST(Utf8, IsAscii) {
    const struct {
        const char *text;
        int result;
    } cases[] = {{"", SUCCEED}, {"abc\x7f", SUCCEED}, {"ab\x80", FAIL}, {"\xc3\xa9", FAIL}, {"\xff", FAIL}};
    // 0x7f is the last value accepted and 0x80 the first refused.
    for (const auto &c : cases)
        EXPECT_EQ(c.result, is_ascii_string(c.text)) << c.text;
}

TEST(LineEndings, DosToUnix) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"\r\n\r", "\n\r"}, {"a\r\nb\r\n", "a\nb\n"}, {"\r\r\n", "\r\n"}, {"\n\r", "\n\r"},
        {"", ""},           {"abc", "abc"},
    };
    for (const auto &c : cases) {
        owned_text text = exact_copy(c.in);
        // A carriage return is dropped only directly before a line feed, and the result is not
        // scanned again: "\r\r\n" becomes "\r\n", while a lone "\r" stays.
        dos2unix(text.get());
        EXPECT_STREQ(c.out, text.get());
    }
}

TEST(LineEndings, InsertDelimiters) {
    const struct {
        const char *src;
        size_t maxline;
        const char *delim, *out;
    } cases[] = {
        {"abcdef", 2, nullptr, "ab\ncd\nef"},
        {"abcde", 2, nullptr, "ab\ncd\ne"},
        {"", 2, nullptr, ""},
        {"ab", 2, nullptr, "ab"},
        {"abc", 5, nullptr, "abc"},
        {"abc", 1, "<br>", "a<br>b<br>c"},
        {"abcd", 3, "", "abcd"},
    };
    for (const auto &c : cases) {
        // The delimiter goes between pieces and never after the last one, so "abcdef" in pieces of
        // 2 ends in "ef" without a line feed. A NULL delimiter means "\n", while an empty one
        // leaves the text as it was.
        owned_text out(str_linefeed(c.src, c.maxline, c.delim));
        EXPECT_STREQ(c.out, out.get()) << c.src << " " << c.maxline;
    }
}

TEST(EncodingsDeathTest, Assertions) {
    unsigned char byte = 0;
    size_t olen = 0;
    char *null_text = nullptr;
    char *buf = nullptr;
    // EXPECT_DEATH runs the call in a child process and matches its error output, so the test goes
    // on afterwards. Here buf is NULL as well; the expected message shows that input is checked
    // before *output.
    EXPECT_DEATH(kvn_binary2hex(nullptr, 1, &buf, &olen), "assertion failed: input");
    EXPECT_DEATH(kvn_binary2hex(&byte, 1, nullptr, &olen), "assertion failed: output");
    EXPECT_DEATH(kvn_binary2hex(&byte, 1, &null_text, &olen), "assertion failed: \\*output");
    EXPECT_DEATH(kvn_hex2binary(nullptr), "assertion failed: io");
    EXPECT_DEATH(str_linefeed(nullptr, 1, nullptr), "assertion failed: NULL != src");
    EXPECT_DEATH(str_linefeed("abc", 0, nullptr), "assertion failed: 0 < maxline");

    char out[4] = "";
    // buf now points to real storage, which leaves the missing olen as the only bad argument.
    buf = out;
    EXPECT_DEATH(kvn_binary2hex(&byte, 1, &buf, nullptr), "assertion failed: olen");
}

} // namespace
