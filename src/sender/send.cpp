// SPDX-License-Identifier: MIT
// Sending requests on the library's engine, in the sender's own process: one request at a time in the
// default mode, up to --parallel in flight at once, each with its retries; a request waiting for its retry
// is a time in the same loop, so the others go on meanwhile. A stop (with an unsent file) ends what is in
// flight and sends nothing more.
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "comms.h"
#include "log.h"
#include "sender.h"

namespace {

kvn_client_t client;
bool engine_ready = false;
sender_request_t *requests = NULL;
int request_count = 0;

int in_flight = 0;             /* requests busy in the line modes: at most SENDER_PARALLEL */
int parallel_status = SUCCEED; /* the first final failure among them */
bool first_sent = false;       /* the first request has been settled */

sender_request_t *request_of(const kvn_exchange_t *x) {
    return &requests[x->slot];
}

// One wait of the engine. With an unsent file the stop signals are let in during the wait only, so that
// one that comes just before it ends it at once instead of being handled first and then waited out.
int engine_wait(double until, int fd) {
    if (!engine_ready)
        return -1;
    if (!sender_unsent_enabled())
        return kvn_client_wait(&client, until, fd, NULL);

    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    (void)sigprocmask(SIG_BLOCK, &stops, &before);
    int ret = -1, wait_errno = EINTR;
    if (!sender_stopping()) {
        ret = kvn_client_wait(&client, until, fd, &before);
        wait_errno = errno;
    }
    (void)sigprocmask(SIG_SETMASK, &before, NULL);
    errno = wait_errno;
    return ret;
}

// The status of an attempt that ended, with its lines: the answer judged and the server's info printed,
// or why there was none.
int judge(const kvn_exchange_t *x) {
    switch (x->outcome) {
    case KVN_EXCHANGE_ANSWERED: {
        int status = judge_answer(x->answer, x->received);
        std::fflush(stdout);
        return status;
    }
    case KVN_EXCHANGE_TIMED_OUT:
        ostrel_log(LOG_LVL_WARN, "timeout while executing operation");
        return SEND_TIMED_OUT;
    case KVN_EXCHANGE_ABORTED:
        return SEND_ABORTED;
    default:
        ostrel_log(LOG_LVL_DEBUG, "send value error: %s", x->error);
        return KVN_EXCHANGE_NO_CONNECTION == x->outcome  ? SEND_NO_CONNECTION
               : KVN_EXCHANGE_WRITE_FAILED == x->outcome ? SEND_WRITE_FAILED
                                                         : SEND_NO_ANSWER;
    }
}

// One attempt, waited for: its status.
int attempt(sender_request_t *r) {
    kvn_exchange_t *x = &r->exchange;

    if (!engine_ready)
        return FAIL;
    kvn_exchange_start(x, r->json.text, r->json.length);
    while (kvn_exchange_busy(x)) {
        if (sender_stopping()) {
            kvn_exchange_abort(x);
            break;
        }
        if (-1 == engine_wait(-1, -1) && EINTR != errno && !sender_stopping()) {
            kvn_error("cannot wait for the server: %s", kvn_strerror(errno));
            kvn_exchange_abort(x);
            return FAIL;
        }
    }
    (void)kvn_client_done(&client);
    return judge(x);
}

// Waits out a retry's back-off, moving the requests in flight meanwhile; a stop ends it.
void back_off(double delay) {
    const double end = kvn_monotonic() + delay;

    while (!sender_stopping() && kvn_monotonic() < end) {
        if (-1 == engine_wait(end, -1) && EINTR != errno)
            break;
    }
}

// The outcome of one request: its values are forgotten once it was acknowledged and go to the unsent file
// otherwise. Gives the send status: 0, 255 or -1.
int request_outcome(sender_request_t *r, int status) {
    int result = send_result(status);

    if (0 == result)
        sender_unsent_clean(&r->values);
    else
        sender_unsent_write(&r->values);
    return result;
}

// The end of one attempt of a request sent in parallel: after a transport failure it waits for its retry
// as long as the retries allow (the others go on meanwhile), else its outcome is final, as for a request
// sent alone. The first failure becomes the status of the run.
void attempt_ended(sender_request_t *r, int status) {
    double delay;

    if (SUCCEED == sender_retry_next(&r->retry, status, &delay)) {
        r->retry_at = kvn_monotonic() + delay;
        r->last_status = status;
        return;
    }
    r->busy = 0;
    r->retry_at = 0.0;
    in_flight--;
    int result = request_outcome(r, status);
    if (SUCCEED == parallel_status)
        parallel_status = result;
}

// A request that is not sent, after a final failure or a stop: its values go to the unsent file, and the
// run has failed. Gives the status of the run.
int held_back(sender_request_t *r) {
    sender_unsent_write(&r->values);
    if (SUCCEED == parallel_status)
        parallel_status = FAIL;
    return parallel_status;
}

// The earliest retry time of the requests in parallel, below 0 for none.
double next_retry(void) {
    double at = -1.0;

    for (int i = 0; i < request_count; i++) {
        const sender_request_t *r = &requests[i];
        if (0 != r->busy && 0.0 != r->retry_at && (0 > at || r->retry_at < at))
            at = r->retry_at;
    }
    return at;
}

// Settles what ended in the last wait and starts the retries that are due; after a stop, ends everything
// in flight, whose values go to the unsent file.
void settle(void) {
    while (kvn_exchange_t *x = kvn_client_done(&client))
        attempt_ended(request_of(x), judge(x));

    bool stopping = 0 != sender_stopping();
    double now = kvn_monotonic();
    for (int i = 0; i < request_count; i++) {
        sender_request_t *r = &requests[i];

        if (0 == r->busy)
            continue;
        if (stopping && kvn_exchange_busy(&r->exchange)) {
            kvn_exchange_abort(&r->exchange);
            attempt_ended(r, SEND_ABORTED);
        } else if (0.0 != r->retry_at && (stopping || r->retry_at <= now)) {
            r->retry_at = 0.0;
            if (stopping)
                attempt_ended(r, r->last_status);
            else
                kvn_exchange_start(&r->exchange, r->json.text, r->json.length);
        }
    }
}

// One wait of the requests in parallel, up to the earliest retry, then what it brought.
void parallel_wait(double until, int fd, int *ready) {
    double retry = next_retry();

    if (0 <= retry && (0 > until || retry < until))
        until = retry;
    int ret = engine_wait(until, fd);
    if (NULL != ready)
        *ready = ret;
    settle();
}

} // namespace

