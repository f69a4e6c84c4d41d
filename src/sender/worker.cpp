// SPDX-License-Identifier: MIT
// The forked send worker: the child process that delivers one request to the server's trapper port, checks
// the answer and reports the result through its exit status; and the judging of an answer, which the
// sender also does for its light workers (light.cpp).
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "comms.h"
#include "log.h"
#include "sender.h"

namespace {

// The forked worker's signal state, and the state the handler of this thread's worker works from.
send_signals_t forked = {-1, "", 0};
thread_local send_signals_t *signals = NULL;

// The answer is acknowledged only when it is a JSON object whose "response" is exactly "success"; then its
// info is printed.
int check_response(char *answer) {
    kvn_json_span_t jp;
    char value[2048];

    if (SUCCEED != kvn_json_open(answer, &jp) ||
        SUCCEED != kvn_json_value_by_name(&jp, "response", value, sizeof(value)) ||
        0 != std::strcmp(value, "success")) {
        return FAIL;
    }

    // from here an interruption (a blocked standard output and the alarm) cannot make it a failure
    forked.judged = SEND_ACKNOWLEDGED;

    /* The server's text reaches the terminal: control characters are shown escaped, so that it can
     * neither forge output lines nor drive the terminal. A failed write changes nothing: the request was
     * acknowledged, and the parent reports the state of standard output at the end. */
    if (SUCCEED == kvn_json_value_by_name(&jp, "info", value, sizeof(value))) {
        char *printed = kvn_escape_controls(value);
        /* in pieces rather than formatted: the child maps no formatting code for it */
        std::fputs("info from server: \"", stdout);
        std::fputs(printed, stdout);
        std::fputs("\"\n", stdout);
        kvn_free(printed);
    }

    return SUCCEED;
}

/* The two lines that show the answer, as it came at debug level and compacted in the warning; escaped
 * like the info line, so that one message stays one line. */
void log_answer(int level, const char *answer) {
    if (0 == ostrel_log_enabled(level))
        return;
    char *printed = kvn_escape_controls(answer);
    if (LOG_LVL_DEBUG == level)
        ostrel_log(level, "answer [%s]", printed);
    else
        ostrel_log(level, "incorrect answer from server [%s]", printed);
    kvn_free(printed);
}

// Seconds left of the exchange's time that began at `started`; at least 1, since 0 would arm no alarm. On
// the monotonic clock, not kvn_time, which keeps its last reading: a page every child would copy for it.
int seconds_left(double started) {
    int left = SENDER_TIMEOUT - static_cast<int>(kvn_monotonic() - started);
    return 0 < left ? left : 1;
}

// Connects to the server. The first worker of a run resolves the name and leaves the addresses in the
// memory it shares with the parent, so that every later worker connects without a lookup. When none of
// the cached addresses takes the connection, the name is resolved again before the request is given up;
// new addresses are tried at once, within what is left of the exchange's time, and kept for the requests
// that follow.
int connect_server(kvn_tcp_conn_t *sock, sender_args_t *request) {
    kvn_tcp_addrs_t none, fresh;
    kvn_tcp_addrs_t *cached = NULL != request->addrs ? request->addrs : &none;
    double started = kvn_monotonic();
    int budget = SENDER_TIMEOUT;
    char reason[256];

    if (&none == cached)
        none.count = 0;

    if (0 != request->lookup_since) {
        // a light worker has tried the cached addresses already: what is left of its time
        kvn_strlcpy(reason, kvn_tcp_strerror(), sizeof(reason));
        started = request->lookup_since;
        budget = seconds_left(started);
    } else if (0 != cached->count) {
        if (SUCCEED == kvn_tcp_connect_addrs(sock, SENDER_SOURCE_IP, request->server, cached, SENDER_TIMEOUT))
            return SUCCEED;
        // an address given as such stays what it is
        if (0 != cached->numeric)
            return FAIL;
        kvn_strlcpy(reason, kvn_tcp_strerror(), sizeof(reason));
        budget = seconds_left(started);
    }

    /* The alarm covers the name lookup too, which can hang as long as a name server keeps silent; the
     * connect arms it again right before connecting. */
    alarm(static_cast<unsigned int>(budget));

    if (SUCCEED != kvn_tcp_resolve(&fresh, request->server, request->port)) {
        // the reason of the failed connect says more than a failed lookup after it
        if (0 != cached->count)
            kvn_tcp_set_error("%s", reason);
        return FAIL;
    }
    if (0 != cached->count) {
        if (SUCCEED == kvn_tcp_addrs_equal(&fresh, cached))
            return FAIL;
        budget = seconds_left(started);
    }

    // the count last: a worker ended while it writes leaves no addresses, and the next one resolves again
    cached->count = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(cached->addrs, fresh.addrs, sizeof(fresh.addrs));
    cached->numeric = fresh.numeric;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    cached->count = fresh.count;

    return kvn_tcp_connect_addrs(sock, SENDER_SOURCE_IP, request->server, cached, budget);
}

} // namespace

