// SPDX-License-Identifier: MIT
// The plain-TCP floor of the sender: one framed request of 250 values of about BYTES bytes each, built
// once, sent ITERATIONS times to 127.0.0.1:PORT, each exchange a connection of its own (connect, framed
// request, framed answer read whole, close). MODE seq: one exchange after the other in one process;
// epoll K: K exchanges in flight on one epoll loop with non-blocking connects. Times the ITERATIONS
// exchanges after a few unmeasured ones and prints total_s.
// Usage: floor_client PORT ITERATIONS BYTES seq|epoll K
#include <arpa/inet.h>
#include <netinet/in.h>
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

constexpr long WARM_UP = 20;
constexpr int STALL_MS = 10000; /* no progress for this long ends the run */

struct sockaddr_in server;
std::string frame;
char answer[1 << 16];

int connect_to(int flags) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0)
        floor_fail("socket: %s", std::strerror(errno));
    if (0 != connect(fd, reinterpret_cast<const struct sockaddr *>(&server), sizeof(server)) &&
        EINPROGRESS != errno)
        floor_fail("connect: %s", std::strerror(errno));
    return fd;
}

void exchange() {
    int fd = connect_to(0);
    if (!floor_write_all(fd, frame.data(), frame.size()) || 0 == floor_read_frame(fd, answer, sizeof(answer)))
        floor_fail("exchange failed: %s", std::strerror(errno));
    close(fd);
}

void run_seq(long n) {
    for (long i = 0; i < n; i++)
        exchange();
}

// One exchange in flight on the loop: connecting (waiting to write), writing, or reading the answer.
enum slot_state { SLOT_IDLE, SLOT_CONNECTING, SLOT_WRITING, SLOT_READING };
struct slot_t {
    int fd;
    slot_state state;
    size_t sent, got, want;
    char answer[1024];
};

void slot_start(int ep, slot_t *s) {
    s->fd = connect_to(SOCK_NONBLOCK);
    s->state = SLOT_CONNECTING;
    s->sent = s->got = 0;
    s->want = FLOOR_HEADER;
    struct epoll_event ev {};
    ev.events = EPOLLOUT;
    ev.data.ptr = s;
    if (0 != epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev))
        floor_fail("epoll_ctl: %s", std::strerror(errno));
}

// Moves the slot's exchange on: true when it is complete.
bool slot_step(int ep, slot_t *s) {
    if (SLOT_CONNECTING == s->state)
        s->state = SLOT_WRITING; /* writable: connected, or failed, which the write tells */
    if (SLOT_WRITING == s->state) {
        while (s->sent < frame.size()) {
            ssize_t n = send(s->fd, frame.data() + s->sent, frame.size() - s->sent, MSG_NOSIGNAL);
            if (n < 0 && EAGAIN == errno)
                return false;
            if (n <= 0)
                floor_fail("send: %s", std::strerror(errno));
            s->sent += static_cast<size_t>(n);
        }
        s->state = SLOT_READING;
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.ptr = s;
        if (0 != epoll_ctl(ep, EPOLL_CTL_MOD, s->fd, &ev))
            floor_fail("epoll_ctl: %s", std::strerror(errno));
        return false; /* the answer comes after a round trip at the least */
    }
    while (s->got < s->want) {
        ssize_t n = read(s->fd, s->answer + s->got, sizeof(s->answer) - s->got);
        if (n < 0 && EAGAIN == errno)
            return false;
        if (n <= 0)
            floor_fail("the answer ended early: %s", 0 == n ? "closed" : std::strerror(errno));
        s->got += static_cast<size_t>(n);
        if (FLOOR_HEADER == s->want && s->got >= FLOOR_HEADER) {
            int64_t body = floor_frame_length(reinterpret_cast<unsigned char *>(s->answer));
            if (body < 0 || FLOOR_HEADER + static_cast<uint64_t>(body) > sizeof(s->answer))
                floor_fail("the answer is not a frame of ours");
            s->want = FLOOR_HEADER + static_cast<size_t>(body);
        }
    }
    close(s->fd);
    s->state = SLOT_IDLE;
    return true;
}

void run_epoll(long n, int k) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        floor_fail("epoll: %s", std::strerror(errno));
    std::vector<slot_t> slots(static_cast<size_t>(k));
    long started = 0, done = 0;
    for (slot_t &s : slots) {
        if (started < n) {
            slot_start(ep, &s);
            started++;
        }
    }
    std::vector<struct epoll_event> events(static_cast<size_t>(k));
    while (done < n) {
        int got = epoll_wait(ep, events.data(), k, STALL_MS);
        if (got < 0 && EINTR == errno)
            continue;
        if (got <= 0)
            floor_fail("no progress for %d ms: %s", STALL_MS, got < 0 ? std::strerror(errno) : "stalled");
        for (int i = 0; i < got; i++) {
            auto *s = static_cast<slot_t *>(events[static_cast<size_t>(i)].data.ptr);
            if (!slot_step(ep, s))
                continue;
            done++;
            if (started < n) {
                slot_start(ep, s);
                started++;
            }
        }
    }
    close(ep);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5 || argc > 6)
        floor_fail("usage: floor_client PORT ITERATIONS BYTES seq|epoll K");
    int port = static_cast<int>(floor_number(argv[1], "PORT", 1, 65535));
    long iterations = floor_number(argv[2], "ITERATIONS", 1, 100000000);
    auto bytes = static_cast<size_t>(floor_number(argv[3], "BYTES", 1, 4000));
    const char *mode = argv[4];
    int k = 1;
    if (0 == std::strcmp(mode, "epoll")) {
        if (argc != 6)
            floor_fail("epoll needs K, the exchanges in flight");
        k = static_cast<int>(floor_number(argv[5], "K", 1, 1024));
    } else if (0 != std::strcmp(mode, "seq") || argc != 5) {
        floor_fail("MODE is seq or epoll K, not [%s]", mode);
    }
    signal(SIGPIPE, SIG_IGN);

    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(port));
    frame = floor_frame_of_values(bytes);

    for (long i = 0; i < WARM_UP; i++)
        exchange();
    const double start = floor_now();
    if (1 == k && 0 == std::strcmp(mode, "seq"))
        run_seq(iterations);
    else
        run_epoll(iterations, k);
    const double total = floor_now() - start;
    std::printf("floor_client mode=%s k=%d iterations=%ld request_bytes=%zu total_s=%.6f\n", mode, k,
                iterations, frame.size(), total);
    return 0;
}