void sender_engine_start(sender_request_t *reqs, int count) {
    requests = reqs;
    request_count = count;
    if (NULL == SENDER_SERVER)
        return;
    if (SUCCEED != kvn_client_init(&client, SENDER_SERVER, static_cast<unsigned short>(OSTREL_SERVER_PORT),
                                   SENDER_SOURCE_IP, SENDER_TLS, SENDER_TIMEOUT, count)) {
        kvn_error("%s", kvn_tcp_strerror());
        return;
    }
    for (int i = 0; i < count; i++)
        kvn_exchange_init(&client, &reqs[i].exchange, i);
    engine_ready = true;
}

void sender_engine_stop(void) {
    if (engine_ready)
        kvn_client_free(&client);
    engine_ready = false;
}

int sender_send(sender_request_t *r) {
    sender_retry_t retry = {0};
    double delay;
    int status;

    while (SUCCEED == sender_retry_next(&retry, status = attempt(r), &delay)) {
        back_off(delay);
        // a stop sends nothing more: the request's values go to the unsent file
        if (sender_stopping())
            break;
    }
    return request_outcome(r, status);
}

int sender_dispatch(sender_request_t *r, sender_request_t **next) {
    *next = r;

    // what ended meanwhile, without waiting
    if (0 != in_flight)
        parallel_wait(0.0, -1, NULL);

    if (SUCCEED != parallel_status || sender_stopping())
        return held_back(r);

    // the first goes alone, as in the default mode, so that the server's addresses are known to all
    if (!first_sent) {
        first_sent = true;
        parallel_status = sender_send(r);
        return parallel_status;
    }

    if (!engine_ready) {
        parallel_status = request_outcome(r, FAIL);
        return parallel_status;
    }
    // the request waits for a place among those in flight
    while (in_flight >= SENDER_PARALLEL) {
        parallel_wait(-1, -1, NULL);
        if (SUCCEED != parallel_status || sender_stopping())
            return held_back(r);
    }
    r->retry.attempt = 0;
    r->retry_at = 0.0;
    r->busy = 1;
    in_flight++;
    kvn_exchange_start(&r->exchange, r->json.text, r->json.length);

    // one more slot than may be in flight: there is always one to build the next request in
    for (int i = 0; i < request_count; i++) {
        if (0 == requests[i].busy) {
            *next = &requests[i];
            break;
        }
    }
    return parallel_status;
}

int sender_dispatch_status(void) {
    return parallel_status;
}

int sender_dispatch_end(void) {
    while (0 != in_flight)
        parallel_wait(-1, -1, NULL);
    return parallel_status;
}

int sender_wait_input(int fd, double timeout) {
    double until = 0 > timeout ? -1.0 : kvn_monotonic() + timeout;

    for (;;) {
        int ready;

        if (sender_stopping())
            return -1;
        if (0 != in_flight) {
            parallel_wait(until, fd, &ready);
        } else if (engine_ready) {
            ready = engine_wait(until, fd);
        } else {
            // no engine: the descriptor alone
            struct pollfd pfd = {fd, POLLIN, 0};
            ready = poll(&pfd, 1, 0 > until ? -1 : static_cast<int>((until - kvn_monotonic()) * 1000.0 + 1));
            if (0 < ready)
                return 1;
        }
        if (1 == ready)
            return 1;
        if (-1 == ready && EINTR != errno)
            return -1;
        if (0 <= until && kvn_monotonic() >= until)
            return 0;
    }
}
