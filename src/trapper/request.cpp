// SPDX-License-Identifier: MIT
/* The trapper's request check, the value lines it writes and the answer it gives. Everything here works on
 * one received text and knows nothing of sockets. */
#include <cerrno>
#include <cstring>

#include "json.h"
#include "log.h"
#include "trapper.h"

namespace {

#define TRAPPER_REQUEST "sender data"

/* A field of a value: its bytes (not terminated), in the request's text when they need no unescaping, else
 * in the field's heap buffer, which is kept between the values of a request and released at its end. */
struct field_t {
    const char *text = NULL;
    size_t len = 0;
    char *buf = NULL;
    size_t alloc = 0;

    field_t() = default;
    field_t(const field_t &) = delete;
    field_t &operator=(const field_t &) = delete;
    ~field_t() {
        kvn_free(buf);
    }
};

struct row_buffers {
    field_t host, key, value;
};

bool is_blank(char c) {
    return ' ' == c || '\t' == c;
}

/* The fields of one element of "data", each the first pair of its name, found in one walk over the pairs
 * (NULL: none before the end or before an element that is not a pair). */
struct row_fields {
    char *host, *key, *value, *clock;
};

void find_fields(const kvn_json_span_t *jp_row, row_fields *f) {
    kvn_json_pair_t pair;
    /* an escaped name is unescaped in whole characters into 15 bytes at most: one longer than a field's
     * name is never cut down to it */
    char name[16];
    int missing = 4;

    f->host = f->key = f->value = f->clock = NULL;
    for (char *p = NULL;
         0 != missing && NULL != (p = kvn_json_pair_walk(jp_row, p, &pair, name, sizeof(name)));) {
        char **field;
        switch (pair.name_len) {
        case 3:
            field = 0 == memcmp(pair.name, "key", 3) ? &f->key : NULL;
            break;
        case 4:
            field = 0 == memcmp(pair.name, "host", 4) ? &f->host : NULL;
            break;
        case 5:
            field = 0 == memcmp(pair.name, "value", 5)
                        ? &f->value
                        : (0 == memcmp(pair.name, "clock", 5) ? &f->clock : NULL);
            break;
        default:
            field = NULL;
        }
        if (NULL != field && NULL == *field) {
            *field = p;
            missing--;
        }
    }
}

/* A string or number field whose value starts at p, in an object that ends at end, as
 * kvn_json_value_by_name_dyn reads it. A string without a backslash is its bytes between the quotes as
 * they are; any other value is read into the heap buffer, and no value is longer unescaped than its text,
 * so a buffer of the rest of the object takes it whole without measuring it first. */
int read_field(char *p, const char *end, field_t *f) {
    if ('"' == *p) {
        size_t n = strcspn(p + 1, "\"\\");
        if ('"' == p[1 + n]) {
            f->text = p + 1;
            f->len = n;
            return SUCCEED;
        }
    }
    size_t room = static_cast<size_t>(end - p) + 1;
    if (f->alloc < room) {
        f->alloc = room < 256 ? 256 : room;
        f->buf = static_cast<char *>(kvn_realloc(f->buf, f->alloc));
    }
    kvn_assert(NULL != f->buf);
    int is_null;
    if (NULL == kvn_json_decode_value(p, f->buf, f->alloc, &is_null) || 0 != is_null)
        return FAIL;
    f->text = f->buf;
    f->len = strlen(f->buf);
    return SUCCEED;
}

/* Reads one element of "data". FAIL when it is not an object with a non-empty "host" and "key", a string
 * or number "value", and, when there is a "clock", an unsigned number. *end is the position after the
 * element when it is an object, else NULL. */
int read_row(char *p, row_buffers *row, char *clock, size_t clock_len, char **end) {
    kvn_json_span_t jp_row;
    row_fields f;

    *end = NULL;
    if ('{' != *p || SUCCEED != kvn_json_brackets_open(p, &jp_row))
        return FAIL;
    *end = jp_row.end + 1;
    find_fields(&jp_row, &f);
    if (NULL == f.host || SUCCEED != read_field(f.host, jp_row.end, &row->host) || 0 == row->host.len)
        return FAIL;
    if (NULL == f.key || SUCCEED != read_field(f.key, jp_row.end, &row->key) || 0 == row->key.len)
        return FAIL;
    if (NULL == f.value || SUCCEED != read_field(f.value, jp_row.end, &row->value))
        return FAIL;

    *clock = '\0';
    if (NULL != f.clock) {
        uint64_t ts;
        if ((*f.clock < '0' || *f.clock > '9') ||
            NULL == kvn_json_decode_value(f.clock, clock, clock_len, NULL) ||
            SUCCEED != is_uint64_n(clock, strlen(clock), &ts))
            return FAIL;
    }
    return SUCCEED;
}

/* A refusal's reason quotes the peer's text, and it goes into the log and the answer: control bytes (a
 * line feed would start a forged log line) and broken UTF-8 (the answer must stay a valid JSON document)
 * each become '?'. */
void make_printable(char *text) {
    kvn_replace_invalid_utf8(text);
    for (char *p = text; '\0' != *p; p++) {
        if (0x20 > static_cast<unsigned char>(*p) || 0x7f == *p)
            *p = '?';
    }
}

/* The characters of a token that are written as escapes: those that end or forge a line for some reader
 * (line feed, carriage return, NEL, the Unicode line and paragraph separators) or drive a terminal (the
 * other C0 and C1 controls and DEL). A tab stays itself: it is a blank, which quotes keep as it is.
 * Returns the length of the character at p when it is one of them, its code point in *cp; 0 for any other
 * (a broken UTF-8 byte included: it is no character). */
size_t escaped_char(const unsigned char *p, unsigned int *cp) {
    if ((0x20 > *p && '\t' != *p) || 0x7f == *p) {
        *cp = *p;
        return 1;
    }
    if (0xc2 == p[0] && 0x80 <= p[1] && 0x9f >= p[1]) {
        *cp = p[1];
        return 2;
    }
    if (0xe2 == p[0] && 0x80 == p[1] && (0xa8 == p[2] || 0xa9 == p[2])) {
        *cp = 0x2000u + (p[2] - 0x80u);
        return 3;
    }
    return 0;
}

/* Byte classes of the token writer: what may start an escaped character, a blank, and what a quoted
 * token escapes itself. */
enum : unsigned char { PLAIN_BYTE = 0, MAY_ESCAPE = 1, BLANK = 2, QUOTED_ESCAPE = 4 };

struct token_table {
    unsigned char cls[256];
    constexpr token_table() : cls{} {
        for (int c = 0; c < 0x20; c++)
            cls[c] = MAY_ESCAPE;
        cls[0x7f] = cls[0xc2] = cls[0xe2] = MAY_ESCAPE;
        cls[static_cast<unsigned char>('\t')] = BLANK; /* a tab is a blank, not escaped */
        cls[static_cast<unsigned char>(' ')] = BLANK;
        cls[static_cast<unsigned char>('"')] = cls[static_cast<unsigned char>('\\')] = QUOTED_ESCAPE;
    }
};
constexpr token_table token_bytes;

inline bool may_escape(unsigned char c) {
    return MAY_ESCAPE == token_bytes.cls[c];
}

} // namespace

