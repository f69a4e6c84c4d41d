// SPDX-License-Identifier: MIT
// Time periods and check scheduling under time zones set here: UTC, and a zone with daylight saving time
// whose changes of clocks are crossed; the next-check computation is cross-checked against a brute-force
// search second by second.
#include <gtest/gtest.h>

#include "common.h"
#include "log.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char *const UTC_ZONE = "UTC0";
/* Central European time: clocks go forward 02:00 -> 03:00 on the last Sunday of March and back
 * 03:00 -> 02:00 on the last Sunday of October. */
const char *const DST_ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr int YEAR = 31536000;

class time_zone_t {
public:
    explicit time_zone_t(const char *zone) {
        const char *old = std::getenv("TZ");
        had_old = nullptr != old;
        if (had_old)
            saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~time_zone_t() {
        if (had_old)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    time_zone_t(const time_zone_t &) = delete;
    time_zone_t &operator=(const time_zone_t &) = delete;

private:
    bool had_old;
    std::string saved;
};

time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

/* A wall-clock time of the current zone; only for times that exist once. */
time_t local(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

std::string show(time_t t) {
    char buf[64];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, sizeof(buf), "%a %Y-%m-%d %H:%M:%S %Z", &tm);
    return std::to_string(static_cast<long long>(t)) + " (" + buf + ")";
}

/* The log lines written to standard error while fn runs, at the given log level. */
template <typename F>
std::vector<std::string> log_lines(int level, F fn) {
    ostrel_set_log_level(level);
    testing::internal::CaptureStderr();
    fn();
    std::string out = testing::internal::GetCapturedStderr();
    ostrel_set_log_level(LOG_LVL_WARN);
    std::vector<std::string> lines;
    for (size_t pos = 0, nl; pos < out.size(); pos = nl + 1) {
        nl = out.find('\n', pos);
        if (std::string::npos == nl)
            nl = out.size();
        lines.push_back(out.substr(pos, nl - pos));
    }
    return lines;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && 0 == s.compare(s.size() - tail.size(), tail.size(), tail);
}

class TimeZones : public testing::TestWithParam<const char *> {
protected:
    time_zone_t zone{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Zones, TimeZones, testing::Values(UTC_ZONE, DST_ZONE));

/* 2021-03-05 is a Friday, 2021-03-06 a Saturday, 2021-03-07 a Sunday, 2021-03-08 a Monday. */
TEST_P(TimeZones, CheckTimePeriodMatchesDaysAndTimesOfDay) {
    struct {
        const char *period;
        int d, h, mi, s;
        int expected;
    } cases[] = {
        {"1-5,09:00-18:00", 5, 17, 59, 59, SUCCEED},
        {"1-5,09:00-18:00", 5, 18, 0, 0, FAIL},
        {"1-5,09:00-18:00", 5, 9, 0, 0, SUCCEED},
        {"1-5,09:00-18:00", 5, 8, 59, 59, FAIL},
        {"1-5,09:00-18:00", 6, 12, 0, 0, FAIL},
        {"7,00:00-24:00", 7, 0, 0, 0, SUCCEED},
        {"7,00:00-24:00", 7, 23, 59, 59, SUCCEED},
        {"7,00:00-24:00", 8, 0, 0, 0, FAIL},
        {"7,00:00-24:00", 6, 23, 59, 59, FAIL},
        {"6-7,00:00-24:00;1-5,18:00-24:00", 6, 12, 0, 0, SUCCEED},
        {"6-7,00:00-24:00;1-5,18:00-24:00", 8, 19, 0, 0, SUCCEED},
        {"6-7,00:00-24:00;1-5,18:00-24:00", 8, 12, 0, 0, FAIL},
        {"1-5,22:00-06:00", 8, 23, 0, 0, FAIL},
        {"1-5,22:00-06:00", 9, 3, 0, 0, FAIL},
        {"5,09:00-09:00", 5, 9, 0, 0, FAIL},
        {"3-1,00:00-24:00", 7, 12, 0, 0, FAIL},
        {"1-5,09:00-18:00;", 5, 10, 0, 0, SUCCEED},
        {"garbage;1-5,09:00-18:00", 5, 10, 0, 0, SUCCEED},
        {"1-5,09:00-18:00;;", 6, 10, 0, 0, FAIL},
        {"", 5, 10, 0, 0, FAIL},
        {";", 5, 10, 0, 0, FAIL},
        {"5,9:5-9:6", 5, 9, 5, 59, SUCCEED},
    };
    for (const auto &c : cases) {
        time_t t = local(2021, 3, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(c.expected, check_time_period(c.period, t)) << c.period << " at " << show(t);
    }
}

TEST_P(TimeZones, CheckTimePeriodOfZeroIsNow) {
    EXPECT_EQ(SUCCEED, check_time_period("1-7,00:00-24:00", 0));
    EXPECT_EQ(FAIL, check_time_period("1-7,00:00-00:00", 0));
}

TEST(TimePeriodLog, MalformedPeriodIsOneErrorLineAndTheScanGoesOn) {
    time_zone_t zone(UTC_ZONE);
    const time_t friday = utc(2021, 3, 5, 17, 59, 59);
    int ret = FAIL;
    auto lines = log_lines(LOG_LVL_ERR, [&] { ret = check_time_period("1-x;1-5,09:00-18:00", friday); });
    EXPECT_EQ(SUCCEED, ret);
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(ends_with(lines[0], "wrong time period format [1-x;1-5,09:00-18:00]")) << lines[0];

    lines = log_lines(LOG_LVL_DEBUG, [&] { ret = check_time_period("1-x;1-5,09:00-18:00", friday); });
    const char *expected[] = {
        "In check_time_period() period:'1-x;1-5,09:00-18:00'",
        "5,17:59",
        "period [1-x;1-5,09:00-18:00]",
        "wrong time period format [1-x;1-5,09:00-18:00]",
        "period [1-5,09:00-18:00]",
        "1-5,9:0-18:0",
        "End of check_time_period():SUCCEED",
    };
    ASSERT_EQ(ARRSIZE(expected), lines.size());
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(ends_with(lines[i], expected[i])) << lines[i];
}

/* The periods hold by the clock on the wall on both sides of a change of clocks. 2021-03-28 01:00 UTC:
 * 02:00 CET becomes 03:00 CEST; 2021-10-31 01:00 UTC: 03:00 CEST becomes 02:00 CET. */
TEST(TimePeriodClockChange, PeriodsAcrossTheChangeHoldOnBothSides) {
    time_zone_t zone(DST_ZONE);
    struct {
        const char *period;
        time_t t;
        int expected;
    } cases[] = {
        {"7,01:00-04:00", utc(2021, 3, 27, 23, 59, 59), FAIL},   /* 00:59:59 CET */
        {"7,01:00-04:00", utc(2021, 3, 28, 0, 0, 0), SUCCEED},   /* 01:00:00 CET */
        {"7,01:00-04:00", utc(2021, 3, 28, 0, 59, 59), SUCCEED}, /* 01:59:59 CET */
        {"7,01:00-04:00", utc(2021, 3, 28, 1, 0, 0), SUCCEED},   /* 03:00:00 CEST */
        {"7,01:00-04:00", utc(2021, 3, 28, 1, 59, 59), SUCCEED}, /* 03:59:59 CEST */
        {"7,01:00-04:00", utc(2021, 3, 28, 2, 0, 0), FAIL},      /* 04:00:00 CEST */
        {"7,02:00-03:00", utc(2021, 3, 28, 0, 59, 59), FAIL},    /* the hour that does not exist */
        {"7,02:00-03:00", utc(2021, 3, 28, 1, 0, 0), FAIL},
        {"7,02:00-03:00", utc(2021, 10, 30, 23, 59, 59), FAIL},   /* 01:59:59 CEST */
        {"7,02:00-03:00", utc(2021, 10, 31, 0, 0, 0), SUCCEED},   /* 02:00:00 CEST */
        {"7,02:00-03:00", utc(2021, 10, 31, 0, 59, 59), SUCCEED}, /* 02:59:59 CEST */
        {"7,02:00-03:00", utc(2021, 10, 31, 1, 0, 0), SUCCEED},   /* 02:00:00 CET, the hour again */
        {"7,02:00-03:00", utc(2021, 10, 31, 1, 59, 59), SUCCEED}, /* 02:59:59 CET */
        {"7,02:00-03:00", utc(2021, 10, 31, 2, 0, 0), FAIL},      /* 03:00:00 CET */
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, check_time_period(c.period, c.t)) << c.period << " at " << show(c.t);
}

TEST(ItemNextcheck, FixedDelaysFlexibleIntervalsAndSeeds) {
    time_zone_t zone(UTC_ZONE);
    const time_t fri = utc(2021, 3, 5, 0, 0, 0), sat = utc(2021, 3, 6, 0, 0, 0);
    const uint64_t top = UINT64_C(0x8000000000000000);
    struct {
        const char *what;
        uint64_t interfaceid, itemid;
        int type, delay;
        const char *flex;
        time_t now, expected;
        int expected_delay;
    } cases[] = {
        {"type 7, delay 0", 1, 2, 7, 0, nullptr, 1000, 1000 + YEAR, YEAR},
        {"type 7", 1, 2, 7, 30, "60/1-7,00:00-24:00", 1000, 1030, 30},
        {"type 7, negative delay", 1, 2, 7, -5, nullptr, 1000, 1000 + YEAR, YEAR},
        {"grid of the delay shifted by the seed", 0, 7, 0, 30, nullptr, 1000, 1027, 30},
        {"a point equal to now is not after it", 0, 7, 0, 30, nullptr, 997, 1027, 30},
        {"empty flexible intervals", 0, 7, 0, 30, "", 1000, 1027, 30},
        {"type 16 spreads by the first identifier", 7, 3, 16, 30, nullptr, 1000, 1027, 30},
        {"other types by the second", 7, 3, 0, 30, nullptr, 1000, 1023, 30},
        {"unsigned seed", 0, top + 5, 0, 30, nullptr, 1000, 1003, 30},
        {"delay 0", 0, 7, 0, 0, nullptr, 1000, YEAR + 7, YEAR},
        {"negative delay", 0, 7, 0, -30, nullptr, 1000, YEAR + 7, YEAR},
        {"flexible interval in force", 0, 0, 0, 3600, "60/1-5,09:00-18:00", fri + 36030, fri + 36060, 60},
        {"it begins on a grid point", 0, 0, 0, 3600, "60/1-5,09:00-18:00", fri + 30600, fri + 32400, 60},
        {"it ends on a grid point", 0, 0, 0, 3600, "60/1-5,09:00-18:00", fri + 64770, fri + 64800, 3600},
        {"seeded inside it", 0, 30, 0, 3600, "60/1-5,09:00-18:00", fri + 61200, fri + 61230, 60},
        {"outside its days", 0, 0, 0, 3600, "60/1-5,09:00-18:00", sat + 43200, sat + 46800, 3600},
        {"the smaller interval wins", 0, 0, 0, 3600, "300/1-7,00:00-24:00;60/5,10:00-11:00", fri + 36030,
         fri + 36060, 60},
        {"and the larger one holds after it", 0, 0, 0, 3600, "300/1-7,00:00-24:00;60/5,10:00-11:00",
         fri + 39630, fri + 39900, 300},
        {"an interval of 0 skips its period", 0, 0, 0, 600, "0/1-5,12:00-13:00", fri + 42900, fri + 46800,
         600},
        {"a negative interval is taken as 0", 0, 0, 0, 600, "-60/1-5,12:00-13:00", fri + 42900, fri + 46800,
         600},
        {"malformed entries leave the delay", 0, 7, 0, 30, "abc;60/x", 1000, 1027, 30},
        {"a malformed entry is skipped", 0, 0, 0, 3600, "abc;60/1-5,09:00-18:00", fri + 36030, fri + 36060,
         60},
        {"interval 0 at every moment", 0, 7, 0, 30, "0/1-7,00:00-24:00", fri + 36000, 1639872007, YEAR},
        {"negative interval at every moment", 0, 7, 0, 30, "-1/1-7,00:00-24:00", fri + 36000, 1639872007,
         YEAR},
        {"day 0 does not point back", 0, 0, 0, 600, "60/0-0,00:00-01:00", utc(2021, 3, 7, 12, 0, 0),
         utc(2021, 3, 7, 12, 10, 0), 600},
        {"negative times do not point back", 0, 0, 0, 600, "60/1-7,-5:00-01:00", fri + 85000, fri + 85200,
         600},
    };
    for (const auto &c : cases) {
        int effective = -1;
        time_t next =
            calculate_item_nextcheck(c.interfaceid, c.itemid, c.type, c.delay, c.flex, c.now, &effective);
        EXPECT_EQ(c.expected, next) << c.what << ": " << show(next);
        EXPECT_EQ(c.expected_delay, effective) << c.what;
        EXPECT_EQ(c.expected,
                  calculate_item_nextcheck(c.interfaceid, c.itemid, c.type, c.delay, c.flex, c.now, nullptr))
            << c.what;
    }
}

TEST(ItemNextcheck, MalformedEntryIsLoggedOnEveryScan) {
    time_zone_t zone(UTC_ZONE);
    auto lines = log_lines(LOG_LVL_ERR, [] {
        EXPECT_EQ(1027,
                  calculate_item_nextcheck(0, 7, 0, 30, "1-5,09:00-18:00;60/1-7,00:00-24:00", 1000, nullptr));
    });
    /* the entry without an interval fails both readings, once for the delay and once for the change point */
    ASSERT_EQ(2u, lines.size());
    for (const auto &line : lines)
        EXPECT_TRUE(ends_with(line, "wrong delay period format [1-5,09:00-18:00;60/1-7,00:00-24:00]"))
            << line;
}

/* One flexible interval as the brute force sees it. */
struct flex_entry_t {
    int interval, first_day, last_day, start, end;
};

/* The delay in force at t by the rules of flexible intervals, read off the local clock. */
int model_delay(const std::vector<flex_entry_t> &flex, int delay, time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    int day = 0 == tm.tm_wday ? 7 : tm.tm_wday, s = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    int min = YEAR;
    for (const auto &e : flex) {
        int interval = e.interval < 0 ? 0 : e.interval;
        if (interval < min && e.first_day <= day && day <= e.last_day && e.start <= s && s < e.end)
            min = interval;
    }
    return YEAR == min ? delay : 0 == min ? YEAR : min;
}

/* An item is checked at every second u at which u lies on the grid of the delay in force at u, shifted by the
 * seed; the next check after now is the first such second. The delays are tabulated second by second over
 * eight days from a local midnight, and the next check is searched from a moment every 331 seconds of the
 * first seven days and from every second around each change of clocks. */
void cross_check(const char *zone_name, time_t from, const std::vector<time_t> &clock_changes) {
    time_zone_t zone(zone_name);
    /* On the Sundays of the changes the one-year period 01:30-02:15 is left at the change of clocks in
     * spring and entered again at the change in autumn, and 02:20-02:50 is passed twice in autumn. */
    const char *text = "60/1-5,09:00-18:00;300/6-7,08:00-20:00;0/7,01:30-02:15;120/1,00:00-02:30;"
                       "45/7,02:20-02:50;45/3-4,23:00-24:00;-10/4,00:00-00:10";
    const std::vector<flex_entry_t> flex = {
        {60, 1, 5, 9 * 3600, 18 * 3600},
        {300, 6, 7, 8 * 3600, 20 * 3600},
        {0, 7, 7, 5400, 8100},
        {120, 1, 1, 0, 9000},
        {45, 7, 7, 8400, 10200},
        {45, 3, 4, 82800, 86400},
        {-10, 4, 4, 0, 600},
    };
    const int delay = 900;
    const int span = 8 * 86400;
    std::vector<int> delays(span);
    for (int i = 0; i < span; i++)
        delays[static_cast<size_t>(i)] = model_delay(flex, delay, from + i);

    std::vector<time_t> nows;
    for (time_t now = from; now < from + 7 * 86400; now += 331)
        nows.push_back(now);
    for (time_t change : clock_changes)
        for (time_t now = change - 400; now < change + 400; now++)
            nows.push_back(now);

    const uint64_t seeds[] = {0, 7, 1234567, UINT64_C(0x800000000000000B)};
    for (uint64_t seed : seeds) {
        for (time_t now : nows) {
            time_t expected = -1;
            for (time_t u = now + 1; u < from + span; u++) {
                int d = delays[static_cast<size_t>(u - from)];
                if (static_cast<uint64_t>(u) % static_cast<uint64_t>(d) == seed % static_cast<uint64_t>(d)) {
                    expected = u;
                    break;
                }
            }
            ASSERT_NE(-1, expected) << "no check within the window after " << show(now);
            int effective = -1;
            time_t next = calculate_item_nextcheck(0, seed, 0, delay, text, now, &effective);
            ASSERT_EQ(expected, next) << zone_name << " seed " << seed << " now " << show(now) << " expected "
                                      << show(expected) << " got " << show(next);
            ASSERT_EQ(delays[static_cast<size_t>(expected - from)], effective) << "now " << show(now);
        }
    }
}

TEST(ItemNextcheckCrossCheck, UtcWeek) {
    cross_check(UTC_ZONE, utc(2021, 3, 24, 0, 0, 0), {});
}

TEST(ItemNextcheckCrossCheck, WeekWithClocksGoingForward) {
    /* Wednesday 2021-03-24 00:00 CET; the clocks change on Sunday 2021-03-28 at 01:00 UTC. */
    cross_check(DST_ZONE, utc(2021, 3, 23, 23, 0, 0), {utc(2021, 3, 28, 1, 0, 0)});
}

TEST(ItemNextcheckCrossCheck, WeekWithClocksGoingBack) {
    /* Wednesday 2021-10-27 00:00 CEST; the clocks change on Sunday 2021-10-31 at 01:00 UTC. */
    cross_check(DST_ZONE, utc(2021, 10, 26, 22, 0, 0), {utc(2021, 10, 31, 1, 0, 0)});
}

TEST(ProxyNextcheck, FirstPointAfterNowOfTheIdentifiersGrid) {
    struct {
        uint64_t hostid;
        unsigned int delay;
        time_t now, expected;
    } cases[] = {
        {10, 60, 120, 130},
        {10, 60, 130, 190},
        {70, 60, 120, 130},
        {0, 60, 120, 180},
        {59, 60, 119, 179},
        {UINT64_MAX, 7, 100, 106}, /* 2^64 - 1 leaves 1 modulo 7 */
        {10, 0, 120, YEAR + 10},   /* a delay of 0 is the one-year delay */
        {10, UINT_MAX, 120, 10 + static_cast<time_t>(UINT_MAX)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, calculate_proxy_nextcheck(c.hostid, c.delay, c.now))
            << c.hostid << " " << c.delay << " " << c.now;
}

TEST(SleepTime, BoundedByZeroAndTheMaximum) {
    EXPECT_EQ(60, calculate_sleeptime(-1, 60));
    EXPECT_EQ(0, calculate_sleeptime(static_cast<int>(time(nullptr)) - 10, 60));
    EXPECT_EQ(60, calculate_sleeptime(static_cast<int>(time(nullptr)) + 1000, 60));
    int s = calculate_sleeptime(static_cast<int>(time(nullptr)) + 5, 60);
    EXPECT_TRUE(4 <= s && s <= 5) << s; /* the clock may tick between the two readings */
}

TEST(Age2Str, DaysHoursAndMinutes) {
    struct {
        int age;
        const char *expected;
    } cases[] = {
        {0, "0m"},
        {59, "0m"},
        {60, "1m"},
        {3600, "1h 0m"},
        {7260, "2h 1m"},
        {86400, "1d 0h 0m"},
        {86700, "1d 0h 5m"},
        {93784, "1d 2h 3m"},
        {INT_MAX, "24855d 3h 14m"},
        {-93784, "-1d -2h -3m"},
        {INT_MIN, "-24855d -3h -14m"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.expected, kvn_age2str(c.age)) << c.age;
}

TEST_P(TimeZones, DateAndTimeOfDayInLocalTime) {
    time_t t = local(2021, 3, 5, 9, 15, 0);
    const char *date = kvn_date2str(t);
    EXPECT_STREQ("2021.03.05", date);
    EXPECT_STREQ("09:15:00", kvn_time2str(t));
    EXPECT_EQ(date, kvn_date2str(local(1999, 12, 31, 23, 59, 59))); /* one static buffer, overwritten */
    EXPECT_STREQ("1999.12.31", date);
    EXPECT_STREQ("23:59:59", kvn_time2str(local(1999, 12, 31, 23, 59, 59)));

    const bool dst = 0 == std::string(GetParam()).compare(DST_ZONE);
    EXPECT_STREQ(dst ? "03:00:00" : "01:00:00", kvn_time2str(utc(2021, 3, 28, 1, 0, 0)));
    EXPECT_STREQ(dst ? "2021.03.29" : "2021.03.28", kvn_date2str(utc(2021, 3, 28, 23, 30, 0)));
}

} // namespace
