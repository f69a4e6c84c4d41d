/* JSON writer: builds a document in place in one growing text, inserting every element before the closing
 * bracket of the innermost open container, so the text is a closed document after every operation. */
#include <bit>
#include <charconv>
#include <cstring>

/* The escape search takes sixteen bytes at a time with the vector instructions every x86-64 processor
 * has; OSTREL_JSON_PORTABLE keeps to the word-wise search that works everywhere. */
#if defined(__SSE2__) && defined(__x86_64__) && !defined(OSTREL_JSON_PORTABLE)
#define JSON_ESCAPE_SSE2 1
#include <emmintrin.h>
#endif

#include "json.h"

namespace {

/* Every byte's escaped form: its size, 1 (unchanged), 2 (\x) or 6 (\u00xx), and its bytes. */
struct escape_table_t {
    unsigned char size[256];
    char text[256][8];

    constexpr escape_table_t() : size(), text() {
        constexpr char hex[] = "0123456789abcdef";
        for (int c = 0; c < 256; c++) {
            if (c < 0x20) {
                const char u[8] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0f], '\0', '\0'};
                for (int k = 0; k < 8; k++)
                    text[c][k] = u[k];
                size[c] = 6;
            } else {
                text[c][0] = static_cast<char>(c);
                size[c] = 1;
            }
        }
        const char pairs[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                 {'\r', 'r'}, {'"', '"'},  {'/', '/'},  {'\\', '\\'}};
        for (const auto &p : pairs) {
            const auto c = static_cast<unsigned char>(p[0]);
            text[c][0] = '\\';
            text[c][1] = p[1];
            size[c] = 2;
        }
    }
};

constexpr escape_table_t escape;

/* The fixed-size copy of a short tail, and the indentation written in one go where there is room. */
struct tail_t {
    char bytes[16];
};
constexpr char indentation[17] = "\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";

/* Size of s once escaped (no quotes, no terminator), given its length. */
size_t json_escaped_length(const char *s, size_t raw) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t escaped = 0;

    for (size_t i = 0; i < raw; i++)
        escaped += escape.size[p[i]];
    return escaped;
}

/* Eight bytes of memory as a word whose low byte is the first byte, and back. */
uint64_t load_word(const unsigned char *p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

void store_word(char *out, uint64_t word) {
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    std::memcpy(out, &word, 8);
}

#if defined(JSON_ESCAPE_SSE2)
/* One bit for each of the sixteen bytes that needs an escape: below 0x20, a double quote, a slash or a
 * backslash. */
unsigned escape_mask(__m128i v) {
    const __m128i below = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1f)), _mm_setzero_si128());
    const __m128i marks = _mm_or_si128(
        _mm_or_si128(below, _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return static_cast<unsigned>(_mm_movemask_epi8(marks));
}

/* Position of the first byte of the word (from its low byte) that needs an escape; 8 when none does. */
size_t first_escape(uint64_t word) {
    const unsigned mask = escape_mask(_mm_cvtsi64_si128(static_cast<long long>(word))) | 0x100;
    return static_cast<size_t>(std::countr_zero(mask));
}
#else
size_t first_escape(uint64_t x) {
    /* each byte to escape marked by its high bit: the lowest mark is exact, marks above it may be false */
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return (v - ones) & ~v; };
    const uint64_t marks = (((x - ones * 0x20) & ~x) | has_zero(x ^ (ones * '"')) |
                            has_zero(x ^ (ones * '/')) | has_zero(x ^ (ones * '\\'))) &
                           highs;
    return (0 == marks) ? 8 : static_cast<size_t>(std::countr_zero(marks)) / 8;
}
#endif

/* Writes the escaped form of c. With `slack` (room for eight bytes at out) all eight bytes of its table
 * entry are stored at once. */
template <bool slack>
char *json_escape_byte(char *out, unsigned char c) {
    if constexpr (slack)
        std::memcpy(out, escape.text[c], 8);
    else
        for (int k = 0; k < escape.size[c]; k++)
            out[k] = escape.text[c][k];
    return out + escape.size[c];
}

/* Writes the raw bytes of s escaped (no terminator) and returns the position after them. Blocks of bytes
 * that need no escape are copied whole; a block is stored whole even when it holds one, since the bytes
 * left of the value take at least as many bytes of output, and the search goes on after the escaped byte.
 * With `slack` (room for eight more bytes after the output) escapes are stored as whole table entries and
 * the last bytes of a value are taken as one word too. */
template <bool slack>
char *json_escape_copy(char *out, const char *s, size_t raw) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;

