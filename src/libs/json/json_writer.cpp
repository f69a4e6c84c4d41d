// SPDX-License-Identifier: MIT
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

constexpr char indentation[17] = "\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t"; /* a new line and up to 15 tabs */

#if defined(JSON_ESCAPE_SSE2)
/* Sixteen bytes, in the vector registers. */
using block_t = __m128i;

block_t load_block(const void *p) {
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

void store_block(void *out, block_t v) {
    _mm_storeu_si128(static_cast<__m128i *>(out), v);
}

/* The block with its first byte replaced by c. */
block_t with_first_byte(block_t v, char c) {
    return _mm_or_si128(_mm_andnot_si128(_mm_cvtsi32_si128(0xff), v),
                        _mm_cvtsi32_si128(static_cast<unsigned char>(c)));
}

/* Position of the first byte of the block that needs an escape (below 0x20, a double quote, a slash or a
 * backslash; so also a terminator), or the block's size when none does. */
size_t first_escape(block_t v) {
    const __m128i below = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1f)), _mm_setzero_si128());
    const __m128i marks = _mm_or_si128(
        _mm_or_si128(below, _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return static_cast<size_t>(std::countr_zero(static_cast<unsigned>(_mm_movemask_epi8(marks)) | 0x10000));
}
#else
/* Sixteen bytes as two words, the low byte of the first word being the first byte. */
struct block_t {
    uint64_t word[2];
};

block_t load_block(const void *p) {
    block_t v;
    std::memcpy(v.word, p, 16);
    if constexpr (std::endian::native == std::endian::big)
        v = {{__builtin_bswap64(v.word[0]), __builtin_bswap64(v.word[1])}};
    return v;
}

void store_block(void *out, block_t v) {
    if constexpr (std::endian::native == std::endian::big)
        v = {{__builtin_bswap64(v.word[0]), __builtin_bswap64(v.word[1])}};
    std::memcpy(out, v.word, 16);
}

block_t with_first_byte(block_t v, char c) {
    v.word[0] = (v.word[0] & ~uint64_t{0xff}) | static_cast<unsigned char>(c);
    return v;
}

/* Position of the first byte of the word that needs an escape, 8 when none does. Each such byte is marked
 * by its high bit; the lowest mark is exact, marks above it may be false. */
size_t first_escape_in_word(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return (v - ones) & ~v; };
    const uint64_t marks = (((x - ones * 0x20) & ~x) | has_zero(x ^ (ones * '"')) |
                            has_zero(x ^ (ones * '/')) | has_zero(x ^ (ones * '\\'))) &
                           highs;
    return (0 == marks) ? 8 : static_cast<size_t>(std::countr_zero(marks)) / 8;
}

size_t first_escape(block_t v) {
    const size_t low = first_escape_in_word(v.word[0]);
    return (8 > low) ? low : 8 + first_escape_in_word(v.word[1]);
}
#endif
constexpr size_t block_size = 16;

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

/* Writes the raw bytes of s escaped (no terminator) into exactly the room measured for them, and returns
 * the position after them. Blocks of bytes that need no escape are copied whole; a block is stored whole
 * even when it holds one, since the bytes left of the value take at least as many bytes of output, and the
 * search goes on after the escaped byte. */
char *json_escape_copy(char *out, const char *s, size_t raw) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;

    while (i + block_size <= raw) {
        const block_t v = load_block(p + i);
        store_block(out, v);
        const size_t plain = first_escape(v);
        if (block_size == plain) {
            out += block_size;
            i += block_size;
        } else {
            out = json_escape_byte<false>(out + plain, p[i + plain]);
            i += plain + 1;
        }
    }
    for (; i < raw; i++)
        out = json_escape_byte<false>(out, p[i]);
    return out;
}

/* Size of s once escaped (no quotes, no terminator), given its length: blocks with nothing to escape count
 * whole. */
