// The input line format: one value of a line (host, key, optional timestamp, value) and the timestamp
// column as it goes into the request.
#include <cstring>

#include "log.h"
#include "sender.h"

int sender_clock_check(const char *text) {
    return is_uint64_n(text, std::strlen(text), NULL);
}

uint64_t sender_clock_value(const char *text) {
    uint64_t clock = 0;

    kvn_assert(SUCCEED == is_uint64_n(text, std::strlen(text), &clock));
    return clock;
}

int sender_parse_line(const char *line, int line_no, int with_timestamps, sender_line_t *out) {
    const char *p = line;

    if ('\0' == *p || NULL == (p = get_string(p, out->host, sizeof(out->host))) || '\0' == *out->host) {
        ostrel_log(LOG_LVL_WARN, "[line %d] 'Hostname' required", line_no);
        return FAIL;
    }

    if (0 == std::strcmp(out->host, "-")) {
        if (NULL == SENDER_HOSTNAME) {
            ostrel_log(LOG_LVL_WARN,
                       "[line %d] '-' encountered as 'Hostname', but no default hostname was specified",
                       line_no);
            return FAIL;
        }
        kvn_strlcpy(out->host, SENDER_HOSTNAME, sizeof(out->host));
    }

    if ('\0' == *p || NULL == (p = get_string(p, out->key, sizeof(out->key))) || '\0' == *out->key) {
        ostrel_log(LOG_LVL_WARN, "[line %d] 'Key' required", line_no);
        return FAIL;
    }

    if (0 != with_timestamps) {
        if ('\0' == *p || NULL == (p = get_string(p, out->clock, sizeof(out->clock))) ||
            '\0' == *out->clock) {
            ostrel_log(LOG_LVL_WARN, "[line %d] 'Timestamp' required", line_no);
            return FAIL;
        }
        // a sign, a letter or more than the clock holds would be sent as another time
        if (SUCCEED != sender_clock_check(out->clock)) {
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
        if (NULL == get_string(p, out->value, sizeof(out->value)) || '\0' == *out->value) {
            ostrel_log(LOG_LVL_WARN, "[line %d] 'Key value' required", line_no);
            return FAIL;
        }
        // an escaped line feed at its end is removed like the line's own end
        kvn_rtrim(out->value, "\r\n");
    } else {
        // the rest of the line, whose end has already been trimmed
        kvn_strlcpy(out->value, p, sizeof(out->value));
    }
    return SUCCEED;
}
