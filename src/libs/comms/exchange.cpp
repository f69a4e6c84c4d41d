// SPDX-License-Identifier: MIT
// The sending engine: each client exchange a state machine that never blocks (lookup, connect, TLS
// handshake, framed request out, framed answer in), all of a client's exchanges driven by one event loop,
// each under one deadline from its start. The failures leave the texts that the blocking calls of the
// transport leave, so that a caller reports them in the same words.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "comms.h"

namespace {

enum exchange_state { X_IDLE = 0, X_LOOKUP, X_HANDSHAKE, X_WRITING, X_READING, X_DONE };

constexpr uint64_t TAG_LOOKUP = UINT64_MAX - 1;
constexpr size_t TLS_FIRST_RECORD = 16384; /* the header and the start of the text in one record */

void snapshot_error(kvn_exchange_t *x) {
    kvn_strlcpy(x->error, kvn_tcp_strerror(), sizeof(x->error));
}

// Closes the connection; the answer stays in the record's buffers until the next start.
void drop_connection(kvn_exchange_t *x) {
    if (-1 == x->conn.sock)
        return;
    // closing the socket takes it out of the loop, unless a lookup child holds a copy of it
    if (0 != x->want && -1 != x->client->lookup.pid)
        kvn_loop_del(&x->client->loop, x->conn.sock);
    x->want = 0;
    if (NULL != x->conn.tls)
        kvn_tls_close(&x->conn);
    close(x->conn.sock);
    x->conn.sock = -1;
}

void lookup_release(kvn_client_t *c);

void finish(kvn_exchange_t *x, int outcome) {
    kvn_client_t *c = x->client;
    bool waited = X_LOOKUP == x->state;

    drop_connection(x);
    kvn_loop_cancel_deadline(&c->loop, &x->deadline);
    x->state = X_DONE;
    x->outcome = outcome;
    if (waited)
        lookup_release(c);
    if (KVN_EXCHANGE_ABORTED == outcome)
        return;
    x->next_done = NULL;
    (NULL != c->done_tail ? c->done_tail->next_done : c->done_head) = x;
    c->done_tail = x;
}

void fail(kvn_exchange_t *x, int outcome) {
    snapshot_error(x);
    finish(x, outcome);
}

// Waits for events of the socket (0: none).
void watch(kvn_exchange_t *x, unsigned int events) {
    if (events == x->want)
        return;
    kvn_loop_t *loop = &x->client->loop;
    if (0 == events)
        kvn_loop_del(loop, x->conn.sock);
    else if (0 == x->want)
        kvn_loop_add(loop, x->conn.sock, events, static_cast<uint64_t>(x->slot));
    else
        kvn_loop_mod(loop, x->conn.sock, events, static_cast<uint64_t>(x->slot));
    x->want = events;
}

void connect_next(kvn_exchange_t *x);
void address_failed(kvn_exchange_t *x, int error);
void step(kvn_exchange_t *x);

// Every cached address failed. An address given as such stays what it is; a name is looked up again
// once, and new addresses are tried at once, within the exchange's time.
void connect_failed(kvn_exchange_t *x) {
    kvn_client_t *c = x->client;

    if (0 == x->tried)
        kvn_tcp_set_family_error(c->host, &c->addrs, c->source_ip, &c->source);
    snapshot_error(x);
    if (0 != c->addrs.numeric) {
        finish(x, KVN_EXCHANGE_NO_CONNECTION);
        return;
    }
    // another exchange found new addresses meanwhile: they are tried first
    if (0 != x->addrs_gen && x->addrs_gen != c->addrs_gen) {
        x->addrs_gen = c->addrs_gen;
        x->next_addr = 0;
        x->tried = 0;
        connect_next(x);
        return;
    }
    if (0 != x->looked_up) {
        finish(x, KVN_EXCHANGE_NO_CONNECTION);
        return;
    }
    // one lookup at a time, for every exchange that waits for it; its child's alarm is only a backstop
    if (-1 == c->lookup.pid) {
        if (SUCCEED != kvn_tcp_lookup_start(&c->lookup, c->host, c->port, c->timeout + 1)) {
            fail(x, KVN_EXCHANGE_NO_CONNECTION);
            return;
        }
        kvn_loop_add(&c->loop, c->lookup.fd, EPOLLIN, TAG_LOOKUP);
    }
    x->state = X_LOOKUP;
}

// The connection to dest is made or on its way: the request, or under TLS the handshake, goes out at once.
// On a near peer the connection is usually made by now; a write that comes too early waits like the
// connect, and a connect that fails shows in the write.
void start_sending(kvn_exchange_t *x, const kvn_sockaddr_t *dest) {
    kvn_client_t *c = x->client;

    if (NULL != c->tls) {
        kvn_tls_connect_begin(&x->conn, c->tls, c->host, dest);
        kvn_tls_hold_output(&x->conn);
        x->state = X_HANDSHAKE;
    } else {
        x->state = X_WRITING;
    }
    step(x);
}

// Tries the cached addresses from the next one on, until one takes the connection or is on its way.
void connect_next(kvn_exchange_t *x) {
    kvn_client_t *c = x->client;

    if (NULL != c->source_ip && 0 == c->source_valid) {
        kvn_tcp_source_address(c->source_ip, &c->source); /* its error text */
        fail(x, KVN_EXCHANGE_NO_CONNECTION);
        return;
    }
    if (0 == c->addrs.count) {
        x->tried = 1;
        connect_failed(x); /* nothing cached: the first lookup */
        return;
    }

    while (x->next_addr < c->addrs.count) {
        const kvn_sockaddr_t *dest = &c->addrs.addrs[x->next_addr++];
        char shown[64];

        if (NULL != c->source_ip && c->source.sa.sa_family != dest->sa.sa_family)
            continue;
        x->tried = 1;
        kvn_tcp_peer_text(c->host, &c->addrs, dest, shown, sizeof(shown));

        int fd = kvn_tcp_socket_for(dest, NULL != c->source_ip ? &c->source : NULL, SOCK_NONBLOCK, shown);
        if (-1 == fd)
            continue;
        x->conn.sock = fd;
        const bool made = 0 == connect(fd, &dest->sa, kvn_tcp_addr_len(dest));
        if (made || EINPROGRESS == errno) {
            x->connecting = made ? 0 : 1;
            start_sending(x, dest);
            return;
        }
        kvn_tcp_set_connect_error(shown, dest, errno);
        close(fd);
        x->conn.sock = -1;
    }
    connect_failed(x);
}

// The connection to the address tried last failed with error: on to the next address.
void address_failed(kvn_exchange_t *x, int error) {
    kvn_client_t *c = x->client;
    const kvn_sockaddr_t *dest = &c->addrs.addrs[x->next_addr - 1];
    char shown[64];
    kvn_tcp_peer_text(c->host, &c->addrs, dest, shown, sizeof(shown));
    kvn_tcp_set_connect_error(shown, dest, error);
    drop_connection(x);
    connect_next(x);
}

// The pieces still to write: the header and the text, or under TLS the first record and the rest.
int pieces(kvn_exchange_t *x, struct iovec *iov) {
    const char *first = NULL != x->tls_first ? x->tls_first : x->header;
    size_t first_len = NULL != x->tls_first ? x->tls_first_len : sizeof(x->header);
    const char *rest = x->text + (NULL != x->tls_first ? x->tls_first_len - sizeof(x->header) : 0);
    size_t total = first_len + static_cast<size_t>(x->text + x->len - rest);
    int n = 0;

    if (x->written < first_len) {
        iov[n].iov_base = const_cast<char *>(first + x->written);
        iov[n++].iov_len = first_len - x->written;
        iov[n].iov_base = const_cast<char *>(rest);
        iov[n++].iov_len = total - first_len;
    } else {
        size_t off = x->written - first_len;
        iov[n].iov_base = const_cast<char *>(rest + off);
        iov[n++].iov_len = total - first_len - off;
    }
    return n;
}

size_t frame_size(const kvn_exchange_t *x) {
    return sizeof(x->header) + x->len;
}

// Sends what the TLS session holds: false when that waits for the socket, or failed and the exchange went
// on to the next address or ended. The first flight that leaves shows that the connection was made.
bool flush_held(kvn_exchange_t *x) {
    ssize_t sent = kvn_tls_flush(&x->conn);

    if (0 < sent)
        x->connecting = 0;
    if (0 <= sent)
        return true;
    if (KVN_TCP_AGAIN == sent)
        watch(x, EPOLLOUT);
    else if (0 != x->connecting)
        address_failed(x, errno);
    else
        fail(x, X_HANDSHAKE == x->state ? KVN_EXCHANGE_NO_CONNECTION : KVN_EXCHANGE_WRITE_FAILED);
    return false;
}

// Moves the exchange on as far as the socket allows.
void step(kvn_exchange_t *x) {
    kvn_client_t *c = x->client;
    unsigned int want = 0;

    switch (x->state) {
    case X_HANDSHAKE: {
        if (!flush_held(x))
            return;
        int ret = kvn_tls_connect_step(&x->conn, c->tls);
        if (KVN_TLS_WANT_READ == ret || KVN_TLS_WANT_WRITE == ret) {
            if (flush_held(x))
                watch(x, KVN_TLS_WANT_READ == ret ? EPOLLIN : EPOLLOUT);
            return;
        }
        if (SUCCEED != ret) {
            // a handshake that fails has sent nothing of the request: no connection
            fail(x, KVN_EXCHANGE_NO_CONNECTION);
            return;
        }
        x->state = X_WRITING;
    }
        [[fallthrough]];
    case X_WRITING:
        while (x->written < frame_size(x)) {
            struct iovec iov[2];
            int n = pieces(x, iov);
            ssize_t done =
                kvn_tcp_write_some(x->conn.sock, NULL != x->conn.tls ? &x->conn : NULL, iov, n, &want);

            if (KVN_TCP_AGAIN == done) {
                watch(x, want);
                return;
            }
            if (0 > done && 0 != x->connecting) {
                address_failed(x, errno); /* the connect it was written behind failed */
                return;
            }
            if (0 > done) {
                fail(x, KVN_EXCHANGE_WRITE_FAILED);
                return;
            }
            x->connecting = 0;
            x->written += static_cast<size_t>(done);
        }
        // under TLS the handshake's last flight and the request leave together
        if (NULL != x->conn.tls && !flush_held(x))
            return;
        x->state = X_READING;
        kvn_tcp_recv_begin(&x->conn, &x->recv, 0, 1);
        // the answer cannot be there yet: the socket says when it is, unless a TLS session holds records
        if (NULL == x->conn.tls || 0 == kvn_tls_pending(&x->conn)) {
            watch(x, EPOLLIN);
            return;
        }
        [[fallthrough]];
    case X_READING: {
        ssize_t got = kvn_tcp_recv_step(&x->conn, &x->recv, &x->answer, &want);

        if (KVN_TCP_AGAIN == got) {
            watch(x, want);
            return;
        }
        if (FAIL == got) {
            fail(x, KVN_EXCHANGE_NO_ANSWER);
            return;
        }
        x->received = got;
        finish(x, KVN_EXCHANGE_ANSWERED);
        return;
    }
    default:
        return;
    }
}

// The lookup is no longer waited for by one exchange: when none waits any more, it is ended.
void lookup_release(kvn_client_t *c) {
    for (int i = 0; i < c->slots; i++) {
        if (NULL != c->exchanges[i] && X_LOOKUP == c->exchanges[i]->state)
            return;
    }
    if (-1 != c->lookup.fd)
        kvn_loop_del(&c->loop, c->lookup.fd);
    kvn_tcp_lookup_cancel(&c->lookup);
}

// The lookup's answer for every exchange that waits for it.
void lookup_ended(kvn_client_t *c) {
    kvn_tcp_addrs_t fresh;
    int fd = c->lookup.fd;
    int ret = kvn_tcp_lookup_read(&c->lookup, &fresh);

    if (KVN_TCP_AGAIN == ret)
        return;
    (void)fd; /* closed with the lookup's end, which takes it out of the loop */
    if (SUCCEED == ret && SUCCEED != kvn_tcp_addrs_equal(&fresh, &c->addrs)) {
        c->addrs = fresh;
        c->addrs_gen++;
    }
    char lookup_error[256];
    kvn_strlcpy(lookup_error, kvn_tcp_strerror(), sizeof(lookup_error));

    for (int i = 0; i < c->slots; i++) {
        kvn_exchange_t *x = c->exchanges[i];

        if (NULL == x || X_LOOKUP != x->state)
            continue;
        bool first = 0 == x->addrs_gen;
        if (SUCCEED != ret) {
            // the reason of the failed connect says more than a failed lookup after it
            if (first)
                kvn_strlcpy(x->error, lookup_error, sizeof(x->error));
            finish(x, KVN_EXCHANGE_NO_CONNECTION);
            continue;
        }
        if (!first && x->addrs_gen == c->addrs_gen) {
            finish(x, KVN_EXCHANGE_NO_CONNECTION); /* the same addresses again */
            continue;
        }
        x->state = X_IDLE;
        x->looked_up = 1;
        x->next_addr = 0;
        x->tried = 0;
        x->addrs_gen = c->addrs_gen;
        connect_next(x);
    }
}

} // namespace

