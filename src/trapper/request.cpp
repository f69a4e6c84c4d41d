// SPDX-License-Identifier: MIT
/* The trapper's request check, the value lines it writes and the answer it gives. Everything here works on
 * one received text and knows nothing of sockets. */
#include <bit>
#include <cerrno>
#include <cstring>

/* The check of a token for bytes that need a look takes sixteen at a time with the vector instructions
 * every x86-64 processor has; OSTREL_JSON_PORTABLE keeps to the byte-wise check, which decides anyway
 * wherever such a byte is. */
#if defined(__SSE2__) && defined(__x86_64__) && !defined(OSTREL_JSON_PORTABLE)
#define TOKEN_SCAN_SSE2 1
#include <emmintrin.h>
#endif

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

namespace {

/* The buffer grown for n more bytes (the rare case of trapper_lines_reserve, kept out of the callers). */
__attribute__((noinline)) void grow_lines(trapper_lines_t *lines, size_t n) {
    size_t alloc = 0 == lines->alloc ? 4096 : lines->alloc;
    while (alloc - lines->len < n)
        alloc *= 2;
    lines->text = static_cast<char *>(kvn_realloc(lines->text, alloc));
    lines->alloc = alloc;
}

/* trapper_lines_reserve where the room is there nearly always: a comparison in the caller. */
inline void reserve(trapper_lines_t *lines, size_t n) {
    if (lines->alloc - lines->len < n)
        grow_lines(lines, n);
}

} // namespace

void trapper_lines_reserve(trapper_lines_t *lines, size_t n) {
    reserve(lines, n);
}

void trapper_lines_free(trapper_lines_t *lines) {
    kvn_free(lines->text);
    lines->alloc = lines->len = 0;
}

namespace {

#if defined(TOKEN_SCAN_SSE2)
/* The block at p when it lies in p's page, so that the load cannot fault although it may reach past the
 * token (those bytes are masked off); the address checks of a sanitizer build would take that for an
 * overflow. */
__attribute__((no_sanitize("address"))) __m128i load_in_page(const char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

/* The positions of a block, as bit masks: the bytes the token writer must look at one by one (below 0x20
 * but the tab, DEL, and the lead bytes of C1 and of U+2028/U+2029), and the blanks (space and tab). */
struct token_marks_t {
    unsigned look, blank;
};

inline token_marks_t token_marks(__m128i v) {
    const __m128i controls = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
    const __m128i others =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xc2))),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xe2)))));
    const __m128i tabs = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
    const auto tab_mask = static_cast<unsigned>(_mm_movemask_epi8(tabs));
    return {
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(controls, others))) & ~tab_mask,
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(tabs, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))))};
}

/* The blocks of a token that hold no byte which may start an escaped character, and whether they hold a
 * blank: the count of bytes from the start that need no look byte by byte. */
size_t plain_blocks(const char *token, size_t len, bool *blanks) {
    constexpr uintptr_t page = 4096;
    size_t i = 0;
    unsigned blank = 0;
    for (; i < len; i += 16) {
        __m128i v;
        unsigned in_token = 0xffffu;
        if (len - i >= 16) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(token + i));
        } else if ((reinterpret_cast<uintptr_t>(token + i) & (page - 1)) <= page - 16) {
            v = load_in_page(token + i);
            in_token = (1u << (len - i)) - 1;
        } else {
            break; /* the tail byte by byte */
        }
        const token_marks_t marks = token_marks(v);
        if (0 != (marks.look & in_token))
            break;
        blank |= marks.blank & in_token;
    }
    *blanks = 0 != blank;
    return i < len ? i : len;
}
#endif

/* The blanks between the tokens of a request, a run of them (the sender's line feed and tabs) taken in one
 * look where the block lies in its page. */
inline const char *skip_blanks(const char *p) {
    if (' ' != *p && '\t' != *p && '\n' != *p && '\r' != *p)
        return p;
#if defined(TOKEN_SCAN_SSE2)
    constexpr uintptr_t page = 4096;
    if ((reinterpret_cast<uintptr_t>(p) & (page - 1)) <= page - 16) {
        const __m128i v = load_in_page(p);
        const __m128i blank = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xffffu;
        if (0 != other)
            return p + std::countr_zero(other);
    }
#endif
    return kvn_json_skip_blanks(p);
}

/* Whether the token of len bytes at token is written as it is. */
bool is_plain_token(const char *token, size_t len, bool last) {
    const unsigned char *t = reinterpret_cast<const unsigned char *>(token);
    unsigned int cp;

    bool plain = 0 != len && '"' != token[0] && !is_blank(token[0]);
    bool blanks = false;
    size_t i = 0;
#if defined(TOKEN_SCAN_SSE2)
    if (plain)
        i = plain_blocks(token, len, &blanks);
#endif
    for (; plain && i < len; i++) {
        unsigned char cls = token_bytes.cls[t[i]];
        if (MAY_ESCAPE == cls)
            plain = 0 == escaped_char(t + i, &cp);
        else if (BLANK == cls)
            blanks = true;
    }
    /* the value is read up to the line end, blanks and all (a carriage return, which the reader would
     * remove at its end, is escaped); other tokens end at a blank */
    return plain && (last || !blanks);
}

