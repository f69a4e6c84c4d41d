// SPDX-License-Identifier: MIT
/* JSON writer (text built in place in a growing buffer) and reader (values read out of JSON text by
 * name, without building a tree). Not a general object model for JSON data. */
#pragma once

#include "common.h"

/* JSON writer. */
/* Value types; the writer only asks whether a value is JSON_VALUE_STRING (quoted) or not (bare). */
#define JSON_VALUE_UNKNOWN 0
#define JSON_VALUE_STRING 1
#define JSON_VALUE_NUMBER 2
#define JSON_VALUE_ARRAY 3
#define JSON_VALUE_OBJECT 4
#define JSON_VALUE_NULL 5

#define KVN_JSON_BUILTIN_SIZE 4096

/* One document under construction. The text is a complete, closed document after every operation: each
 * element is inserted just before the closing bracket of the innermost open container. `text` points to
 * `builtin` until the document outgrows it, then to a heap block owned by the record; a copy of the record
 * therefore still points into the original's `builtin`. */
struct kvn_json_writer_t {
    char *text;
    char builtin[KVN_JSON_BUILTIN_SIZE];
    size_t capacity;  /* bytes available at text */
    size_t insert_at; /* index of the innermost open container's closing bracket */
    size_t length;    /* characters before the terminating NUL */
    int need_comma;   /* 1 when the innermost open container already holds an element */
    int depth;        /* open containers, at least 1 once initialised */
};

void kvn_json_init(kvn_json_writer_t *j, size_t allocate);
void kvn_json_clean(kvn_json_writer_t *j);
void kvn_json_free(kvn_json_writer_t *j);
void kvn_json_addobject(kvn_json_writer_t *j, const char *name);
void kvn_json_addarray(kvn_json_writer_t *j, const char *name);
void kvn_json_addstring(kvn_json_writer_t *j, const char *name, const char *string, int type);
/* Adds count strings in a row, each as kvn_json_addstring(j, names[i], strings[i], JSON_VALUE_STRING) would
 * (a NULL name: an element without one), each string given by its first lengths[i] bytes, none of them a
 * terminator. */
void kvn_json_addstrings(kvn_json_writer_t *j, const char *const names[], const char *const strings[],
                         const size_t lengths[], int count);
void kvn_json_adduint64(kvn_json_writer_t *j, const char *name, uint64_t value);
int kvn_json_close(kvn_json_writer_t *j);

/* The module's error text (writer and reader): the last failure, kept until the next one overwrites it.
 * kvn_json_set_error is for the module's own operations. */
const char *kvn_json_strerror(void);
void kvn_json_set_error(const char *fmt, ...) KVN_PRINTF(1, 2);
/* end of JSON writer */

/* JSON reader. */
/* A view of one object or array inside the caller's text, from its opening to its closing bracket. It owns
 * nothing: the text must stay in place and unchanged while spans into it are used. */
struct kvn_json_span_t {
    char *start;
    char *end;
};

/* Positions are pointers into the text; walks start from a null position and go on from the position the
 * previous call returned. Values are copied unescaped and truncated to the buffer (sizes of at least 1),
 * never cutting a UTF-8 sequence. An escape gives no NUL byte (\u0000 and lone surrogates become U+FFFD),
 * and one that JSON does not know is dropped. kvn_json_open compacts the text in place and must run first. */
int kvn_json_open(char *buffer, kvn_json_span_t *jp);
int kvn_json_brackets_open(char *p, kvn_json_span_t *jp);
char *kvn_json_next(const kvn_json_span_t *jp, const char *p);
char *kvn_json_pair_next(const kvn_json_span_t *jp, const char *p, char *name, size_t len);
char *kvn_json_pair_by_name(const kvn_json_span_t *jp, const char *name);
char *kvn_json_next_value(const kvn_json_span_t *jp, const char *p, char *string, size_t len, int *is_null);
int kvn_json_value_by_name(const kvn_json_span_t *jp, const char *name, char *string, size_t len);
/* Grows the heap buffer *string (size *string_alloc; a null one is allocated) when the value may not fit;
 * the caller releases it. */
int kvn_json_value_by_name_dyn(const kvn_json_span_t *jp, const char *name, char **string,
                               size_t *string_alloc);
/* One pass over the pairs of an object, for a reader that picks several fields as they come instead of
 * looking each one up from the start. A walk starts from a null position and goes on from the value
 * position the previous call returned; it ends (null) at the end of the object or at an element that is
 * not a "name":value pair. The name points between its quotes when it holds no escape (not terminated:
 * name_len bytes), else to buf, unescaped and truncated as values are (the first match of a lookup by
 * name is the first pair of the walk whose name equals it). */
struct kvn_json_pair_t {
    const char *name;
    size_t name_len;
    char *value; /* the first character of the pair's value */
};
char *kvn_json_pair_walk(const kvn_json_span_t *jp, const char *p, kvn_json_pair_t *pair, char *buf,
                         size_t len);
/* The string, number or null value at p read as kvn_json_next_value reads an element: the position after
 * it, or null. The _dyn form reads a string or number only, into a heap buffer as
 * kvn_json_value_by_name_dyn does. */
char *kvn_json_decode_value(char *p, char *string, size_t len, int *is_null);
int kvn_json_decode_value_dyn(char *p, char **string, size_t *string_alloc);
int kvn_json_brackets_by_name(const kvn_json_span_t *jp, const char *name, kvn_json_span_t *out);
int kvn_json_object_is_empty(const kvn_json_span_t *jp);
int kvn_json_count(const kvn_json_span_t *jp);

/* Strict reading in one pass, for a caller that takes a text as it was received when it is plain JSON and
 * opens it with kvn_json_open otherwise: each operation reads the JSON of its kind at p and returns the
 * position after it, or null where the text is anything else (nothing is written, the module error text is
 * not changed). What they accept reads the same way with the lenient operations after the compaction. */
/* p after the spaces, tabs, carriage returns and line feeds at it. */
inline char *kvn_json_skip_blanks(const char *p) {
    constexpr uint64_t blanks =
        (UINT64_C(1) << ' ') | (UINT64_C(1) << '\t') | (UINT64_C(1) << '\n') | (UINT64_C(1) << '\r');
    while (static_cast<unsigned char>(*p) <= ' ' && 0 != (blanks >> static_cast<unsigned char>(*p) & 1))
        p++;
    return const_cast<char *>(p);
}
/* A string (p its opening quote) whose escapes are all JSON's own (\u with four hexadecimal digits); any
 * other byte but the terminator stands for itself. *escaped: whether it holds a backslash. */
char *kvn_json_strict_string(const char *p, int *escaped);
/* The len bytes between the quotes of a string that kvn_json_strict_string took, unescaped into out as the
 * lenient reader copies a string (no NUL comes out of an escape): the count written, never more than len. */
size_t kvn_json_unescape(const char *raw, size_t len, char *out);
/* A number as JSON writes it, which is also the whole run of number characters there. */
char *kvn_json_strict_number(const char *p);
/* Any value, with blanks between the tokens of an object or array and containers nested at most depth
 * levels deep (a deeper one gives null). */
char *kvn_json_strict_value(const char *p, int depth);
/* end of JSON reader */
