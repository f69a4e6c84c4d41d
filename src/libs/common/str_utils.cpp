// SPDX-License-Identifier: MIT
/* Further text operations: substring replacement, trailing-zero removal, character removal, the sign
 * normalisation of expression texts, space trimming, case-insensitive search, comparisons and case, and
 * the escaping of control characters for printing. */
#include <cstring>

#include "common.h"

namespace {

bool is_digit_or_dot(char c) {
    return (c >= '0' && c <= '9') || c == '.';
}

bool is_sign(char c) {
    return c == '+' || c == '-';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

/* The escape of a control character: \n, \r, \t, or \x and two hexadecimal digits. */
size_t control_escape(unsigned char c, char out[4]) {
    out[0] = '\\';
    switch (c) {
    case '\n':
        out[1] = 'n';
        return 2;
    case '\r':
        out[1] = 'r';
        return 2;
    case '\t':
        out[1] = 't';
        return 2;
    default:
        out[1] = 'x';
        out[2] = kvn_num2hex(static_cast<unsigned char>(c >> 4));
        out[3] = kvn_num2hex(static_cast<unsigned char>(c & 0x0f));
        return 4;
    }
}

} // namespace

char *string_replace(const char *str, const char *sub_str1, const char *sub_str2) {
    kvn_assert(str);
    kvn_assert(sub_str1);
    kvn_assert(sub_str2);

    const size_t len1 = std::strlen(sub_str1);
    /* an empty text to replace occurs nowhere: the result is a copy */
    if (len1 == 0)
        return kvn_strdup(NULL, str);

    size_t count = 0;
    for (const char *p = std::strstr(str, sub_str1); p != NULL; p = std::strstr(p + len1, sub_str1))
        count++;
    if (count == 0)
        return kvn_strdup(NULL, str);

    const size_t len2 = std::strlen(sub_str2);
    const size_t size = std::strlen(str) - count * len1 + count * len2 + 1;
    char *result = static_cast<char *>(kvn_malloc(NULL, size));
    char *out = result;
    const char *in = str;
    for (const char *p = std::strstr(in, sub_str1); p != NULL; p = std::strstr(in, sub_str1)) {
        std::memcpy(out, in, static_cast<size_t>(p - in));
        out += p - in;
        std::memcpy(out, sub_str2, len2); // NOLINT(bugprone-not-null-terminated-result): strcpy below
        out += len2;
        in = p + len1;
    }
    std::strcpy(out, in);
    return result;
}

void kvn_replace_string(char **data, size_t l, size_t *r, const char *value) {
    kvn_assert(NULL != data && NULL != *data && NULL != r && NULL != value);
    const size_t len = std::strlen(*data);
    kvn_assert(l <= *r + 1 && *r + 1 <= len);
    const size_t block = *r + 1 - l;
    const size_t vlen = std::strlen(value);

    if (vlen != block) {
        const size_t total = len - block + vlen;
        if (vlen > block)
            *data = static_cast<char *>(kvn_realloc(*data, total + 1));
        /* the tail after index r, with its NUL, moves to begin at l + vlen */
        std::memmove(*data + l + vlen, *data + *r + 1, len - *r);
    }
    *r = l + vlen - 1;
    std::memcpy(*data + l, value, vlen);
}

void del_zeroes(char *str) {
    if (str == NULL)
        return;
    const char *dot = std::strchr(str, '.');
    /* only a plain decimal fraction: the zeros of an exponent (1.0e10) are significant */
    if (dot == NULL || std::strpbrk(dot, "eE") != NULL)
        return;
    size_t len = std::strlen(str);
    while (len > 0 && str[len - 1] == '0')
        str[--len] = '\0';
    if (len > 0 && str[len - 1] == '.')
        str[--len] = '\0';
}

void kvn_remove_chars(char *str, const char *token) {
    if (str == NULL || token == NULL || *str == '\0' || *token == '\0')
        return;
    char *out = str;
    for (const char *p = str; *p != '\0'; p++)
        if (std::strchr(token, *p) == NULL)
            *out++ = *p;
    *out = '\0';
}

void compress_signs(char *str) {
    if (str == NULL)
        return;

    /* Every run of signs becomes one sign: '-' for an odd number of minus signs, else '+'. */
    char *out = str;
    for (const char *p = str; *p != '\0';) {
        if (!is_sign(*p)) {
            *out++ = *p++;
            continue;
        }
        bool minus = false;
        for (; is_sign(*p); p++)
            if (*p == '-')
                minus = !minus;
        *out++ = minus ? '-' : '+';
    }
    *out = '\0';

    /* A sign that does not follow a digit or '.' is unary: '+' goes, '-' becomes the negation 'N'. A
     * binary '-' becomes "+N", written in a second pass from the end. Signs are no longer adjacent, so
     * the character before each sign is never changed by this pass. */
    size_t expand = 0;
    char prev = '\0';
    out = str;
    for (const char *p = str; *p != '\0'; p++) {
        const char c = *p;
        const bool binary = prev != '\0' && is_digit_or_dot(prev);
        prev = c;
        if (c == '+' && !binary)
            continue;
        if (c == '-' && !binary) {
            *out++ = 'N';
            continue;
        }
        if (c == '-')
            expand++;
        *out++ = c;
    }
    *out = '\0';
    if (expand == 0)
        return;

    const size_t len = static_cast<size_t>(out - str);
    char *w = str + len + expand;
    *w = '\0';
    for (size_t i = len; i > 0; i--) {
        const char c = str[i - 1];
        if (c == '-') {
            *--w = 'N';
            *--w = '+';
        } else {
            *--w = c;
        }
    }
}

void rtrim_spaces(char *str) {
    kvn_rtrim(str, " ");
}

void ltrim_spaces(char *str) {
    kvn_ltrim(str, " ");
}

void lrtrim_spaces(char *str) {
    ltrim_spaces(str);
    rtrim_spaces(str);
}

const char *kvn_strcasestr(const char *haystack, const char *needle) {
    if (needle == NULL || *needle == '\0')
        return haystack;
    if (haystack == NULL || *haystack == '\0')
        return NULL;
    const size_t hlen = std::strlen(haystack);
    const size_t nlen = std::strlen(needle);
    if (hlen < nlen)
        return NULL;
    for (size_t start = 0; start + nlen <= hlen; start++) {
        size_t i = 0;
        while (i < nlen && lower(haystack[start + i]) == lower(needle[i]))
            i++;
        if (i == nlen)
            return haystack + start;
    }
    return NULL;
}

size_t kvn_mismatch(const char *s1, const char *s2) {
    if (s1 == NULL || s2 == NULL)
        return s1 == s2 ? static_cast<size_t>(-1) : 0;
    for (size_t i = 0;; i++) {
        if (s1[i] != s2[i])
            return i;
        if (s1[i] == '\0')
            return static_cast<size_t>(-1);
    }
}

int starts_with(const char *str, const char *prefix) {
    if (str == NULL || prefix == NULL)
        return FAIL;
    return std::strncmp(str, prefix, std::strlen(prefix)) == 0 ? SUCCEED : FAIL;
}

int cmp_key_id(const char *key_1, const char *key_2) {
    if (key_1 == NULL || key_2 == NULL)
        return FAIL;
    auto terminator = [](char c) { return c == '\0' || c == '[' || c == ','; };
    const char *p = key_1, *q = key_2;
    while (*p == *q && !terminator(*p)) {
        p++;
        q++;
    }
    return terminator(*p) && terminator(*q) ? SUCCEED : FAIL;
}

void kvn_strlower(char *str) {
    if (str == NULL)
        return;
    for (; *str != '\0'; str++)
        *str = lower(*str);
}

void kvn_strupper(char *str) {
    if (str == NULL)
        return;
    for (; *str != '\0'; str++)
        *str = upper(*str);
}

char *kvn_escape_controls(const char *text) {
    kvn_assert(text);

    char escape[4];
    size_t len = 0;
    for (const char *p = text; *p != '\0'; p++) {
        const auto c = static_cast<unsigned char>(*p);
        len += is_control(c) ? control_escape(c, escape) : 1;
    }

    char *result = static_cast<char *>(kvn_malloc(NULL, len + 1));
    char *out = result;
    for (const char *p = text; *p != '\0'; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (!is_control(c)) {
            *out++ = *p;
            continue;
        }
        const size_t n = control_escape(c, escape);
        std::memcpy(out, escape, n);
        out += n;
    }
    *out = '\0';
    return result;
}
