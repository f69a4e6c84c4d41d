// SPDX-License-Identifier: MIT
// Hexadecimal decoding of arbitrary text in place, and the round trip of arbitrary bytes through hexadecimal.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* An exact heap copy, so that a read past the terminator is caught. */
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (0 != size)
        std::memcpy(text, data, size);
    text[size] = '\0';
    const size_t len = std::strlen(text);
    if (kvn_hex2binary(text) != len / 2)
        std::abort();
    std::free(text);

    size_t olen = 1;
    char *hex = static_cast<char *>(std::malloc(olen));
    if (kvn_binary2hex(data, size, &hex, &olen) != 2 * size || kvn_hex2binary(hex) != size ||
        (0 != size && 0 != std::memcmp(hex, data, size)))
        std::abort();
    std::free(hex);
    return 0;
}
