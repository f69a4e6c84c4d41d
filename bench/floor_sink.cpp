// SPDX-License-Identifier: MIT
// The plain receiver of the benchmark: on 127.0.0.1, one thread, one epoll loop serving every connection
// at once; each framed request, read whole, gets the framed success answer, and the connection is closed.
// Prints its port; ends after MAX_SECONDS (default 3600) or on SIGTERM, with its counts on stderr.
// Usage: floor_sink PORT [MAX_SECONDS]
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "floor.h"

namespace {

// One connection: how much of its frame has come; the body itself is read into one scratch buffer.
struct conn_t {
    unsigned char header[FLOOR_HEADER];
    size_t header_got;
    uint64_t body_left;
    bool open;
};

std::vector<conn_t> conns; /* by descriptor */
long served, refused;
volatile sig_atomic_t stop;
char scratch[1 << 16];

void finish(int fd, bool answered) {
    conns[static_cast<size_t>(fd)].open = false;
    close(fd); /* also takes it off the epoll set */
    if (answered)
        served++;
    else
        refused++;
}

// Reads what the connection has: false once it is done with (answered or dropped), true while more of
// its request is to come.
bool on_readable(int fd) {
    conn_t *c = &conns[static_cast<size_t>(fd)];
    for (;;) {
        ssize_t n = read(fd, scratch, sizeof(scratch));
        if (n < 0 && EINTR == errno)
            continue;
        if (n < 0 && EAGAIN == errno)
            return true;
        if (n <= 0) {
            finish(fd, false);
            return false;
        }
        auto got = static_cast<size_t>(n);
        size_t used = 0;
        if (c->header_got < FLOOR_HEADER) {
            used = FLOOR_HEADER - c->header_got < got ? FLOOR_HEADER - c->header_got : got;
            std::memcpy(c->header + c->header_got, scratch, used);
            c->header_got += used;
            if (c->header_got < FLOOR_HEADER)
                continue;
            int64_t body = floor_frame_length(c->header);
            if (body < 0) {
                finish(fd, false);
                return false;
            }
            c->body_left = static_cast<uint64_t>(body);
        }
        if (got - used > c->body_left) {
            finish(fd, false); /* more than one request: not a sender's connection */
            return false;
        }
        c->body_left -= got - used;
        if (0 == c->body_left) {
            // the answer is far smaller than a socket's send buffer: one write takes it whole
            const std::string &a = floor_answer();
            bool sent = a.size() == static_cast<size_t>(send(fd, a.data(), a.size(), MSG_NOSIGNAL));
            finish(fd, sent);
            return false;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3)
        floor_fail("usage: floor_sink PORT [MAX_SECONDS]");
    int port = static_cast<int>(floor_number(argv[1], "PORT", 0, 65535));
    long max_seconds = argc > 2 ? floor_number(argv[2], "MAX_SECONDS", 1, 86400) : 3600;

    struct sigaction sa {};
    sa.sa_handler = [](int) { stop = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int listener = floor_listen(port, &port);
    if (0 != fcntl(listener, F_SETFL, O_NONBLOCK)) /* the accepting loop takes what waits, then returns */
        floor_fail("fcntl: %s", std::strerror(errno));
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    if (ep < 0 || 0 != epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev))
        floor_fail("epoll: %s", std::strerror(errno));
    std::printf("%d\n", port);
    std::fflush(stdout);

    const double deadline = floor_now() + static_cast<double>(max_seconds);
    struct epoll_event events[256];
    while (0 == stop && floor_now() < deadline) {
        int n = epoll_wait(ep, events, 256, 1000);
        if (n < 0 && EINTR != errno)
            floor_fail("epoll_wait: %s", std::strerror(errno));
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd != listener) {
                on_readable(fd);
                continue;
            }
            // every waiting connection; its request has often come with it, so it is read before it
            // goes into the epoll set
            for (;;) {
                int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c < 0)
                    break;
                if (conns.size() <= static_cast<size_t>(c))
                    conns.resize(static_cast<size_t>(c) + 1024);
                conns[static_cast<size_t>(c)] = conn_t{{}, 0, 0, true};
                if (!on_readable(c))
                    continue;
                ev.events = EPOLLIN;
                ev.data.fd = c;
                if (0 != epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev))
                    finish(c, false);
            }
        }
    }
    std::fprintf(stderr, "floor_sink: %ld requests answered, %ld connections dropped\n", served, refused);
    return 0;
}
