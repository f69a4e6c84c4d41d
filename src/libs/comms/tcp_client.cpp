// SPDX-License-Identifier: MIT
// The client side of the framed TCP transport: connecting with an alarm, sending a message behind the
// 13-byte frame header, receiving a framed or unframed message, closing; and the module's error text.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "comms.h"
#include "log.h"

namespace {

// one for each thread: a child sharing the memory of a thread writes its own thread's
thread_local char tcp_error[255];

constexpr std::string_view header_data{KVN_TCP_HEADER_DATA, KVN_TCP_HEADER_LEN};

void tcp_timeout_set(kvn_tcp_conn_t *s, int timeout) {
    s->timeout = timeout;
    alarm(static_cast<unsigned int>(timeout));
}

void tcp_timeout_cleanup(kvn_tcp_conn_t *s) {
    if (0 == s->timeout)
        return;
    alarm(0);
    s->timeout = 0;
}

// An interrupted call is repeated, except while this record has the alarm armed: then the interruption
// is the timeout (a SIGALRM handler that returns) and the operation fails.
bool retry_interrupted(const kvn_tcp_conn_t *s) {
    return EINTR == errno && 0 == s->timeout;
}

// Writes every byte of the pieces, completing short writes. Sockets are written with MSG_NOSIGNAL, so a
// peer that has gone away gives EPIPE instead of killing the process with SIGPIPE; a wrapped descriptor
// that is not a socket is written plainly.
int write_all(kvn_tcp_conn_t *s, struct iovec *iov, int iovcnt) {
    bool plain = false;

    while (0 < iovcnt) {
        ssize_t written;

        if (0 == iov->iov_len) {
            iov++;
            iovcnt--;
            continue;
        }

        if (plain) {
            written = writev(s->sock, iov, iovcnt);
        } else {
            struct msghdr msg;

            std::memset(&msg, 0, sizeof(msg));
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<size_t>(iovcnt);
            written = sendmsg(s->sock, &msg, MSG_NOSIGNAL);
        }

        if (-1 == written) {
            if (!plain && ENOTSOCK == errno) {
                plain = true;
                continue;
            }
            if (retry_interrupted(s))
                continue;
            kvn_tcp_set_error("KVN_TCP_WRITE() failed: %s", strerror_from_system(errno));
            return FAIL;
        }

        for (size_t left = static_cast<size_t>(written); 0 != left;) {
            size_t step = left < iov->iov_len ? left : iov->iov_len;

            iov->iov_base = static_cast<char *>(iov->iov_base) + step;
            iov->iov_len -= step;
            left -= step;
            if (0 == iov->iov_len) {
                iov++;
                iovcnt--;
            }
        }
    }
    return SUCCEED;
}

// One read: the byte count, 0 at the end of the stream, -1 on failure (reason in the error text).
ssize_t read_once(kvn_tcp_conn_t *s, char *buf, size_t n) {
    if (NULL != s->tls)
        return kvn_tls_read(s, buf, n);
    for (;;) {
        ssize_t nbytes = read(s->sock, buf, n);

        if (-1 == nbytes && retry_interrupted(s))
            continue;
        if (-1 == nbytes)
            kvn_tcp_set_error("KVN_TCP_READ() failed: %s", strerror_from_system(errno));
        return nbytes;
    }
}

// The same pieces under TLS: the header and the start of the message go out in one record.
int write_tls(kvn_tcp_conn_t *s, const struct iovec *iov, int iovcnt) {
    char first[16384];
    size_t used = 0;

    for (int i = 0; i < iovcnt; i++) {
        size_t step = std::min(iov[i].iov_len, sizeof(first) - used);

        std::memcpy(first + used, iov[i].iov_base, step);
        used += step;
        if (step < iov[i].iov_len) {
            return SUCCEED == kvn_tls_write(s, first, used)
                       ? kvn_tls_write(s, static_cast<const char *>(iov[i].iov_base) + step,
                                       iov[i].iov_len - step)
                       : FAIL;
        }
    }
    return kvn_tls_write(s, first, used);
}

} // namespace

int kvn_tcp_frame_length(const char *len_bytes, size_t *len) {
    uint64_t announced;

    std::memcpy(&announced, len_bytes, sizeof(announced));
    announced = kvn_letoh_uint64(announced);
    if (KVN_TCP_MAX_MESSAGE_LEN < announced) {
        ostrel_log(LOG_LVL_WARN, "Message size %llu exceeds the maximum size %llu bytes. Message ignored.",
                   static_cast<unsigned long long>(announced),
                   static_cast<unsigned long long>(KVN_TCP_MAX_MESSAGE_LEN));
        return FAIL;
    }
    *len = static_cast<size_t>(announced);
    return SUCCEED;
}

