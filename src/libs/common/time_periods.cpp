// SPDX-License-Identifier: MIT
/* Time periods of the week, the next check times of items (fixed delays, flexible intervals, the spreading
 * seed) and of proxies, the sleep until a next check, and the age, date and time-of-day formatters. */
#include "common.h"
#include "log.h"

#include <cstdio>
#include <cstring>

static_assert(sizeof(time_t) >= 8, "times past 2038 must not overflow");

namespace {

constexpr int SEC_PER_YEAR = 31536000;
constexpr int SEC_PER_DAY = 86400;
constexpr int ITEM_TYPE_FIXED_DELAY = 7; /* next check simply now + delay */
constexpr int ITEM_TYPE_SEED_FIRST = 16; /* the spreading seed is the first identifier */

/* A moment in local time: day 1 (Monday) to 7 (Sunday), seconds since local midnight, UTC offset. */
struct local_moment_t {
    int day;
    int sec;
    int hour, minute, second;
    long gmtoff;
};

bool to_local(time_t t, local_moment_t *m) {
    struct tm tm;

    if (nullptr == localtime_r(&t, &tm))
        return false;

    m->day = 0 == tm.tm_wday ? 7 : tm.tm_wday;
    m->hour = tm.tm_hour;
    m->minute = tm.tm_min;
    m->second = tm.tm_sec;
    m->sec = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    m->gmtoff = tm.tm_gmtoff;
    return true;
}

/* Seconds of the day of hh:mm, wide enough for any pair of parsed ints. */
int64_t day_seconds(int hour, int minute) {
    return static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60;
}

/* The next entry of a ';'-separated list, or NULL at the end of the text or after a final ';'. */
const char *next_entry(const char *p) {
    p = std::strchr(p, ';');
    if (nullptr == p || '\0' == *++p)
        return nullptr;
    return p;
}

/* check_time_period at an exact moment: here 0 is the epoch, not the current time. */
int time_period_at(const char *period, time_t now) {
    int ret = FAIL;
    local_moment_t m;

    ostrel_log(LOG_LVL_DEBUG, "In %s() period:'%s'", "check_time_period", period);

    if (to_local(now, &m))
        ostrel_log(LOG_LVL_DEBUG, "%d,%d:%d", m.day, m.hour, m.minute);
    else
        period = nullptr; /* a time beyond the calendar lies in no period */

    for (const char *p = period; nullptr != p; p = next_entry(p)) {
        int d1, d2, h1, m1, h2, m2;

        ostrel_log(LOG_LVL_DEBUG, "period [%s]", p);

        if (6 != std::sscanf(p, "%d-%d,%d:%d-%d:%d", &d1, &d2, &h1, &m1, &h2, &m2)) {
            if (5 != std::sscanf(p, "%d,%d:%d-%d:%d", &d1, &h1, &m1, &h2, &m2)) {
                ostrel_log(LOG_LVL_ERR, "wrong time period format [%s]", period);
                continue;
            }
            d2 = d1;
        }

        ostrel_log(LOG_LVL_DEBUG, "%d-%d,%d:%d-%d:%d", d1, d2, h1, m1, h2, m2);

        if (d1 <= m.day && m.day <= d2 && day_seconds(h1, m1) <= m.sec && m.sec < day_seconds(h2, m2)) {
            ret = SUCCEED;
            break;
        }
    }

    ostrel_log(LOG_LVL_DEBUG, "End of %s():%s", "check_time_period", kvn_result_string(ret));

    return ret;
}

/* The delay in force at t: the smallest interval whose period holds t, else the item's own delay. */
int delay_at(const char *flex_intervals, int delay, time_t t) {
    int min = SEC_PER_YEAR;

    for (const char *p = flex_intervals; nullptr != p; p = next_entry(p)) {
        int interval;
        char period[30];

        ostrel_log(LOG_LVL_DEBUG, "delay period [%s]", p);

        if (2 != std::sscanf(p, "%d/%29[^;]s", &interval, period)) {
            ostrel_log(LOG_LVL_ERR, "wrong delay period format [%s]", p);
            continue;
        }

        ostrel_log(LOG_LVL_DEBUG, "%d sec at %s", interval, period);

        /* A negative interval is taken as 0, the one-year delay, so that no grid of a negative step is used.
         */
        if (0 > interval)
            interval = 0;

        if (interval < min && SUCCEED == time_period_at(period, t))
            min = interval;
    }

    if (SEC_PER_YEAR == min)
        return delay;
    if (0 == min)
        return SEC_PER_YEAR;
    return min;
}

/* The first point of the grid of step d shifted by seed after t (strictly_after) or not before t. */
time_t grid_point(time_t t, time_t d, uint64_t seed, bool strictly_after) {
    time_t q = t / d;

    if (0 > t % d)
        q--; /* floor, so that a time before the epoch does not skip a grid point */

    time_t next = q * d + static_cast<time_t>(seed % static_cast<uint64_t>(d));

    while (strictly_after ? next <= t : next < t)
        next += d;

    return next;
}

/* The first UTC offset change in (t, hi], given that the offset at t and at hi differ. */
time_t offset_change(time_t t, long gmtoff, time_t hi) {
    time_t lo = t;
    local_moment_t m;

    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;

        if (to_local(mid, &m) && m.gmtoff == gmtoff)
            lo = mid;
        else
            hi = mid;
    }