size_t json_escaped_length(const char *s, size_t raw) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t escaped = 0, i = 0;

    while (i + block_size <= raw) {
        const size_t plain = first_escape(load_block(p + i));
        if (block_size == plain) {
            escaped += block_size;
            i += block_size;
        } else {
            escaped += plain + escape.size[p[i + plain]];
            i += plain + 1;
        }
    }
    for (; i < raw; i++)
        escaped += escape.size[p[i]];
    return escaped;
}

/* A block at p that may reach past the end of the caller's text, though never into the next page, so that
 * the load cannot fault. The address checks of a sanitizer build would take it for an overflow. */
__attribute__((no_sanitize("address"))) block_t load_block_in_page(const unsigned char *p) {
#if defined(JSON_ESCAPE_SSE2)
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
#else
    block_t v = {{0, 0}}; /* byte by byte: a call to memcpy would be checked */
    for (size_t k = 0; k < 16; k++)
        // the bytes after the terminator are loaded but never used
        // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
        v.word[k / 8] |= uint64_t{p[k]} << (8 * (k % 8));
    return v;
#endif
}

/* Writes the NUL-terminated s escaped (no terminator) at out and returns the position after it, or NULL
 * when the output would come closer to `limit` than a block and an escape. It finds the terminator in the
 * same pass, taking whole blocks within the page; the bytes after the terminator are stored at out and
 * overwritten later, never used. */
char *json_escape_scan(char *out, const char *limit, const char *s) {
    constexpr uintptr_t page = 4096;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);

    for (;;) {
        if (limit - out < static_cast<ptrdiff_t>(block_size + 8))
            return NULL;
        size_t span, plain;
        if ((reinterpret_cast<uintptr_t>(p) & (page - 1)) <= page - block_size) {
            span = block_size;
            const block_t v = load_block_in_page(p);
            store_block(out, v);
            plain = first_escape(v);
        } else {
            span = 1; /* the last bytes of a page one by one */
            // NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign): a byte after the terminator, unused
            *out = static_cast<char>(*p);
            plain = (1 == escape.size[*p]) ? 1 : 0;
        }
        out += plain;
        p += plain;
        if (plain < span) {
            if ('\0' == *p)
                return out;
            out = json_escape_byte<true>(out, *p++);
        }
    }
}

/* Writes the first raw bytes of s escaped, as json_escape_scan does, for a string given by its length: a
 * block may take bytes after them, within the page, which are stored at out and overwritten later. */
char *json_escape_span(char *out, const char *limit, const char *s, size_t raw) {
    constexpr uintptr_t page = 4096;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *const end = p + raw;

    while (p < end) {
        if (limit - out < static_cast<ptrdiff_t>(block_size + 8))
            return NULL;
        if ((reinterpret_cast<uintptr_t>(p) & (page - 1)) <= page - block_size) {
            const block_t v = load_block_in_page(p);
            store_block(out, v);
            const size_t plain = first_escape(v), left = static_cast<size_t>(end - p);
            if (plain >= left)
                return out + left;
            out += plain;
            p += plain;
        }
        out = json_escape_byte<true>(out, *p++);
    }
    return out;
}

