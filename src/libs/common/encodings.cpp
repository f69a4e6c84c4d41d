// SPDX-License-Identifier: MIT
/* Text encodings: hexadecimal, backslash escaping, conversion of other character sets to UTF-8, UTF-8 checks
 * and repairs, line endings. Nothing here keeps state; new texts are the caller's to free. */
#include <cerrno>
#include <cstring>

#include <iconv.h>

#include "common.h"

namespace {

/* The bytes of a UTF-8 replacement character, U+FFFD. */
constexpr char replacement_char[] = "\xef\xbf\xbd";
constexpr size_t replacement_len = sizeof(replacement_char) - 1;

bool is_continuation(unsigned char c) {
    return 0x80 == (c & 0xc0);
}

/* Holds an open converter and closes it whatever way the conversion ends. */
struct converter {
    iconv_t cd;
    explicit converter(const char *encoding) : cd(iconv_open("UTF-8", encoding)) {}
    converter(const converter &) = delete;
    converter &operator=(const converter &) = delete;
    ~converter() {
        if (ok())
            iconv_close(cd);
    }
    bool ok() const {
        return reinterpret_cast<iconv_t>(-1) != cd;
    }
};

/* The system's converter takes code points above U+10FFFF from a UTF-8 source and writes them back as such,
 * which is not UTF-8: each of them becomes U+FFFD, in place (the replacement is never longer than the
 * four to six bytes it replaces). Returns the new length. */
size_t replace_beyond_unicode(char *text, size_t len) {
    unsigned char *s = reinterpret_cast<unsigned char *>(text);
    size_t in = 0, out = 0;

    while (in < len) {
        const unsigned char lead = s[in];
        if (lead < 0xf4 || (0xf4 == lead && (in + 1 >= len || s[in + 1] < 0x90))) {
            s[out++] = s[in++];
            continue;
        }
        const size_t seq = lead < 0xf8 ? 4 : lead < 0xfc ? 5 : 6;
        size_t n = 1;
        while (n < seq && in + n < len && is_continuation(s[in + n]))
            n++;
        if (n < 4) {
            /* Not one of the converter's own sequences: leave the bytes alone. */
            while (n-- > 0)
                s[out++] = s[in++];
            continue;
        }
        std::memcpy(s + out, replacement_char, replacement_len);
        out += replacement_len;
        in += n;
    }
    return out;
}

} // namespace

size_t kvn_binary2hex(const unsigned char *input, size_t ilen, char **output, size_t *olen) {
    kvn_assert(input);
    kvn_assert(output);
    kvn_assert(*output);
    kvn_assert(olen);

    const size_t need = 2 * ilen + 1;
    if (*olen < need) {
        *olen = need;
        *output = static_cast<char *>(kvn_realloc(*output, *olen));
    }

    char *out = *output;
    for (size_t i = 0; i < ilen; i++) {
        *out++ = kvn_num2hex(static_cast<unsigned char>(input[i] >> 4));
        *out++ = kvn_num2hex(static_cast<unsigned char>(input[i] & 0x0f));
    }
    *out = '\0';
    return 2 * ilen;
}

size_t kvn_hex2binary(char *io) {
    kvn_assert(io);

    const char *in = io;
    unsigned char *out = reinterpret_cast<unsigned char *>(io);
    size_t n = 0;

    /* Only whole pairs are converted: an unpaired last digit is dropped, and the second digit of a pair is
     * looked at only when the first is not the end of the text. */
    while ('\0' != in[0] && '\0' != in[1]) {
        out[n++] = static_cast<unsigned char>((kvn_hex2num(in[0]) << 4) + kvn_hex2num(in[1]));
        in += 2;
    }
    out[n] = '\0';
    return n;
}

size_t kvn_get_escape_string_len(const char *src, const char *charlist) {
    size_t len = 0;
    for (const char *p = src; '\0' != *p; p++, len++)
        if (nullptr != std::strchr(charlist, *p))
            len++;
    return len;
}

