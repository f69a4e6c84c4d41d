// SPDX-License-Identifier: MIT
// Base64: the bounded encoder, the chunked encoder of any size and the lenient decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace {

/* RFC 4648, section 10. */
const struct {
    // Both sides are std::string, so a loop can take the byte count from size() and the empty pair
    // is an ordinary entry.
    std::string plain, encoded;
} rfc_vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

std::string encode_dyn(const std::string &in) {
    // The encoder asserts that the target pointer is null on entry, so it must start that way. The
    // encoder puts the allocated text there, and the caller has to free it.
    char *out = nullptr;
    str_base64_encode_dyn(in.data(), &out, in.size());
    std::string s(out);
    std::free(out);
    return s;
}

/* Decodes into a buffer with guard bytes after maxsize, which must stay untouched. */
std::string decode(const std::string &in, size_t maxsize) {
    // The 16 bytes behind maxsize carry '#', and a write past the limit changes at least one of
    // them unless it happens to write '#' itself.
    std::vector<char> buf(maxsize + 16, '#');
    // A junk start value: for a maxsize below 12345, a decoder that left n alone would fail the
    // range test below.
    size_t n = 12345;
    str_base64_decode(in.c_str(), buf.data(), maxsize, &n);
    EXPECT_LE(n, maxsize) << in;
    for (size_t i = maxsize; i < buf.size(); i++)
        EXPECT_EQ('#', buf[i]) << in << " written past maxsize";
    // Built from the count and not from a terminator, so decoded NUL bytes survive. The round trip
    // of all 256 byte values needs this.
    return std::string(buf.data(), n);
}

// Makes test data whose 256-byte blocks differ, so a lost or repeated chunk shows up. i * 7 alone
// repeats after 256 bytes; i / 251 shifts it, so s[0] is 0 while s[256] is (1792 + 1) & 0xff = 1.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

TEST(Base64, TestVectorsBothWays) {
    for (const auto &v : rfc_vectors) {
        EXPECT_EQ(v.encoded, encode_dyn(v.plain)) << v.plain;
        // For zero bytes the bounded encoder writes nothing, not even a terminator, and the
        // comparison would read an uninitialised buffer.
        if (!v.plain.empty()) {
            char out[16];
            str_base64_encode(v.plain.data(), out, v.plain.size());
            EXPECT_STREQ(v.encoded.c_str(), out) << v.plain;
        }
        EXPECT_EQ(v.plain, decode(v.encoded, 10)) << v.encoded;
    }
}

TEST(Base64, EncodeOfNothingWritesNothing) {
    char out[4] = {'x', 'x', 'x', 'x'};
    str_base64_encode("abc", out, 0);
    EXPECT_EQ(0, std::memcmp(out, "xxxx", 4));
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    const std::string encoded = encode_dyn(all);
    // 255 bytes make 85 groups of three and 340 characters; the last byte takes a padded group of
    // four, which gives 344.
    EXPECT_EQ(344u, encoded.size());
    EXPECT_EQ(all, decode(encoded, all.size()));
}

// 12285 is 4095 groups of three, hence 4095 * 4 = 16380 characters. The last three of the 12288
// input bytes are dropped without any error, so longer input needs the chunked encoder.
TEST(Base64, OneCallEncodesAtMost12285Bytes) {
    const std::string in = pattern(12288);
    std::vector<char> out(16400, '#');
    str_base64_encode(in.data(), out.data(), in.size());
    EXPECT_EQ(16380u, std::strlen(out.data()));
    EXPECT_EQ(in.substr(0, 12285), decode(std::string(out.data()), in.size()));
}

// The sizes lie around one and two chunks of 12285 bytes. That number divides by three, so no
// padding falls inside the text: 12286 bytes give 16380 + 4 = 16384 characters, and 24571 give 2 *
// 16380 + 4 = 32764.
TEST(Base64, ChunkedEncodingOfAnySize) {
    const struct {
        size_t in, out;
    } sizes[] = {
        {1, 4},         {12284, 16380}, {12285, 16380}, {12286, 16384},
        {12287, 16384}, {24570, 32760}, {24571, 32764},
    };
    for (const auto &s : sizes) {
        const std::string in = pattern(s.in);
        const std::string encoded = encode_dyn(in);
        EXPECT_EQ(s.out, encoded.size()) << s.in;
        // One byte of spare room lets a surplus decoded byte appear in the result instead of being
        // cut off by the limit.
        EXPECT_EQ(in, decode(encoded, s.in + 1)) << s.in;
    }
}

TEST(Base64, DecodeIsLenient) {
    const struct {
        std::string in;
        // The limit counts decoded bytes and may fall inside a group: "Zm8=" with a limit of 1
        // gives just "f".
        size_t maxsize;
        std::string out;
    } cases[] = {
        {"Zm8=", 10, "fo"},
        {"Zm\n8=", 10, "fo"},
        {"Zm8=", 1, "f"},
        {"Zm9vYmFy", 3, "foo"},
        {"Zm9vYmFy", 6, "foobar"},
        /* Padding may be missing at the end. */
        {"Zg", 10, "f"},
        {"Zm8", 10, "fo"},
        {"Zm9vYg", 10, "foob"},
        /* Line breaks, blanks and other foreign characters are skipped. */
        {"Zm9v\r\nYmFy\r\n", 10, "foobar"},
        {" Zm9v YmE= ", 10, "fooba"},
        {"Zm9v*YmFy!", 10, "foobar"},
        /* A single character left over makes no byte. */
        {"Z", 10, ""},
        {"Zm9vY", 10, "foo"},
        {"", 10, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, decode(c.in, c.maxsize)) << c.in << " " << c.maxsize;
}

TEST(Base64DeathTest, Assertions) {
    char buf[8];
    // Deliberately not null, which triggers the "already set" assertion. The call with a null text
    // gets the same pointer, so its message also shows that p_str is tested first.
    char *out = buf;
    size_t n;
    EXPECT_DEATH(str_base64_encode(nullptr, buf, 1), "assertion failed: p_str");
    EXPECT_DEATH(str_base64_encode("a", nullptr, 1), "assertion failed: p_b64str");
    EXPECT_DEATH(str_base64_encode_dyn(nullptr, &out, 1), "assertion failed: p_str");
    EXPECT_DEATH(str_base64_encode_dyn("a", nullptr, 1), "assertion failed: p_b64str");
    EXPECT_DEATH(str_base64_encode_dyn("a", &out, 1), "assertion failed: !\\*p_b64str");
    EXPECT_DEATH(str_base64_decode(nullptr, buf, 1, &n), "assertion failed: p_b64str");
    EXPECT_DEATH(str_base64_decode("Zg==", nullptr, 1, &n), "assertion failed: p_str");
    EXPECT_DEATH(str_base64_decode("Zg==", buf, 1, nullptr), "assertion failed: p_out_size");
    EXPECT_DEATH(str_base64_decode("Zg==", buf, 0, &n), "assertion failed: maxsize > 0");
}

} // namespace