void send_signals_install(send_signals_t *state) {
    // (the parent judges the answers of light workers, setting the forked worker's judged status)
    state->judged = -1;
    state->timeout_line_len = 0;
    /* where the level hides the line its buffer is left untouched: writing it would copy a page */
    if (0 != ostrel_log_enabled(LOG_LVL_WARN))
        state->timeout_line_len = ostrel_log_console_line(LOG_LVL_WARN, "timeout while executing operation",
                                                          state->timeout_line, sizeof(state->timeout_line));
    signals = state;

    std::signal(SIGINT, send_signal_handler);
    std::signal(SIGTERM, send_signal_handler);
    std::signal(SIGQUIT, send_signal_handler);
    std::signal(SIGALRM, send_signal_handler);
}

int judge_answer(char *answer, ssize_t received) {
    log_answer(LOG_LVL_DEBUG, answer);

    if (SUCCEED == check_response(answer))
        return SEND_ACKNOWLEDGED;

    // a server that closes without a byte has not answered: the request may be sent again
    int ret = 0 != received ? SEND_NOT_ACKNOWLEDGED : SEND_NO_ANSWER;
    forked.judged = ret;
    log_answer(LOG_LVL_WARN, answer);
    return ret;
}

void send_signal_handler(int signal_number) {
    const send_signals_t *state = signals;

    if (-1 != state->judged)
        _exit(state->judged);

    if (SIGALRM == signal_number) {
        if (0 != state->timeout_line_len) {
            ssize_t n = write(STDERR_FILENO, state->timeout_line, state->timeout_line_len);
            (void)n; /* nothing more can be done from here */
        }
        _exit(SEND_TIMED_OUT);
    }

    _exit(SEND_ABORTED);
}

void send_worker(void *args) {
    kvn_assert(args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
    kvn_assert(((kvn_thread_args_t *)args)->args);
#pragma GCC diagnostic pop

    auto *request = static_cast<sender_args_t *>(static_cast<kvn_thread_args_t *>(args)->args);
    kvn_tcp_conn_t sock;
    int ret = SEND_NO_CONNECTION, tcp_ret;
    char *answer = NULL;
    ssize_t received;

    send_signals_install(&forked);

    // a handshake that fails has sent nothing of the request: no connection, as far as sending again goes
    if (SUCCEED == (tcp_ret = connect_server(&sock, request)) && NULL != SENDER_TLS &&
        SUCCEED != (tcp_ret = kvn_tls_connect(&sock, SENDER_TLS, request->server)))
        kvn_tcp_close(&sock);

    if (SUCCEED == tcp_ret) {
        ret = SEND_WRITE_FAILED;
        if (SUCCEED == (tcp_ret = kvn_tcp_send_ext(&sock, request->json.text, KVN_TCP_FLAG_HEADER, 0))) {
            ret = SEND_NO_ANSWER;
            if (FAIL != (received = kvn_tcp_recv_ext(&sock, &answer, 0, 0))) {
                ret = judge_answer(answer, received);
            } else {
                tcp_ret = FAIL;
            }
        }

        kvn_tcp_close(&sock);
    }

    if (FAIL == tcp_ret)
        ostrel_log(LOG_LVL_DEBUG, "send value error: %s", kvn_tcp_strerror());

    // The status byte carries the result. Standard output is flushed so that the info line is out before
    // the parent goes on; the rest of the process exit (handlers, destructors of a copy of the parent) is
    // skipped: it only costs time on every request.
    std::fflush(stdout);
    _exit(ret);
}