int kvn_client_init(kvn_client_t *c, const char *host, unsigned short port, const char *source_ip,
                    const kvn_tls_t *tls, int timeout, int slots) {
    std::memset(c, 0, sizeof(*c));
    c->host = host;
    c->port = port;
    c->source_ip = source_ip;
    c->tls = tls;
    c->timeout = timeout;
    c->slots = slots;
    c->lookup.pid = -1;
    c->lookup.fd = -1;
    if (NULL != source_ip)
        c->source_valid = SUCCEED == kvn_tcp_source_address(source_ip, &c->source) ? 1 : 0;
    // an address needs no lookup
    if (SUCCEED == kvn_tcp_resolve_address(&c->addrs, host, port))
        c->addrs_gen = 1;
    // an array of pointers: the size of a pointer is meant
    c->exchanges = static_cast<kvn_exchange_t **>(kvn_calloc(
        NULL, static_cast<size_t>(slots), sizeof(kvn_exchange_t *))); // NOLINT(bugprone-sizeof-expression)
    if (SUCCEED != kvn_loop_init(&c->loop)) {
        kvn_free(c->exchanges);
        return FAIL;
    }
    return SUCCEED;
}

void kvn_client_free(kvn_client_t *c) {
    for (int i = 0; i < c->slots; i++) {
        kvn_exchange_t *x = c->exchanges[i];
        if (NULL == x)
            continue;
        if (kvn_exchange_busy(x))
            kvn_exchange_abort(x);
        kvn_tcp_free(&x->conn);
        kvn_free(x->tls_first);
    }
    kvn_tcp_lookup_cancel(&c->lookup);
    kvn_free(c->exchanges);
    kvn_loop_free(&c->loop);
}

