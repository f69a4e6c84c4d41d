// SPDX-License-Identifier: MIT
/* JSON reader: single values read out of a compacted JSON text by name or by walking, without building a
 * tree. Byte-oriented and lenient; every scan stops at the text's terminator. */
#include <bit>
#include <cstdint>
#include <cstring>

/* The scans for structure (brackets, strings, blanks to drop) take sixteen bytes at a time with the vector
 * instructions every x86-64 processor has, where those bytes hold no escape pair they cannot tell at once;
 * OSTREL_JSON_PORTABLE keeps to the byte-wise walk, which is the rule the blocks follow. */
#if defined(__SSE2__) && defined(__x86_64__) && !defined(OSTREL_JSON_PORTABLE)
#define JSON_SCAN_SSE2 1
#include <emmintrin.h>
#endif

#include "json.h"

namespace {

bool is_blank(char c) {
    return ' ' == c || '\t' == c || '\r' == c || '\n' == c;
}

bool is_number_char(char c) {
    return ('0' <= c && '9' >= c) || '-' == c || '.' == c || 'e' == c || 'E' == c || '+' == c;
}

#if defined(JSON_SCAN_SSE2)
constexpr size_t block_size = 16;

/* One block of sixteen bytes and the bits of the bytes that matter to a scan, bit i for byte i; each scan
 * takes only the kinds it looks at. */
struct block_t {
    __m128i bytes;
    unsigned quote, backslash, nul, open, close, comma, blank;
};

/* The block at p when it lies in p's page, so that the load cannot fault although it may reach past the
 * text's terminator (whose block then goes byte by byte); the address checks of a sanitizer build would
 * take that for an overflow. */
__attribute__((no_sanitize("address"))) __m128i load_in_page(const char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline bool fits_page(const char *p) {
    constexpr uintptr_t page = 4096;
    return (reinterpret_cast<uintptr_t>(p) & (page - 1)) <= page - block_size;
}

inline unsigned bits_of(__m128i v, char c) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}

enum block_kinds { WITH_BRACKETS = 1, WITH_COMMAS = 2, WITH_BLANKS = 4 };

/* false when the block would cross into the next page */
template <int kinds>
inline bool load_block(const char *p, block_t *b) {
    if (!fits_page(p))
        return false;
    const __m128i v = load_in_page(p);
    b->bytes = v;
    b->quote = bits_of(v, '"');
    b->backslash = bits_of(v, '\\');
    b->nul = bits_of(v, '\0');
    if (0 != (kinds & WITH_BRACKETS)) {
        /* '[' and ']' are '{' and '}' less 0x20 */
        const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
        b->open = bits_of(folded, '{');
        b->close = bits_of(folded, '}');
    }
    if (0 != (kinds & WITH_COMMAS))
        b->comma = bits_of(v, ',');
    if (0 != (kinds & WITH_BLANKS))
        b->blank = bits_of(v, ' ') | bits_of(v, '\t') | bits_of(v, '\r') | bits_of(v, '\n');
    return true;
}

/* The bits of the block's bytes that lie in a string (an opening quote counts with its string, a closing
 * one not) for a block that starts in one or not, and the state after it. A backslash takes the byte after
 * it out of the count: everywhere (escape_anywhere, as the compaction reads it) or in strings only, where
 * a block with a backslash outside a string is refused. Refused too (false: the caller walks the block
 * byte by byte): the terminator, two backslashes in a row, a backslash as the last byte. */
bool string_bits(const block_t &b, bool in_string, bool escape_anywhere, unsigned *str, bool *after) {
    const unsigned bs = b.backslash;
    if (0 != b.nul || 0 != (bs & ((bs << 1) | 0x8000u)))
        return false;
    unsigned s = b.quote & ~(bs << 1);
    s ^= s << 1;
    s ^= s << 2;
    s ^= s << 4;
    s ^= s << 8;
    s = (s ^ (in_string ? 0xffffu : 0u)) & 0xffffu;
    if (!escape_anywhere && 0 != (bs & ~s))
        return false;
    *str = s;
    *after = 0 != (s & 0x8000u);
    return true;
}
#endif

int hex_value(char c) {
    if ('0' <= c && '9' >= c)
        return c - '0';
    if ('a' <= c && 'f' >= c)
        return c - 'a' + 10;
    if ('A' <= c && 'F' >= c)
        return c - 'A' + 10;
    return -1;
}

int json_value_type(const char *p) {
    switch (*p) {
    case '"':
        return JSON_VALUE_STRING;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        return JSON_VALUE_NUMBER;
    case '[':
        return JSON_VALUE_ARRAY;
    case '{':
        return JSON_VALUE_OBJECT;
    default:
        if (0 == std::strncmp(p, "null", 4))
            return JSON_VALUE_NULL;
        kvn_json_set_error("Invalid type of JSON value \"%.64s\"", p);
        return JSON_VALUE_UNKNOWN;
    }
}

/* The bracket that closes the object or array opening at p, or null. Inner brackets are counted whatever
 * their kind; only the outermost pair must match. */
char *json_find_closing(char *p) {
    char closing;

    if ('{' == *p)
        closing = '}';
    else if ('[' == *p)
        closing = ']';
    else
        return NULL;

    int depth = 0;
    bool in_string = false;
#if defined(JSON_SCAN_SSE2)
    const char *bytewise_until = p; /* a refused block goes byte by byte */
#endif
    for (;;) {
#if defined(JSON_SCAN_SSE2)
        block_t b;
        unsigned str;
        bool after;
        if (p >= bytewise_until && load_block<WITH_BRACKETS>(p, &b)) {
            if (string_bits(b, in_string, false, &str, &after)) {
                for (unsigned brackets = (b.open | b.close) & ~str; 0 != brackets; brackets &= brackets - 1) {
                    const int i = std::countr_zero(brackets);
                    if (0 != (b.open >> i & 1))
                        depth++;
                    else if (0 == --depth)
                        return closing == p[i] ? p + i : NULL;
                }
                in_string = after;
                p += block_size;
                continue;
            }
            bytewise_until = p + block_size;
        }
#endif
        const char c = *p;
        if (in_string) {
            if ('\\' == c) {
                if ('\0' == p[1])
                    return NULL;
                p += 2;
                continue;
            }
            if ('"' == c)
                in_string = false;
            else if ('\0' == c)
                return NULL;
        } else if ('"' == c) {
            in_string = true;
        } else if ('{' == c || '[' == c) {
            depth++;
        } else if ('}' == c || ']' == c) {
            if (0 == --depth)
                return closing == c ? p : NULL;
        } else if ('\0' == c) {
            return NULL;
        }
        p++;
    }
}

/* Reads the four hexadecimal digits of a \u escape starting at p (just after the "u"); -1 if any of them is
 * not a hexadecimal digit (the terminator included). */
long read_hex4(const char *p) {
    long value = 0;
    for (int i = 0; i < 4; i++) {
        int digit = hex_value(p[i]); /* stops at the first non-digit, so never passes a terminator */
        if (0 > digit)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

/* Decodes the \u escape at p (the backslash) into UTF-8 bytes at out: a high surrogate followed by a low
 * one gives the four bytes of the pair, a lone surrogate U+FFFD, and so does \u0000, so that no escape can
 * end the value (or a name) early. Returns the number of bytes and sets
 * *used to the length of the escape text; 0 bytes when the digits are not hexadecimal. */
int decode_unicode(const char *p, unsigned char out[4], size_t *used) {
    long cp = read_hex4(p + 2);

    if (0 > cp) {
        *used = 2; /* a malformed escape: the characters after "\u" are read as they are */
        return 0;
    }
    *used = 6;
    if (0xD800 <= cp && 0xDBFF >= cp) {
        long low = ('\\' == p[6] && 'u' == p[7]) ? read_hex4(p + 8) : -1;
        if (0xDC00 <= low && 0xDFFF >= low) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            *used = 12;
        } else {
            cp = 0xFFFD;
        }
    } else if ((0xDC00 <= cp && 0xDFFF >= cp) || 0 == cp) {
        cp = 0xFFFD;
    }

    if (0x80 > cp) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (0x800 > cp) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (0x10000 > cp) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

/* Length of the complete UTF-8 sequence that starts at p, or 1 for any byte that does not start one (so
 * invalid text passes byte by byte). Continuation bytes are never a quote, a backslash or the terminator. */
size_t utf8_unit(const char *p) {
    const size_t len = kvn_utf8_char_len(p);
    if (2 > len)
        return 1;
    for (size_t i = 1; i < len; i++)
        if (0x80 != (static_cast<unsigned char>(p[i]) & 0xC0))
            return 1;
    return len;
}

/* Copies the unescaped string whose opening quote is at p into the buffer, truncated to size - 1 bytes
 * without cutting a UTF-8 sequence. Returns the position after the closing quote, or null if p holds no
 * quote or the string is unterminated. */
char *json_copy_string(char *p, char *out, size_t size) {
    if ('"' != *p)
        return NULL;

    size_t room = size - 1;
    bool full = false;
    unsigned char bytes[4];
    const unsigned char *from;
    size_t n;

    for (p++; '"' != *p;) {
        if ('\0' == *p)
            return NULL;
        /* a run of plain ASCII goes in one copy: each of its bytes is a whole character */
        size_t run = 0;
        while (0 < static_cast<signed char>(p[run]) && '"' != p[run] && '\\' != p[run])
            run++;
        if (0 != run) {
            if (!full) {
                size_t taken = run <= room ? run : room;
                std::memcpy(out, p, taken);
                out += taken;
                room -= taken;
                full = taken < run;
            }
            p += run;
            continue;
        }
        if ('\\' != *p) {
            from = reinterpret_cast<const unsigned char *>(p);
            n = utf8_unit(p);
            p += n;
        } else {
            from = bytes;
            size_t used = 2;
            switch (p[1]) {
            case '"':
            case '/':
            case '\\':
                bytes[0] = static_cast<unsigned char>(p[1]);
                n = 1;
                break;
            case 'b':
                bytes[0] = '\b';
                n = 1;
                break;
            case 'f':
                bytes[0] = '\f';
                n = 1;
                break;
            case 'n':
                bytes[0] = '\n';
                n = 1;
                break;
            case 'r':
                bytes[0] = '\r';
                n = 1;
                break;
            case 't':
                bytes[0] = '\t';
                n = 1;
                break;
            case 'u':
                n = static_cast<size_t>(decode_unicode(p, bytes, &used));
                break;
            case '\0':
                return NULL;
            default:
                n = 0; /* an escape that JSON does not know is dropped */
                break;
            }
            p += used;
        }
        if (!full && n <= room) {
            std::memcpy(out, from, n);
            out += n;
            room -= n;
        } else {
            full = true;
        }
    }
    *out = '\0';
    return p + 1;
}

/* An upper bound of the bytes json_copy_string writes for the string at p (each \u escape counts 3), or -1
 * for an unterminated string. */
long json_string_measure(const char *p) {
    long n = 0;

    for (p++; '"' != *p; p++) {
        if ('\0' == *p)
            return -1;
        if ('\\' != *p) {
            n++;
            continue;
        }
        switch (*++p) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            n++;
            break;
        case 'u':
            if (0 <= read_hex4(p + 1)) {
                n += 3;
                p += 4;
            }
            break;
        case '\0':
            return -1;
        default:
            break; /* dropped by the copy */
        }
    }
    return n;
}

/* Copies the run of number characters at p; returns the position after it, or null when the text ends
 * inside the run. */
char *json_copy_number(char *p, char *out, size_t size) {
    size_t room = size - 1;

    for (; is_number_char(*p); p++) {
        if (0 < room) {
            *out++ = *p;
            room--;
        }
    }
    *out = '\0';
    return '\0' == *p ? NULL : p;
}

char *json_decode_value(char *p, char *out, size_t size, int *is_null) {
    char *next;

    switch (json_value_type(p)) {
    case JSON_VALUE_STRING:
        if (NULL == (next = json_copy_string(p, out, size)))
            return NULL;
        break;
    case JSON_VALUE_NUMBER:
        if (NULL == (next = json_copy_number(p, out, size)))
            return NULL;
        break;
    case JSON_VALUE_NULL:
        *out = '\0';
        if (NULL != is_null)
            *is_null = 1;
        return p + 4;
    default:
        return NULL;
    }
    if (NULL != is_null)
        *is_null = 0;
    return next;
}

} // namespace

int kvn_json_open(char *buffer, kvn_json_span_t *jp) {
    jp->start = NULL;
    jp->end = NULL;

    while (is_blank(*buffer))
        buffer++;

    if ('{' == *buffer) {
        /* drop the white space outside strings, so that values follow colons and elements follow commas;
         * a backslash takes the character after it along, in a string or not */
        char *in = buffer, *out = buffer;
        bool in_string = false;
#if defined(JSON_SCAN_SSE2)
        const char *bytewise_until = in; /* a refused block goes byte by byte */
#endif
        for (;;) {
#if defined(JSON_SCAN_SSE2)
            block_t b;
            unsigned str;
            bool after;
            if (in >= bytewise_until && load_block<WITH_BLANKS>(in, &b)) {
                if (string_bits(b, in_string, true, &str, &after)) {
                    const unsigned drop = b.blank & ~str & ~(b.backslash << 1);
                    if (0 == drop) {
                        /* out is never ahead of in, and the block is in hand */
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), b.bytes);
                        out += block_size;
                    } else if (in - out >= static_cast<ptrdiff_t>(block_size)) {
                        /* each run of kept bytes in one store of a whole block: out is a block or more
                         * behind, so that no store reaches past this block, which is in hand */
                        alignas(16) char bytes[2 * block_size];
                        _mm_store_si128(reinterpret_cast<__m128i *>(bytes), b.bytes);
                        _mm_store_si128(reinterpret_cast<__m128i *>(bytes + block_size), _mm_setzero_si128());
                        for (unsigned keep = ~drop & 0xffffu; 0 != keep;) {
                            const int start = std::countr_zero(keep);
                            const int len = std::countr_one(keep >> start);
                            std::memcpy(out, bytes + start, block_size);
                            out += len;
                            keep &= ~(((1u << len) - 1) << start);
                        }
                    } else {
                        alignas(16) char bytes[block_size];
                        _mm_store_si128(reinterpret_cast<__m128i *>(bytes), b.bytes);
                        for (size_t i = 0; i < block_size; i++) {
                            *out = bytes[i];
                            out += 1 - (drop >> i & 1);
                        }
                    }
                    in_string = after;
                    in += block_size;
                    continue;
                }
                bytewise_until = in + block_size;
            }
#endif
            const char c = *in;
            if ('\0' == c)
                break;
            in++;
            if ('\\' == c) {
                *out++ = c;
                if ('\0' == *in)
                    break;
                *out++ = *in++;
                continue;
            }
            if ('"' == c)
                in_string = !in_string;
            else if (!in_string && is_blank(c))
                continue;
            *out++ = c;
        }
        *out = '\0';