char *kvn_dyn_escape_string(const char *src, const char *charlist) {
    const size_t len = kvn_get_escape_string_len(src, charlist);
    char *dst = static_cast<char *>(kvn_malloc(nullptr, len + 1));
    char *d = dst;

    for (const char *p = src; '\0' != *p; p++) {
        if (nullptr != std::strchr(charlist, *p))
            *d++ = '\\';
        *d++ = *p;
    }
    *d = '\0';
    return dst;
}

char *convert_to_utf8(const char *in, size_t in_size, const char *encoding) {
    size_t alloc = in_size + 1;
    char *out = static_cast<char *>(kvn_malloc(nullptr, alloc));

    const auto plain_copy = [&]() {
        if (0 != in_size)
            std::memcpy(out, in, in_size);
        out[in_size] = '\0';
        return out;
    };
    if ('\0' == *encoding)
        return plain_copy();
    converter conv(encoding);
    if (!conv.ok())
        return plain_copy();

    /* The output grows by the input size each time it runs out (by a few bytes at least, so that an empty
     * input still makes progress); one byte of the allocation always stays free for the terminator. */
    const size_t step = in_size < 16 ? 16 : in_size;
    char *inbuf = const_cast<char *>(in);
    size_t inleft = in_size;
    size_t written = 0;
    bool flushing = false;

    for (;;) {
        char *outbuf = out + written;
        size_t outleft = alloc - 1 - written;
        size_t rc;

        if (!flushing)
            rc = iconv(conv.cd, &inbuf, &inleft, &outbuf, &outleft);
        else
            rc = iconv(conv.cd, nullptr, nullptr, &outbuf, &outleft);
        const int err = errno;
        written = static_cast<size_t>(outbuf - out);

        if (static_cast<size_t>(-1) != rc) {
            if (flushing)
                break;
            flushing = true; /* all input taken: let a stateful converter return to its initial state */
            continue;
        }

        if (E2BIG == err) {
            alloc += step;
            out = static_cast<char *>(kvn_realloc(out, alloc));
            continue;
        }

        if (flushing || 0 == inleft)
            break; /* nothing left that could be converted */

        /* An invalid or incomplete sequence: one replacement character for the offending byte, then the
         * conversion goes on with the byte after it, so that the rest of the value is kept. */
        while (alloc - 1 - written < replacement_len) {
            alloc += step;
            out = static_cast<char *>(kvn_realloc(out, alloc));
        }
        std::memcpy(out + written, replacement_char, replacement_len);
        written += replacement_len;
        inbuf++;
        inleft--;
    }

    written = replace_beyond_unicode(out, written);
    out[written] = '\0';
    return out;
}

size_t kvn_strlen_utf8(const char *text) {
    size_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); '\0' != *p; p++)
        if (!is_continuation(*p))
            n++;
    return n;
}

size_t kvn_utf8_char_len(const char *text) {
    const unsigned char c = static_cast<unsigned char>(*text);

    if (0 == (c & 0x80))
        return 1;
    if (0xc0 == (c & 0xe0))
        return 2;
    if (0xe0 == (c & 0xf0))
        return 3;
    if (0xf0 == (c & 0xf8))
        return 4;
    return 0; /* a continuation byte, or F8 to FF */
}

size_t kvn_strlen_utf8_n(const char *text, size_t utf8_maxlen) {
    if (0 == utf8_maxlen)
        return 0;

    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t chars = 0, i = 0;

    /* A character runs from a byte that is not a continuation byte up to the next such byte. */
    for (; '\0' != p[i]; i++) {
        if (!is_continuation(p[i])) {
            if (chars == utf8_maxlen)
                break;
            chars++;
        }
    }
    return i;
}

char *kvn_replace_utf8(const char *text) {
    const size_t len = std::strlen(text);
    char *out = static_cast<char *>(kvn_malloc(nullptr, len + 1));
    char *o = out;

    for (size_t i = 0; i < len;) {
        if (0 == (static_cast<unsigned char>(text[i]) & 0x80)) {
            *o++ = text[i++];
            continue;
        }
        const size_t n = kvn_utf8_char_len(text + i);
        if (0 == n || len - i < n) {
            std::free(out);
            return nullptr;
        }
        *o++ = '?';
        i += n;
    }
    *o = '\0';
    return out;
}

