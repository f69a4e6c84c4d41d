// SPDX-License-Identifier: MIT
// Conversion of arbitrary bytes to UTF-8 from a character set picked by the first byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../tests/utf8_validator.h"
#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const encodings[] = {
        "",         "UTF-8",  "UTF-16",    "UTF-16LE",    "UTF-16BE", "UTF-32", "ISO-8859-1", "CP1252",
        "US-ASCII", "KOI8-R", "SHIFT_JIS", "ISO-2022-JP", "GB18030",  "BIG5",   "EUC-JP",     "NO-SUCH-SET",
    };
    if (0 == size)
        return 0;
    const char *encoding = encodings[data[0] % ARRSIZE(encodings)];
    const char *in = reinterpret_cast<const char *>(data + 1);

    char *out = convert_to_utf8(in, size - 1, encoding);
    const size_t len = std::strlen(out);
    if ('\0' == *encoding || 0 == std::strcmp("NO-SUCH-SET", encoding)) {
        /* No converter: an exact copy of the input bytes. */
        if (0 != std::memcmp(out, in, size - 1) || '\0' != out[size - 1])
            std::abort();
    } else if (!utf8_check::valid(out, len)) {
        std::abort();
    }
    std::free(out);
    return 0;
}