/* The token of len bytes at token (no NUL among them, not in the lines), quoted. */
void write_quoted(trapper_lines_t *lines, const char *token, size_t len) {
    const unsigned char *t = reinterpret_cast<const unsigned char *>(token);
    unsigned int cp;

    /* an escape is at most 6 bytes, and no character of one byte or more becomes more */
    reserve(lines, 6 * len + 2);
    char *out = lines->text + lines->len;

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

/* The token of len bytes at token (no NUL among them, not in the lines). */
void write_token(trapper_lines_t *lines, const char *token, size_t len, bool last) {
    if (!is_plain_token(token, len, last)) {
        write_quoted(lines, token, len);
        return;
    }
    reserve(lines, len);
    memcpy(lines->text + lines->len, token, len);
    lines->len += len;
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
        reserve(lines, 1);
        lines->text[lines->len++] = ' ';
        write_token(lines, row.key.text, row.key.len, false);
        size_t clock_len = strlen(clock);
        reserve(lines, clock_len + 2);
        lines->text[lines->len++] = ' ';
        if (0 != clock_len) {
            memcpy(lines->text + lines->len, clock, clock_len);
            lines->len += clock_len;
            lines->text[lines->len++] = ' ';
        }
        write_token(lines, row.value.text, row.value.len, true);
        reserve(lines, 1);
        lines->text[lines->len++] = '\n';
        counts->processed++;
    }
    return SUCCEED;
}

} // namespace

namespace {

/* Containers nested deeper than this in a request are left to the lookups by name. */
#define ONE_PASS_DEPTH 64

/* A field of a value as the one-pass reading finds it: the bytes between a string's quotes, or a number. */
struct raw_field_t {
    const char *text;
    size_t len;
    int escaped;
    int plain; /* 1: written as it is (last or not), 0: quoted, -1: not known yet */
    int plain_last;
};

#if defined(TOKEN_SCAN_SSE2)
/* The string at p (its opening quote) when it has no backslash, scanned once sixteen bytes at a time: its
 * end, and how the token writer writes it (f->plain, f->plain_last); NULL when it has a backslash, a
 * byte that needs the writer's closer look, or lies at a page's end (the caller reads it the usual way). */
const char *scan_plain_string(const char *p, raw_field_t *f) {
    constexpr uintptr_t page = 4096;
    const char *q = p + 1;
    unsigned blank = 0;
    for (;; q += 16) {
        if ((reinterpret_cast<uintptr_t>(q) & (page - 1)) > page - 16)
            return NULL;
        const __m128i v = load_in_page(q);
        const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
            _mm_cmpeq_epi8(v, _mm_setzero_si128()))));
        /* the bytes before the first stop are the string's */
        const unsigned in_string = 0 == stop ? 0xffffu : (stop & (0u - stop)) - 1;
        const token_marks_t marks = token_marks(v);
        if (0 != (marks.look & in_string))
            return NULL;
        blank |= marks.blank & in_string;
        if (0 == stop)
            continue;
        q += std::countr_zero(stop);
        if ('"' != *q)
            return NULL;
        f->text = p + 1;
        f->len = static_cast<size_t>(q - p) - 1;
        f->escaped = 0;
        /* as is_plain_token tells it: no look needed, so the first byte and the blanks decide */
        const bool start = 0 != f->len && ' ' != p[1] && '\t' != p[1];
        f->plain_last = start ? 1 : 0;
        f->plain = start && 0 == blank ? 1 : 0;
        return q + 1;
    }
}
#endif

/* The string or number at p into f: the position after it, or NULL for any other value. */
const char *read_raw_field(const char *p, raw_field_t *f) {
    const char *end;
    f->plain = f->plain_last = -1;
    if ('"' == *p) {
#if defined(TOKEN_SCAN_SSE2)
        if (NULL != (end = scan_plain_string(p, f)))
            return end;
#endif
        if (NULL == (end = kvn_json_strict_string(p, &f->escaped)))
            return NULL;
        f->text = p + 1;
        f->len = static_cast<size_t>(end - p) - 2;
        return end;
    }
    if (NULL == (end = kvn_json_strict_number(p)))
        return NULL;
    f->text = p;
    f->len = static_cast<size_t>(end - p);
    f->escaped = 0;
    return end;
}

/* A field's token: a string with escapes is unescaped straight into the lines, where it stays when it is
 * written plain, and goes through `scratch` to be quoted otherwise. */
