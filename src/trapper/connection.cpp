// SPDX-License-Identifier: MIT
/* One connection of the trapper's event loop: its kind told by the first byte (plain, or TLS with its
 * handshake), the request received piece by piece as the socket allows (framed, or unframed up to the end
 * of what the peer sent at once), the request processed whole, and the framed answer sent the same way.
 * Nothing here blocks or waits. */
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "comms.h"
#include "json.h"
#include "log.h"
#include "trapper.h"

namespace {

constexpr std::string_view header_data{KVN_TCP_HEADER_DATA, KVN_TCP_HEADER_LEN};
constexpr size_t FRAME_HEADER_LEN = KVN_TCP_FRAME_HEADER_LEN;
constexpr size_t FIRST_BUF = 4096;
constexpr size_t WHOLE_BUF = size_t{64} * 1024;

/* A new deadline, moved in its loop's queue when the connection is in one. */
void set_deadline(trapper_conn_t *c, double at) {
    if (NULL != c->shared && NULL != c->shared->loop)
        kvn_loop_set_deadline(c->shared->loop, &c->deadline, at);
    else
        c->deadline.at = at;
}

/* The receive buffer and its share of the memory bound. */
void release_buffer(trapper_conn_t *c) {
    if (NULL != c->shared)
        c->shared->buffered -= c->alloc;
    kvn_free(c->buf);
    c->buf = NULL;
    c->alloc = c->len = 0;
}

/* Room for a receive buffer of `alloc` bytes within the memory bound of all connections together; a line
 * at most once a second counts the requests refused for it. */
bool within_bound(trapper_conn_t *c, size_t alloc) {
    trapper_shared_t *sh = c->shared;
    if (NULL == sh || sh->buffered - c->alloc + alloc <= sh->max_buffered)
        return true;

    sh->refused++;
    double now = kvn_monotonic();
    if (1 == sh->refused || now - sh->refused_logged >= 1.0) {
        ostrel_log(LOG_LVL_WARN,
                   "connection from [%s] closed: its request would take the requests being received past "
                   "%zu bytes; %llu closed so far",
                   c->peer, sh->max_buffered, sh->refused);
        sh->refused_logged = now;
    }
    return false;
}

void answer(trapper_conn_t *c, int result, const trapper_counts_t *counts, double seconds,
            const char *error) {
    kvn_json_writer_t json;
    kvn_json_init(&json, KVN_JSON_BUILTIN_SIZE);
    trapper_build_answer(&json, result, counts, seconds, error);
    ostrel_log(LOG_LVL_DEBUG, "answer to [%s]: %s", c->peer, json.text);

    size_t len = strlen(json.text);
    c->out = static_cast<char *>(kvn_malloc(NULL, FRAME_HEADER_LEN + len));
    kvn_tcp_frame_header(c->out, len);
    memcpy(c->out + FRAME_HEADER_LEN, json.text, len);
    c->out_len = FRAME_HEADER_LEN + len;
    c->out_off = 0;
    c->phase = CONN_SEND;
    kvn_json_free(&json);

    /* the receive buffer is not needed any more: an idle reader of its answer holds no request */
    release_buffer(c);
}

/* Why a read or a write failed: the system's reason, or the TLS session's. */
const char *io_error(const trapper_conn_t *c) {
    return NULL != c->tls ? kvn_tcp_strerror() : kvn_strerror(errno);
}

/* Tells the kind of the connection and completes a TLS handshake. true when the request can be received,
 * false to wait (c->want) or when the connection is refused (CONN_DONE). */
bool admit(trapper_conn_t *c, double now) {
    char why[256];

    if (NULL == c->tls) {
        char head[FRAME_HEADER_LEN];
        size_t head_len;
        int kind = trapper_tls_detect(c->fd, head, sizeof(head), &head_len, why, sizeof(why));
        if (KVN_TLS_WANT_READ == kind) {
            c->want = EPOLLIN;
            return false;
        }
        if (FAIL == kind) {
            if ('\0' != *why)
                ostrel_log(LOG_LVL_WARN, "connection from [%s] refused: %s", c->peer, why);
            else
                ostrel_log(LOG_LVL_DEBUG, "connection from [%s] closed without a request", c->peer);
            c->phase = CONN_DONE;
            return false;
        }
        if (KVN_TCP_PEEK_TLS == kind) {
            /* the session's record must not move while it lives */
            c->tls = static_cast<kvn_tcp_conn_t *>(kvn_malloc(NULL, sizeof(kvn_tcp_conn_t)));
            kvn_tcp_init(c->tls, c->fd);
        } else if (FRAME_HEADER_LEN == head_len &&
                   header_data == std::string_view(head, KVN_TCP_HEADER_LEN)) {
            /* the whole frame header is in: the frame goes in with as few reads as its buffer allows,
             * from its header on; any other start is read as it comes */
            size_t announced;
            if (SUCCEED == kvn_tcp_frame_length(head + KVN_TCP_HEADER_LEN, &announced)) {
                c->framed = 1;
                c->limit = FRAME_HEADER_LEN + announced;
            }
        }
    }
    if (NULL != c->tls) {
        int ret = trapper_tls_handshake(c->tls, why, sizeof(why));
        if (KVN_TLS_WANT_READ == ret || KVN_TLS_WANT_WRITE == ret) {
            c->want = KVN_TLS_WANT_READ == ret ? EPOLLIN : EPOLLOUT;
            return false;
        }
        if (SUCCEED != ret) {
            ostrel_log(LOG_LVL_WARN, "connection from [%s] refused: %s", c->peer, why);
            c->phase = CONN_DONE;
            return false;
        }
        ostrel_log(LOG_LVL_DEBUG, "connection from [%s]: %s", c->peer, trapper_tls_kind(c->tls));
        /* the request has a time limit of its own */
        set_deadline(c, now + TRAPPER_TIMEOUT);
    }
    c->phase = CONN_RECV;
    c->want = EPOLLIN;
    return true;
}

void serve_request(trapper_conn_t *c, trapper_shared_t *out) {
    /* a peer that closed inside the frame header sent an empty request */
    size_t skip = 1 == c->framed ? (c->len < FRAME_HEADER_LEN ? c->len : FRAME_HEADER_LEN) : 0;
    char *data = c->buf + skip;
    trapper_counts_t counts = {0, 0, 0};
    char error[256];

    /* one line per request, whatever the peer sent */
    if (0 != ostrel_log_enabled(LOG_LVL_DEBUG)) {
        char *printed = kvn_escape_controls(data);
        ostrel_log(LOG_LVL_DEBUG, "request from [%s]: %s", c->peer, printed);
        kvn_free(printed);
    }

    double start = kvn_time();
    out->lines.len = 0;
    int result = trapper_process_request(data, &out->lines, &counts, error, sizeof(error));
    if (SUCCEED == result)
        result = trapper_output_put(&out->out, c, &out->lines, error, sizeof(error));
    double seconds = kvn_time() - start;

    if (KVN_TCP_AGAIN == result) {
        /* answered once the lines are out */
        c->counts = counts;
        c->seconds = seconds;
        c->phase = CONN_WRITE;
        release_buffer(c);
        return;
    }
    if (TRAPPER_OUTPUT_FULL == result) {
        /* the output's own warning counts these, at most once a second */
        ostrel_log(LOG_LVL_DEBUG, "request from [%s] failed: %s", c->peer, error);
        result = FAIL;
    } else if (SUCCEED != result) {
        ostrel_log(LOG_LVL_WARN, "request from [%s] failed: %s", c->peer, error);
    }
    answer(c, result, &counts, seconds, error);
}

/* Looks at the start of the request once enough of it is in: FAIL for an announced length above the limit. */
int read_header(trapper_conn_t *c) {
    if (-1 == c->framed) {
        size_t n = c->len < KVN_TCP_HEADER_LEN ? c->len : KVN_TCP_HEADER_LEN;
        if (!header_data.starts_with(std::string_view(c->buf, n)))
            c->framed = 0;
        else if (KVN_TCP_HEADER_LEN <= c->len)
            c->framed = 1;
    }
    if (1 == c->framed && 0 == c->limit && FRAME_HEADER_LEN <= c->len) {
        size_t announced;
        if (SUCCEED != kvn_tcp_frame_length(c->buf + KVN_TCP_HEADER_LEN, &announced))
            return FAIL;
        c->limit = FRAME_HEADER_LEN + announced;
    }
    return SUCCEED;
}

/* Reads what has arrived. true when the request is whole (or the peer stopped sending), false to wait;
 * *over when its buffer would pass the memory bound (the connection is to be closed). */
bool receive(trapper_conn_t *c, bool *failed, bool *over) {
    for (;;) {
        size_t cap = 1 == c->framed && 0 != c->limit ? c->limit : KVN_TCP_MAX_UNFRAMED_LEN;
        size_t want = 0 == c->framed || 0 == c->limit ? cap - c->len : c->limit - c->len;

        if (0 == want)
            return true;
        size_t alloc = c->alloc;
        if (c->alloc - c->len < 2)
            alloc = 0 == c->alloc ? FIRST_BUF : 2 * c->alloc;
        /* a framed request of a few dozen KiB, the usual kind, is taken in one read */
        if (1 == c->framed && 0 != c->limit && alloc < WHOLE_BUF)
            alloc = WHOLE_BUF;
        if (alloc > cap + 1)
            alloc = cap + 1;
        if (alloc > c->alloc) {
            if (!within_bound(c, alloc)) {
                *over = true;
                return true;
            }
            c->buf = static_cast<char *>(kvn_realloc(c->buf, alloc));
            if (NULL != c->shared)
                c->shared->buffered += alloc - c->alloc;
            c->alloc = alloc;
        }
        /* the signature first, as the transport's receive reads it, then the length it announces, which
         * bounds the rest */
        size_t asked = c->alloc - 1 - c->len;
        if (asked > want)
            asked = want;
        if (-1 == c->framed && KVN_TCP_HEADER_LEN - c->len < asked)
            asked = KVN_TCP_HEADER_LEN - c->len;
        else if (1 == c->framed && 0 == c->limit)
            asked = FRAME_HEADER_LEN - c->len;

        ssize_t n = kvn_tcp_read_some(c->fd, c->tls, c->buf + c->len, asked, &c->want);
        if (KVN_TCP_AGAIN == n)
            return false;
        if (-1 == n) {
            ostrel_log(LOG_LVL_WARN, "cannot receive request from [%s]: %s", c->peer, io_error(c));
            *failed = true;
            return true;
        }
        if (0 == n)
            return true;
        c->len += static_cast<size_t>(n);
        c->buf[c->len] = '\0';

        if (SUCCEED != read_header(c)) {
            *failed = true;
            return true;
        }
        if (1 == c->framed) {
            if (0 != c->limit && c->len >= c->limit)
                return true;
            continue;
        }
        if (0 == c->framed) {
            /* an unframed request ends with a line feed, or with what the peer sent at once */
            if ('\n' == c->buf[c->len - 1])
                return true;
            if (static_cast<size_t>(n) < asked && 0 == kvn_tcp_tagged_unfinished(c->buf, c->len))
                return true;
        }
    }
}

} // namespace

