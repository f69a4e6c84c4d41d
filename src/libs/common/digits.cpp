// SPDX-License-Identifier: MIT
// Unsigned 64-bit numbers with unit suffixes, and hexadecimal digit conversions.
#include <cstring>

#include "common.h"

int is_uint64_n(const char *str, size_t n, uint64_t *value) {
    if (*str == '\0' || n == 0)
        return FAIL;
    uint64_t result = 0;
    for (size_t i = 0; i < n && str[i] != '\0'; i++) {
        if (str[i] < '0' || str[i] > '9')
            return FAIL;
        uint64_t d = static_cast<uint64_t>(str[i] - '0');
        if (result > (UINT64_MAX - d) / 10)
            return FAIL;
        result = result * 10 + d;
    }
    if (value != nullptr)
        *value = result;
    return SUCCEED;
}

uint64_t kvn_suffix_factor(char c) {
    switch (c) {
    case 'K':
        return 1024ULL;
    case 'M':
        return 1024ULL * 1024;
    case 'G':
        return 1024ULL * 1024 * 1024;
    case 'T':
        return 1024ULL * 1024 * 1024 * 1024;
    case 'm':
        return 60;
    case 'h':
        return 3600;
    case 'd':
        return 86400;
    case 'w':
        return 604800;
    default: /* 's' and letters without a factor */
        return 1;
    }
}

int str2uint64(const char *str, const char *suffixes, uint64_t *value) {
    size_t len = std::strlen(str);
    if (len == 0)
        return FAIL;
    uint64_t factor = 1;
    char last = str[len - 1];
    if (std::strchr(suffixes, last) != nullptr) {
        factor = kvn_suffix_factor(last);
        len--;
    }
    uint64_t digits;
    if (len == 0 || is_uint64_n(str, len, &digits) != SUCCEED)
        return FAIL;
    /* a product beyond 64 bits would wrap into an unrelated, possibly small, number */
    if (digits > UINT64_MAX / factor)
        return FAIL;
    *value = digits * factor;
    return SUCCEED;
}

char kvn_num2hex(unsigned char c) {
    return static_cast<char>(c < 10 ? '0' + c : 'a' + c - 10);
}

unsigned char kvn_hex2num(char c) {
    // a plain char, as the callers pass it: a byte above 0x7f keeps the result it always had
    int value = c; // NOLINT(bugprone-signed-char-misuse)
    return static_cast<unsigned char>(value <= 0x60 ? value - 0x30 : value - 0x57);
}