void put_field(trapper_lines_t *lines, const raw_field_t *f, bool last, field_t *scratch) {
    const int plain = last ? f->plain_last : f->plain;
    if (1 == plain) {
        reserve(lines, f->len);
        memcpy(lines->text + lines->len, f->text, f->len);
        lines->len += f->len;
        return;
    }
    if (0 == plain) {
        write_quoted(lines, f->text, f->len);
        return;
    }
    if (0 == f->escaped) {
        write_token(lines, f->text, f->len, last);
        return;
    }
    /* the token is terminated, as a field read by the lookups is: a check of a character at its end stops
     * there, not in the bytes after it */
    reserve(lines, f->len + 1);
    char *at = lines->text + lines->len;
    size_t len = kvn_json_unescape(f->text, f->len, at);
    at[len] = '\0';
    if (is_plain_token(at, len, last)) {
        lines->len += len;
        return;
    }
    if (scratch->alloc <= len) {
        scratch->alloc = len < 256 ? 256 : len + 1;
        scratch->buf = static_cast<char *>(kvn_realloc(scratch->buf, scratch->alloc));
    }
    memcpy(scratch->buf, at, len + 1);
    write_quoted(lines, scratch->buf, len);
}

/* Which of the fields of a value the name of len bytes at name is. */
enum { FIELD_HOST, FIELD_KEY, FIELD_VALUE, FIELD_CLOCK, FIELD_OTHER };

int field_of(const char *name, size_t len) {
    switch (len) {
    case 3:
        return 0 == memcmp(name, "key", 3) ? FIELD_KEY : FIELD_OTHER;
    case 4:
        return 0 == memcmp(name, "host", 4) ? FIELD_HOST : FIELD_OTHER;
    case 5:
        if (0 == memcmp(name, "value", 5))
            return FIELD_VALUE;
        return 0 == memcmp(name, "clock", 5) ? FIELD_CLOCK : FIELD_OTHER;
    default:
        return FIELD_OTHER;
    }
}

/* Whether the string at p is the name between its quotes (a mismatch stops at the terminator). */
template <size_t n>
inline bool is_quoted(const char *p, const char (&name)[n]) {
    if ('"' != p[0])
        return false;
    for (size_t i = 0; i < n - 1; i++)
        if (name[i] != p[1 + i])
            return false;
    return '"' == p[n];
}

/* The name of a pair at p, which must have no escape (an escaped name may read as any other, which the
 * lookups by name tell), and the colon after it: the position of the value, or NULL. */
const char *read_name(const char *p, const char **name, size_t *len) {
    int escaped;
    const char *end = kvn_json_strict_string(p, &escaped);
    if (NULL == end || 0 != escaped)
        return NULL;
    *name = p + 1;
    *len = static_cast<size_t>(end - p) - 2;
    end = skip_blanks(end);
    return ':' == *end ? skip_blanks(end + 1) : NULL;
}

/* The name of a pair of a value at p as a field, the names of the fields told at once; the position of
 * the value, or NULL. */
const char *read_field_name(const char *p, int *field) {
    const char *end;
    /* by the first letter, a mismatch stopping at the terminator */
    const char first = '"' == p[0] ? p[1] : '\0';
    if ('h' == first && is_quoted(p, "host")) {
        *field = FIELD_HOST, end = p + 6;
    } else if ('k' == first && is_quoted(p, "key")) {
        *field = FIELD_KEY, end = p + 5;
    } else if ('v' == first && is_quoted(p, "value")) {
        *field = FIELD_VALUE, end = p + 7;
    } else if ('c' == first && is_quoted(p, "clock")) {
        *field = FIELD_CLOCK, end = p + 7;
    } else {
        const char *name;
        size_t len;
        if (NULL == (end = read_name(p, &name, &len)))
            return NULL;
        *field = field_of(name, len);
        return end;
    }
    end = skip_blanks(end);
    return ':' == *end ? skip_blanks(end + 1) : NULL;
}

/* One element of "data" at p, an object with a non-empty "host" and "key", a string or number "value" and,
 * when there is a "clock", an unsigned number of at most the clock buffer's digits, written as its line:
 * the position after it, or NULL for any other element. */
