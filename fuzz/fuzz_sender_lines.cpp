// SPDX-License-Identifier: MIT
// Arbitrary input lines through the sender's line rules and its token reader, with and without
// timestamps and a default host: no read or write past a buffer, every line is either a complete value or
// a skipped line, an accepted timestamp is sent as the number it reads, and the sender's reading in place
// gives what the library's get_string gives, token by token, copied into buffers of the fields' sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "log.h"
#include "sender.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

bool terminated(const char *field, size_t size) {
    return std::memchr(field, '\0', size) != nullptr;
}

sender_line_t parsed;

// The line rules on the library's get_string, each token copied into a buffer of its field's size.
struct reference_t {
    char host[2048], key[2048], clock[32], value[65536];
};
reference_t expected;

int reference_parse(const char *line, int with_timestamps, reference_t *out) {
    const char *p = line;

    if ('\0' == *p || NULL == (p = get_string(p, out->host, sizeof(out->host))) || '\0' == *out->host)
        return FAIL;
    if (0 == std::strcmp(out->host, "-")) {
        if (NULL == SENDER_HOSTNAME)
            return FAIL;
        kvn_strlcpy(out->host, SENDER_HOSTNAME, sizeof(out->host));
    }
    if ('\0' == *p || NULL == (p = get_string(p, out->key, sizeof(out->key))) || '\0' == *out->key)
        return FAIL;
    if (0 != with_timestamps) {
        if ('\0' == *p || NULL == (p = get_string(p, out->clock, sizeof(out->clock))) ||
            '\0' == *out->clock || SUCCEED != sender_clock_check(out->clock))
            return FAIL;
    }
    if ('\0' == *p)
        return FAIL;
    if ('"' == *p) {
        if (NULL == get_string(p, out->value, sizeof(out->value)) || '\0' == *out->value)
            return FAIL;
        kvn_rtrim(out->value, "\r\n");
    } else {
        kvn_strlcpy(out->value, p, sizeof(out->value));
    }
    return SUCCEED;
}

bool same(const char *token, size_t len, const char *reference) {
    return std::strlen(token) == len && 0 == std::strcmp(token, reference);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (ostrel_open_log(LOG_DEST_CONSOLE, LOG_LVL_EMPTY, nullptr), true);
    static char default_host[] = "default";
    /* longer than the host field: the default host is cut to it like a host of the line */
    static std::string long_host(2100, 'd');
    (void)quiet;

    if (0 == size)
        return 0;

    int with_timestamps = data[0] & 1;
    SENDER_HOSTNAME = 0 == (data[0] & 2) ? nullptr : 0 != (data[0] & 4) ? long_host.data() : default_host;
    size_t token_size = 1 + (data[0] >> 2);
    std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);

    int line_no = 0;
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\n', start);
        if (std::string::npos == end)
            end = input.size();
        std::string line = input.substr(start, end - start).substr(0, 65535);
        start = end + 1;

        std::vector<char> text(line.c_str(), line.c_str() + line.size() + 1);
        kvn_rtrim(text.data(), "\r\n");

        // the token reader alone, into a buffer of exactly the given size
        std::vector<char> token(token_size);
        const char *next = get_string(text.data(), token.data(), token.size());
        if (nullptr != next) {
            check(next >= text.data() && next <= text.data() + std::strlen(text.data()));
            check(terminated(token.data(), token.size()));
        }

        // in place, in a buffer of exactly the line and the byte after it
        std::vector<char> in_place(line.begin(), line.end());
        in_place.push_back('x');
        std::memset(&parsed, 'x', sizeof(parsed));
        ++line_no;
        // the text of the line ends at a terminator in it, as the line reader gives it
        const int status = sender_parse_line(in_place.data(), strnlen(in_place.data(), line.size()), line_no,
                                             with_timestamps, &parsed);
        check(status == reference_parse(text.data(), with_timestamps, &expected));
        if (SUCCEED == status) {
            check(same(parsed.host, parsed.host_len, expected.host) && 0 != parsed.host_len);
            check(same(parsed.key, parsed.key_len, expected.key) && 0 != parsed.key_len);
            check(same(parsed.value, parsed.value_len, expected.value));
            if (0 != with_timestamps) {
                check(0 == std::strcmp(parsed.clock, expected.clock) && '\0' != parsed.clock[0]);
                // the clock sent is the number written, nothing else: digits only, within 64 bits
                const char *digits = parsed.clock + std::strspn(parsed.clock, "0");
                check(std::to_string(sender_clock_value(parsed.clock)) == ('\0' != *digits ? digits : "0"));
            } else {
                check(nullptr == parsed.clock);
            }
            if (0 == std::strcmp(parsed.host, "-"))
                check(false);
        }
    }
    return 0;
}
