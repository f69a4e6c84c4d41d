// SPDX-License-Identifier: MIT
// Base64 decoding of arbitrary text within a bounded output, and the encode/decode round trip of arbitrary
// bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);

    /* The first byte picks the output limit; the decoder must never write past it. */
    const size_t maxsize = 0 == size ? 1 : 1 + data[0] % 64;
    std::vector<char> out(maxsize);
    size_t out_size = 0;
    str_base64_decode(bytes.c_str(), out.data(), maxsize, &out_size);
    if (out_size > maxsize)
        std::abort();

    char *encoded = nullptr;
    str_base64_encode_dyn(bytes.data(), &encoded, size);
    std::vector<char> decoded(size + 1);
    size_t decoded_size = 0;
    str_base64_decode(encoded, decoded.data(), size + 1, &decoded_size);
    if (decoded_size != size || std::string(decoded.data(), decoded_size) != bytes)
        std::abort();
    std::free(encoded);
    return 0;
}