void trapper_conn_open(trapper_conn_t *c, int fd, const char *peer, trapper_shared_t *shared, double now) {
    memset(c, 0, sizeof(*c));
    c->fd = fd;
    c->shared = shared;
    c->phase = CONN_ADMIT;
    kvn_deadline_init(&c->deadline, c);
    set_deadline(c, now + TRAPPER_TIMEOUT);
    c->want = EPOLLIN;
    c->framed = -1;
    kvn_strlcpy(c->peer, peer, sizeof(c->peer));
}

void trapper_conn_step(trapper_conn_t *c, double now) {
    if (CONN_ADMIT == c->phase && !admit(c, now))
        return;
    if (CONN_RECV == c->phase) {
        bool failed = false, over = false;
        if (!receive(c, &failed, &over))
            return;

        trapper_counts_t counts = {0, 0, 0};
        if (over) {
            c->phase = CONN_DONE;
            return;
        }
        if (failed) {
            answer(c, FAIL, &counts, 0.0, "cannot receive request");
        } else if (0 == c->len) {
            ostrel_log(LOG_LVL_DEBUG, "connection from [%s] closed without a request", c->peer);
            c->phase = CONN_DONE;
            return;
        } else {
            serve_request(c, c->shared);
        }
        /* the answer has a time limit of its own */
        set_deadline(c, now + TRAPPER_TIMEOUT);
    }

    if (CONN_WRITE == c->phase)
        return;
    while (CONN_SEND == c->phase && c->out_off < c->out_len) {
        struct iovec iov = {c->out + c->out_off, c->out_len - c->out_off};
        ssize_t n = kvn_tcp_write_some(c->fd, c->tls, &iov, 1, &c->want);
        if (KVN_TCP_AGAIN == n)
            return;
        if (-1 == n) {
            ostrel_log(LOG_LVL_WARN, "cannot send answer to [%s]: %s", c->peer, io_error(c));
            break;
        }
        c->out_off += static_cast<size_t>(n);
    }
    c->phase = CONN_DONE;
}

