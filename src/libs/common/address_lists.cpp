// SPDX-License-Identifier: MIT
/* Address and list matching: the dotted IPv4 form, the full IPv6 form, and whether an address or a number
 * belongs to a comma-separated list of items and ranges. The lists are only read: every item is scanned in
 * place through a bounded view, so no list is ever cut, changed or read past its terminator. */
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

#include "common.h"
#include "log.h"

namespace {

bool is_space(char c) {
    return 0 != std::isspace(static_cast<unsigned char>(c));
}

bool is_digit(char c) {
    return 0 != std::isdigit(static_cast<unsigned char>(c));
}

/* Reads a signed decimal number the way "%d" does (leading white space, an optional sign, at least one
 * digit) from the front of `s` and advances `s` past it. Values beyond the range of int are clamped. */
bool scan_int(std::string_view &s, int *value) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i]))
        i++;
    bool negative = false;
    if (i < s.size() && ('-' == s[i] || '+' == s[i]))
        negative = ('-' == s[i++]);
    if (i >= s.size() || !is_digit(s[i]))
        return false;
    long long n = 0;
    for (; i < s.size() && is_digit(s[i]); i++) {
        if (n <= static_cast<long long>(INT_MAX) + 1)
            n = n * 10 + (s[i] - '0');
    }
    if (negative)
        n = -n;
    if (n > INT_MAX)
        n = INT_MAX;
    if (n < INT_MIN)
        n = INT_MIN;
    *value = static_cast<int>(n);
    s.remove_prefix(i);
    return true;
}

/* The same as "%llu": an optional sign is accepted and a minus negates modulo 2^64; values beyond the range
 * saturate to the largest value. */
bool scan_uint64(std::string_view &s, uint64_t *value) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i]))
        i++;
    bool negative = false;
    if (i < s.size() && ('-' == s[i] || '+' == s[i]))
        negative = ('-' == s[i++]);
    if (i >= s.size() || !is_digit(s[i]))
        return false;
    uint64_t n = 0;
    bool overflow = false;
    for (; i < s.size() && is_digit(s[i]); i++) {
        auto digit = static_cast<uint64_t>(s[i] - '0');
        if (n > (UINT64_MAX - digit) / 10)
            overflow = true;
        else
            n = n * 10 + digit;
    }
    if (overflow)
        n = UINT64_MAX;
    else if (negative)
        n = 0 - n;
    *value = n;
    s.remove_prefix(i);
    return true;
}

/* A literal character of a scan format. */
bool scan_char(std::string_view &s, char c) {
    if (s.empty() || s.front() != c)
        return false;
    s.remove_prefix(1);
    return true;
}

/* Four numbers as "%d.%d.%d.%d" reads them; text after the fourth number is ignored. */
bool scan_ip4(std::string_view s, int n[4]) {
    for (int i = 0; i < 4; i++) {
        if (0 != i && !scan_char(s, '.'))
            return false;
        if (!scan_int(s, &n[i]))
            return false;
    }
    return true;
}

/* atoi: leading white space, an optional sign and the digits that follow; no digits give 0. */
int scan_atoi(std::string_view s) {
    int value = 0;
    return scan_int(s, &value) ? value : 0;
}

/* Calls `match` for each item of a comma-separated list until it returns true. A list that ends with a
 * comma ends there: the empty last item is not looked at. */
template <typename F>
bool list_any(const char *list, F match) {
    std::string_view rest(list);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        if (match(item))
            return true;
        if (std::string_view::npos == comma)
            break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

bool is_hex(char c) {
    return 0 != std::isxdigit(static_cast<unsigned char>(c));
}

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

} // namespace

int is_ip4(const char *ip) {
    ostrel_log(LOG_LVL_DEBUG, "In %s() ip:'%s'", "is_ip4", ip);

    int res = FAIL, digits = 0, dots = 0;
    const char *p = ip;
    for (; '\0' != *p; p++) {
        if (is_digit(*p)) {
            digits++;
        } else if ('.' == *p && 0 < digits && 3 >= digits) {
            dots++;
            digits = 0;
        } else {
            break;
        }
    }
    if ('\0' == *p && 3 == dots && 0 < digits && 3 >= digits)
        res = SUCCEED;

    ostrel_log(LOG_LVL_DEBUG, "End of %s():%s", "is_ip4", kvn_result_string(res));
    return res;
}

