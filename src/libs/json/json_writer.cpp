/* JSON writer: builds a document in place in one growing text, inserting every element before the closing
 * bracket of the innermost open container, so the text is a closed document after every operation. */
#include <bit>
#include <cstring>

#include "json.h"

namespace {

/* Output size of every byte once escaped: 1 (unchanged), 2 (\x) or 6 (\u00xx). */
struct escape_table_t {
    unsigned char size[256];
    char second[256]; /* the letter after the backslash of a two-byte escape */

    constexpr escape_table_t() : size(), second() {
        for (int c = 0; c < 256; c++) {
            size[c] = (c < 0x20) ? 6 : 1;
            second[c] = '\0';
        }
        const char pairs[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                 {'\r', 'r'}, {'"', '"'},  {'/', '/'},  {'\\', '\\'}};
        for (const auto &p : pairs) {
            size[static_cast<unsigned char>(p[0])] = 2;
            second[static_cast<unsigned char>(p[0])] = p[1];
        }
    }
};

constexpr escape_table_t escape;
constexpr char hex_digits[] = "0123456789abcdef";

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

/* Whether any of the eight bytes of x needs an escape: below 0x20, a double quote, a slash or a
 * backslash (exact, byte-wise tests on a 64-bit word). */
inline bool needs_escape(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
    return 0 != (((x - ones * 0x20) & ~x & highs) | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '/')) |
                 has_zero(x ^ (ones * '\\')));
}

char *json_escape_byte(char *out, unsigned char c) {
    if (1 == escape.size[c]) {
        *out++ = static_cast<char>(c);
    } else if (2 == escape.size[c]) {
        *out++ = '\\';
        *out++ = escape.second[c];
    } else {
        std::memcpy(out, "\\u00", 4);
        out[4] = hex_digits[c >> 4];
        out[5] = hex_digits[c & 0x0f];
        out += 6;
    }
    return out;
}

/* Writes the raw bytes of s escaped (no terminator) and returns the position after them. Words of eight
 * bytes that need no escape are copied whole; with `slack` (room for eight more bytes after the output)
 * the last few bytes of a value of at least eight are taken as one word too. */
char *json_escape_copy(char *out, const char *s, size_t raw, bool slack = false) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;

    for (; i + 8 <= raw; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (!needs_escape(word)) {
            std::memcpy(out, &word, 8);
            out += 8;
            continue;
        }
        for (size_t k = 0; k < 8; k++)
            out = json_escape_byte(out, p[i + k]);
    }
    const size_t rest = raw - i;
    if (std::endian::native == std::endian::little && slack && 8 <= raw && 0 < rest) {
        /* the last eight bytes of the value: the rest moved down to the low bytes, the bytes above it
         * made plain */
        uint64_t word;
        std::memcpy(&word, p + raw - 8, 8);
        word = (word >> (8 * (8 - rest))) | (0x6161616161616161ULL << (8 * rest));
        if (!needs_escape(word)) {
            std::memcpy(out, &word, 8);
            return out + rest;
        }
    }
    for (; i < raw; i++)
        out = json_escape_byte(out, p[i]);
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

char *json_write_name(char *out, const char *name, size_t raw) {
    *out++ = '"';
    out = json_escape_copy(out, name, raw);
    *out++ = '"';
    *out++ = ':';
    return out;
}

/* Writes an element at out: the comma, for a name the new line, the indentation and the quoted name, then
 * the value (null when there is none). Returns the position after the value. */
char *json_write_element(const kvn_json_writer_t *j, char *out, const char *name, size_t name_raw,
                         const char *string, size_t string_raw, bool quoted, bool slack) {
    if (1 == j->need_comma)
        *out++ = ',';
    if (NULL != name) {
        if (slack && static_cast<int>(sizeof(indentation)) > j->depth + 1) {
            std::memcpy(out, indentation, 16); /* the caller left room for the whole copy */
            out += 1 + j->depth;
        } else {
            out = json_write_indent(out, j->depth);
        }
        out = json_write_name(out, name, name_raw);
    }
    if (NULL == string) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    if (quoted)
        *out++ = '"';
    out = json_escape_copy(out, string, string_raw, slack);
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
        out = json_write_name(out, name, name_raw);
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
        out = json_write_element(j, at, name, name_raw, string, string_raw, quoted, true);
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
        out = json_write_element(j, at, name, name_raw, string, string_raw, quoted, false);
        j->length += n;
    }

    j->insert_at = static_cast<size_t>(out - j->text);
    j->need_comma = 1;
}

void kvn_json_adduint64(kvn_json_writer_t *j, const char *name, uint64_t value) {
    char buffer[21];

    kvn_snprintf(buffer, sizeof(buffer), "%llu", static_cast<unsigned long long>(value));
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
