// SPDX-License-Identifier: MIT
// Retries of one request: which worker outcomes are sent again, how many times, and the back-off.
#include <gtest/gtest.h>

#include "log.h"
#include "sender.h"

namespace {

TEST(RetryTest, OnlyTransportFailuresAreSentAgain) {
    struct {
        int status;
        bool again;
        int result; // the send status once it is final
    } cases[] = {
        {SEND_ACKNOWLEDGED, false, 0},   {SEND_NOT_ACKNOWLEDGED, false, 255}, // the server has seen it
        {SEND_NO_CONNECTION, true, 255}, {SEND_WRITE_FAILED, true, 255},
        {SEND_NO_ANSWER, true, 255},     {SEND_TIMED_OUT, true, 255},
        {SEND_ABORTED, true, 255},       {FAIL, false, FAIL}, // no worker could be started or waited for
    };
    ostrel_open_log(LOG_DEST_CONSOLE, LOG_LVL_EMPTY, nullptr);
    SENDER_RETRIES = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        sender_retry_t retry = {0};
        double delay = -1.0;
        int tries = 0;
        while (SUCCEED == sender_retry_next(&retry, c.status, &delay)) {
            EXPECT_GT(delay, 0.0);
            ASSERT_LT(++tries, 10);
        }
        EXPECT_EQ(c.again ? 2 : 0, tries);
        EXPECT_EQ(c.result, send_result(c.status));
    }
    SENDER_RETRIES = 0;
    sender_retry_t retry = {0};
    double delay;
    EXPECT_EQ(FAIL, sender_retry_next(&retry, SEND_NO_CONNECTION, &delay));
}

TEST(RetryTest, BackOffDoublesUpToAMinuteWithJitterBelow) {
    struct {
        int attempt;
        double seconds;
    } cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 32}, {7, 60}, {8, 60}, {100, 60}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attempt);
        EXPECT_DOUBLE_EQ(c.seconds, sender_retry_delay(c.attempt, 1.0, 0.0));
        EXPECT_DOUBLE_EQ(c.seconds * 0.8, sender_retry_delay(c.attempt, 1.0, 1.0));
        EXPECT_DOUBLE_EQ(c.seconds * 0.9 / 100, sender_retry_delay(c.attempt, 0.01, 0.5));
    }
}

} // namespace
