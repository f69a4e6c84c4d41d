// SPDX-License-Identifier: MIT
// The floors' plumbing: the clock, failures, number arguments, whole reads and writes of a descriptor and
// the loopback listener of their servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "floor.h"

double floor_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void floor_fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "%s: ", program_invocation_short_name);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::exit(1);
}

long floor_number(const char *text, const char *what, long low, long high) {
    char *end;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (0 != errno || end == text || '\0' != *end || n < low || n > high)
        floor_fail("%s must be a number from %ld to %ld, not [%s]", what, low, high, text);
    return n;
}

bool floor_write_all(int fd, const char *data, size_t size) {
    while (0 != size) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && EINTR == errno)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool floor_read_all(int fd, char *data, size_t size) {
    while (0 != size) {
        ssize_t n = read(fd, data, size);
        if (n < 0 && EINTR == errno)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

size_t floor_read_frame(int fd, char *buf, size_t cap) {
    size_t got = 0, want = FLOOR_HEADER;
    while (got < want) {
        ssize_t n = read(fd, buf + got, cap - got);
        if (n < 0 && EINTR == errno)
            continue;
        if (n <= 0)
            return 0;
        got += static_cast<size_t>(n);
        if (want == FLOOR_HEADER && got >= FLOOR_HEADER) {
            int64_t body = floor_frame_length(reinterpret_cast<unsigned char *>(buf));
            if (body < 0 || FLOOR_HEADER + static_cast<uint64_t>(body) > cap)
                return 0;
            want = FLOOR_HEADER + static_cast<size_t>(body);
        }
    }
    return got == want ? got : 0;
}

int floor_listen(int port, int *bound) {
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    struct sockaddr_in addr {};
    socklen_t len = sizeof(addr);

    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (sock < 0 || 0 != setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) ||
        0 != bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) ||
        0 != listen(sock, 4096) || 0 != getsockname(sock, reinterpret_cast<struct sockaddr *>(&addr), &len))
        floor_fail("cannot listen on 127.0.0.1:%d: %s", port, std::strerror(errno));
    *bound = ntohs(addr.sin_port);
    return sock;
}