/* A name, as json_escape_scan writes it; a short one without escapes, as names usually are, in one block. */
inline char *json_escape_name(char *out, const char *limit, const char *name) {
    constexpr uintptr_t page = 4096;
    const auto *p = reinterpret_cast<const unsigned char *>(name);

    if ((reinterpret_cast<uintptr_t>(p) & (page - 1)) <= page - block_size &&
        limit - out >= static_cast<ptrdiff_t>(2 * block_size)) {
        const block_t v = load_block_in_page(p);
        const size_t plain = first_escape(v);
        if (block_size != plain && '\0' == p[plain]) {
            store_block(out, v);
            return out + plain;
        }
    }
    return json_escape_scan(out, limit, name);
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

char *json_write_name(char *out, const char *name, size_t raw) {
    *out++ = '"';
    out = json_escape_copy(out, name, raw);
    *out++ = '"';
    *out++ = ':';
    return out;
}

/* Elements are written in one pass, their size found as they are written, where the tail after insert_at
 * (the closing brackets of the open containers and the terminator) fits in one block with a bracket in
 * front of it, the indentation in one copy, and the text has room for the fixed parts. The tail is held in
 * a register while the element overwrites it, and stored after the element in one block. Elsewhere the size
 * is measured first, so that the text grows only to what it needs. */
bool json_one_pass_fits(const kvn_json_writer_t *j) {
    return j->length - j->insert_at + 1 < block_size &&
           j->depth < static_cast<int>(sizeof(indentation)) - 1 && j->capacity - j->length >= 4 * block_size;
}

/* The part of an element before its value: the comma, the new line and indentation when asked for, the
 * quoted name and the colon. Returns NULL when the name does not fit before `limit`. */
char *json_write_head(const kvn_json_writer_t *j, char *out, const char *limit, bool new_line,
                      const char *name) {
    if (1 == j->need_comma)
        *out++ = ',';
    if (new_line) {
        std::memcpy(out, indentation, 16); // NOLINT(bugprone-not-null-terminated-result): inside the text
        out += 1 + j->depth;
    }
    if (NULL != name) {
        *out++ = '"';
        if (NULL == (out = json_escape_scan(out, limit, name)))
            return NULL;
        *out++ = '"';
        *out++ = ':';
    }
    return out;
}

/* Ends an element written in one pass from `at`: the tail stored after it (out) and the text's length
 * and insertion point moved on, or, when it did not fit (out NULL), the tail stored back and false. */
bool json_one_pass_end(kvn_json_writer_t *j, char *at, char *out, block_t tail) {
    if (NULL == out) {
        store_block(at, tail);
        return false;
    }
    store_block(out, tail);
    j->length += static_cast<size_t>(out - at);
    j->insert_at = static_cast<size_t>(out - j->text);
    return true;
}

/* Adds a value in one pass; false, with the document as it was, when it does not fit. */
bool json_add_in_one_pass(kvn_json_writer_t *j, const char *name, const char *string, bool quoted) {
    if (!json_one_pass_fits(j))
        return false;
    char *at = j->text + j->insert_at;
    const char *limit = j->text + j->capacity - block_size;
    const block_t tail = load_block(at);

    char *out = json_write_head(j, at, limit, NULL != name, name);
    if (NULL != out && NULL == string) {
        std::memcpy(out, "null", 4); // NOLINT(bugprone-not-null-terminated-result): inside the text
        out += 4;
    } else if (NULL != out) {
        if (quoted)
            *out++ = '"';
        out = json_escape_scan(out, limit, string);
        if (NULL != out && quoted)
            *out++ = '"';
    }
    return json_one_pass_end(j, at, out, tail);
}

/* Adds the strings in one pass; false, with the document as it was, when they do not fit. */
bool json_add_strings_in_one_pass(kvn_json_writer_t *j, const char *const names[],
                                  const char *const strings[], const size_t lengths[], int count) {
    if (!json_one_pass_fits(j))
        return false;
    char *at = j->text + j->insert_at, *out = at;
    const char *limit = j->text + j->capacity - block_size;
    const block_t tail = load_block(at);

    for (int i = 0; i < count && NULL != out; i++) {
        if (0 < i || 1 == j->need_comma)
            *out++ = ',';
        if (NULL != names[i]) {
            std::memcpy(out, indentation, 16); // NOLINT(bugprone-not-null-terminated-result): inside the text
            out += 1 + j->depth;
            *out++ = '"';
            if (NULL == (out = json_escape_name(out, limit, names[i])))
                break;
            *out++ = '"';
            *out++ = ':';
        }
        *out++ = '"';
        if (NULL != (out = json_escape_span(out, limit, strings[i], lengths[i])))
            *out++ = '"';
    }
    return json_one_pass_end(j, at, out, tail);
}

/* Opens a container in one pass; false, with the document as it was, when it does not fit. The tail is
 * taken together with the byte before it, which becomes the new closing bracket, so that the whole new
 * tail is stored as one block (read as one by the next element). */
bool json_open_in_one_pass(kvn_json_writer_t *j, const char *name, char open, char close) {
    if (0 == j->insert_at || !json_one_pass_fits(j))
        return false;
    char *at = j->text + j->insert_at;
    const block_t tail = load_block(at - 1);

    char *out = json_write_head(j, at, j->text + j->capacity - block_size, 0 < j->depth, name);
    if (NULL == out) {
        store_block(at - 1, tail);
        return false;
    }
    *out++ = open;
    store_block(out, with_first_byte(tail, close));
    j->length += static_cast<size_t>(out + 1 - at);
    j->insert_at = static_cast<size_t>(out - j->text);
    return true;
}

void json_open_container(kvn_json_writer_t *j, const char *name, char open, char close) {
    if (!json_open_in_one_pass(j, name, open, close)) {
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
            out = json_write_name(out, name, name_raw);
        *out++ = open;
        *out = close;
        j->insert_at = static_cast<size_t>(out - j->text);
        j->length += n;
    }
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
    if (!json_add_in_one_pass(j, name, string, quoted)) {
        const size_t name_raw = (NULL != name) ? std::strlen(name) : 0;
        const size_t string_raw = (NULL != string) ? std::strlen(string) : 0;
        size_t n = (1 == j->need_comma) ? 1 : 0;
        if (NULL != name)
            n += 1 + static_cast<size_t>(j->depth) + json_escaped_length(name, name_raw) + 3;
        if (NULL != string)
            n += json_escaped_length(string, string_raw) + (quoted ? 2 : 0);
        else
            n += 4;

        char *out = json_make_room(j, n);
        if (1 == j->need_comma)
            *out++ = ',';
        if (NULL != name)
            out = json_write_name(json_write_indent(out, j->depth), name, name_raw);
        if (NULL == string) {
            std::memcpy(out, "null", 4); // NOLINT(bugprone-not-null-terminated-result): inside the text
            out += 4;
        } else {
            if (quoted)
                *out++ = '"';
            out = json_escape_copy(out, string, string_raw);
            if (quoted)
                *out++ = '"';
        }
        j->insert_at = static_cast<size_t>(out - j->text);
        j->length += n;
    }
    j->need_comma = 1;
}

void kvn_json_addstrings(kvn_json_writer_t *j, const char *const names[], const char *const strings[],
                         const size_t lengths[], int count) {
    kvn_assert(NULL != j && 0 <= count);

    if (0 == count)
        return;
    for (int i = 0; i < count; i++)
        kvn_assert(NULL != strings[i]);
    if (!json_add_strings_in_one_pass(j, names, strings, lengths, count)) {
        /* measured first and written in one room */
        size_t n = (1 == j->need_comma) ? 1 : 0;
        for (int i = 0; i < count; i++) {
            if (NULL != names[i])
                n += 1 + static_cast<size_t>(j->depth) +
                     json_escaped_length(names[i], std::strlen(names[i])) + 3;
            n += json_escaped_length(strings[i], lengths[i]) + 2 + (0 < i ? 1 : 0);
        }

        char *out = json_make_room(j, n);
        if (1 == j->need_comma)
            *out++ = ',';
        for (int i = 0; i < count; i++) {
            if (0 < i)
                *out++ = ',';
            if (NULL != names[i])
                out = json_write_name(json_write_indent(out, j->depth), names[i], std::strlen(names[i]));
            *out++ = '"';
            out = json_escape_copy(out, strings[i], lengths[i]);
            *out++ = '"';
        }
        j->insert_at = static_cast<size_t>(out - j->text);
        j->length += n;
    }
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
