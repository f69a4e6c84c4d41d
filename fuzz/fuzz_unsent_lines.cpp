// SPDX-License-Identifier: MIT
// Values written as lines of the unsent file and read back through the timestamped line rules: a value
// that the writer says reads back comes back byte for byte, and every value stays on one line. The input
// is host, key, timestamp and value separated by NUL bytes.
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

sender_line_t parsed;
sender_unsent_t lines;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (ostrel_open_log(LOG_DEST_CONSOLE, LOG_LVL_EMPTY, nullptr), true);
    static char file_name[] = "unsent";
    (void)quiet;
    SENDER_UNSENT_FILE = file_name;

    std::vector<std::string> fields(4);
    size_t field = 0;
    for (size_t i = 0; i < size; i++) {
        if ('\0' == data[i] && field < 3)
            field++;
        else if ('\0' != data[i])
            fields[field] += static_cast<char>(data[i]);
    }

    sender_unsent_clean(&lines);
    sender_unsent_add(&lines, fields[0].c_str(), fields[1].c_str(), fields[2].c_str(), fields[3].c_str(), 1);

    std::string line(lines.text, lines.offset);
    check(line.find('\n') == line.size() - 1);
    line.pop_back();

    if (0 == lines.unreadable) {
        check(SUCCEED == sender_parse_line(line.data(), line.size(), 1, 1, &parsed));
        check(fields[0] == parsed.host && fields[1] == parsed.key && fields[2] == parsed.clock &&
              fields[3] == parsed.value);
    }
    return 0;
}
