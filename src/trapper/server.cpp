/* The trapper's server loop: listening, peer admission, one connection at a time with a time limit, the
 * answer, and a clean stop on SIGINT and SIGTERM. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "comms.h"
#include "json.h"
#include "log.h"
#include "trapper.h"

namespace {

/* Shared with the signal handlers. A stop shuts the listening sockets down, which wakes the wait for a
 * connection however close to it the signal comes; a timeout shuts the current connection down, so that a
 * slow or silent peer cannot hold the server. */
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t timed_out = 0;
volatile sig_atomic_t conn_fd = -1;
int handler_listen_socks[KVN_TCP_MAX_LISTEN_SOCKS];
volatile sig_atomic_t handler_listen_count = 0;

void stop_handler(int sig) {
    (void)sig;
    int saved_errno = errno;
    stop_requested = 1;
    for (int i = 0; i < handler_listen_count; i++)
        shutdown(handler_listen_socks[i], SHUT_RDWR);
    errno = saved_errno;
}

void alarm_handler(int sig) {
    (void)sig;
    int saved_errno = errno;
    timed_out = 1;
    if (-1 != conn_fd)
        shutdown(conn_fd, SHUT_RDWR);
    errno = saved_errno;
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no restart: an interrupted wait or read returns */
    sigaction(sig, &sa, NULL);
}

unsigned short local_port(int fd, char *ip, size_t ip_len) {
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (-1 == getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len)) {
        kvn_strlcpy(ip, "?", ip_len);
        return 0;
    }
    kvn_strlcpy(ip, inet_ntoa(addr.sin_addr), ip_len);
    return ntohs(addr.sin_port);
}

/* The port in a file that appears whole: written beside it and renamed. */
int write_port_file(const char *path, unsigned short port) {
    char *tmp = kvn_dsprintf(NULL, "%s.tmp", path);
    int ret = FAIL;
    FILE *f = fopen(tmp, "w");
    if (NULL != f) {
        int printed = fprintf(f, "%hu\n", port);
        if (0 == fclose(f) && 0 < printed && 0 == rename(tmp, path))
            ret = SUCCEED;
    }
    if (SUCCEED != ret) {
        kvn_error("cannot write port file [%s]: %s", path, kvn_strerror(errno));
        remove(tmp);
    }
    kvn_free(tmp);
    return ret;
}

void send_answer(kvn_tcp_conn_t *s, const char *peer, int result, const trapper_counts_t *counts,
                 double seconds, const char *error) {
    kvn_json_writer_t json;
    kvn_json_init(&json, KVN_JSON_BUILTIN_SIZE);
    trapper_build_answer(&json, result, counts, seconds, error);
    ostrel_log(LOG_LVL_DEBUG, "answer to [%s]: %s", peer, json.text);

    timed_out = 0;
    conn_fd = s->sock;
    if (SUCCEED != kvn_tcp_send_ext(s, json.text, KVN_TCP_FLAG_HEADER, TRAPPER_TIMEOUT))
        ostrel_log(LOG_LVL_WARN, "cannot send answer to [%s]: %s", peer, kvn_tcp_strerror());
    conn_fd = -1;
    kvn_json_free(&json);
}

