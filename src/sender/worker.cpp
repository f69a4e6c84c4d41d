// The send worker: the child process that delivers one request to the server's trapper port, checks
// the answer and reports the result through its exit status.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "comms.h"
#include "log.h"
#include "sender.h"

namespace {

constexpr int SENDER_TIMEOUT = 60;

// The answer is acknowledged only when it is a JSON object whose "response" is exactly "success".
int check_response(char *answer) {
    kvn_json_span_t jp;
    char value[2048];

    if (SUCCEED != kvn_json_open(answer, &jp) ||
        SUCCEED != kvn_json_value_by_name(&jp, "response", value, sizeof(value)) ||
        0 != std::strcmp(value, "success")) {
        return FAIL;
    }

    if (SUCCEED == kvn_json_value_by_name(&jp, "info", value, sizeof(value)))
        std::printf("info from server: \"%s\"\n", value);

    return SUCCEED;
}

// Connects to the server at the addresses the parent resolved. When none of them takes the connection (or
// there are none: the name did not resolve), the name is resolved again before the request is given up; new
// addresses are tried at once, within what is left of the 60 seconds, and kept for the requests that follow.
int connect_server(kvn_tcp_conn_t *sock, sender_args_t *request) {
    kvn_tcp_addrs_t *cached = request->addrs, fresh;
    double started = kvn_time();
    char reason[256];

    if (0 != cached->count) {
        if (SUCCEED == kvn_tcp_connect_addrs(sock, SENDER_SOURCE_IP, request->server, cached, SENDER_TIMEOUT))
            return SUCCEED;
        // an address given as such stays what it is
        if (0 != cached->numeric)
            return FAIL;
        kvn_strlcpy(reason, kvn_tcp_strerror(), sizeof(reason));
    }

    if (SUCCEED != kvn_tcp_resolve(&fresh, request->server, request->port)) {
        // the reason of the failed connect says more than a failed lookup after it
        if (0 != cached->count)
            kvn_tcp_set_error("%s", reason);
        return FAIL;
    }
    if (0 != cached->count && SUCCEED == kvn_tcp_addrs_equal(&fresh, cached))
        return FAIL;
    *cached = fresh;

    int left = SENDER_TIMEOUT - static_cast<int>(kvn_time() - started);
    return kvn_tcp_connect_addrs(sock, SENDER_SOURCE_IP, request->server, cached, 0 < left ? left : 1);
}

} // namespace

void send_signal_handler(int signal_number) {
    if (SIGALRM == signal_number)
        ostrel_log(LOG_LVL_WARN, "timeout while executing operation");

    std::exit(FAIL);
}

void send_worker(void *args) {
    kvn_assert(args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
    kvn_assert(((kvn_thread_args_t *)args)->args);
#pragma GCC diagnostic pop

    auto *request = static_cast<sender_args_t *>(static_cast<kvn_thread_args_t *>(args)->args);
    kvn_tcp_conn_t sock;
    int ret = FAIL, tcp_ret;
    char *answer = NULL;

    std::signal(SIGINT, send_signal_handler);
    std::signal(SIGTERM, send_signal_handler);
    std::signal(SIGQUIT, send_signal_handler);
    std::signal(SIGALRM, send_signal_handler);

    if (SUCCEED == (tcp_ret = connect_server(&sock, request))) {
        if (SUCCEED == (tcp_ret = kvn_tcp_send_ext(&sock, request->json.text, KVN_TCP_FLAG_HEADER, 0))) {
            if (FAIL != kvn_tcp_recv_ext(&sock, &answer, 0, 0)) {
                ostrel_log(LOG_LVL_DEBUG, "answer [%s]", answer);

                if (SUCCEED != (ret = check_response(answer)))
                    ostrel_log(LOG_LVL_WARN, "incorrect answer from server [%s]", answer);
            } else {
                tcp_ret = FAIL;
            }
        }

        kvn_tcp_close(&sock);
    }

    if (FAIL == tcp_ret)
        ostrel_log(LOG_LVL_DEBUG, "send value error: %s", kvn_tcp_strerror());

    // The status byte carries the result (FAIL gives 255). Standard output is flushed so that the info line
    // is out before the parent goes on; the rest of the process exit (handlers, destructors of a copy of
    // the parent) is skipped: it only costs time on every request.
    std::fflush(stdout);
    _exit(ret & 0xff);
}