void kvn_exchange_init(kvn_client_t *c, kvn_exchange_t *x, int slot) {
    kvn_assert(0 <= slot && slot < c->slots);
    std::memset(x, 0, sizeof(*x));
    x->client = c;
    x->slot = slot;
    kvn_tcp_init(&x->conn, -1);
    kvn_deadline_init(&x->deadline, x);
    c->exchanges[slot] = x;
}

void kvn_exchange_start(kvn_exchange_t *x, const char *text, size_t len) {
    kvn_client_t *c = x->client;

    kvn_assert(!kvn_exchange_busy(x));
    kvn_tcp_free(&x->conn);
    x->conn.buf_kind = TCP_BUF_FIXED;
    x->conn.fixed_buf[0] = '\0';
    x->answer = x->conn.fixed_buf;
    x->received = 0;
    x->error[0] = '\0';
    x->outcome = -1;
    x->want = 0;
    x->text = text;
    x->len = len;
    x->written = 0;
    kvn_tcp_frame_header(x->header, x->len);
    if (NULL != c->tls) {
        size_t start =
            x->len < TLS_FIRST_RECORD - sizeof(x->header) ? x->len : TLS_FIRST_RECORD - sizeof(x->header);
        if (NULL == x->tls_first)
            x->tls_first = static_cast<char *>(kvn_malloc(NULL, TLS_FIRST_RECORD));
        std::memcpy(x->tls_first, x->header, sizeof(x->header));
        std::memcpy(x->tls_first + sizeof(x->header), text, start);
        x->tls_first_len = sizeof(x->header) + start;
    }
    x->next_addr = 0;
    x->tried = 0;
    x->looked_up = 0;
    x->connecting = 0;
    x->addrs_gen = c->addrs_gen;
    x->state = X_IDLE;
    kvn_loop_set_deadline(&c->loop, &x->deadline, kvn_monotonic() + c->timeout);
    connect_next(x);
}

