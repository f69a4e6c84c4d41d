// SPDX-License-Identifier: MIT
// The trapper's request check on arbitrary received text: the one-pass reading gives what the lookups by
// name give wherever it takes the text, every usable value gives exactly one output line, the counts add
// up, and the answer is always a readable JSON object.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json.h"
#include "trapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* the text as the receiver hands it over: NUL-terminated, in a block of exactly its size */
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    /* the one-pass reading takes a request as the lookups by name read it, and leaves the text as it is */
    std::vector<char> copy = text;
    trapper_lines_t plain = {nullptr, 0, 0}, lookups = {nullptr, 0, 0};
    trapper_counts_t plain_counts, lookups_counts;
    char error[256];
    if (SUCCEED == trapper_read_plain_request(text.data(), &plain, &plain_counts)) {
        if (copy != text ||
            SUCCEED != trapper_check_request(copy.data(), &lookups, &lookups_counts, error, sizeof(error)) ||
            plain.len != lookups.len ||
            (0 != plain.len && 0 != memcmp(plain.text, lookups.text, plain.len)) ||
            plain_counts.processed != lookups_counts.processed ||
            plain_counts.total != lookups_counts.total || 0 != plain_counts.failed)
            std::abort();
    } else if (0 != plain.len) {
        std::abort();
    }
    trapper_lines_free(&plain);
    trapper_lines_free(&lookups);

    trapper_lines_t out = {nullptr, 0, 0};
    trapper_counts_t counts;
    int result = trapper_process_request(text.data(), &out, &counts, error, sizeof(error));
    const char *lines = out.text;
    size_t lines_len = out.len;

    if (SUCCEED == result) {
        if (counts.processed + counts.failed != counts.total || 0 > counts.failed)
            std::abort();
        int newlines = 0;
        for (size_t i = 0; i < lines_len; i++)
            if ('\n' == lines[i])
                newlines++;
        if (newlines != counts.processed || (0 < lines_len && '\n' != lines[lines_len - 1]))
            std::abort();
    } else if (0 != lines_len || '\0' == error[0]) {
        /* a malformed request writes nothing and always says why */
        std::abort();
    } else {
        /* in one printable line */
        for (const char *p = error; '\0' != *p; p++)
            if (0x20 > static_cast<unsigned char>(*p) || 0x7f == *p)
                std::abort();
    }
    trapper_lines_free(&out);

    kvn_json_writer_t json;
    kvn_json_init(&json, KVN_JSON_BUILTIN_SIZE);
    trapper_build_answer(&json, result, &counts, 0.5, error);
    kvn_json_span_t jp;
    char response[16];
    if (SUCCEED != kvn_json_open(json.text, &jp) ||
        SUCCEED != kvn_json_value_by_name(&jp, "response", response, sizeof(response)) ||
        0 != strcmp(SUCCEED == result ? "success" : "failed", response))
        std::abort();
    kvn_json_free(&json);
    return 0;
}