    return hi;
}

/* The earliest moment after t at which a flexible period begins or ends. */
bool change_point(const char *flex_intervals, time_t t, time_t *change) {
    local_moment_t m;
    bool found = false;

    if (!to_local(t, &m))
        return false;

    const int64_t s = m.sec;

    for (const char *p = flex_intervals; nullptr != p; p = next_entry(p)) {
        int interval, d1, d2, h1, m1, h2, m2;

        ostrel_log(LOG_LVL_DEBUG, "delay period [%s]", p);

        if (7 != std::sscanf(p, "%d/%d-%d,%d:%d-%d:%d", &interval, &d1, &d2, &h1, &m1, &h2, &m2)) {
            if (6 != std::sscanf(p, "%d/%d,%d:%d-%d:%d", &interval, &d1, &h1, &m1, &h2, &m2)) {
                ostrel_log(LOG_LVL_ERR, "wrong delay period format [%s]", p);
                continue;
            }
            d2 = d1;
        }

        ostrel_log(LOG_LVL_DEBUG, "%d/%d-%d,%d:%d-%d:%d", interval, d1, d2, h1, m1, h2, m2);

        const int64_t start = day_seconds(h1, m1), end = day_seconds(h2, m2);
        const int tomorrow = 7 == m.day ? 1 : m.day + 1;
        time_t candidate;

        if (d1 <= m.day && m.day <= d2 && start <= s && s < end) {
            candidate = t - s + end;
        } else if (d1 <= m.day && m.day <= d2 && s < start) {
            candidate = t - s + start;
        } else if (d1 <= tomorrow && tomorrow <= d2) {
            candidate = t - s + start + SEC_PER_DAY;
        } else {
            int64_t n = -1;

            if (m.day < d1)
                n = static_cast<int64_t>(d1) - m.day;
            if (m.day >= d2)
                n = static_cast<int64_t>(d1) - m.day + 7;

            if (d1 <= m.day && m.day < d2) {
                ostrel_log(LOG_LVL_ERR, "could not deduce day difference [%s, day=%d, time=%02d:%02d:%02d]",
                           p, m.day, m.hour, m.minute, m.second);
                continue;
            }

            if (-1 == n)
                continue;

            candidate = t - s + n * SEC_PER_DAY + start;
        }

        /* Only a moment ahead is a change: a malformed entry (day 0, negative times) could otherwise point
         * back and the search would never end. */
        if (candidate <= t)
            continue;

        if (!found || candidate < *change) {
            *change = candidate;
            found = true;
        }
    }

    if (!found)
        return false;

    /* The candidates count seconds of the local day from t on, which holds while the UTC offset stays the
     * same. When the clocks change before the earliest candidate, the change of clocks is the change point:
     * from there the candidates are counted again with the new offset. */
    local_moment_t at;

    if (to_local(*change, &at) && at.gmtoff != m.gmtoff)
        *change = offset_change(t, m.gmtoff, *change);

    return true;
}

} // namespace