#if defined(JSON_ESCAPE_SSE2)
    while (i + 16 <= raw) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
        const unsigned mask = escape_mask(v);
        if (0 == mask) {
            out += 16;
            i += 16;
        } else {
            const size_t plain = static_cast<size_t>(std::countr_zero(mask));
            out = json_escape_byte<slack>(out + plain, p[i + plain]);
            i += plain + 1;
        }
    }
#endif
    while (i + 8 <= raw) {
        const uint64_t word = load_word(p + i);
        store_word(out, word);
        const size_t plain = first_escape(word);
        if (8 == plain) {
            out += 8;
            i += 8;
        } else {
            out = json_escape_byte<slack>(out + plain, p[i + plain]);
            i += plain + 1;
        }
    }
    const size_t rest = raw - i;
    if (slack && 0 < rest) {
        /* the rest as one word in its low bytes, the bytes above it made plain: taken from the value's
         * last eight bytes, or for a value shorter than eight from loads that stay inside it */
        uint64_t word;
        if (8 <= raw) {
            word = load_word(p + raw - 8) >> (8 * (8 - rest));
        } else if (4 <= raw) {
            const uint64_t low =
                uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
            const unsigned char *q = p + raw - 4;
            const uint64_t high =
                uint64_t{q[0]} | uint64_t{q[1]} << 8 | uint64_t{q[2]} << 16 | uint64_t{q[3]} << 24;
            word = low | high << (8 * (raw - 4));
        } else {
            word = uint64_t{p[0]} | uint64_t{p[raw / 2]} << (8 * (raw / 2)) |
                   uint64_t{p[raw - 1]} << (8 * (raw - 1));
        }
        word |= 0x6161616161616161ULL << (8 * rest);
        if (8 == first_escape(word)) {
            store_word(out, word);
            return out + rest;
        }
    }
    for (; i < raw; i++)
        out = json_escape_byte<slack>(out, p[i]);
    return out;
}

/* Makes room for `need` bytes (terminator included), doubling the capacity; the builtin area is left for a
 * heap block once it is too small and never taken back. */
void json_reserve(kvn_json_writer_t *j, size_t need) {
    if (NULL == j->text) {
        if (need <= sizeof(j->builtin)) {
            j->text = j->builtin;
            j->capacity = sizeof(j->builtin);
        } else {
            j->text = static_cast<char *>(kvn_malloc(NULL, need));
            j->capacity = need;
        }
        return;
    }
    if (j->capacity >= need)
        return;

    size_t capacity = j->capacity;
    while (capacity < need)
        capacity = (capacity > SIZE_MAX / 2) ? need : capacity * 2;

    if (j->text == j->builtin) {
        char *block = static_cast<char *>(kvn_malloc(NULL, capacity));
        std::memcpy(block, j->builtin, sizeof(j->builtin));
        j->text = block;
    } else {
        j->text = static_cast<char *>(kvn_realloc(j->text, capacity));
    }
    j->capacity = capacity;
}

/* Reserves n more bytes and moves the tail (the closing brackets of the open containers and the
 * terminator) n bytes to the right; returns the position where the n bytes go. */
char *json_make_room(kvn_json_writer_t *j, size_t n) {
    if (j->capacity < j->length + n + 1)
        json_reserve(j, j->length + n + 1);
    char *at = j->text + j->insert_at;
    /* the tail is only a few brackets and the terminator: a byte loop beats a call */
    for (size_t i = j->length - j->insert_at + 1; i-- > 0;)
        at[n + i] = at[i];
    return at;
}

char *json_write_indent(char *out, int depth) {
    *out++ = '\n';
    for (int i = 0; i < depth; i++)
        *out++ = '\t';
    return out;
}

template <bool slack>
char *json_write_name(char *out, const char *name, size_t raw) {
    *out++ = '"';
    out = json_escape_copy<slack>(out, name, raw);
    *out++ = '"';
    *out++ = ':';
    return out;
}

/* Writes an element at out: the comma, for a name the new line, the indentation and the quoted name, then
 * the value (null when there is none). Returns the position after the value. */
template <bool slack>
char *json_write_element(const kvn_json_writer_t *j, char *out, const char *name, size_t name_raw,
                         const char *string, size_t string_raw, bool quoted) {
    if (1 == j->need_comma)
        *out++ = ',';
    if (NULL != name) {
        if (slack && static_cast<int>(sizeof(indentation)) > j->depth + 1) {
            std::memcpy(out, indentation, 16); /* the caller left room for the whole copy */
            out += 1 + j->depth;
        } else {
            out = json_write_indent(out, j->depth);
        }
        out = json_write_name<slack>(out, name, name_raw);
    }
    if (NULL == string) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    if (quoted)
        *out++ = '"';
    out = json_escape_copy<slack>(out, string, string_raw);
    if (quoted)
        *out++ = '"';
    return out;
}