int kvn_tcp_tagged_unfinished(const char *text, size_t len) {
    std::string_view t(text, len);

    if (!t.starts_with("<req>"))
        return 0;
    std::string_view tail = t.size() > 10 ? t.substr(t.size() - 10) : t;
    return std::string_view::npos == tail.find("</req>") ? 1 : 0;
}

void kvn_tcp_set_error(const char *fmt, ...) {
    va_list args;

    va_start(args, fmt);
    kvn_vsnprintf(tcp_error, sizeof(tcp_error), fmt, args);
    va_end(args);
}

const char *kvn_tcp_strerror(void) {
    tcp_error[sizeof(tcp_error) - 1] = '\0';
    return tcp_error;
}

void tcp_clean(kvn_tcp_conn_t *s) {
    kvn_assert(s);
    std::memset(s, 0, sizeof(*s));
}

void kvn_tcp_init(kvn_tcp_conn_t *s, int fd) {
    tcp_clean(s);
    s->sock = fd;
}

uint64_t kvn_htole_uint64(uint64_t data) {
    unsigned char buf[8];
    uint64_t result;

    for (int i = 0; i < 8; i++)
        buf[i] = static_cast<unsigned char>(data >> (8 * i));
    std::memcpy(&result, buf, sizeof(result));
    return result;
}

uint64_t kvn_letoh_uint64(uint64_t data) {
    unsigned char buf[8];
    uint64_t result = 0;

    std::memcpy(buf, &data, sizeof(buf));
    for (int i = 0; i < 8; i++)
        result |= static_cast<uint64_t>(buf[i]) << (8 * i);
    return result;
}

int kvn_tcp_source_address(const char *source_ip, kvn_sockaddr_t *addr) {
    struct addrinfo hints, *res = NULL;
    int ret = FAIL;

    std::memset(addr, 0, sizeof(*addr));
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    if (0 == getaddrinfo(source_ip, NULL, &hints, &res)) {
        if ((AF_INET == res->ai_family || AF_INET6 == res->ai_family) && sizeof(*addr) >= res->ai_addrlen) {
            std::memcpy(addr, res->ai_addr, res->ai_addrlen);
            ret = SUCCEED;
        }
        freeaddrinfo(res);
    }
    if (SUCCEED != ret)
        kvn_tcp_set_error("bind() failed: %s is neither an IPv4 nor an IPv6 address", source_ip);
    return ret;
}

void kvn_tcp_peer_text(const char *host, const kvn_tcp_addrs_t *addrs, const kvn_sockaddr_t *dest, char *text,
                       size_t len) {
    // a peer given as an address is named as given; a name by the address it gave
    if (0 != addrs->numeric)
        kvn_strlcpy(text, host, len);
    else
        kvn_tcp_addr_text(dest, text, len);
}

