// SPDX-License-Identifier: MIT
// The token reader of the sender's input lines and its writing side: plain words separated by blanks, or
// double-quoted tokens that may hold blanks and a few backslash escapes.
#include <cstring>

#include "common.h"

namespace {

bool is_blank(char c) {
    return ' ' == c || '\t' == c;
}

const char *skip_blanks(const char *p) {
    while (is_blank(*p))
        p++;
    return p;
}

} // namespace

const char *get_string(const char *text, char *buffer, size_t size) {
    kvn_assert(NULL != text && NULL != buffer && 0 != size);

    const char *p = text;
    size_t n = 0;
    auto store = [&](char c) {
        if (n < size - 1)
            buffer[n++] = c;
    };

    if ('\0' == *p) {
        buffer[0] = '\0';
        return p;
    }

    p = skip_blanks(p);

    if ('"' == *p) {
        for (p++;;) {
            /* the run up to the next quote, backslash or end goes in one copy, cut to the buffer */
            const size_t run = std::strcspn(p, "\"\\");
            const size_t room = size - 1 - n, taken = run < room ? run : room;
            std::memcpy(buffer + n, p, taken);
            n += taken;
            p += run;

            if ('\0' == *p)
                return NULL;

            if ('\\' == *p) {
                switch (p[1]) {
                case '"':
                    store('"');
                    p += 2;
                    break;
                case '\\':
                    store('\\');
                    p += 2;
                    break;
                case 'n':
                    store('\n');
                    p += 2;
                    break;
                default:
                    // kept as it is; the next character is read normally
                    store('\\');
                    p++;
                    break;
                }
                continue;
            }

            /* the closing quote */
            p++;
            if ('\0' != *p && !is_blank(*p))
                return NULL;
            buffer[n] = '\0';
            return skip_blanks(p);
        }
    }

    const char *start = p;
    p += std::strcspn(p, " \t");
    n = static_cast<size_t>(p - start) < size - 1 ? static_cast<size_t>(p - start) : size - 1;
    std::memcpy(buffer, start, n);
    buffer[n] = '\0';

    return skip_blanks(p);
}

namespace {

// A token that get_string (or, for the value, the line reader) takes back as it is without quotes.
bool plain_token(const char *text, size_t len, int value) {
    if (0 == len || '"' == text[0] || is_blank(text[0]) || NULL != std::memchr(text, '\n', len))
        return false;
    if (0 != value)
        return '\r' != text[len - 1]; /* the line end is trimmed */
    return len == std::strcspn(text, " \t");
}

} // namespace

void put_string(char **str, size_t *alloc_len, size_t *offset, const char *text, int value) {
    const size_t len = std::strlen(text);

    if (plain_token(text, len, value)) {
        kvn_strncpy_alloc(str, alloc_len, offset, text, len);
        return;
    }

    kvn_chrcpy_alloc(str, alloc_len, offset, '"');
    for (const char *p = text;;) {
        const size_t run = std::strcspn(p, "\"\\\n");
        kvn_strncpy_alloc(str, alloc_len, offset, p, run);
        p += run;

        if ('\0' == *p)
            break;
        switch (*p) {
        case '"':
            kvn_strncpy_alloc(str, alloc_len, offset, "\\\"", 2);
            break;
        case '\n':
            kvn_strncpy_alloc(str, alloc_len, offset, "\\n", 2);
            break;
        default:
            // a backslash stands for itself unless the reader would take it with what follows (or with
            // the closing quote) as an escape
            if (NULL != std::strchr("\"\\n\n", p[1]))
                kvn_strncpy_alloc(str, alloc_len, offset, "\\\\", 2);
            else
                kvn_chrcpy_alloc(str, alloc_len, offset, '\\');
            break;
        }
        p++;
    }
    kvn_chrcpy_alloc(str, alloc_len, offset, '"');
}