        jp->start = buffer;
        jp->end = json_find_closing(buffer);
        if (NULL != jp->end && '\0' == jp->end[1])
            return SUCCEED;
    }

    kvn_json_set_error("Can't open JSON object \"%.64s\"", buffer);
    return FAIL;
}

int kvn_json_brackets_open(char *p, kvn_json_span_t *jp) {
    if (NULL == (jp->end = json_find_closing(p))) {
        kvn_json_set_error("Can't open JSON object or array \"%.64s\"", p);
        return FAIL;
    }
    jp->start = p;
    return SUCCEED;
}

char *kvn_json_next(const kvn_json_span_t *jp, const char *p) {
    if (jp->end == jp->start + 1)
        return NULL;
    if (NULL == p)
        return jp->start + 1;

    int depth = 0;
    bool in_string = false;
#if defined(JSON_SCAN_SSE2)
    const char *bytewise_until = p; /* a refused block goes byte by byte */
#endif
    while (p <= jp->end) {
#if defined(JSON_SCAN_SSE2)
        block_t b;
        unsigned str;
        bool after;
        if (p >= bytewise_until && load_block<WITH_BRACKETS | WITH_COMMAS>(p, &b)) {
            if (string_bits(b, in_string, false, &str, &after)) {
                for (unsigned marks = (b.open | b.close | b.comma) & ~str; 0 != marks; marks &= marks - 1) {
                    const int i = std::countr_zero(marks);
                    if (p + i > jp->end)
                        return NULL;
                    if (0 != (b.open >> i & 1)) {
                        depth++;
                    } else if (0 != (b.close >> i & 1)) {
                        if (0 == depth)
                            return NULL;
                        depth--;
                    } else if (0 == depth) {
                        return const_cast<char *>(p + i + 1);
                    }
                }
                in_string = after;
                p += block_size;
                continue;
            }
            bytewise_until = p + block_size;
        }
#endif
        const char c = *p;
        if (in_string) {
            if ('\\' == c) {
                if ('\0' == p[1])
                    return NULL;
                p += 2;
                continue;
            }
            if ('"' == c)
                in_string = false;
            else if ('\0' == c)
                return NULL;
        } else if ('"' == c) {
            in_string = true;
        } else if ('{' == c || '[' == c) {
            depth++;
        } else if ('}' == c || ']' == c) {
            if (0 == depth)
                return NULL;
            depth--;
        } else if (',' == c) {
            if (0 == depth)
                return const_cast<char *>(p + 1);
        } else if ('\0' == c) {
            return NULL;
        }
        p++;
    }
    return NULL;
}