int check_time_period(const char *period, time_t now) {
    if (nullptr == period)
        period = "";

    if (0 == now)
        now = time(nullptr);

    return time_period_at(period, now);
}

time_t calculate_item_nextcheck(uint64_t interfaceid, uint64_t itemid, int item_type, int delay,
                                const char *flex_intervals, time_t now, int *effective_delay) {
    /* A negative delay is taken as 0, the one-year delay: no grid of a negative step, no endless stepping. */
    if (0 >= delay)
        delay = SEC_PER_YEAR;

    if (ITEM_TYPE_FIXED_DELAY == item_type) {
        if (nullptr != effective_delay)
            *effective_delay = delay;
        return now + delay;
    }

    const uint64_t seed = ITEM_TYPE_SEED_FIRST == item_type ? interfaceid : itemid;
    const bool flexible = nullptr != flex_intervals && '\0' != *flex_intervals;
    const time_t horizon = now + SEC_PER_YEAR;
    time_t t = now, nextcheck = 0;
    int current_delay = SEC_PER_YEAR;

    for (int pass = 0; t < horizon; pass++) {
        int d = flexible ? delay_at(flex_intervals, delay, t) : delay;

        current_delay = d;
        nextcheck = grid_point(t, d, seed, 0 == pass);

        time_t change = 0;

        if (!flexible || !change_point(flex_intervals, t, &change) || nextcheck < change)
            break;

        t = change;
    }

    if (nullptr != effective_delay)
        *effective_delay = current_delay;

    return nextcheck;
}

time_t calculate_proxy_nextcheck(uint64_t hostid, unsigned int delay, time_t now) {
    /* A delay of 0 is the one-year delay, as for items, instead of a division by zero. */
    if (0 == delay)
        delay = SEC_PER_YEAR;

    return grid_point(now, delay, hostid, true);
}

int calculate_sleeptime(int nextcheck, int max_sleeptime) {
    if (-1 == nextcheck)
        return max_sleeptime;

    time_t sleeptime = nextcheck - time(nullptr);

    if (0 > sleeptime)
        return 0;
    if (sleeptime > max_sleeptime)
        return max_sleeptime;
    return static_cast<int>(sleeptime);
}

const char *kvn_age2str(int age) {
    static char buffer[32];
    const int days = age / SEC_PER_DAY;
    const int hours = (age - days * SEC_PER_DAY) / 3600;
    const int minutes = (age - days * SEC_PER_DAY - hours * 3600) / 60;
    size_t offset = 0;

    if (0 != days)
        offset += kvn_snprintf(buffer + offset, sizeof(buffer) - offset, "%dd ", days);
    if (0 != days || 0 != hours)
        offset += kvn_snprintf(buffer + offset, sizeof(buffer) - offset, "%dh ", hours);
    kvn_snprintf(buffer + offset, sizeof(buffer) - offset, "%dm", minutes);

    return buffer;
}

const char *kvn_date2str(time_t date) {
    static char buffer[11];
    struct tm tm;

    if (nullptr == localtime_r(&date, &tm))
        buffer[0] = '\0';
    else
        kvn_snprintf(buffer, sizeof(buffer), "%.4d.%.2d.%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);

    return buffer;
}

const char *kvn_time2str(time_t time) {
    static char buffer[9];
    struct tm tm;

    if (nullptr == localtime_r(&time, &tm))
        buffer[0] = '\0';
    else
        kvn_snprintf(buffer, sizeof(buffer), "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);

    return buffer;
}
