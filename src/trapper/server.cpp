// SPDX-License-Identifier: MIT
/* The trapper's server: listening, peer admission, and one event loop (epoll) that serves every connection at
 * once, each with its own time limit, up to the connection limit; a clean stop on SIGINT and SIGTERM, which
 * arrive through a signalfd. Requests are processed whole, one at a time, so that the lines of two requests
 * never mix in the output. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "comms.h"
#include "json.h"
#include "log.h"
#include "trapper.h"

namespace {

constexpr int ACCEPTS_PER_WAKE = 64;  /* a flood of connections cannot starve the open ones */
constexpr double PAUSE_SECONDS = 0.1; /* out of descriptors: accepting pauses this long */
constexpr int LISTEN_TRIES = 8;       /* port 0: the chosen port may be taken on another address */

/* The listening address of fd as "a.b.c.d:port" or "[v6]:port"; the port in *port. */
void local_address(int fd, char *text, size_t len, unsigned short *port) {
    kvn_sockaddr_t addr;
    socklen_t alen = sizeof(addr);
    char ip[64];

    memset(&addr, 0, sizeof(addr));
    if (-1 == getsockname(fd, &addr.sa, &alen)) {
        kvn_strlcpy(text, "?", len);
        *port = 0;
        return;
    }
    kvn_tcp_addr_text(&addr, ip, sizeof(ip));
    *port = kvn_tcp_addr_port(&addr);
    kvn_snprintf(text, len, AF_INET6 == addr.sa.sa_family ? "[%s]:%hu" : "%s:%hu", ip, *port);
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

/* The listening sockets of every address of the list (NULL: every local IPv4 address) in fds. With port 0
 * the system picks the port of the first address and every other address takes the same one, so that a
 * name of both loopbacks reaches the server whichever address it resolves to first. */
int listen_all(const char *list, unsigned short port, int *fds, int *count) {
    auto *first = static_cast<kvn_tcp_conn_t *>(kvn_malloc(NULL, sizeof(kvn_tcp_conn_t)));
    auto *rest = static_cast<kvn_tcp_conn_t *>(kvn_malloc(NULL, sizeof(kvn_tcp_conn_t)));
    char *head = NULL == list ? NULL : kvn_strdup(NULL, list);
    char *tail = NULL == head ? NULL : strchr(head, ',');
    int ret = FAIL;

    if (NULL != tail)
        *tail++ = '\0';

    for (int attempt = 0; attempt < LISTEN_TRIES && SUCCEED != ret; attempt++) {
        if (SUCCEED != kvn_tcp_listen(first, head, port))
            break;
        char text[96];
        unsigned short chosen = port;
        if (0 == chosen)
            local_address(first->listen_socks[0], text, sizeof(text), &chosen);

        if (NULL == tail || SUCCEED == kvn_tcp_listen(rest, tail, chosen)) {
            ret = SUCCEED;
        } else {
            int listen_errno = errno;
            close(first->listen_socks[0]);
            if (0 != port || EADDRINUSE != listen_errno)
                break;
            continue;
        }
        *count = 0;
        fds[(*count)++] = first->listen_socks[0];
        for (int i = 0; NULL != tail && i < rest->listen_count; i++)
            fds[(*count)++] = rest->listen_socks[i];
    }

    kvn_free(head);
    kvn_free(first);
    kvn_free(rest);
    return ret;
}

/* The event loop's state: the library's loop (epoll and the deadlines in a heap), the open connections in a
 * fixed pool, and the pause of accepting. */
struct server_t {
    kvn_loop_t loop;
    int sigfd;
    int listen_fds[2 * KVN_TCP_MAX_LISTEN_SOCKS];
    int listen_count;
    trapper_conn_t *pool;
    trapper_conn_t **free_list;
    int free_count;
    int open;
    kvn_deadline_t pause; /* owner: the server; queued while accepting is paused (out of descriptors) */
    unsigned long long refused;
    double refused_logged; /* when the last line about refused connections was written */
    trapper_shared_t shared;
    trapper_admission_t admission;
    bool output_watched; /* the output's descriptor is in the loop while lines wait for it */
};

/* epoll data: the pool index of a connection, or one of these above every index */
constexpr uint64_t TAG_SIGNAL = UINT64_MAX;
constexpr uint64_t TAG_OUTPUT = UINT64_MAX - 1;
constexpr uint64_t TAG_LISTEN = UINT64_MAX / 2; /* plus the listening socket's slot */

uint64_t conn_tag(const server_t *srv, const trapper_conn_t *c) {
    return static_cast<uint64_t>(c - srv->pool);
}

void conn_finish(server_t *srv, trapper_conn_t *c) {
    if (0 != c->watched)
        kvn_loop_del(&srv->loop, c->fd);
    trapper_conn_close(c);
    srv->free_list[srv->free_count++] = c;
    srv->open--;
}

void set_listening(server_t *srv, bool on) {
    for (int i = 0; i < srv->listen_count; i++) {
        if (on)
            kvn_loop_add(&srv->loop, srv->listen_fds[i], EPOLLIN, TAG_LISTEN + static_cast<uint64_t>(i));
        else
            kvn_loop_del(&srv->loop, srv->listen_fds[i]);
    }
}

/* The output's descriptor is waited for while lines wait for it. */
void watch_output(server_t *srv) {
    bool waiting = trapper_output_waiting(&srv->shared.out);
    if (waiting == srv->output_watched)
        return;
    if (waiting)
        srv->output_watched = SUCCEED == kvn_loop_add(&srv->loop, srv->shared.out.fd, EPOLLOUT, TAG_OUTPUT);
    else
        kvn_loop_del(&srv->loop, srv->shared.out.fd);
    if (!waiting)
        srv->output_watched = false;
}

/* Moves a connection on after an event, or right after it was accepted; its deadline moves with it. A
 * connection is watched in the loop from the first step that has to wait for its socket on: one served
 * whole at once, the request there when it was accepted, never is. */
void conn_run(server_t *srv, trapper_conn_t *c, double now) {
    unsigned int want = c->want;
    trapper_phase before = c->phase;

    trapper_conn_step(c, now);
    if (CONN_WRITE == c->phase && CONN_WRITE != before)
        watch_output(srv);
    if (CONN_DONE == c->phase) {
        conn_finish(srv, c);
        return;
    }
    if (0 == c->watched) {
        if (SUCCEED != kvn_loop_add(&srv->loop, c->fd, c->want, conn_tag(srv, c))) {
            ostrel_log(LOG_LVL_WARN, "cannot serve connection from [%s]: %s", c->peer, kvn_strerror(errno));
            conn_finish(srv, c);
            return;
        }
        c->watched = 1;
    } else if (want != c->want) {
        kvn_loop_mod(&srv->loop, c->fd, c->want, conn_tag(srv, c));
    }
}

/* The output took more: the connections whose lines are written (or lost) are answered. */
void output_ready(server_t *srv, double now) {
    (void)trapper_output_flush(&srv->shared.out);
    int error;
    for (trapper_conn_t *c; NULL != (c = trapper_output_done(&srv->shared.out, &error));) {
        trapper_conn_written(c, error);
        conn_run(srv, c, now);
    }
    watch_output(srv);
}

/* Connections over the limit are accepted and closed at once; a line at most once a second counts them. */
void refuse(server_t *srv, int fd, const char *peer, double now) {
    close(fd);
    srv->refused++;
    if (1 == srv->refused || now - srv->refused_logged >= 1.0) {
        ostrel_log(
            LOG_LVL_WARN,
            "connection from [%s] closed at once: %d connections are open, the limit; %llu closed so far",
            peer, srv->open, srv->refused);
        srv->refused_logged = now;
    }
}

void accept_some(server_t *srv, int listen_fd, double now) {
    kvn_tcp_conn_t *scratch = static_cast<kvn_tcp_conn_t *>(kvn_malloc(NULL, sizeof(kvn_tcp_conn_t)));

    for (int i = 0; i < ACCEPTS_PER_WAKE; i++) {
        int fd = accept4(listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (-1 == fd) {
            if (EMFILE == errno || ENFILE == errno || ENOBUFS == errno || ENOMEM == errno) {
                ostrel_log(LOG_LVL_WARN, "accept() failed: %s", kvn_strerror(errno));
                set_listening(srv, false);
                kvn_loop_set_deadline(&srv->loop, &srv->pause, now + PAUSE_SECONDS);
            } else if (EAGAIN != errno && EWOULDBLOCK != errno && EINTR != errno && ECONNABORTED != errno) {
                ostrel_log(LOG_LVL_WARN, "accept() failed: %s", kvn_strerror(errno));
            }
            break;
        }

        kvn_tcp_init(scratch, fd);
        char peer[64];
        kvn_strlcpy(peer, get_ip_by_socket(scratch), sizeof(peer));

        if (0 == srv->free_count) {
            refuse(srv, fd, peer, now);
            continue;
        }
        int admitted = trapper_admission_check(&srv->admission, fd);
        if (FAIL == admitted) {
            ostrel_log(LOG_LVL_WARN, "%s", kvn_tcp_strerror());
            shutdown(fd, SHUT_RDWR);
            close(fd);
            continue;
        }

        trapper_conn_t *c = srv->free_list[--srv->free_count];
        trapper_conn_open(c, fd, peer, &srv->shared, now);
        if (KVN_TCP_AGAIN == admitted) {
            /* decided when the names of the list are looked up, within its time limit */
            c->undecided = 1;
            srv->open++;
            continue;
        }
        srv->open++;
        /* the request may be there already */
        conn_run(srv, c, now);
    }
    kvn_free(scratch);
}

/* The first lookup of a name of the allowed list ended: the connections that waited for it are admitted
 * or refused, or wait on for the other names. */
void decide_undecided(server_t *srv, double now) {
    for (int i = 0; i < TRAPPER_MAX_CONNECTIONS; i++) {
        trapper_conn_t *c = &srv->pool[i];
        if (-1 == c->fd || 0 == c->undecided)
            continue;
        int admitted = trapper_admission_check(&srv->admission, c->fd);
        if (KVN_TCP_AGAIN == admitted)
            continue;
        if (FAIL == admitted) {
            ostrel_log(LOG_LVL_WARN, "%s", kvn_tcp_strerror());
            conn_finish(srv, c);
            continue;
        }
        c->undecided = 0;
        conn_run(srv, c, now);
    }
}

/* Room for every connection allowed, the listening sockets and the output. */
void raise_descriptor_limit(int needed) {
    struct rlimit lim;
    if (0 != getrlimit(RLIMIT_NOFILE, &lim) || lim.rlim_cur >= static_cast<rlim_t>(needed))
        return;
    lim.rlim_cur = lim.rlim_max < static_cast<rlim_t>(needed) ? lim.rlim_max : static_cast<rlim_t>(needed);
    if (0 != setrlimit(RLIMIT_NOFILE, &lim) || lim.rlim_cur < static_cast<rlim_t>(needed))
        ostrel_log(LOG_LVL_WARN, "only %llu descriptors: fewer than %d connections may be served at once",
                   static_cast<unsigned long long>(lim.rlim_cur), TRAPPER_MAX_CONNECTIONS);
}

int serve(server_t *srv) {
    struct epoll_event events[64];

    for (;;) {
        double now = kvn_monotonic();
        for (kvn_deadline_t *d; NULL != (d = kvn_loop_pop_expired(&srv->loop, now));) {
            if (&srv->pause == d) {
                set_listening(srv, true);
                continue;
            }
            if (&srv->admission.refresh == d) {
                trapper_admission_start(&srv->admission, &srv->loop, now);
                continue;
            }
            trapper_conn_t *c = static_cast<trapper_conn_t *>(d->owner);
            if (0 != c->undecided)
                ostrel_log(
                    LOG_LVL_WARN,
                    "connection from [%s] closed: not admitted within %d seconds, a name of the allowed "
                    "servers not looked up yet",
                    c->peer, TRAPPER_TIMEOUT);
            else
                trapper_conn_expire(c);
            conn_finish(srv, c);
        }

        int n = kvn_loop_wait(&srv->loop, events, static_cast<int>(sizeof(events) / sizeof(events[0])), -1.0,
                              NULL);
        if (-1 == n) {
            if (EINTR == errno)
                continue;
            kvn_error("epoll_wait() failed: %s", kvn_strerror(errno));
            return 1;
        }

        now = kvn_monotonic();
        for (int i = 0; i < n; i++) {
            uint64_t tag = events[i].data.u64;
            if (TAG_SIGNAL == tag)
                return 0;
            if (TAG_OUTPUT == tag) {
                output_ready(srv, now);
                continue;
            }
            if (TAG_LISTEN <= tag) {
                if (-1 == srv->pause.index)
                    accept_some(srv, srv->listen_fds[tag - TAG_LISTEN], now);
                continue;
            }
            if (TRAPPER_TAG_LOOKUP <= tag) {
                if (trapper_admission_lookup_done(&srv->admission,
                                                  static_cast<int>(tag - TRAPPER_TAG_LOOKUP)))
                    decide_undecided(srv, now);
                continue;
            }
            trapper_conn_t *c = &srv->pool[tag];
            /* closed by an earlier event of this round */
            if (-1 == c->fd)
                continue;
            conn_run(srv, c, now);
        }
    }
}

} // namespace

int trapper_serve(void) {
    signal(SIGPIPE, SIG_IGN);

    /* the stop signals are read from a descriptor of the loop: none can slip in before a wait */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, NULL);

    FILE *out = stdout;
    if (NULL != TRAPPER_OUTPUT_FILE && NULL == (out = fopen(TRAPPER_OUTPUT_FILE, "a"))) {
        kvn_error("cannot open [%s]: %s", TRAPPER_OUTPUT_FILE, kvn_strerror(errno));
        return 1;
    }

    server_t srv;
    memset(&srv, 0, sizeof(srv));
    srv.loop.epfd = srv.sigfd = -1;
    kvn_deadline_init(&srv.pause, &srv);
    trapper_admission_init(&srv.admission, TRAPPER_ALLOWED_PEERS);
    srv.shared.loop = &srv.loop;
    trapper_output_open(&srv.shared.out, fileno(out));
    srv.shared.max_buffered = static_cast<size_t>(TRAPPER_MAX_BUFFERED);
    int status = 0;
    char *ready = NULL;

    raise_descriptor_limit(TRAPPER_MAX_CONNECTIONS + 2 * KVN_TCP_MAX_LISTEN_SOCKS + 16);

    if (SUCCEED != listen_all(TRAPPER_LISTEN_IP, static_cast<unsigned short>(TRAPPER_LISTEN_PORT),
                              srv.listen_fds, &srv.listen_count)) {
        kvn_error("cannot listen: %s", kvn_tcp_strerror());
        status = 1;
        goto out;
    }

    srv.pool = static_cast<trapper_conn_t *>(
        kvn_malloc(NULL, sizeof(trapper_conn_t) * static_cast<size_t>(TRAPPER_MAX_CONNECTIONS)));
    srv.free_list = static_cast<trapper_conn_t **>(
        // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers into the pool
        kvn_malloc(NULL, sizeof(trapper_conn_t *) * static_cast<size_t>(TRAPPER_MAX_CONNECTIONS)));
    for (int i = TRAPPER_MAX_CONNECTIONS - 1; i >= 0; i--) {
        srv.pool[i].fd = -1;
        srv.free_list[srv.free_count++] = &srv.pool[i];
    }

    if (SUCCEED != kvn_loop_init(&srv.loop)) {
        kvn_error("cannot wait for connections: %s", kvn_tcp_strerror());
        status = 1;
        goto out;
    }
    if (-1 == (srv.sigfd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK)) ||
        SUCCEED != kvn_loop_add(&srv.loop, srv.sigfd, EPOLLIN, TAG_SIGNAL)) {
        kvn_error("cannot wait for connections: %s", kvn_strerror(errno));
        status = 1;
        goto out;
    }
    /* accepting goes on until nothing is waiting, which a blocking socket would wait for */
    for (int i = 0; i < srv.listen_count; i++)
        fcntl(srv.listen_fds[i], F_SETFL, fcntl(srv.listen_fds[i], F_GETFL) | O_NONBLOCK);
    set_listening(&srv, true);
    trapper_admission_start(&srv.admission, &srv.loop, kvn_monotonic());

    /* the readiness line: every listening address with its port, in list order */
    for (int i = 0; i < srv.listen_count; i++) {
        char addr[96];
        unsigned short port;
        local_address(srv.listen_fds[i], addr, sizeof(addr), &port);
        if (0 == i && NULL != TRAPPER_PORT_FILE && SUCCEED != write_port_file(TRAPPER_PORT_FILE, port)) {
            status = 1;
            goto out;
        }
        ready = kvn_strdcatf(ready, "%s%s", 0 == i ? "" : ",", addr);
    }
    kvn_error("listening on %s", ready);

    status = serve(&srv);
    if (0 == status)
        ostrel_log(LOG_LVL_DEBUG, "stopped by signal");

out:
    for (int i = 0; NULL != srv.pool && i < TRAPPER_MAX_CONNECTIONS; i++) {
        if (-1 != srv.pool[i].fd)
            conn_finish(&srv, &srv.pool[i]);
    }
    for (int i = 0; i < srv.listen_count; i++)
        close(srv.listen_fds[i]);
    trapper_admission_free(&srv.admission);
    if (-1 != srv.loop.epfd)
        kvn_loop_free(&srv.loop);
    if (-1 != srv.sigfd)
        close(srv.sigfd);
    kvn_free(srv.pool);
    kvn_free(srv.free_list);
    kvn_free(ready);
    trapper_lines_free(&srv.shared.lines);
    /* what still waits goes if the destination takes it now; a reader that stopped cannot hold up the stop */
    (void)trapper_output_flush(&srv.shared.out);
    trapper_output_close(&srv.shared.out);
    if (stdout != out)
        fclose(out);
    else
        fflush(out);
    return status;
}