char *kvn_json_pair_next(const kvn_json_span_t *jp, const char *p, char *name, size_t len) {
    char *element = kvn_json_next(jp, p);

    if (NULL == element || JSON_VALUE_STRING != json_value_type(element))
        return NULL;
    if (NULL == (element = json_copy_string(element, name, len)) || ':' != *element)
        return NULL;
    return element + 1;
}

char *kvn_json_pair_by_name(const kvn_json_span_t *jp, const char *name) {
    char buffer[2048];

    for (const char *p = NULL; NULL != (p = kvn_json_pair_next(jp, p, buffer, sizeof(buffer)));) {
        if (0 == std::strcmp(name, buffer))
            return const_cast<char *>(p);
    }
    kvn_json_set_error("Can't find pair with name \"%s\"", name);
    return NULL;
}

char *kvn_json_next_value(const kvn_json_span_t *jp, const char *p, char *string, size_t len, int *is_null) {
    char *element = kvn_json_next(jp, p);

    if (NULL == element)
        return NULL;
    return json_decode_value(element, string, len, is_null);
}

int kvn_json_value_by_name(const kvn_json_span_t *jp, const char *name, char *string, size_t len) {
    char *p = kvn_json_pair_by_name(jp, name);

    if (NULL == p || NULL == json_decode_value(p, string, len, NULL))
        return FAIL;
    return SUCCEED;
}

