// SPDX-License-Identifier: MIT
/* Validators of number texts (decimal fractions, unsigned integers with or without a time suffix, 16-bit
 * numbers, octal, hexadecimal, hexadecimal byte strings, boolean words) and the suffix-aware converter. */
#include <cstdlib>
#include <cstring>

#include "common.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_xdigit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* Multiplier of a time suffix; 0 when c is none. */
uint32_t time_factor(char c) {
    // strchr also finds the terminating NUL of its list, so '\0' is ruled out first; otherwise the
    // end of a text would count as a suffix.
    return ('\0' != c && NULL != std::strchr("smhdw", c)) ? static_cast<uint32_t>(kvn_suffix_factor(c)) : 0;
}

/* Optional spaces, one or more characters of the class, optional spaces. */
template <class Pred>
int spaced_digits(const char *str, Pred digit) {
    // The digit test must refuse '\0', since that is what stops both the check for a first
    // character and the run below. Length and numeric range are not checked, so a success does not
    // mean that the value fits an integer type.
    if (str == NULL)
        return FAIL;
    while (*str == ' ')
        str++;
    if (!digit(*str))
        return FAIL;
    while (digit(*str))
        str++;
    while (*str == ' ')
        str++;
    // Whatever follows the trailing spaces fails here, so "12 3" is refused while " 12 " passes.
    return *str == '\0' ? SUCCEED : FAIL;
}

} // namespace

int is_double(const char *str) {
    if (str == NULL)
        return FAIL;
    while (*str == ' ')
        str++;
    if (*str == '\0')
        return FAIL;

    int accepted = 0;
    bool dot = false;
    for (const char *p = str; *p != '\0'; p++) {
        if ((*p == '-' && p == str) || is_digit(*p)) {
            accepted++;
        } else if (*p == '.' && !dot) {
            dot = true;
            accepted++;
        } else if (*p == ' ') {
            while (*p == ' ')
                p++;
            if (*p != '\0')
                return FAIL;
            break;
        } else {
            return FAIL;
        }
    }
    if (accepted == 1 && dot)
        return FAIL;
    return SUCCEED;
}

int is_double_suffix(const char *str) {
    if (str == NULL)
        return FAIL;
    bool dot = false;
    for (const char *p = str; *p != '\0'; p++) {
        if (*p == '-' && p == str)
            continue;
        if (is_digit(*p))
            continue;
        if (*p == '.' && !dot) {
            dot = true;
            continue;
        }
        // A suffix is taken in the last position alone: "1.5K" passes, "1K5" does not.
        if (std::strchr("KMGTsmhdw", *p) != NULL && p[1] == '\0')
            continue;
        return FAIL;
    }
    return SUCCEED;
}

int is_uint(const char *str) {
    return spaced_digits(str, is_digit);
}

int is_uint_suffix(const char *str, uint32_t *value) {
    const uint32_t max = 4294967295U;
    // The first character must be 1 to 9, which refuses an empty text, zero, leading zeros, spaces
    // and signs.
    if (str == NULL || *str < '1' || *str > '9')
        return FAIL;
    uint32_t v = 0;
    const char *p = str;
    for (; is_digit(*p); p++) {
        const uint32_t digit = static_cast<uint32_t>(*p - '0');
        // Tests v * 10 + digit against max without computing it, as the product could wrap. With v
        // = 429496729 the limit for digit 5 is 429496729 and passes; for digit 6 it is 429496728
        // and fails.
        if (v > (max - digit) / 10)
            return FAIL;
        v = v * 10 + digit;
    }
    uint32_t factor = 1;
    if (*p != '\0') {
        factor = time_factor(*p);
        if (factor == 0 || p[1] != '\0')
            return FAIL;
    }
    // The factor is at least 1 here, because 0 has already returned. Dividing max avoids a product
    // that could wrap.
    if (v > max / factor)
        return FAIL;
    if (value != NULL)
        *value = v * factor;
    return SUCCEED;
}

// Checks just the start of the text: "-12abc" passes, because nothing after the first digit is
// looked at.
int is_int_prefix(const char *str) {
    if (str == NULL)
        return FAIL;
    while (*str == ' ')
        str++;
    if (*str == '+' || *str == '-')
        str++;
    return is_digit(*str) ? SUCCEED : FAIL;
}

int is_ushort(const char *str, uint16_t *value) {
    uint64_t v;
    // Parsing into 64 bits first lets 65536 be refused instead of wrapping to 0 in the cast below.
    if (str == NULL || is_uint64_n(str, std::strlen(str), &v) != SUCCEED || v > 65535)
        return FAIL;
    if (value != NULL)
        *value = static_cast<uint16_t>(v);
    return SUCCEED;
}

int is_boolean(const char *str, uint64_t *value) {
    if (str == NULL)
        return FAIL;
    uint64_t result;
    if (is_double(str) == SUCCEED) {
        result = std::atof(str) != 0.0 ? 1 : 0;
    } else {
        // A longer text is cut to 15 characters, still more than the 11 of "unavailable", so the
        // cut cannot produce a listed word.
        char word[16];
        kvn_strlcpy(word, str, sizeof(word));
        kvn_strlower(word);
        if (str_in_list("true,t,yes,y,on,up,running,enabled,available", word, ',') == SUCCEED)
            result = 1;
        else if (str_in_list("false,f,no,n,off,down,unused,disabled,unavailable", word, ',') == SUCCEED)
            result = 0;
        else
            return FAIL;
    }
    if (value != NULL)
        *value = result;
    return SUCCEED;
}

int is_uoct(const char *str) {
    return spaced_digits(str, [](char c) { return c >= '0' && c <= '7'; });
}

int is_uhex(const char *str) {
    return spaced_digits(str, is_xdigit);
}

int is_hex_string(const char *str) {
    if (str == NULL || *str == '\0')
        return FAIL;
    for (const char *p = str;;) {
        // p[1] is read after p[0] proved to be a digit, and p[2] after both did, so no read passes
        // the NUL.
        if (!is_xdigit(p[0]) || !is_xdigit(p[1]))
            return FAIL;
        if (p[2] == '\0')
            return SUCCEED;
        if (p[2] != ' ' && p[2] != '\n')
            return FAIL;
        // One separator may end the text: "0A ff" and "0A ff\n" pass, "0Aff" fails at its third
        // character.
        p += 3;
        if (*p == '\0')
            return SUCCEED;
    }
}

double str2double(const char *str) {
    // The empty text must return here, as the index of its last character below would wrap around.
    if (str == NULL || *str == '\0')
        return 0;
    return std::atof(str) * static_cast<double>(kvn_suffix_factor(str[std::strlen(str) - 1]));
}
