// SPDX-License-Identifier: MIT
// A program outside the tree, built against the installed library: it builds a small JSON document and
// reads a value back out of it.
#include <cstdio>
#include <cstring>

#include <ostrel/json.h>

int main() {
    kvn_json_writer_t j;
    kvn_json_init(&j, 64);
    kvn_json_addstring(&j, "request", "sender data", JSON_VALUE_STRING);
    char *copy = kvn_strdup(nullptr, j.text);
    kvn_json_free(&j);

    kvn_json_span_t span;
    char value[32];
    if (kvn_json_open(copy, &span) != SUCCEED ||
        kvn_json_value_by_name(&span, "request", value, sizeof(value)) != SUCCEED) {
        std::printf("failed: %s\n", kvn_json_strerror());
        return 1;
    }
    std::printf("request=%s\n", value);
    std::free(copy);
    return 0;
}