int kvn_json_value_by_name_dyn(const kvn_json_span_t *jp, const char *name, char **string,
                               size_t *string_alloc) {
    char *p = kvn_json_pair_by_name(jp, name);

    if (NULL == p)
        return FAIL;
    return kvn_json_decode_value_dyn(p, string, string_alloc);
}

char *kvn_json_pair_walk(const kvn_json_span_t *jp, const char *p, kvn_json_pair_t *pair, char *buf,
                         size_t len) {
    char *element = kvn_json_next(jp, p);

    if (NULL == element || '"' != *element)
        return NULL;

    /* a name without escapes is the text between its quotes */
    const char *name = element + 1;
    const char *q = name + std::strcspn(name, "\"\\");
    if ('"' == *q) {
        pair->name = name;
        pair->name_len = static_cast<size_t>(q - name);
        element = const_cast<char *>(q + 1);
    } else {
        if (NULL == (element = json_copy_string(element, buf, len)))
            return NULL;
        pair->name = buf;
        pair->name_len = std::strlen(buf);
    }
    if (':' != *element)
        return NULL;
    pair->value = element + 1;
    return pair->value;
}

char *kvn_json_decode_value(char *p, char *string, size_t len, int *is_null) {
    return json_decode_value(p, string, len, is_null);
}