void trapper_lines_reserve(trapper_lines_t *lines, size_t n) {
    if (lines->alloc - lines->len >= n)
        return;
    size_t alloc = 0 == lines->alloc ? 4096 : lines->alloc;
    while (alloc - lines->len < n)
        alloc *= 2;
    lines->text = static_cast<char *>(kvn_realloc(lines->text, alloc));
    lines->alloc = alloc;
}

void trapper_lines_free(trapper_lines_t *lines) {
    kvn_free(lines->text);
    lines->alloc = lines->len = 0;
}

namespace {

/* The token of len bytes at token (no NUL among them). */
void write_token(trapper_lines_t *lines, const char *token, size_t len, bool last) {
    const unsigned char *t = reinterpret_cast<const unsigned char *>(token);
    unsigned int cp;

    bool plain = 0 != len && '"' != token[0] && !is_blank(token[0]);
    bool blanks = false;
    for (size_t i = 0; plain && i < len; i++) {
        unsigned char cls = token_bytes.cls[t[i]];
        if (MAY_ESCAPE == cls)
            plain = 0 == escaped_char(t + i, &cp);
        else if (BLANK == cls)
            blanks = true;
    }
    /* the value is read up to the line end, blanks and all (a carriage return, which the reader would
     * remove at its end, is escaped); other tokens end at a blank */
    if (plain && !last)
        plain = !blanks;

    /* an escape is at most 6 bytes, and no character of one byte or more becomes more */
    trapper_lines_reserve(lines, plain ? len : 6 * len + 2);
    char *out = lines->text + lines->len;
    if (plain) {
        memcpy(out, token, len);
        lines->len += len;
        return;
    }

    *out++ = '"';
    for (size_t i = 0; i < len;) {
        size_t n;
        // (a byte that needs nothing is copied here and, after a check, in the last branch)
        if (0 == (token_bytes.cls[t[i]] & (MAY_ESCAPE | QUOTED_ESCAPE))) { // NOLINT(bugprone-branch-clone)
            *out++ = static_cast<char>(t[i++]);
        } else if ('"' == t[i] || '\\' == t[i]) {
            *out++ = '\\';
            *out++ = static_cast<char>(t[i++]);
        } else if ('\n' == t[i]) {
            *out++ = '\\';
            *out++ = 'n';
            i++;
        } else if (may_escape(t[i]) && 0 != (n = escaped_char(t + i, &cp))) {
            static const char hex[] = "0123456789abcdef";
            *out++ = '\\';
            *out++ = 'u';
            *out++ = hex[(cp >> 12) & 0xf];
            *out++ = hex[(cp >> 8) & 0xf];
            *out++ = hex[(cp >> 4) & 0xf];
            *out++ = hex[cp & 0xf];
            i += n;
        } else {
            *out++ = static_cast<char>(t[i++]);
        }
    }
    *out++ = '"';
    lines->len = static_cast<size_t>(out - lines->text);
}

} // namespace

