// SPDX-License-Identifier: MIT
// Program name, node numbers and the clock. Readings that repeat the previous raw clock value are moved
// on by one nanosecond per repeat, so that two calls in a row never return the same instant.
#include <sys/time.h>

#include "common.h"

const char *get_program_name(const char *path) {
    return path == nullptr ? path : kvn_file_name(path);
}

int get_nodeid_by_id(uint64_t id) {
    return static_cast<int>(id / 100000000000000ULL % 1000);
}

namespace {

kvn_timespec_t *last_reading = nullptr;
int repeat_count = 0;

void raw_reading(kvn_timespec_t *ts) {
    struct timespec tp;
    if (clock_gettime(CLOCK_REALTIME, &tp) == 0) {
        ts->sec = tp.tv_sec;
        ts->ns = static_cast<int>(tp.tv_nsec);
        return;
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) == 0) {
        ts->sec = tv.tv_sec;
        ts->ns = static_cast<int>(tv.tv_usec * 1000);
        return;
    }
    ts->sec = time(nullptr);
    ts->ns = 0;
}

} // namespace

void kvn_timespec(kvn_timespec_t *ts) {
    if (last_reading == nullptr)
        last_reading = static_cast<kvn_timespec_t *>(kvn_calloc(last_reading, 1, sizeof(kvn_timespec_t)));
    raw_reading(ts);
    if (ts->sec == last_reading->sec && ts->ns == last_reading->ns) {
        repeat_count++;
        ts->ns += repeat_count;
        while (ts->ns > 999999999) {
            ts->ns -= 1000000000;
            ts->sec++;
        }
    } else {
        *last_reading = *ts;
        repeat_count = 0;
    }
}

double kvn_time(void) {
    kvn_timespec_t ts;
    kvn_timespec(&ts);
    return static_cast<double>(ts.sec) + static_cast<double>(ts.ns) * 1e-9;
}

double kvn_current_time(void) {
    return kvn_time() + 2208988800.0;
}

double kvn_monotonic(void) {
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void __kvn_kvn_setproctitle(const char *fmt, ...) {
    (void)fmt;
}