int kvn_json_decode_value_dyn(char *p, char **string, size_t *string_alloc) {
    long measure;

    switch (json_value_type(p)) {
    case JSON_VALUE_STRING:
        measure = json_string_measure(p);
        break;
    case JSON_VALUE_NUMBER: {
        const char *run = p;
        while (is_number_char(*run))
            run++;
        measure = ('\0' == *run) ? -1 : run - p;
        break;
    }
    default:
        return FAIL;
    }
    if (0 > measure)
        return FAIL;

    const size_t need = static_cast<size_t>(measure);
    if (NULL == *string || need >= *string_alloc) {
        *string_alloc = need + 1;
        *string = static_cast<char *>(kvn_realloc(*string, *string_alloc));
    }
    return NULL == json_decode_value(p, *string, *string_alloc, NULL) ? FAIL : SUCCEED;
}

int kvn_json_brackets_by_name(const kvn_json_span_t *jp, const char *name, kvn_json_span_t *out) {
    char *p = kvn_json_pair_by_name(jp, name);

    if (NULL == p)
        return FAIL;
    return kvn_json_brackets_open(p, out);
}

int kvn_json_object_is_empty(const kvn_json_span_t *jp) {
    return jp->end == jp->start + 1 ? SUCCEED : FAIL;
}

int kvn_json_count(const kvn_json_span_t *jp) {
    int num = 0;

    for (const char *p = NULL; NULL != (p = kvn_json_next(jp, p));)
        num++;
    return num;
}

/* The strict reading: JSON as RFC 8259 has it, on the text as received. A caller that meets anything else
 * (a null result) reads the text the lenient way instead, so these accept only what the lenient operations
 * read the same way. */

