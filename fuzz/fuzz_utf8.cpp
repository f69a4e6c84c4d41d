// SPDX-License-Identifier: MIT
// UTF-8 checks and repairs, escaping and line endings on arbitrary text. The repaired text must be valid
// UTF-8 (by an independent check) and never longer than the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/utf8_validator.h"
#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *in = text.c_str(); /* up to the first NUL */
    const size_t len = std::strlen(in);

    std::string repaired(in);
    kvn_replace_invalid_utf8(repaired.data());
    const size_t repaired_len = std::strlen(repaired.c_str());
    if (repaired_len > len || !utf8_check::valid(repaired.c_str(), repaired_len))
        std::abort();
    if (utf8_check::valid(in, len) && 0 != std::strcmp(in, repaired.c_str()))
        std::abort();

    if (char *replaced = kvn_replace_utf8(in)) {
        if (std::strlen(replaced) > len || SUCCEED != is_ascii_string(replaced))
            std::abort();
        std::free(replaced);
    }

    const size_t maximum = 0 == size ? 0 : data[0] % 16;
    if (kvn_strlen_utf8_n(in, maximum) > len || kvn_strlen_utf8(in) > len)
        std::abort();
    kvn_utf8_char_len(in);
    is_ascii_string(in);

    std::string unix_text(in);
    dos2unix(unix_text.data());

    char *lines = str_linefeed(in, 1 + maximum, "\r\n");
    std::free(lines);
    char *escaped = kvn_dyn_escape_string(in, "\\\"'\n");
    if (std::strlen(escaped) != kvn_get_escape_string_len(in, "\\\"'\n"))
        std::abort();
    std::free(escaped);
    return 0;
}