void serve_connection(kvn_tcp_conn_t *s, FILE *out) {
    char peer[64];
    kvn_strlcpy(peer, get_ip_by_socket(s), sizeof(peer));

    if (SUCCEED != kvn_tcp_check_security(s, TRAPPER_ALLOWED_PEERS, 1)) {
        ostrel_log(LOG_LVL_WARN, "%s", kvn_tcp_strerror());
        return;
    }

    char *data = NULL;
    timed_out = 0;
    conn_fd = s->sock;
    ssize_t received = kvn_tcp_recv_ext(s, &data, 0, TRAPPER_TIMEOUT);
    conn_fd = -1;

    if (0 != timed_out) {
        ostrel_log(LOG_LVL_WARN, "connection from [%s] closed: no whole request within %d seconds", peer,
                   TRAPPER_TIMEOUT);
        return;
    }

    trapper_counts_t counts = {0, 0, 0};
    char error[256];

    if (FAIL == received) {
        ostrel_log(LOG_LVL_WARN, "cannot receive request from [%s]: %s", peer, kvn_tcp_strerror());
        send_answer(s, peer, FAIL, &counts, 0.0, "cannot receive request");
        return;
    }
    if (0 == received) {
        ostrel_log(LOG_LVL_DEBUG, "connection from [%s] closed without a request", peer);
        return;
    }

    /* one line per request, whatever the peer sent */
    if (0 != ostrel_log_enabled(LOG_LVL_DEBUG)) {
        char *printed = kvn_escape_controls(data);
        ostrel_log(LOG_LVL_DEBUG, "request from [%s]: %s", peer, printed);
        kvn_free(printed);
    }

    double start = kvn_time();
    int result = trapper_process_request(data, out, &counts, error, sizeof(error));
    double seconds = kvn_time() - start;

    if (SUCCEED != result)
        ostrel_log(LOG_LVL_WARN, "request from [%s] failed: %s", peer, error);

    send_answer(s, peer, result, &counts, seconds, error);
}

} // namespace

int trapper_serve(void) {
    signal(SIGPIPE, SIG_IGN);
    set_handler(SIGINT, stop_handler);
    set_handler(SIGTERM, stop_handler);
    set_handler(SIGALRM, alarm_handler);

    FILE *out = stdout;
    if (NULL != TRAPPER_OUTPUT_FILE && NULL == (out = fopen(TRAPPER_OUTPUT_FILE, "a"))) {
        kvn_error("cannot open [%s]: %s", TRAPPER_OUTPUT_FILE, kvn_strerror(errno));
        return 1;
    }

    auto *s = static_cast<kvn_tcp_conn_t *>(kvn_malloc(NULL, sizeof(kvn_tcp_conn_t)));
    int status = 0;
    char *ready = NULL;

    if (SUCCEED != kvn_tcp_listen(s, TRAPPER_LISTEN_IP, static_cast<unsigned short>(TRAPPER_LISTEN_PORT))) {
        kvn_error("cannot listen: %s", kvn_tcp_strerror());
        status = 1;
        goto out;
    }

    for (int i = 0; i < s->listen_count; i++)
        handler_listen_socks[i] = s->listen_socks[i];
    handler_listen_count = s->listen_count;

    /* the readiness line: every listening address with its port, in slot order */
    for (int i = 0; i < s->listen_count; i++) {
        char ip[64];
        unsigned short port = local_port(s->listen_socks[i], ip, sizeof(ip));
        if (0 == i && NULL != TRAPPER_PORT_FILE && SUCCEED != write_port_file(TRAPPER_PORT_FILE, port)) {
            status = 1;
            goto out;
        }
        ready = kvn_strdcatf(ready, "%s%s:%hu", 0 == i ? "" : ",", ip, port);
    }
    kvn_error("listening on %s", ready);

    while (0 == stop_requested) {
        if (SUCCEED != kvn_tcp_accept(s)) {
            if (0 != stop_requested)
                break;
            ostrel_log(LOG_LVL_WARN, "%s", kvn_tcp_strerror());
            /* a lasting failure (out of descriptors) must not spin */
            usleep(100000);
            continue;
        }
        serve_connection(s, out);
        kvn_tcp_unaccept(s);
        kvn_tcp_free(s);
    }
    ostrel_log(LOG_LVL_DEBUG, "stopped by signal");

out:
    kvn_tcp_unaccept(s);
    kvn_tcp_free(s);
    for (int i = 0; i < s->listen_count; i++)
        close(s->listen_socks[i]);
    kvn_free(s);
    kvn_free(ready);
    if (stdout != out)
        fclose(out);
    else
        fflush(out);
    return status;
}
