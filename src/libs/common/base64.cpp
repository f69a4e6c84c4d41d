// SPDX-License-Identifier: MIT
/* Base64 of the standard alphabet with '=' padding: a bounded encoder into the caller's buffer, an encoder of
 * any size into a new text, and a lenient decoder that skips foreign characters. */
#include <cstring>

#include "common.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* One call writes at most this many characters: 4095 groups of four, from 12285 input bytes. */
constexpr size_t max_encoded = 16380;
constexpr size_t chunk_bytes = max_encoded / 4 * 3;

bool is_base64_char(char c) {
    return ('A' <= c && c <= 'Z') || ('a' <= c && c <= 'z') || ('0' <= c && c <= '9') || '+' == c ||
           '/' == c || '=' == c;
}

/* The 6-bit value of a character of the alphabet; '=' counts as 63 (its bits are never written). */
unsigned char char_value(char c) {
    if ('A' <= c && c <= 'Z')
        return static_cast<unsigned char>(c - 'A');
    if ('a' <= c && c <= 'z')
        return static_cast<unsigned char>(c - 'a' + 26);
    if ('0' <= c && c <= '9')
        return static_cast<unsigned char>(c - '0' + 52);
    if ('+' == c)
        return 62;
    return 63;
}

} // namespace

void str_base64_encode(const char *p_str, char *p_b64str, size_t in_size) {
    kvn_assert(p_str);
    kvn_assert(p_b64str);

    if (0 == in_size)
        return;

    const unsigned char *in = reinterpret_cast<const unsigned char *>(p_str);
    char *out = p_b64str;
    size_t written = 0;

    for (size_t i = 0; i < in_size; i += 3) {
        if (written > max_encoded - 1)
            break;

        const size_t left = in_size - i;
        const unsigned b0 = in[i];
        const unsigned b1 = left > 1 ? in[i + 1] : 0;
        const unsigned b2 = left > 2 ? in[i + 2] : 0;

        out[written++] = alphabet[b0 >> 2];
        out[written++] = alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        out[written++] = left > 1 ? alphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
        out[written++] = left > 2 ? alphabet[b2 & 0x3f] : '=';
    }
    out[written] = '\0';
}

void str_base64_encode_dyn(const char *p_str, char **p_b64str, size_t in_size) {
    kvn_assert(p_str);
    kvn_assert(p_b64str);
    kvn_assert(!*p_b64str);

    const size_t size = 0 == in_size % 3 ? in_size / 3 * 4 + 1 : in_size / 3 * 4 + 5;
    char *out = static_cast<char *>(kvn_malloc(nullptr, size));
    char *o = out;
    const char *in = p_str;
    size_t left = in_size;

    for (; left >= chunk_bytes; left -= chunk_bytes) {
        str_base64_encode(in, o, chunk_bytes);
        in += chunk_bytes;
        o += max_encoded;
    }
    str_base64_encode(in, o, left);
    o += left / 3 * 4 + (0 == left % 3 ? 0 : 4);
    *o = '\0';

    *p_b64str = out;
}

void str_base64_decode(const char *p_b64str, char *p_str, size_t maxsize, size_t *p_out_size) {
    kvn_assert(p_b64str);
    kvn_assert(p_str);
    kvn_assert(p_out_size);
    kvn_assert(maxsize > 0);

    *p_out_size = 0;

    const char *p = p_b64str;
    for (;;) {
        /* Collect up to four characters of the alphabet (with '='), skipping all others; characters missing
         * at the end of the text count as 'A'. */
        char group[4] = {'A', 'A', 'A', 'A'};
        size_t k = 0;
        for (; k < 4 && '\0' != *p; p++)
            if (is_base64_char(*p))
                group[k++] = *p;

        if (k < 2)
            return; /* nothing, or a single character that cannot make a byte */

        const unsigned s1 = char_value(group[0]);
        const unsigned s2 = char_value(group[1]);
        const unsigned s3 = char_value(group[2]);
        const unsigned s4 = char_value(group[3]);
        unsigned char bytes[3];
        size_t n = 0;

        bytes[n++] = static_cast<unsigned char>((s1 << 2) + (s2 >> 4));
        if (k >= 3 && '=' != group[2])
            bytes[n++] = static_cast<unsigned char>(((s2 & 0x0f) << 4) + (s3 >> 2));
        if (4 == k && '=' != group[3])
            bytes[n++] = static_cast<unsigned char>(((s3 & 0x03) << 6) + s4);

        for (size_t i = 0; i < n; i++) {
            p_str[(*p_out_size)++] = static_cast<char>(bytes[i]);
            if (*p_out_size == maxsize)
                return;
        }

        if (k < 4)
            return; /* the text has ended */
    }
}
