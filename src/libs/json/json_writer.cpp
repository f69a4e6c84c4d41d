/* JSON writer: builds a document in place in one growing text, inserting every element before the closing
 * bracket of the innermost open container, so the text is a closed document after every operation. */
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
        size[0] = 0; /* the terminator ends the value and is never written */
    }
};

constexpr escape_table_t escape;
constexpr char hex_digits[] = "0123456789abcdef";

/* Sizes of a value before and after escaping (no quotes, no terminator). */
struct escaped_size_t {
    size_t raw;
    size_t escaped;
};

escaped_size_t json_escaped_length(const char *s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t escaped = 0;

    for (; '\0' != *p; p++)
        escaped += escape.size[*p];
    return {static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(s)), escaped};
}

/* Writes the escaped bytes of s (no terminator) and returns the position after them. */
char *json_escape_copy(char *out, const char *s, const escaped_size_t &n) {
    if (n.raw == n.escaped) {
        std::memcpy(out, s, n.raw);
        return out + n.raw;
    }
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); '\0' != *p; p++) {
        switch (escape.size[*p]) {
        case 1:
            *out++ = static_cast<char>(*p);
            break;
        case 2:
            *out++ = '\\';
            *out++ = escape.second[*p];
            break;
        default:
            *out++ = '\\';
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = hex_digits[*p >> 4];
            *out++ = hex_digits[*p & 0x0f];
            break;
        }
    }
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
    json_reserve(j, j->length + n + 1);
    char *at = j->text + j->insert_at;
    std::memmove(at + n, at, j->length - j->insert_at + 1);
    return at;
}

char *json_write_indent(char *out, int depth) {
    *out++ = '\n';
    std::memset(out, '\t', static_cast<size_t>(depth));
    return out + depth;
}

char *json_write_name(char *out, const char *name, const escaped_size_t &n) {
    *out++ = '"';
    out = json_escape_copy(out, name, n);
    *out++ = '"';
    *out++ = ':';
    return out;
}

void json_open_container(kvn_json_writer_t *j, const char *name, char open, char close) {
    escaped_size_t name_size = {0, 0};
    size_t n = 2;

    if (1 == j->need_comma)
        n++;
    if (0 < j->depth)
        n += 1 + static_cast<size_t>(j->depth);
    if (NULL != name) {
        name_size = json_escaped_length(name);
        n += name_size.escaped + 3;
    }

    char *out = json_make_room(j, n);
    if (1 == j->need_comma)
        *out++ = ',';
    if (0 < j->depth)
        out = json_write_indent(out, j->depth);
    if (NULL != name)
        out = json_write_name(out, name, name_size);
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

    escaped_size_t name_size = {0, 0}, value_size = {0, 0};
    const bool quoted = (NULL != string && JSON_VALUE_STRING == type);
    size_t n = 0;

    if (1 == j->need_comma)
        n++;
    if (NULL != name) {
        name_size = json_escaped_length(name);
        n += 1 + static_cast<size_t>(j->depth) + name_size.escaped + 3;
    }
    if (NULL != string) {
        value_size = json_escaped_length(string);
        n += value_size.escaped + (quoted ? 2 : 0);
    } else {
        n += 4;
    }

    char *out = json_make_room(j, n);
    if (1 == j->need_comma)
        *out++ = ',';
    if (NULL != name) {
        out = json_write_indent(out, j->depth);
        out = json_write_name(out, name, name_size);
    }
    if (NULL == string) {
        std::memcpy(out, "null", 4);
        out += 4;
    } else {
        if (quoted)
            *out++ = '"';
        out = json_escape_copy(out, string, value_size);
        if (quoted)
            *out++ = '"';
    }

    j->insert_at = static_cast<size_t>(out - j->text);
    j->length += n;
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