void trapper_write_token(trapper_lines_t *lines, const char *token, int last) {
    write_token(lines, token, strlen(token), 0 != last);
}

namespace {

int check_request(char *text, trapper_lines_t *lines, trapper_counts_t *counts, char *error,
                  size_t error_len) {
    kvn_json_span_t jp, jp_data;
    char request[2048];

    counts->processed = 0;
    counts->failed = 0;
    counts->total = 0;

    if (SUCCEED != kvn_json_open(text, &jp)) {
        kvn_snprintf(error, error_len, "cannot parse request: %s", kvn_json_strerror());
        return FAIL;
    }
    if (SUCCEED != kvn_json_value_by_name(&jp, "request", request, sizeof(request))) {
        kvn_snprintf(error, error_len, "cannot find the \"request\" tag");
        return FAIL;
    }
    if (0 != strcmp(request, TRAPPER_REQUEST)) {
        kvn_snprintf(error, error_len, "unsupported request \"%.64s\"", request);
        return FAIL;
    }
    if (SUCCEED != kvn_json_brackets_by_name(&jp, "data", &jp_data) || '[' != *jp_data.start) {
        kvn_snprintf(error, error_len, "cannot find the \"data\" array");
        return FAIL;
    }

    row_buffers row;
    char clock[32];

    /* an element that is an object has its end found once: the walk to the next element goes on after it */
    char *end;
    for (char *p = kvn_json_next(&jp_data, NULL); NULL != p;
         p = kvn_json_next(&jp_data, NULL != end ? end : p)) {
        counts->total++;

        if (SUCCEED != read_row(p, &row, clock, sizeof(clock), &end)) {
            counts->failed++;
            ostrel_log(LOG_LVL_DEBUG, "value %d of the request is not usable", counts->total);
            continue;
        }

        write_token(lines, row.host.text, row.host.len, false);
        trapper_lines_reserve(lines, 1);
        lines->text[lines->len++] = ' ';
        write_token(lines, row.key.text, row.key.len, false);
        size_t clock_len = strlen(clock);
        trapper_lines_reserve(lines, clock_len + 2);
        lines->text[lines->len++] = ' ';
        if (0 != clock_len) {
            memcpy(lines->text + lines->len, clock, clock_len);
            lines->len += clock_len;
            lines->text[lines->len++] = ' ';
        }
        write_token(lines, row.value.text, row.value.len, true);
        trapper_lines_reserve(lines, 1);
        lines->text[lines->len++] = '\n';
        counts->processed++;
    }
    return SUCCEED;
}

} // namespace

int trapper_process_request(char *text, trapper_lines_t *lines, trapper_counts_t *counts, char *error,
                            size_t error_len) {
    int ret = check_request(text, lines, counts, error, error_len);
    if (SUCCEED != ret)
        make_printable(error);
    return ret;
}

void trapper_build_answer(kvn_json_writer_t *json, int result, const trapper_counts_t *counts, double seconds,
                          const char *error) {
    char info[1024];

    if (SUCCEED == result) {
        kvn_json_addstring(json, "response", "success", JSON_VALUE_STRING);
        kvn_snprintf(info, sizeof(info), "processed: %d; failed: %d; total: %d; seconds spent: %.6f",
                     counts->processed, counts->failed, counts->total, seconds);
        kvn_json_addstring(json, "info", info, JSON_VALUE_STRING);
    } else {
        kvn_json_addstring(json, "response", "failed", JSON_VALUE_STRING);
        kvn_json_addstring(json, "info", error, JSON_VALUE_STRING);
    }
}