const char *read_plain_row(const char *p, trapper_lines_t *lines, field_t *scratch) {
    raw_field_t fields[3];
    bool found[4] = {false, false, false, false};
    const char *clock = NULL;
    size_t clock_len = 0;

    if ('{' != *p)
        return NULL;
    p = skip_blanks(p + 1);
    for (;;) {
        int field;
        if (NULL == (p = read_field_name(p, &field)))
            return NULL;
        /* the first pair of a name counts, as a lookup by name finds it */
        if (FIELD_OTHER != field && found[field])
            field = FIELD_OTHER;
        if (FIELD_CLOCK == field) {
            const char *end = kvn_json_strict_number(p);
            uint64_t ts;
            if (NULL == end || static_cast<size_t>(end - p) >= 32 ||
                SUCCEED != is_uint64_n(p, static_cast<size_t>(end - p), &ts))
                return NULL;
            clock = p;
            clock_len = static_cast<size_t>(end - p);
            p = end;
        } else if (FIELD_OTHER != field) {
            p = read_raw_field(p, &fields[field]);
        } else {
            p = kvn_json_strict_value(p, ONE_PASS_DEPTH);
        }
        if (NULL == p)
            return NULL;
        if (FIELD_OTHER != field)
            found[field] = true;
        p = skip_blanks(p);
        if ('}' == *p)
            break;
        if (',' != *p)
            return NULL;
        p = skip_blanks(p + 1);
    }
    /* no escape reads as nothing: an empty field is empty between its quotes */
    if (!found[FIELD_HOST] || !found[FIELD_KEY] || !found[FIELD_VALUE] || 0 == fields[FIELD_HOST].len ||
        0 == fields[FIELD_KEY].len)
        return NULL;

    put_field(lines, &fields[FIELD_HOST], false, scratch);
    reserve(lines, 1);
    lines->text[lines->len++] = ' ';
    put_field(lines, &fields[FIELD_KEY], false, scratch);
    reserve(lines, clock_len + 2);
    lines->text[lines->len++] = ' ';
    if (NULL != clock) {
        memcpy(lines->text + lines->len, clock, clock_len);
        lines->len += clock_len;
        lines->text[lines->len++] = ' ';
    }
    put_field(lines, &fields[FIELD_VALUE], true, scratch);
    reserve(lines, 1);
    lines->text[lines->len++] = '\n';
    return p + 1;
}

/* The "data" array at p, every element written as its line: the position after it, or NULL. */
const char *read_plain_data(const char *p, trapper_lines_t *lines, trapper_counts_t *counts) {
    field_t scratch;

    if ('[' != *p)
        return NULL;
    p = skip_blanks(p + 1);
    if (']' == *p)
        return p + 1;
    for (;;) {
        if (NULL == (p = read_plain_row(p, lines, &scratch)))
            return NULL;
        counts->total++;
        counts->processed++;
        p = skip_blanks(p);
        if (']' == *p)
            return p + 1;
        if (',' != *p)
            return NULL;
        p = skip_blanks(p + 1);
    }
}

int read_plain_request(const char *text, trapper_lines_t *lines, trapper_counts_t *counts) {
    bool have_request = false, have_data = false;
    const char *p = skip_blanks(text);

    if ('{' != *p)
        return FAIL;
    p = skip_blanks(p + 1);
    for (;;) {
        const char *name;
        size_t name_len;
        if (NULL == (p = read_name(p, &name, &name_len)))
            return FAIL;
        if (!have_request && 7 == name_len && 0 == memcmp(name, "request", 7)) {
            /* another request, or this one escaped, is the lookups' to refuse or read */
            constexpr size_t len = sizeof(TRAPPER_REQUEST) - 1;
            if (0 != strncmp(p, "\"" TRAPPER_REQUEST "\"", len + 2))
                return FAIL;
            p += len + 2;
            have_request = true;
        } else if (!have_data && 4 == name_len && 0 == memcmp(name, "data", 4)) {
            p = read_plain_data(p, lines, counts);
            have_data = true;
        } else {
            p = kvn_json_strict_value(p, ONE_PASS_DEPTH);
        }
        if (NULL == p)
            return FAIL;
        p = skip_blanks(p);
        if ('}' == *p)
            break;
        if (',' != *p)
            return FAIL;
        p = skip_blanks(p + 1);
    }
    return have_request && have_data && '\0' == *skip_blanks(p + 1) ? SUCCEED : FAIL;
}

} // namespace

int trapper_read_plain_request(const char *text, trapper_lines_t *lines, trapper_counts_t *counts) {
    const size_t start = lines->len;

    *counts = {0, 0, 0};
    if (SUCCEED == read_plain_request(text, lines, counts))
        return SUCCEED;
    lines->len = start;
    *counts = {0, 0, 0};
    return FAIL;
}

int trapper_check_request(char *text, trapper_lines_t *lines, trapper_counts_t *counts, char *error,
                          size_t error_len) {
    int ret = check_request(text, lines, counts, error, error_len);
    if (SUCCEED != ret)
        make_printable(error);
    return ret;
}

int trapper_process_request(char *text, trapper_lines_t *lines, trapper_counts_t *counts, char *error,
                            size_t error_len) {
    if (SUCCEED == trapper_read_plain_request(text, lines, counts))
        return SUCCEED;
    return trapper_check_request(text, lines, counts, error, error_len);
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
