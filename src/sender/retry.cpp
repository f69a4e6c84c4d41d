// SPDX-License-Identifier: MIT
// Retries of a request whose exchange failed at the transport level: which outcomes are sent again, the
// back-off between the attempts, and the warning line of each retry.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>

#include "log.h"
#include "sender.h"

namespace {

constexpr double MAX_DELAY = 60.0; /* units between two attempts at most */
constexpr double JITTER = 0.2;

// Why the exchange did not finish; NULL for the outcomes that are final: the server answered (whatever it
// said), or the exchange could not be made at all. (An exchange that a stop ended is never sent again: a
// stop ends the retries before this is asked.)
const char *transport_failure(int status) {
    switch (status) {
    case SEND_NO_CONNECTION:
        return "cannot connect to the server";
    case SEND_WRITE_FAILED:
        return "cannot send the request";
    case SEND_NO_ANSWER:
        return "no answer from the server";
    case SEND_TIMED_OUT:
        return "timeout while executing operation";
    case SEND_ABORTED:
        return "the send worker was ended before the answer";
    default:
        return NULL;
    }
}

// Seconds that stand for one unit of back-off. The test suite shortens them with the environment
// variable OSTREL_SENDER_TEST_BACKOFF_MS (milliseconds per unit, 1 to 1000), so that its cases do not
// wait out real seconds; it is not meant for use outside the tests.
double backoff_unit(void) {
    static double unit = 0.0;

    if (0.0 == unit) {
        const char *text = std::getenv("OSTREL_SENDER_TEST_BACKOFF_MS");
        long ms = NULL != text ? std::strtol(text, NULL, 10) : 0;

        unit = 1 <= ms && ms <= 1000 ? static_cast<double>(ms) / 1000.0 : 1.0;
    }
    return unit;
}

// A fraction from 0 to 1 that differs between processes, so that senders that failed together do not
// come back together.
double random_fraction(void) {
    static std::minstd_rand generator(std::random_device{}());

    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

} // namespace

double sender_retry_delay(int attempt, double unit, double random) {
    /* 2 to the power of 6 is already past the limit; the exponent stays small whatever the attempt */
    double delay = std::min(std::ldexp(1.0, std::min(attempt, 7) - 1), MAX_DELAY);

    return unit * delay * (1.0 - JITTER * random);
}

int sender_retry_next(sender_retry_t *retry, int status, double *delay) {
    const char *reason = transport_failure(status);

    if (NULL == reason || retry->attempt >= SENDER_RETRIES || sender_stopping())
        return FAIL;

    retry->attempt++;
    *delay = sender_retry_delay(retry->attempt, backoff_unit(), random_fraction());
    ostrel_log(LOG_LVL_WARN, "sending again in %d s (attempt %d of %d): %s",
               static_cast<int>(sender_retry_delay(retry->attempt, 1.0, 0.0)), retry->attempt, SENDER_RETRIES,
               reason);
    return SUCCEED;
}

int send_result(int status) {
    if (SEND_ACKNOWLEDGED == status || FAIL == status)
        return status;
    return 255; /* not acknowledged, whatever the reason */
}
