// SPDX-License-Identifier: MIT
/* The output of the trapper's value lines. A regular file is written at once: it never waits for a reader.
 * Any other destination (a pipe, a terminal, a socket) is written through a descriptor that never blocks,
 * and what it cannot take yet waits in a bounded buffer, in order, the lines of a request whole, while the
 * requests whose lines wait there wait for their answer; a full buffer refuses new lines instead of holding
 * up the loop. */
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "trapper.h"

namespace {

/* Writes what the destination takes now: the byte count, or -1 with errno (EAGAIN: nothing now). */
ssize_t write_some(const trapper_output_t *o, const char *data, size_t len) {
    ssize_t n;
    do {
        if (TRAPPER_OUT_SOCKET == o->mode)
            n = send(o->fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        else
            n = write(o->fd, data, len);
    } while (-1 == n && EINTR == errno);
    return n;
}

bool would_block(int error) {
    return EAGAIN == error || EWOULDBLOCK == error;
}

void wait_append(trapper_output_t *o, trapper_conn_t *c) {
    c->wait_prev = o->wait_tail;
    c->wait_next = NULL;
    (NULL != o->wait_tail ? o->wait_tail->wait_next : o->wait_head) = c;
    o->wait_tail = c;
}

} // namespace

void trapper_output_open(trapper_output_t *o, int fd) {
    struct stat st;

    memset(o, 0, sizeof(*o));
    o->fd = fd;
    o->own_fd = -1;
    o->mode = TRAPPER_OUT_FILE;
    if (0 != fstat(fd, &st) || S_ISREG(st.st_mode))
        return;

    /* a description of its own, so that not blocking changes nothing for the other holders of the
     * destination (the shell's terminal, say); a socket cannot be opened again, but its sends can be told
     * not to wait */
    char path[64];
    kvn_snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (-1 != own) {
        o->fd = o->own_fd = own;
        o->mode = TRAPPER_OUT_NONBLOCK;
    } else if (S_ISSOCK(st.st_mode)) {
        o->mode = TRAPPER_OUT_SOCKET;
    } else {
        return;
    }

    /* a destination that epoll cannot wait for (/dev/null, say) never makes a writer wait either */
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLOUT;
    if (-1 != epfd && 0 != epoll_ctl(epfd, EPOLL_CTL_ADD, o->fd, &ev) && EPERM == errno) {
        if (-1 != o->own_fd)
            close(o->own_fd);
        o->fd = fd;
        o->own_fd = -1;
        o->mode = TRAPPER_OUT_FILE;
    }
    if (-1 != epfd)
        close(epfd);
}

void trapper_output_close(trapper_output_t *o) {
    if (-1 != o->own_fd)
        close(o->own_fd);
    o->own_fd = -1;
    trapper_lines_free(&o->pending);
}

int trapper_output_put(trapper_output_t *o, trapper_conn_t *c, const trapper_lines_t *lines, char *error,
                       size_t error_len) {
    if (0 == lines->len)
        return SUCCEED;

    if (TRAPPER_OUT_FILE == o->mode) {
        /* in one write, repeated only for what a signal or a full device cut short */
        for (size_t off = 0; off < lines->len;) {
            ssize_t n = write(o->fd, lines->text + off, lines->len - off);
            if (-1 == n && EINTR == errno)
                continue;
            if (-1 == n) {
                kvn_snprintf(error, error_len, "cannot write values: %s", kvn_strerror(errno));
                return FAIL;
            }
            off += static_cast<size_t>(n);
        }
        return SUCCEED;
    }

    size_t waiting = o->pending.len - o->off;
    if (0 != waiting && waiting + lines->len > TRAPPER_OUTPUT_BUFFER) {
        o->refused++;
        double now = kvn_monotonic();
        if (1 == o->refused || now - o->refused_logged >= 1.0) {
            ostrel_log(LOG_LVL_WARN,
                       "values of [%s] refused: the output is not being read, %zu bytes wait for it; %llu "
                       "requests refused so far",
                       c->peer, waiting, o->refused);
            o->refused_logged = now;
        }
        kvn_snprintf(error, error_len, "cannot write values: the output is not being read (%zu bytes wait)",
                     waiting);
        return TRAPPER_OUTPUT_FULL;
    }

    size_t done = 0;
    if (0 == waiting) {
        ssize_t n = write_some(o, lines->text, lines->len);
        if (-1 == n && !would_block(errno)) {
            kvn_snprintf(error, error_len, "cannot write values: %s", kvn_strerror(errno));
            return FAIL;
        }
        done = -1 == n ? 0 : static_cast<size_t>(n);
        o->written += done;
        o->queued += done;
        if (done == lines->len)
            return SUCCEED;
        o->pending.len = o->off = 0;
    }

    trapper_lines_reserve(&o->pending, lines->len - done);
    memcpy(o->pending.text + o->pending.len, lines->text + done, lines->len - done);
    o->pending.len += lines->len - done;
    o->queued += lines->len - done;
    c->written_at = o->queued;
    wait_append(o, c);
    return KVN_TCP_AGAIN;
}

int trapper_output_flush(trapper_output_t *o) {
    while (o->off < o->pending.len) {
        ssize_t n = write_some(o, o->pending.text + o->off, o->pending.len - o->off);
        if (-1 == n && would_block(errno))
            return KVN_TCP_AGAIN;
        if (-1 == n) {
            /* what waits is lost with the requests it belongs to: they are answered with the reason */
            o->error = errno;
            o->queued -= o->pending.len - o->off;
            o->pending.len = o->off = 0;
            return FAIL;
        }
        o->off += static_cast<size_t>(n);
        o->written += static_cast<uint64_t>(n);
    }
    o->pending.len = o->off = 0;
    return SUCCEED;
}

trapper_conn_t *trapper_output_done(trapper_output_t *o, int *error) {
    trapper_conn_t *c = o->wait_head;

    if (NULL == c || (0 == o->error && c->written_at > o->written))
        return NULL;
    trapper_output_forget(o, c);
    *error = c->written_at > o->written ? o->error : 0;
    if (NULL == o->wait_head)
        o->error = 0;
    return c;
}

void trapper_output_forget(trapper_output_t *o, trapper_conn_t *c) {
    if (NULL == c->wait_prev && o->wait_head != c)
        return;
    (NULL != c->wait_prev ? c->wait_prev->wait_next : o->wait_head) = c->wait_next;
    (NULL != c->wait_next ? c->wait_next->wait_prev : o->wait_tail) = c->wait_prev;
    c->wait_prev = c->wait_next = NULL;
}

bool trapper_output_waiting(const trapper_output_t *o) {
    return o->off < o->pending.len;
}
