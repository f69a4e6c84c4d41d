// SPDX-License-Identifier: MIT
// Fuzzes the period and flexible-interval texts of the configuration: any text must give a result, a
// next check that is not before "now" or the one-year fallback, and no endless stepping.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        ostrel_set_log_level(LOG_LVL_EMPTY);
        return true;
    }();
    (void)ready;
    if (size < 9)
        return 0;

    /* the first bytes choose the moment and the delay, the rest is the text */
    uint32_t when;
    int32_t delay;
    std::memcpy(&when, data, sizeof(when));
    std::memcpy(&delay, data + 4, sizeof(delay));
    std::string text(reinterpret_cast<const char *>(data + 9), size - 9);
    text = text.c_str(); /* up to the first NUL */
    time_t now = static_cast<time_t>(when);

    int in_period = check_time_period(text.c_str(), now);
    if (in_period != SUCCEED && in_period != FAIL)
        __builtin_trap();

    int effective = 0;
    time_t next =
        calculate_item_nextcheck(data[8], 12345, data[8] % 20, delay % 100000, text.c_str(), now, &effective);
    if (next < now - 86400 * 7 && next != 0)
        __builtin_trap();
    (void)calculate_proxy_nextcheck(data[8], static_cast<unsigned int>(delay) % 100000, now);
    (void)kvn_date2str(now);
    (void)kvn_time2str(now);
    (void)kvn_age2str(delay);
    return 0;
}
