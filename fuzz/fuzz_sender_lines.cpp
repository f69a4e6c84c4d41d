// Arbitrary input lines through the sender's line rules and its token reader, with and without
// timestamps and a default host: no read or write past a buffer, every line is either a complete value or
// a skipped line, and an accepted timestamp is sent as the number it reads.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (ostrel_open_log(LOG_DEST_CONSOLE, LOG_LVL_EMPTY, nullptr), true);
    static char default_host[] = "default";
    (void)quiet;

    if (0 == size)
        return 0;

    int with_timestamps = data[0] & 1;
    SENDER_HOSTNAME = 0 != (data[0] & 2) ? default_host : nullptr;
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

        std::memset(&parsed, 'x', sizeof(parsed));
        if (SUCCEED == sender_parse_line(text.data(), ++line_no, with_timestamps, &parsed)) {
            check(terminated(parsed.host, sizeof(parsed.host)) && '\0' != parsed.host[0]);
            check(terminated(parsed.key, sizeof(parsed.key)) && '\0' != parsed.key[0]);
            check(terminated(parsed.value, sizeof(parsed.value)));
            if (0 != with_timestamps) {
                check(terminated(parsed.clock, sizeof(parsed.clock)) && '\0' != parsed.clock[0]);
                // the clock sent is the number written, nothing else: digits only, within 64 bits
                const char *digits = parsed.clock + std::strspn(parsed.clock, "0");
                check(std::to_string(sender_clock_value(parsed.clock)) == ('\0' != *digits ? digits : "0"));
            }
            if (0 == std::strcmp(parsed.host, "-"))
                check(false);
        }
    }
    return 0;
}