void json_open_container(kvn_json_writer_t *j, const char *name, char open, char close) {
    const size_t name_raw = (NULL != name) ? std::strlen(name) : 0;
    size_t n = 2;

    if (1 == j->need_comma)
        n++;
    if (0 < j->depth)
        n += 1 + static_cast<size_t>(j->depth);
    if (NULL != name)
        n += json_escaped_length(name, name_raw) + 3;

    char *out = json_make_room(j, n);
    if (1 == j->need_comma)
        *out++ = ',';
    if (0 < j->depth)
        out = json_write_indent(out, j->depth);
    if (NULL != name)
        out = json_write_name<false>(out, name, name_raw);
    *out++ = open;
    *out = close;

    j->insert_at = static_cast<size_t>(out - j->text);
    j->length += n;
    j->depth++;
    j->need_comma = 0;
}

/* Empties the text and opens the top-level object again. */
void json_start(kvn_json_writer_t *j) {
    j->insert_at = 0;
    j->length = 0;
    j->need_comma = 0;
    j->depth = 0;
    j->text[0] = '\0';
    json_open_container(j, NULL, '{', '}');
}

} // namespace

void kvn_json_init(kvn_json_writer_t *j, size_t allocate) {
    kvn_assert(NULL != j);

    j->text = NULL;
    j->capacity = 0;
    json_reserve(j, allocate);
    json_start(j);
}

void kvn_json_clean(kvn_json_writer_t *j) {
    kvn_assert(NULL != j);

    json_start(j);
}

void kvn_json_free(kvn_json_writer_t *j) {
    kvn_assert(NULL != j);

    if (j->text != j->builtin)
        kvn_free(j->text);
}

void kvn_json_addobject(kvn_json_writer_t *j, const char *name) {
    kvn_assert(NULL != j);

    json_open_container(j, name, '{', '}');
}

void kvn_json_addarray(kvn_json_writer_t *j, const char *name) {
    kvn_assert(NULL != j);

    json_open_container(j, name, '[', ']');
}

void kvn_json_addstring(kvn_json_writer_t *j, const char *name, const char *string, int type) {
    kvn_assert(NULL != j);

    const bool quoted = (NULL != string && JSON_VALUE_STRING == type);
    const size_t name_raw = (NULL != name) ? std::strlen(name) : 0;
    const size_t string_raw = (NULL != string) ? std::strlen(string) : 0;
    const size_t tail = j->length - j->insert_at + 1;
    char *at = j->text + j->insert_at, *out;

    /* When even a value escaped at six bytes per byte fits with room to spare, the element is written in
     * one pass: the tail (the closing brackets and the terminator) is set aside in one fixed-size copy and
     * put back after it. Otherwise the exact size is measured first, so that the text grows only to what
     * it needs. */
    const size_t worst = 1 + (NULL != name ? 4 + static_cast<size_t>(j->depth) + 6 * name_raw : 0) +
                         (NULL != string ? 2 + 6 * string_raw : 4);
    if (tail <= sizeof(tail_t) && j->length + worst + 2 * sizeof(tail_t) < j->capacity) {
        tail_t saved;
        std::memcpy(&saved, at, sizeof(saved));
        out = json_write_element<true>(j, at, name, name_raw, string, string_raw, quoted);
        std::memcpy(out, &saved, sizeof(saved));
        j->length += static_cast<size_t>(out - at);
    } else {
        size_t n = (1 == j->need_comma) ? 1 : 0;
        if (NULL != name)
            n += 1 + static_cast<size_t>(j->depth) + json_escaped_length(name, name_raw) + 3;
        if (NULL != string)
            n += json_escaped_length(string, string_raw) + (quoted ? 2 : 0);
        else
            n += 4;
        at = json_make_room(j, n);
        out = json_write_element<false>(j, at, name, name_raw, string, string_raw, quoted);
        j->length += n;
    }

    j->insert_at = static_cast<size_t>(out - j->text);
    j->need_comma = 1;
}

void kvn_json_adduint64(kvn_json_writer_t *j, const char *name, uint64_t value) {
    char buffer[21]; /* the 20 digits of the largest value and the terminator */

    *std::to_chars(buffer, buffer + sizeof(buffer) - 1, value).ptr = '\0';
    kvn_json_addstring(j, name, buffer, JSON_VALUE_NUMBER);
}

int kvn_json_close(kvn_json_writer_t *j) {
    if (1 == j->depth) {
        kvn_json_set_error("cannot close top level object");
        return FAIL;
    }
    j->depth--;
    j->insert_at++;
    j->need_comma = 1;
    return SUCCEED;
}