void kvn_exchange_abort(kvn_exchange_t *x) {
    if (kvn_exchange_busy(x))
        finish(x, KVN_EXCHANGE_ABORTED);
}

int kvn_exchange_busy(const kvn_exchange_t *x) {
    return X_IDLE != x->state && X_DONE != x->state ? 1 : 0;
}

int kvn_client_wait(kvn_client_t *c, double until, int fd, const sigset_t *mask) {
    struct epoll_event events[64];
    int ready = 0;

    // an exchange that ended as it started (a refused connect) has to be taken first: nothing would wake
    // the wait for it
    if (NULL != c->done_head)
        until = 0.0;

    if (-1 != fd && SUCCEED != kvn_loop_add(&c->loop, fd, EPOLLIN, KVN_CLIENT_TAG_FD))
        ready = 1; /* a descriptor epoll cannot watch (a regular file) is always readable */
    int n = 0 != ready ? 0 : kvn_loop_wait(&c->loop, events, 64, until, mask);
    int wait_errno = errno;
    if (-1 != fd && 0 == ready)
        kvn_loop_del(&c->loop, fd);

    for (int i = 0; i < n; i++) {
        uint64_t tag = events[i].data.u64;

        if (KVN_CLIENT_TAG_FD == tag) {
            ready = 1;
        } else if (TAG_LOOKUP == tag) {
            if (-1 != c->lookup.fd)
                lookup_ended(c);
        } else if (tag < static_cast<uint64_t>(c->slots) && NULL != c->exchanges[tag]) {
            kvn_exchange_t *x = c->exchanges[tag];
            // an exchange that ended earlier in this round no longer waits
            if (kvn_exchange_busy(x) && 0 != x->want)
                step(x);
        }
    }

    double now = kvn_monotonic();
    while (kvn_deadline_t *d = kvn_loop_pop_expired(&c->loop, now)) {
        auto *x = static_cast<kvn_exchange_t *>(d->owner);
        kvn_tcp_set_error("timeout while executing operation");
        fail(x, KVN_EXCHANGE_TIMED_OUT);
    }
    if (-1 == n) {
        errno = wait_errno;
        return -1;
    }
    return ready;
}

kvn_exchange_t *kvn_client_done(kvn_client_t *c) {
    kvn_exchange_t *x = c->done_head;

    if (NULL != x) {
        c->done_head = x->next_done;
        if (NULL == c->done_head)
            c->done_tail = NULL;
        x->next_done = NULL;
    }
    return x;
}