int is_ip(const char *ip) {
    ostrel_log(LOG_LVL_DEBUG, "In is_ip() ip:'%s'", ip);
    if (SUCCEED == is_ip4(ip))
        return SUCCEED;

    /* an IPv6 address in any form the system reads, the %scope forms included */
    struct addrinfo hints, *res = NULL;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    if (NULL == std::strchr(ip, ':') || 0 != getaddrinfo(ip, NULL, &hints, &res))
        return FAIL;
    freeaddrinfo(res);
    return SUCCEED;
}

int expand_ipv6(const char *ip, char *str, size_t str_len) {
    const std::string_view text(ip);

    size_t colons = 0;
    for (char c : text)
        if (':' == c)
            colons++;
    if (2 > colons || 7 < colons)
        return FAIL;

    if (':' == text.front() && ':' != text[1])
        return FAIL;
    if (':' == text.back() && ':' != text[text.size() - 2])
        return FAIL;

    unsigned groups[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t slot = 0;
    unsigned group = 0;
    int group_digits = 0;
    bool compressed = false;

    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (is_hex(c)) {
            if (4 == group_digits)
                return FAIL;
            group = group * 16 + hex_value(c);
            group_digits++;
            continue;
        }
        if (':' != c)
            return FAIL;

        if (0 < i && ':' == text[i - 1]) {
            /* two colons in a row stand for the zero groups the text is short of */
            if (compressed)
                return FAIL;
            compressed = true;
            std::string_view after = text.substr(i + 1);
            size_t to_come = 0;
            if (!after.empty()) {
                to_come = 1;
                for (char a : after)
                    if (':' == a)
                        to_come++;
            }
            if (8 < slot + to_come)
                return FAIL;
            slot = 8 - to_come;
            continue;
        }

        if (8 <= slot)
            return FAIL;
        groups[slot++] = group;
        group = 0;
        group_digits = 0;
    }

    if (':' != text.back()) {
        if (8 <= slot)
            return FAIL;
        groups[slot] = group;
    }

    kvn_snprintf(str, str_len, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", groups[0], groups[1], groups[2],
                 groups[3], groups[4], groups[5], groups[6], groups[7]);
    return SUCCEED;
}

int ip_in_list(const char *list, const char *ip) {
    ostrel_log(LOG_LVL_DEBUG, "In ip_in_list(list:%s,ip:%s)", list, ip);

    int res = FAIL;
    int addr[4];
    if (scan_ip4(ip, addr) && '\0' != *list) {
        bool found = list_any(list, [&addr](std::string_view item) {
            int upper = 0;
            size_t dash = item.find('-');
            if (std::string_view::npos != dash) {
                std::string_view bound = item.substr(dash + 1);
                if (!scan_int(bound, &upper))
                    return false;
                item = item.substr(0, dash);
            }
            int n[4];
            if (!scan_ip4(item, n))
                return false;
            if (std::string_view::npos == dash)
                upper = n[3];
            return n[0] == addr[0] && n[1] == addr[1] && n[2] == addr[2] && n[3] <= addr[3] &&
                   addr[3] <= upper;
        });
        if (found)
            res = SUCCEED;
    }

    ostrel_log(LOG_LVL_DEBUG, "End of ip_in_list():%s", kvn_result_string(res));
    return res;
}

int int_in_list(const char *list, int value) {
    ostrel_log(LOG_LVL_DEBUG, "In %s() list:'%s' value:%d", "int_in_list", list, value);

    bool found = list_any(list, [value](std::string_view item) {
        std::string_view s = item;
        int lo = 0, hi = 0;
        if (scan_int(s, &lo) && scan_char(s, '-') && scan_int(s, &hi))
            return lo <= value && value <= hi;
        return scan_atoi(item) == value;
    });
    int res = found ? SUCCEED : FAIL;

    ostrel_log(LOG_LVL_DEBUG, "End of %s():%s", "int_in_list", kvn_result_string(res));
    return res;
}

int uint64_in_list(const char *list, uint64_t value) {
    ostrel_log(LOG_LVL_DEBUG, "In %s() list:'%s' value:%llu", "uint64_in_list", list,
               static_cast<unsigned long long>(value));

    bool found = list_any(list, [value](std::string_view item) {
        std::string_view s = item;
        uint64_t lo = 0, hi = 0;
        if (scan_uint64(s, &lo)) {
            if (scan_char(s, '-') && scan_uint64(s, &hi))
                return lo <= value && value <= hi;
            return lo == value;
        }
        return false;
    });
    int res = found ? SUCCEED : FAIL;

    ostrel_log(LOG_LVL_DEBUG, "End of %s():%s", "uint64_in_list", kvn_result_string(res));
    return res;
}