char *kvn_json_strict_string(const char *p, int *escaped) {
    if ('"' != *p)
        return NULL;
    *escaped = 0;
    for (p++;;) {
#if defined(JSON_SCAN_SSE2)
        /* the plain bytes sixteen at a time, up to the first that matters */
        while (fits_page(p)) {
            const __m128i v = load_in_page(p);
            const unsigned marks = bits_of(v, '"') | bits_of(v, '\\') | bits_of(v, '\0');
            if (0 != marks) {
                p += std::countr_zero(marks);
                break;
            }
            p += block_size;
        }
#endif
        switch (*p) {
        case '"':
            return const_cast<char *>(p + 1);
        case '\0':
            return NULL;
        case '\\':
            *escaped = 1;
            switch (p[1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                p += 2;
                break;
            case 'u':
                if (0 > read_hex4(p + 2))
                    return NULL;
                p += 6;
                break;
            default:
                return NULL;
            }
            break;
        default:
            p++; /* any other byte stands for itself, as the lenient reader takes it */
            break;
        }
    }
}

size_t kvn_json_unescape(const char *raw, size_t len, char *out) {
    const char *end = raw + len;
    char *start = out;

    while (raw < end) {
        const char *bs = static_cast<const char *>(std::memchr(raw, '\\', static_cast<size_t>(end - raw)));
        const size_t run = static_cast<size_t>((NULL != bs ? bs : end) - raw);
        std::memcpy(out, raw, run);
        out += run;
        if (NULL == bs)
            break;
        raw = bs + 2;
        switch (bs[1]) {
        case 'b':
            *out++ = '\b';
            break;
        case 'f':
            *out++ = '\f';
            break;
        case 'n':
            *out++ = '\n';
            break;
        case 'r':
            *out++ = '\r';
            break;
        case 't':
            *out++ = '\t';
            break;
        case 'u': {
            unsigned char bytes[4];
            size_t used;
            const int n = decode_unicode(bs, bytes, &used);
            kvn_assert(0 < n); /* the strict string had four hexadecimal digits */
            std::memcpy(out, bytes, static_cast<size_t>(n));
            out += n;
            raw = bs + used;
            break;
        }
        default: /* the quote, the backslash and the slash */
            *out++ = bs[1];
            break;
        }
    }
    return static_cast<size_t>(out - start);
}

char *kvn_json_strict_number(const char *p) {
    if ('-' == *p)
        p++;
    if ('0' == *p) {
        p++;
    } else if ('1' <= *p && '9' >= *p) {
        while ('0' <= *p && '9' >= *p)
            p++;
    } else {
        return NULL;
    }
    if ('.' == *p) {
        if ('0' > p[1] || '9' < p[1])
            return NULL;
        for (p++; '0' <= *p && '9' >= *p;)
            p++;
    }
    if ('e' == *p || 'E' == *p) {
        p++;
        if ('+' == *p || '-' == *p)
            p++;
        if ('0' > *p || '9' < *p)
            return NULL;
        while ('0' <= *p && '9' >= *p)
            p++;
    }
    /* the lenient reader takes the whole run of number characters: the strict number must be all of it */
    return is_number_char(*p) ? NULL : const_cast<char *>(p);
}

char *kvn_json_strict_value(const char *p, int depth) {
    int escaped;

    switch (*p) {
    case '"':
        return kvn_json_strict_string(p, &escaped);
    case '{':
    case '[': {
        const char closing = '{' == *p ? '}' : ']';
        if (0 >= depth)
            return NULL;
        p = kvn_json_skip_blanks(p + 1);
        if (closing == *p)
            return const_cast<char *>(p + 1);
        for (;;) {
            if ('}' == closing) {
                if (NULL == (p = kvn_json_strict_string(p, &escaped)))
                    return NULL;
                p = kvn_json_skip_blanks(p);
                if (':' != *p)
                    return NULL;
                p = kvn_json_skip_blanks(p + 1);
            }
            if (NULL == (p = kvn_json_strict_value(p, depth - 1)))
                return NULL;
            p = kvn_json_skip_blanks(p);
            if (closing == *p)
                return const_cast<char *>(p + 1);
            if (',' != *p)
                return NULL;
            p = kvn_json_skip_blanks(p + 1);
        }
    }
    case 't':
        return 0 == std::strncmp(p, "true", 4) ? const_cast<char *>(p + 4) : NULL;
    case 'f':
        return 0 == std::strncmp(p, "false", 5) ? const_cast<char *>(p + 5) : NULL;
    case 'n':
        return 0 == std::strncmp(p, "null", 4) ? const_cast<char *>(p + 4) : NULL;
    default:
        return kvn_json_strict_number(p);
    }
}
