// The steps of a connection that never blocks: the frame header written in one place, and one read or
// write of what the socket allows now, plain or through a TLS session.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "comms.h"

namespace {

bool would_block(int error) {
    return EAGAIN == error || EWOULDBLOCK == error;
}

// What a TLS call that could not go on waits for.
unsigned int tls_want(const kvn_tcp_conn_t *tls) {
    return KVN_TLS_WANT_WRITE == kvn_tls_wants(tls) ? EPOLLOUT : EPOLLIN;
}

} // namespace

void kvn_tcp_frame_header(char *header, size_t len) {
    uint64_t len_le = kvn_htole_uint64(static_cast<uint64_t>(len));

    std::memcpy(header, KVN_TCP_HEADER_DATA, KVN_TCP_HEADER_LEN);
    std::memcpy(header + KVN_TCP_HEADER_LEN, &len_le, sizeof(len_le));
}

ssize_t kvn_tcp_read_some(int fd, kvn_tcp_conn_t *tls, char *buf, size_t n, unsigned int *want) {
    ssize_t got;

    if (NULL != tls) {
        if (-1 == (got = kvn_tls_read(tls, buf, n)) && would_block(errno)) {
            *want = tls_want(tls);
            return KVN_TCP_AGAIN;
        }
        return got;
    }
    while (-1 == (got = read(fd, buf, n)) && EINTR == errno)
        ;
    if (-1 == got && would_block(errno)) {
        *want = EPOLLIN;
        return KVN_TCP_AGAIN;
    }
    if (-1 == got) {
        int read_errno = errno;
        kvn_tcp_set_error("KVN_TCP_READ() failed: %s", strerror_from_system(read_errno));
        errno = read_errno;
    }
    return got;
}

ssize_t kvn_tcp_write_some(int fd, kvn_tcp_conn_t *tls, const struct iovec *iov, int iovcnt,
                           unsigned int *want) {
    ssize_t written;

    // a TLS session writes the first piece that is not empty: whole, or not at all until it can
    if (NULL != tls) {
        while (0 < iovcnt && 0 == iov->iov_len) {
            iov++;
            iovcnt--;
        }
        if (0 == iovcnt)
            return 0;
        if (-1 ==
                (written = kvn_tls_write_some(tls, static_cast<const char *>(iov->iov_base), iov->iov_len)) &&
            would_block(errno)) {
            *want = tls_want(tls);
            return KVN_TCP_AGAIN;
        }
        return written;
    }

    struct msghdr msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(iovcnt);
    while (-1 == (written = sendmsg(fd, &msg, MSG_NOSIGNAL)) && EINTR == errno)
        ;
    if (-1 == written && would_block(errno)) {
        *want = EPOLLOUT;
        return KVN_TCP_AGAIN;
    }
    if (-1 == written) {
        int write_errno = errno;
        kvn_tcp_set_error("KVN_TCP_WRITE() failed: %s", strerror_from_system(write_errno));
        errno = write_errno;
    }
    return written;
}
