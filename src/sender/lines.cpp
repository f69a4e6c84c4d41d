// SPDX-License-Identifier: MIT
// The input line format: one value of a line (host, key, optional timestamp, value) and the timestamp
// column as it goes into the request. The tokens are read as the library's get_string reads them, but in
// place: the line is the sender's own buffer, so nothing of it is copied.
#include <cstring>

#include "log.h"
#include "sender.h"

namespace {

constexpr size_t HOST_SIZE = 2048, KEY_SIZE = 2048, CLOCK_SIZE = 32, VALUE_SIZE = 65536;

bool is_blank(char c) {
    return ' ' == c || '\t' == c;
}

char *skip_blanks(char *p) {
    while (is_blank(*p))
        p++;
    return p;
}

// One token at p, which is not the line's end: a plain word up to the next blank, or a quoted one whose
// escapes \" \\ and \n are decoded (a backslash before anything else stands for itself). At most size - 1
// characters are kept; the token is terminated where it ends and its characters moved to its start, which
// the decoding never overtakes. Gives where the next token starts, or NULL for an unterminated quote or a
// closing quote followed by more than a blank.
char *read_token(char *p, const char *end, size_t size, const char **token, size_t *len) {
    p = skip_blanks(p);
    char *out = p;
    size_t n = 0;

    if ('"' == *p) {
        for (p++;;) {
            char c = *p;
            if ('\0' == c)
                return NULL;
            if ('"' == c)
                break;
            p++;
            if ('\\' == c) {
                if ('"' == *p || '\\' == *p) {
                    c = *p++;
                } else if ('n' == *p) {
                    c = '\n';
                    p++;
                }
            }
            if (n < size - 1)
                out[n++] = c;
        }
        p++; /* the closing quote */
        if ('\0' != *p && !is_blank(*p))
            return NULL;
    } else {
        p = const_cast<char *>(kvn_find_either(p, end, ' ', '\t'));
        n = static_cast<size_t>(p - out);
        if (n > size - 1)
            n = size - 1;
    }
    char *next = skip_blanks(p);
    out[n] = '\0';
    *token = out;
    *len = n;
    return next;
}

} // namespace

int sender_clock_check(const char *text) {
    return is_uint64_n(text, std::strlen(text), NULL);
}

uint64_t sender_clock_value(const char *text) {
    uint64_t clock = 0;

    kvn_assert(SUCCEED == is_uint64_n(text, std::strlen(text), &clock));
    return clock;
}

int sender_parse_line(char *line, size_t length, int line_no, int with_timestamps, sender_line_t *out) {
    size_t len = length, clock_len;

    while (0 < len && ('\r' == line[len - 1] || '\n' == line[len - 1]))
        len--;
    line[len] = '\0';

    char *p = line;
    if ('\0' == *p || NULL == (p = read_token(p, line + len, HOST_SIZE, &out->host, &out->host_len)) ||
        0 == out->host_len) {
        ostrel_log(LOG_LVL_WARN, "[line %d] 'Hostname' required", line_no);
        return FAIL;
    }

    if (1 == out->host_len && '-' == out->host[0]) {
        if (NULL == SENDER_HOSTNAME) {
            ostrel_log(LOG_LVL_WARN,
                       "[line %d] '-' encountered as 'Hostname', but no default hostname was specified",
                       line_no);
            return FAIL;
        }
        out->host_len = kvn_strlcpy(out->host_copy, SENDER_HOSTNAME, sizeof(out->host_copy));
        if (out->host_len >= sizeof(out->host_copy))
            out->host_len = sizeof(out->host_copy) - 1;
        out->host = out->host_copy;
    }

    if ('\0' == *p || NULL == (p = read_token(p, line + len, KEY_SIZE, &out->key, &out->key_len)) ||
        0 == out->key_len) {
        ostrel_log(LOG_LVL_WARN, "[line %d] 'Key' required", line_no);
        return FAIL;
    }

    out->clock = NULL;
    if (0 != with_timestamps) {
        if ('\0' == *p || NULL == (p = read_token(p, line + len, CLOCK_SIZE, &out->clock, &clock_len)) ||
            0 == clock_len) {
            ostrel_log(LOG_LVL_WARN, "[line %d] 'Timestamp' required", line_no);
            return FAIL;
        }
        // a sign, a letter or more than the clock holds would be sent as another time
        if (SUCCEED != is_uint64_n(out->clock, clock_len, NULL)) {
            ostrel_log(LOG_LVL_WARN,
                       "[line %d] 'Timestamp' is not a whole number from 0 to 18446744073709551615", line_no);
            return FAIL;
        }
    }

    if ('\0' == *p) {
        ostrel_log(LOG_LVL_WARN, "[line %d] 'Key value' required", line_no);
        return FAIL;
    }

    // a quoted value is one token; anything else is the rest of the line, inner and trailing blanks included
    if ('"' == *p) {
        if (NULL == read_token(p, line + len, VALUE_SIZE, &out->value, &out->value_len) ||
            0 == out->value_len) {
            ostrel_log(LOG_LVL_WARN, "[line %d] 'Key value' required", line_no);
            return FAIL;
        }
        // an escaped line feed at its end is removed like the line's own end
        char *value = const_cast<char *>(out->value);
        while (0 < out->value_len && ('\r' == value[out->value_len - 1] || '\n' == value[out->value_len - 1]))
            value[--out->value_len] = '\0';
    } else {
        // the rest of the line, whose end has already been trimmed
        out->value = p;
        out->value_len = static_cast<size_t>(line + len - p);
        if (out->value_len > VALUE_SIZE - 1) {
            out->value_len = VALUE_SIZE - 1;
            p[out->value_len] = '\0';
        }
    }
    return SUCCEED;
}
