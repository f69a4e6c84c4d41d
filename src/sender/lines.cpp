// SPDX-License-Identifier: MIT
// The input line format: one value of a line (host, key, optional timestamp, value) and the timestamp
// column as it goes into the request.
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "sender.h"

// The timestamp column read the way atoi reads a number, written as the unsigned form of its
// sign-extended value.
uint64_t sender_clock_value(const char *text) {
    int clock = static_cast<int>(std::strtol(text, NULL, 10));
    return static_cast<uint64_t>(static_cast<int64_t>(clock));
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