int kvn_tcp_socket_for(const kvn_sockaddr_t *dest, const kvn_sockaddr_t *source, int type_flags,
                       const char *shown) {
    int fd = socket(dest->sa.sa_family, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);

    if (-1 == fd) {
        kvn_tcp_set_error("cannot create socket [[%s]:%d]: %s", shown, kvn_tcp_addr_port(dest),
                          strerror_from_system(errno));
        return -1;
    }
    if (NULL != source && -1 == bind(fd, &source->sa, kvn_tcp_addr_len(source))) {
        kvn_tcp_set_error("bind() failed: %s", strerror_from_system(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void kvn_tcp_set_connect_error(const char *shown, const kvn_sockaddr_t *dest, int error) {
    kvn_tcp_set_error("cannot connect to [[%s]:%d]: %s", shown, kvn_tcp_addr_port(dest),
                      strerror_from_system(error));
}

void kvn_tcp_set_family_error(const char *host, const kvn_tcp_addrs_t *addrs, const char *source_ip,
                              const kvn_sockaddr_t *source) {
    kvn_tcp_set_error(
        "cannot connect to [[%s]:%d]: the source address %s is IPv%d, no address of the server is", host,
        0 < addrs->count ? kvn_tcp_addr_port(&addrs->addrs[0]) : 0, source_ip,
        AF_INET6 == source->sa.sa_family ? 6 : 4);
}

int kvn_tcp_connect(kvn_tcp_conn_t *s, const char *source_ip, const char *ip, unsigned short port,
                    int timeout) {
    kvn_tcp_addrs_t addrs;

    if (SUCCEED != kvn_tcp_resolve(&addrs, ip, port)) {
        tcp_clean(s);
        s->sock = -1;
        return FAIL;
    }
    return kvn_tcp_connect_addrs(s, source_ip, ip, &addrs, timeout);
}

int kvn_tcp_connect_addrs(kvn_tcp_conn_t *s, const char *source_ip, const char *host,
                          const kvn_tcp_addrs_t *addrs, int timeout) {
    kvn_sockaddr_t source = {}; /* read by the message of an empty address list too */
    bool tried = false;

    tcp_clean(s);
    s->sock = -1;

    if (NULL != source_ip && SUCCEED != kvn_tcp_source_address(source_ip, &source))
        return FAIL;

    for (int i = 0; i < addrs->count; i++) {
        const kvn_sockaddr_t *dest = &addrs->addrs[i];
        char shown[64];

        if (NULL != source_ip && source.sa.sa_family != dest->sa.sa_family)
            continue;
        tried = true;
        kvn_tcp_peer_text(host, addrs, dest, shown, sizeof(shown));
        if (-1 == (s->sock = kvn_tcp_socket_for(dest, NULL != source_ip ? &source : NULL, 0, shown)))
            continue;

        // one alarm over every address tried
        if (0 != timeout && 0 == s->timeout)
            tcp_timeout_set(s, timeout);

        if (0 == connect(s->sock, &dest->sa, kvn_tcp_addr_len(dest)))
            return SUCCEED;

        int connect_errno = errno;
        kvn_tcp_set_connect_error(shown, dest, connect_errno);
        close(s->sock);
        s->sock = -1;

        // the alarm fired and its handler returned: the time is up for every address
        if (EINTR == connect_errno)
            break;
    }

    if (!tried)
        kvn_tcp_set_family_error(host, addrs, source_ip, &source);
    tcp_timeout_cleanup(s);
    return FAIL;
}

int kvn_tcp_send_ext(kvn_tcp_conn_t *s, const char *data, unsigned char flags, int timeout) {
    size_t len = std::strlen(data);
    char header[KVN_TCP_FRAME_HEADER_LEN];
    struct iovec iov[2];
    int iovcnt = 0, ret;

    if (0 != timeout)
        tcp_timeout_set(s, timeout);

    // header and message leave in one call, so that no small segment waits for an acknowledgement
    if (0 != (flags & KVN_TCP_FLAG_HEADER)) {
        kvn_tcp_frame_header(header, len);
        iov[iovcnt].iov_base = header;
        iov[iovcnt++].iov_len = sizeof(header);
    }
    iov[iovcnt].iov_base = const_cast<char *>(data);
    iov[iovcnt++].iov_len = len;

    ret = NULL == s->tls ? write_all(s, iov, iovcnt) : write_tls(s, iov, iovcnt);

    if (0 != timeout)
        tcp_timeout_cleanup(s);

    return ret;
}

namespace {

constexpr size_t fixed_room = KVN_TCP_FIXED_BUF_SIZE - 1;
constexpr size_t heap_first_size = 16384;
constexpr size_t heap_read_size = 2048;

enum recv_phase { RECV_SIGNATURE = 0, RECV_LENGTH, RECV_FIXED, RECV_LONG, RECV_DONE };

// One read of the receive: blocking through the record (an interrupted read repeated unless the record's
// alarm is armed), or what a non-blocking socket has now.
ssize_t recv_read(kvn_tcp_conn_t *s, kvn_tcp_recv_t *r, char *buf, size_t n, unsigned int *want) {
    if (0 == r->nonblocking)
        return read_once(s, buf, n);
    if (NULL != s->tls)
        return kvn_tcp_read_some(s->sock, s, buf, n, want);

    // A read of n bytes gives what the socket holds, up to n: the stage is topped up whenever it holds less,
    // unless it holds the rest of a frame already (a socket may give no more than that at once).
    size_t have = r->stage_end - r->stage_start;
    bool frame_staged = 0 != r->header && RECV_FIXED == r->phase && have >= r->limit - r->received;
    if (have < n && !frame_staged && 0 == r->stage_eof && 0 == r->stage_errno) {
        std::memmove(r->stage, r->stage + r->stage_start, have);
        r->stage_start = 0;
        r->stage_end = have;
        ssize_t got = kvn_tcp_read_some(s->sock, NULL, r->stage + have, sizeof(r->stage) - have, want);
        if (0 < got)
            r->stage_end += static_cast<size_t>(got);
        else if (0 == got)
            r->stage_eof = 1;
        else if (KVN_TCP_AGAIN == got && 0 == have)
            return KVN_TCP_AGAIN;
        else if (-1 == got)
            r->stage_errno = errno; /* given after what came before it */
        have = r->stage_end - r->stage_start;
    }
    if (0 == have) {
        if (0 != r->stage_errno) {
            kvn_tcp_set_error("KVN_TCP_READ() failed: %s", strerror_from_system(r->stage_errno));
            errno = r->stage_errno;
            return -1;
        }
        return 0; /* the end of the stream */
    }
    size_t take = have < n ? have : n;
    std::memcpy(buf, r->stage + r->stage_start, take);
    r->stage_start += take;
    return static_cast<ssize_t>(take);
}

// The rest of the message after the length, or after the first bytes of an unframed one: the first stop
// test, on the last read.
void recv_after_start(kvn_tcp_conn_t *s, kvn_tcp_recv_t *r) {
    bool ended = 0 != r->until_close ? 0 == r->nbytes : r->nbytes < static_cast<ssize_t>(KVN_TCP_HEADER_LEN);
    bool line_end = 0 != r->received && '\n' == s->fixed_buf[r->received - 1];
    r->phase = ended || line_end ? RECV_DONE : RECV_FIXED;
}

// A message that filled the fixed buffer goes on in the record's heap buffer, grown as it comes.
void recv_begin_long(kvn_tcp_conn_t *s, kvn_tcp_recv_t *r) {
    s->fixed_buf[fixed_room] = '\0';
    r->offset = fixed_room;
    r->alloc_len = heap_first_size;
    s->buf_kind = TCP_BUF_HEAP;
    s->heap_buf = static_cast<char *>(kvn_malloc(NULL, r->alloc_len));
    std::memcpy(s->heap_buf, s->fixed_buf, KVN_TCP_FIXED_BUF_SIZE);
    r->phase = RECV_LONG;
}

} // namespace

void kvn_tcp_recv_begin(kvn_tcp_conn_t *s, kvn_tcp_recv_t *r, unsigned char flags, int nonblocking) {
    kvn_tcp_free(s);
    s->buf_kind = TCP_BUF_FIXED;
    s->fixed_buf[0] = '\0';
    // everything but the stage's bytes, which are read only as far as they were written
    std::memset(r, 0, offsetof(kvn_tcp_recv_t, stage));
    r->stage_start = r->stage_end = 0;
    r->stage_eof = r->stage_errno = 0;
    r->phase = RECV_SIGNATURE;
    r->limit = KVN_TCP_MAX_UNFRAMED_LEN;
    r->until_close = 0 != (flags & KVN_TCP_FLAG_UNTIL_CLOSE) ? 1 : 0;
    r->nonblocking = nonblocking;
    r->first = 1;
}

ssize_t kvn_tcp_recv_step(kvn_tcp_conn_t *s, kvn_tcp_recv_t *r, char **data, unsigned int *want) {
    ssize_t nbytes;

    for (;;) {
        switch (r->phase) {
        case RECV_SIGNATURE:
            // A signature that arrives in pieces is completed; bytes that stop matching it are the start of
            // an unframed message.
            if (0 == r->first && (0 >= r->nbytes || KVN_TCP_HEADER_LEN <= r->received ||
                                  !header_data.starts_with(std::string_view(s->fixed_buf, r->received)))) {
                if (0 != r->nbytes)
                    r->nbytes = static_cast<ssize_t>(r->received);
                if (KVN_TCP_HEADER_LEN == r->received &&
                    std::string_view(s->fixed_buf, KVN_TCP_HEADER_LEN) == header_data) {
                    r->header = 1;
                    r->received = 0;
                    r->phase = RECV_LENGTH;
                } else {
                    recv_after_start(s, r);
                }
                break;
            }
            nbytes = recv_read(s, r, s->fixed_buf + r->received, KVN_TCP_HEADER_LEN - r->received, want);
            if (0 > nbytes)
                goto stop;
            r->first = 0;
            r->nbytes = nbytes;
            r->received += static_cast<size_t>(nbytes);
            break;

        case RECV_LENGTH:
            if (sizeof(r->len_bytes) > r->len_got) {
                nbytes = recv_read(s, r, r->len_bytes + r->len_got, sizeof(r->len_bytes) - r->len_got, want);
                if (0 > nbytes)
                    goto stop;
                if (0 != nbytes) {
                    r->len_got += static_cast<size_t>(nbytes);
                    break;
                }
                // the peer closed the connection inside the length: what arrived is an empty message
                r->phase = RECV_DONE;
                break;
            } else {
                size_t expected_len;

                if (SUCCEED != kvn_tcp_frame_length(r->len_bytes, &expected_len)) {
                    nbytes = -1;
                    goto stop;
                }
                r->limit = expected_len;
                r->until_close = 1;
                r->nbytes = static_cast<ssize_t>(sizeof(r->len_bytes));
                recv_after_start(s, r);
            }
            break;

        case RECV_FIXED: {
            size_t room = fixed_room - r->received;

            if (r->received >= r->limit || 0 == room) {
                r->phase = fixed_room == r->received ? RECV_LONG : RECV_DONE;
                if (RECV_LONG == r->phase)
                    recv_begin_long(s, r);
                break;
            }
            nbytes = recv_read(s, r, s->fixed_buf + r->received, room, want);
            if (0 > nbytes)
                goto stop;
            r->received += static_cast<size_t>(nbytes);
            if (0 == nbytes || (0 == r->until_close && static_cast<size_t>(nbytes) != room &&
                                0 == kvn_tcp_tagged_unfinished(s->fixed_buf, r->received))) {
                // a message that filled the buffer at this very read still goes on in the heap
                r->phase = fixed_room == r->received ? RECV_LONG : RECV_DONE;
                if (RECV_LONG == r->phase)
                    recv_begin_long(s, r);
            }
            break;
        }

        case RECV_LONG:
            if (r->received >= r->limit) {
                r->phase = RECV_DONE;
                break;
            }
            nbytes = recv_read(s, r, s->fixed_buf, heap_read_size, want);
            if (0 > nbytes)
                goto stop;
            kvn_strncpy_alloc(&s->heap_buf, &r->alloc_len, &r->offset, s->fixed_buf,
                              static_cast<size_t>(nbytes));
            r->received += static_cast<size_t>(nbytes);
            // the end of the stream, or a short read of an unframed message that is not an unfinished
            // tagged request
            if (0 == nbytes || (0 == r->until_close && fixed_room > static_cast<size_t>(nbytes) &&
                                0 == kvn_tcp_tagged_unfinished(s->heap_buf, r->offset)))
                r->phase = RECV_DONE;
            break;

        default:
            if (TCP_BUF_FIXED == s->buf_kind) {
                s->fixed_buf[r->received] = '\0';
                *data = s->fixed_buf;
            } else {
                *data = s->heap_buf;
            }
            return static_cast<ssize_t>(r->received + (0 != r->header ? KVN_TCP_HEADER_LEN : 0));
        }
    }

stop:
    // nothing now (a non-blocking socket), or a failure; the text so far stays terminated
    if (TCP_BUF_FIXED == s->buf_kind)
        s->fixed_buf[r->received] = '\0';
    *data = TCP_BUF_FIXED == s->buf_kind ? s->fixed_buf : s->heap_buf;
    if (KVN_TCP_AGAIN == nbytes)
        return KVN_TCP_AGAIN;
    r->phase = RECV_DONE;
    return FAIL;
}

ssize_t kvn_tcp_recv_ext(kvn_tcp_conn_t *s, char **data, unsigned char flags, int timeout) {
    kvn_tcp_recv_t r;
    unsigned int want;

    if (0 != timeout)
        tcp_timeout_set(s, timeout);
    kvn_tcp_recv_begin(s, &r, flags, 0);
    ssize_t ret = kvn_tcp_recv_step(s, &r, data, &want);
    if (0 != timeout)
        tcp_timeout_cleanup(s);
    return ret;
}

void kvn_tcp_free(kvn_tcp_conn_t *s) {
    kvn_free(s->heap_buf);
}

void kvn_tcp_unaccept(kvn_tcp_conn_t *s) {
    if (0 == s->accepted)
        return;

    if (NULL != s->tls)
        kvn_tls_close(s);
    shutdown(s->sock, SHUT_RDWR);
    if (-1 != s->sock)
        close(s->sock);

    s->sock = s->saved_socket;
    s->saved_socket = -1;
    s->accepted = 0;
}

void kvn_tcp_close(kvn_tcp_conn_t *s) {
    kvn_tcp_unaccept(s);
    if (NULL != s->tls)
        kvn_tls_close(s);
    kvn_tcp_free(s);
    tcp_timeout_cleanup(s);

    if (-1 != s->sock)
        close(s->sock);
}
