// SPDX-License-Identifier: MIT
// Fuzz target of the JSON reader: opens the input as a document, then walks every pair and element
// recursively and reads every value into buffers of several sizes, the heap-buffer read included; the
// one-pass walk over pairs must meet what the name walk meets, and the strict reading must read what it
// takes as the lenient reader does.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json.h"

namespace {

const size_t sizes[] = {1, 2, 5, 4096};

void read_values(const kvn_json_span_t &span, const char *name) {
    for (size_t size : sizes) {
        std::vector<char> buffer(size);
        if (SUCCEED == kvn_json_value_by_name(&span, name, buffer.data(), size) &&
            strlen(buffer.data()) >= size)
            abort();
    }
    char *heap = NULL;
    size_t alloc = 0;
    if (SUCCEED == kvn_json_value_by_name_dyn(&span, name, &heap, &alloc) && strlen(heap) >= alloc)
        abort();
    free(heap);
}

void walk(const kvn_json_span_t &span, int depth) {
    if (depth > 32)
        return;
    (void)kvn_json_count(&span);
    (void)kvn_json_object_is_empty(&span);

    /* as an object: every pair, its value by name and nested containers */
    std::vector<char> name(2048), small(3);
    char *heap_value = NULL;
    size_t heap_alloc = 0;
    for (const char *p = NULL; NULL != (p = kvn_json_pair_next(&span, p, small.data(), small.size()));) {
        (void)kvn_json_pair_next(&span, p, name.data(), name.size());
        read_values(span, small.data());
        kvn_json_span_t inner;
        if ('{' == *p || '[' == *p) {
            if (SUCCEED == kvn_json_brackets_open(const_cast<char *>(p), &inner))
                walk(inner, depth + 1);
        }
        if (SUCCEED == kvn_json_brackets_by_name(&span, small.data(), &inner))
            (void)kvn_json_count(&inner);
    }

    /* the one-pass walk meets the same pairs at the same values, with the same names */
    const char *q = NULL;
    kvn_json_pair_t pair;
    std::vector<char> buf(2048);
    for (const char *p = NULL;;) {
        p = kvn_json_pair_next(&span, p, name.data(), name.size());
        q = kvn_json_pair_walk(&span, q, &pair, buf.data(), buf.size());
        if (p != q || (NULL != p && pair.value != p))
            abort();
        if (NULL == p)
            break;
        if (pair.name_len < name.size() - 4 &&
            std::string(name.data()) != std::string(pair.name, pair.name_len))
            abort();
        if (SUCCEED == kvn_json_decode_value_dyn(pair.value, &heap_value, &heap_alloc) &&
            strlen(heap_value) >= heap_alloc)
            abort();
        char small_value[3];
        if (NULL != kvn_json_decode_value(pair.value, small_value, sizeof(small_value), NULL) &&
            strlen(small_value) >= sizeof(small_value))
            abort();
    }
    free(heap_value);

    /* as an array: every element as a value, nested containers opened */
    const char *e;
    for (const char *p = NULL; NULL != (e = kvn_json_next(&span, p)); p = e) {
        for (size_t size : sizes) {
            std::vector<char> buffer(size);
            int is_null = -1;
            if (NULL != kvn_json_next_value(&span, p, buffer.data(), size, &is_null) &&
                strlen(buffer.data()) >= size)
                abort();
        }
        kvn_json_span_t inner;
        if (('{' == *e || '[' == *e) && SUCCEED == kvn_json_brackets_open(const_cast<char *>(e), &inner))
            walk(inner, depth + 1);
    }
}

/* The strict reading at every position of the text as received: what it takes reads the same with the
 * lenient reader, and a whole text it takes as an object opens. */
void strict_reading(const char *text, size_t size) {
    std::vector<char> out(size + 8);
    for (size_t i = 0; i < size; i++) {
        const char *p = text + i;
        int escaped = -1;
        const char *end = kvn_json_strict_string(p, &escaped);
        if (NULL != end) {
            const size_t raw = static_cast<size_t>(end - p) - 2;
            if (end > text + size || '"' != end[-1] || (0 != escaped) != (NULL != memchr(p + 1, '\\', raw)))
                abort();
            const size_t len = kvn_json_unescape(p + 1, raw, out.data());
            std::vector<char> lenient(raw + 8);
            if (len > raw ||
                NULL == kvn_json_decode_value(const_cast<char *>(p), lenient.data(), lenient.size(), NULL) ||
                std::string(out.data(), len) != lenient.data())
                abort();
        }
        /* a number from the start of its run of number characters */
        if ((0 == i || NULL == strchr("0123456789-.eE+", p[-1])) &&
            NULL != (end = kvn_json_strict_number(p)) && '\0' != *end) {
            std::vector<char> lenient(size + 1);
            if (NULL == kvn_json_decode_value(const_cast<char *>(p), lenient.data(), lenient.size(), NULL) ||
                std::string(p, static_cast<size_t>(end - p)) != lenient.data())
                abort();
        }
    }

    const char *start = kvn_json_skip_blanks(text);
    const char *end = kvn_json_strict_value(start, 64);
    if (NULL != end && end > text + size)
        abort();
    if (NULL != end && '{' == *start && '\0' == *kvn_json_skip_blanks(end)) {
        std::vector<char> copy(text, text + size + 1);
        kvn_json_span_t span;
        if (SUCCEED != kvn_json_open(copy.data(), &span))
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* exactly the input and its terminator, so that any read past it is caught */
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    strict_reading(text, strlen(text));

    kvn_json_span_t span;
    if (SUCCEED == kvn_json_open(text, &span))
        walk(span, 0);
    (void)kvn_json_strerror();

    free(text);
    return 0;
}
