// SPDX-License-Identifier: MIT
// The client side of the framed TCP transport: connecting with an alarm, sending a message behind the
// 13-byte frame header, receiving a framed or unframed message, closing; and the module's error text.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Reads until n bytes arrived or the stream ended: the byte count (less than n at the end of the
// stream), or -1 on failure.
ssize_t read_full(kvn_tcp_conn_t *s, char *buf, size_t n) {
    size_t have = 0;

    while (have < n) {
        ssize_t nbytes = read_once(s, buf + have, n - have);

        if (-1 == nbytes)
            return -1;
        if (0 == nbytes)
            break;
        have += static_cast<size_t>(nbytes);
    }
    return static_cast<ssize_t>(have);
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

bool unfinished_tagged_request(std::string_view text) {
    return 0 != kvn_tcp_tagged_unfinished(text.data(), text.size());
}

// The local address to bind: an IPv6 address (also with a %scope), else the IPv4 address as inet_addr reads
// it, so that a text that is no address binds the broadcast address and fails as it always has.
void source_address(const char *source_ip, kvn_sockaddr_t *addr) {
    struct addrinfo hints, *res = NULL;

    std::memset(addr, 0, sizeof(*addr));
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    if (0 == getaddrinfo(source_ip, NULL, &hints, &res)) {
        if (sizeof(addr->in6) >= res->ai_addrlen)
            std::memcpy(&addr->in6, res->ai_addr, res->ai_addrlen);
        freeaddrinfo(res);
        if (AF_INET6 == addr->sa.sa_family) {
            addr->in6.sin6_port = 0;
            return;
        }
    }
    addr->in.sin_family = AF_INET;
    addr->in.sin_addr.s_addr = inet_addr(source_ip);
    addr->in.sin_port = 0;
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

    if (NULL != source_ip)
        source_address(source_ip, &source);

    for (int i = 0; i < addrs->count; i++) {
        const kvn_sockaddr_t *dest = &addrs->addrs[i];
        char shown[64];

        if (NULL != source_ip && source.sa.sa_family != dest->sa.sa_family)
            continue;
        tried = true;

        // a peer given as an address is named as given; a name by the address it gave
        if (0 != addrs->numeric)
            kvn_strlcpy(shown, host, sizeof(shown));
        else
            kvn_tcp_addr_text(dest, shown, sizeof(shown));

        if (-1 == (s->sock = socket(dest->sa.sa_family, SOCK_STREAM, 0))) {
            kvn_tcp_set_error("cannot create socket [[%s]:%d]: %s", shown, kvn_tcp_addr_port(dest),
                              strerror_from_system(errno));
            continue;
        }

        (void)fcntl(s->sock, F_SETFD, FD_CLOEXEC);

        if (NULL != source_ip && -1 == bind(s->sock, &source.sa, kvn_tcp_addr_len(&source))) {
            kvn_tcp_set_error("bind() failed: %s", strerror_from_system(errno));
            close(s->sock);
            s->sock = -1;
            continue;
        }

        // one alarm over every address tried
        if (0 != timeout && 0 == s->timeout)
            tcp_timeout_set(s, timeout);

        if (0 == connect(s->sock, &dest->sa, kvn_tcp_addr_len(dest)))
            return SUCCEED;

        int connect_errno = errno;
        kvn_tcp_set_error("cannot connect to [[%s]:%d]: %s", shown, kvn_tcp_addr_port(dest),
                          strerror_from_system(connect_errno));
        close(s->sock);
        s->sock = -1;

        // the alarm fired and its handler returned: the time is up for every address
        if (EINTR == connect_errno)
            break;
    }

    if (!tried) {
        kvn_tcp_set_error(
            "cannot connect to [[%s]:%d]: the source address %s is IPv%d, no address of the server is", host,
            0 < addrs->count ? kvn_tcp_addr_port(&addrs->addrs[0]) : 0, source_ip,
            AF_INET6 == source.sa.sa_family ? 6 : 4);
    }
    tcp_timeout_cleanup(s);
    return FAIL;
}

int kvn_tcp_send_ext(kvn_tcp_conn_t *s, const char *data, unsigned char flags, int timeout) {
    size_t len = std::strlen(data);
    uint64_t len64_le = kvn_htole_uint64(static_cast<uint64_t>(len));
    char header[KVN_TCP_HEADER_LEN + sizeof(len64_le)];
    struct iovec iov[2];
    int iovcnt = 0, ret;

    if (0 != timeout)
        tcp_timeout_set(s, timeout);

    // header and message leave in one call, so that no small segment waits for an acknowledgement
    if (0 != (flags & KVN_TCP_FLAG_HEADER)) {
        std::memcpy(header, header_data.data(), KVN_TCP_HEADER_LEN);
        std::memcpy(header + KVN_TCP_HEADER_LEN, &len64_le, sizeof(len64_le));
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

// Where a message longer than the record's fixed buffer goes: the record's heap buffer, grown as it comes,
// or an area of the caller's of a fixed size (nothing allocated).
struct long_message_t {
    kvn_tcp_conn_t *s;
    char *area;
    size_t size;
    size_t alloc_len;
    size_t offset;

    // the text so far, NUL-terminated
    char *text() const {
        return NULL != area ? area : s->heap_buf;
    }

    void begin(size_t first_size) {
        offset = KVN_TCP_FIXED_BUF_SIZE - 1;
        s->buf_kind = TCP_BUF_HEAP;
        if (NULL == area) {
            alloc_len = first_size;
            s->heap_buf = static_cast<char *>(kvn_malloc(NULL, alloc_len));
        }
        std::memcpy(text(), s->fixed_buf, KVN_TCP_FIXED_BUF_SIZE);
    }

    bool append(const char *piece, size_t n) {
        if (NULL == area) {
            kvn_strncpy_alloc(&s->heap_buf, &alloc_len, &offset, piece, n);
            return true;
        }
        // as on the heap, a piece ends at a NUL byte
        n = strnlen(piece, n);
        if (size - 1 - offset < n) {
            kvn_tcp_set_error("the message is longer than the %zu bytes of the receive buffer", size - 1);
            return false;
        }
        std::memcpy(area + offset, piece, n);
        offset += n;
        area[offset] = '\0';
        return true;
    }
};

ssize_t receive(kvn_tcp_conn_t *s, char **data, unsigned char flags, int timeout, char *area, size_t size) {
    constexpr size_t fixed_room = KVN_TCP_FIXED_BUF_SIZE - 1;
    constexpr size_t heap_first_size = 16384;
    constexpr size_t heap_read_size = 2048;

    ssize_t nbytes;
    size_t received = 0, limit = KVN_TCP_MAX_UNFRAMED_LEN;
    bool until_close = 0 != (flags & KVN_TCP_FLAG_UNTIL_CLOSE), header = false, done = false, failed = false;

    if (0 != timeout)
        tcp_timeout_set(s, timeout);

    kvn_tcp_free(s);
    s->buf_kind = TCP_BUF_FIXED;
    *data = s->fixed_buf;

    if (-1 == (nbytes = read_once(s, s->fixed_buf, KVN_TCP_HEADER_LEN))) {
        failed = true;
        goto out;
    }
    received = static_cast<size_t>(nbytes);

    // A signature that arrives in pieces is completed; bytes that stop matching it are the start of an
    // unframed message.
    while (0 < nbytes && received < KVN_TCP_HEADER_LEN &&
           header_data.starts_with(std::string_view(s->fixed_buf, received))) {
        if (-1 == (nbytes = read_once(s, s->fixed_buf + received, KVN_TCP_HEADER_LEN - received))) {
            failed = true;
            goto out;
        }
        received += static_cast<size_t>(nbytes);
    }
    if (0 != nbytes)
        nbytes = static_cast<ssize_t>(received);

    if (KVN_TCP_HEADER_LEN == received && std::string_view(s->fixed_buf, KVN_TCP_HEADER_LEN) == header_data) {
        char len_bytes[8];
        size_t expected_len;
        ssize_t got;

        header = true;
        received = 0;

        if (-1 == (got = read_full(s, len_bytes, sizeof(len_bytes)))) {
            failed = true;
            goto out;
        }
        if (static_cast<size_t>(got) < sizeof(len_bytes)) {
            // the peer closed the connection inside the length: what arrived is an empty message
            done = true;
            goto out;
        }
        if (SUCCEED != kvn_tcp_frame_length(len_bytes, &expected_len)) {
            failed = true;
            goto out;
        }

        limit = expected_len;
        until_close = true;
        nbytes = got;
    }

    // first stop test, on the last read
    if ((until_close ? 0 == nbytes : nbytes < static_cast<ssize_t>(KVN_TCP_HEADER_LEN)) ||
        (0 != received && '\n' == s->fixed_buf[received - 1]))
        done = true;

    if (!done) {
        size_t room = fixed_room - received;

        while (received < limit && 0 != room) {
            if (-1 == (nbytes = read_once(s, s->fixed_buf + received, room))) {
                failed = true;
                goto out;
            }
            received += static_cast<size_t>(nbytes);

            if (0 == nbytes) {
                done = true;
                break;
            }
            if (!until_close && static_cast<size_t>(nbytes) != room &&
                !unfinished_tagged_request(std::string_view(s->fixed_buf, received))) {
                done = true;
                break;
            }
            room -= static_cast<size_t>(nbytes);
        }
    }
    s->fixed_buf[received] = '\0';

    if (fixed_room == received) {
        long_message_t message = {s, area, size, 0, 0};

        message.begin(heap_first_size);
        while (received < limit) {
            if (-1 == (nbytes = read_once(s, s->fixed_buf, heap_read_size)) ||
                !message.append(s->fixed_buf, static_cast<size_t>(nbytes))) {
                failed = true;
                break;
            }
            received += static_cast<size_t>(nbytes);

            if (0 == nbytes)
                break;
            if (until_close || fixed_room <= static_cast<size_t>(nbytes))
                continue;
            if (!unfinished_tagged_request(std::string_view(message.text(), message.offset)))
                break;
        }
        *data = message.text();
    }

out:
    if (TCP_BUF_FIXED == s->buf_kind)
        s->fixed_buf[received] = '\0';

    if (0 != timeout)
        tcp_timeout_cleanup(s);

    if (failed)
        return FAIL;

    return static_cast<ssize_t>(received + (header ? KVN_TCP_HEADER_LEN : 0));
}

} // namespace

ssize_t kvn_tcp_recv_ext(kvn_tcp_conn_t *s, char **data, unsigned char flags, int timeout) {
    return receive(s, data, flags, timeout, NULL, 0);
}

ssize_t kvn_tcp_recv_area(kvn_tcp_conn_t *s, char **data, char *area, size_t size, unsigned char flags,
                          int timeout) {
    kvn_assert(KVN_TCP_FIXED_BUF_SIZE <= size);
    return receive(s, data, flags, timeout, area, size);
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