void kvn_replace_invalid_utf8(char *text) {
    unsigned char *in = reinterpret_cast<unsigned char *>(text);
    unsigned char *out = in;

    while ('\0' != *in) {
        const unsigned char lead = *in;

        if (0 == (lead & 0x80)) {
            *out++ = *in++;
            continue;
        }
        if (is_continuation(lead) || 0xfe <= lead) {
            *out++ = '?';
            in++;
            continue;
        }

        size_t expected;
        uint32_t value;
        if (0xc0 == (lead & 0xe0)) {
            expected = 1;
            value = lead & 0x1fu;
        } else if (0xe0 == (lead & 0xf0)) {
            expected = 2;
            value = lead & 0x0fu;
        } else if (0xf0 == (lead & 0xf8)) {
            expected = 3;
            value = lead & 0x07u;
        } else if (0xf8 == (lead & 0xfc)) {
            expected = 4;
            value = lead & 0x03u;
        } else {
            expected = 5;
            value = lead & 0x01u;
        }

        /* Read the continuation bytes first; a sequence cut short by any other byte (the terminator
         * included) becomes one '?' and the scan resumes at that byte. */
        size_t got = 0;
        while (got < expected && is_continuation(in[1 + got])) {
            value = (value << 6) | (in[1 + got] & 0x3fu);
            got++;
        }
        if (got < expected) {
            *out++ = '?';
            in += 1 + got;
            continue;
        }

        const unsigned char second = in[1];
        bool invalid = false;
        // NOLINTBEGIN(bugprone-branch-clone): one branch for each reason, with its comment
        if (0xc0 == lead || 0xc1 == lead)
            invalid = true; /* overlong */
        else if (0xe0 == lead && second < 0xa0)
            invalid = true; /* overlong */
        else if (0xf0 == lead && second < 0x90)
            invalid = true; /* overlong */
        else if (expected >= 4)
            invalid = true; /* five and six bytes always encode more than U+10FFFF (or are overlong) */
        else if (value > 0x10ffff)
            invalid = true;
        else if (value >= 0xd800 && value <= 0xdfff)
            invalid = true; /* surrogate */
        // NOLINTEND(bugprone-branch-clone)

        if (invalid) {
            *out++ = '?';
            in += 1 + expected;
        } else {
            /* The output never runs ahead of the input, so the copy moves bytes towards the start. */
            for (size_t k = 0; k <= expected; k++)
                *out++ = *in++;
        }
    }
    *out = '\0';
}

int is_ascii_string(const char *str) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(str); '\0' != *p; p++)
        if (0x80 <= *p)
            return FAIL;
    return SUCCEED;
}

void dos2unix(char *str) {
    char *out = str;
    for (const char *in = str; '\0' != *in; in++) {
        if ('\r' == in[0] && '\n' == in[1])
            continue;
        *out++ = *in;
    }
    *out = '\0';
}

char *str_linefeed(const char *src, size_t maxline, const char *delim) {
    kvn_assert(NULL != src);
    kvn_assert(0 < maxline);

    if (nullptr == delim)
        delim = "\n";

    const size_t src_size = std::strlen(src);
    const size_t delim_size = std::strlen(delim);
    size_t delims = src_size / maxline;
    if (0 != src_size && 0 == src_size % maxline)
        delims--;

    char *dst = static_cast<char *>(kvn_malloc(nullptr, delims * delim_size + src_size + 1));
    char *d = dst;
    const char *s = src;

    for (size_t i = 0; i < delims; i++) {
        std::memcpy(d, s, maxline);
        d += maxline;
        s += maxline;
        std::memcpy(d, delim, delim_size);
        d += delim_size;
    }
    const size_t rest = src_size - static_cast<size_t>(s - src);
    std::memcpy(d, s, rest);
    d[rest] = '\0';
    return dst;
}
