// SPDX-License-Identifier: MIT
// Tagged request fields of arbitrary text: extraction of one tag pair and decoding of a whole request into
// small buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (0 == size)
        return 0;
    static const char *const tags[] = {"host", "key", "data", "a", ""};
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    char *value = nullptr;
    if (SUCCEED == xml_get_data_dyn(text.c_str(), tags[data[0] % ARRSIZE(tags)], &value)) {
        if (nullptr == std::strstr(text.c_str(), value))
            std::abort();
        xml_free_data_dyn(&value);
    }
    if (nullptr != value)
        std::abort();

    /* Buffer sizes from 1 to 8 bytes, so that cutting and the one-byte buffer are reached. */
    const size_t small = 1 + data[0] % 8;
    char host[8], key[8], field_data[64], lastlogsize[8], timestamp[8], source[8], severity[8];
    comms_parse_response(text.c_str(), host, small, key, small, field_data, sizeof(field_data), lastlogsize,
                         small, timestamp, small, source, small, severity, small);
    for (const char *f : {host, key, lastlogsize, timestamp, source, severity})
        if (std::strlen(f) >= small)
            std::abort();
    return 0;
}