void trapper_conn_written(trapper_conn_t *c, int error) {
    if (0 == error) {
        answer(c, SUCCEED, &c->counts, c->seconds, "");
    } else {
        char text[256];
        kvn_snprintf(text, sizeof(text), "cannot write values: %s", kvn_strerror(error));
        ostrel_log(LOG_LVL_WARN, "request from [%s] failed: %s", c->peer, text);
        answer(c, FAIL, &c->counts, c->seconds, text);
    }
}

void trapper_conn_expire(trapper_conn_t *c) {
    if (CONN_ADMIT == c->phase && NULL != c->tls)
        ostrel_log(LOG_LVL_WARN, "connection from [%s] closed: no TLS handshake within %d seconds", c->peer,
                   TRAPPER_TIMEOUT);
    else if (CONN_RECV == c->phase || CONN_ADMIT == c->phase)
        ostrel_log(LOG_LVL_WARN, "connection from [%s] closed: no whole request within %d seconds", c->peer,
                   TRAPPER_TIMEOUT);
    else if (CONN_WRITE == c->phase)
        ostrel_log(LOG_LVL_WARN, "cannot answer [%s]: its values were not written within %d seconds", c->peer,
                   TRAPPER_TIMEOUT);
    else if (CONN_SEND == c->phase)
        ostrel_log(LOG_LVL_WARN, "cannot send answer to [%s]: not sent within %d seconds", c->peer,
                   TRAPPER_TIMEOUT);
    c->phase = CONN_DONE;
}

void trapper_conn_close(trapper_conn_t *c) {
    if (NULL != c->shared)
        trapper_output_forget(&c->shared->out, c);
    if (NULL != c->shared && NULL != c->shared->loop)
        kvn_loop_cancel_deadline(c->shared->loop, &c->deadline);
    if (NULL != c->tls) {
        kvn_tls_close(c->tls);
        kvn_free(c->tls);
    }
    if (-1 != c->fd) {
        shutdown(c->fd, SHUT_RDWR);
        close(c->fd);
        c->fd = -1;
    }
    release_buffer(c);
    kvn_free(c->out);
    c->out = NULL;
    c->out_len = c->out_off = 0;
}
