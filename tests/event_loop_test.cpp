// The event-loop core: deadlines against a plain reference under random moves, the wait that ends at the
// earliest deadline, the frame header, the non-blocking steps on a socket pair, and the bounded lookup.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "comms.h"

namespace {

TEST(Deadlines, StayInOrderUnderRandomSetsMovesAndCancels) {
    constexpr int N = 300;
    std::vector<kvn_deadline_t> d(N);
    std::vector<double> ref(N, -1.0); /* -1: not queued */
    kvn_loop_t loop;
    std::mt19937 rng(7);

    ASSERT_EQ(SUCCEED, kvn_loop_init(&loop));
    for (int i = 0; i < N; i++)
        kvn_deadline_init(&d[i], &d[i]);

    for (int step = 0; step < 20000; step++) {
        int i = static_cast<int>(rng() % N);
        if (0 == rng() % 4) {
            kvn_loop_cancel_deadline(&loop, &d[i]);
            ref[i] = -1.0;
        } else {
            double at = static_cast<double>(rng() % 1000);
            kvn_loop_set_deadline(&loop, &d[i], at);
            ref[i] = at;
        }
        if (0 == step % 97) {
            double now = static_cast<double>(rng() % 1000);
            while (kvn_deadline_t *e = kvn_loop_pop_expired(&loop, now)) {
                int k = static_cast<int>(e - d.data());
                ASSERT_LE(ref[k], now);
                // nothing queued is earlier than what comes out
                for (int j = 0; j < N; j++)
                    ASSERT_TRUE(j == k || -1.0 == ref[j] || ref[j] >= ref[k]);
                ref[k] = -1.0;
                EXPECT_EQ(-1, e->index);
            }
            for (int j = 0; j < N; j++)
                ASSERT_TRUE(-1.0 == ref[j] || ref[j] > now);
        }
    }
    int queued = static_cast<int>(std::count_if(ref.begin(), ref.end(), [](double v) { return v >= 0; }));
    EXPECT_EQ(queued, loop.count);
    kvn_loop_free(&loop);
}

TEST(EventLoop, WaitEndsAtTheEarliestDeadlineAndReportsEvents) {
    kvn_loop_t loop;
    kvn_deadline_t late, soon;
    struct epoll_event ev[4];
    int sv[2];

    ASSERT_EQ(SUCCEED, kvn_loop_init(&loop));
    kvn_deadline_init(&late, NULL);
    kvn_deadline_init(&soon, NULL);
    double start = kvn_monotonic();
    kvn_loop_set_deadline(&loop, &late, start + 60);
    kvn_loop_set_deadline(&loop, &soon, start + 0.05);
    EXPECT_EQ(0, kvn_loop_wait(&loop, ev, 4, -1, NULL));
    EXPECT_GE(kvn_monotonic(), start + 0.05);
    EXPECT_EQ(&soon, kvn_loop_pop_expired(&loop, kvn_monotonic()));
    EXPECT_EQ(nullptr, kvn_loop_pop_expired(&loop, kvn_monotonic()));

    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ASSERT_EQ(SUCCEED, kvn_loop_add(&loop, sv[0], EPOLLIN, 42));
    ASSERT_EQ(1, write(sv[1], "x", 1));
    ASSERT_EQ(1, kvn_loop_wait(&loop, ev, 4, -1, NULL));
    EXPECT_EQ(42u, ev[0].data.u64);
    kvn_loop_del(&loop, sv[0]);
    close(sv[0]);
    close(sv[1]);
    kvn_loop_free(&loop);
    EXPECT_EQ(-1, late.index);
}

TEST(FrameHeader, SignatureVersionAndLittleEndianLength) {
    char header[KVN_TCP_FRAME_HEADER_LEN];

    kvn_tcp_frame_header(header, 0x0102030405ULL);
    EXPECT_EQ(std::string("RORI\x01\x05\x04\x03\x02\x01\0\0\0", 13), std::string(header, sizeof(header)));
}

TEST(ConnectionSteps, PlainReadAndWriteWaitInsteadOfBlocking) {
    int sv[2];
    unsigned int want = 0;
    char buf[64];

    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    EXPECT_EQ(KVN_TCP_AGAIN, kvn_tcp_read_some(sv[0], NULL, buf, sizeof(buf), &want));
    EXPECT_EQ(static_cast<unsigned int>(EPOLLIN), want);

    // a full socket buffer: the write waits for EPOLLOUT
    std::string big(1 << 16, 'a');
    struct iovec iov = {big.data(), big.size()};
    ssize_t n;
    int rounds = 0;
    while (0 < (n = kvn_tcp_write_some(sv[1], NULL, &iov, 1, &want)) && rounds++ < 1000)
        ;
    EXPECT_EQ(KVN_TCP_AGAIN, n);
    EXPECT_EQ(static_cast<unsigned int>(EPOLLOUT), want);

    EXPECT_EQ(static_cast<ssize_t>(sizeof(buf)), kvn_tcp_read_some(sv[0], NULL, buf, sizeof(buf), &want));
    close(sv[0]);
    // the peer is gone: an error with its reason, never SIGPIPE
    while (0 < (n = kvn_tcp_write_some(sv[1], NULL, &iov, 1, &want)))
        ;
    EXPECT_EQ(-1, n);
    EXPECT_NE(nullptr, std::strstr(kvn_tcp_strerror(), "KVN_TCP_WRITE() failed: "));
    close(sv[1]);
}

// Runs a lookup to its end, as a loop would.
int run_lookup(const char *host, kvn_tcp_addrs_t *addrs) {
    kvn_tcp_lookup_t l;
    kvn_loop_t loop;
    struct epoll_event ev;
    int ret = KVN_TCP_AGAIN;

    if (SUCCEED != kvn_tcp_lookup_start(&l, host, 10051, 10) || SUCCEED != kvn_loop_init(&loop))
        return FAIL;
    kvn_loop_add(&loop, l.fd, EPOLLIN, 0);
    for (int i = 0; i < 100 && KVN_TCP_AGAIN == ret; i++) {
        if (1 == kvn_loop_wait(&loop, &ev, 1, kvn_monotonic() + 10, NULL))
            ret = kvn_tcp_lookup_read(&l, addrs);
    }
    kvn_tcp_lookup_cancel(&l);
    kvn_loop_free(&loop);
    return ret;
}

TEST(Lookup, GivesWhatTheResolverGives) {
    kvn_tcp_addrs_t got, direct;

    ASSERT_EQ(SUCCEED, run_lookup("localhost", &got));
    ASSERT_EQ(SUCCEED, kvn_tcp_resolve(&direct, "localhost", 10051));
    EXPECT_EQ(SUCCEED, kvn_tcp_addrs_equal(&got, &direct));

    ASSERT_EQ(SUCCEED, run_lookup("127.0.0.1", &got));
    EXPECT_EQ(1, got.numeric);

    ASSERT_EQ(FAIL, kvn_tcp_resolve(&direct, "no-such-host.invalid", 10051));
    std::string expected = kvn_tcp_strerror();
    kvn_tcp_set_error("something else");
    EXPECT_EQ(FAIL, run_lookup("no-such-host.invalid", &got));
    EXPECT_EQ(expected, kvn_tcp_strerror());
}

TEST(Lookup, CancelEndsAndWaitsForTheChild) {
    kvn_tcp_lookup_t l;

    ASSERT_EQ(SUCCEED, kvn_tcp_lookup_start(&l, "localhost", 10051, 10));
    pid_t pid = l.pid;
    kvn_tcp_lookup_cancel(&l);
    EXPECT_EQ(-1, l.pid);
    EXPECT_EQ(-1, l.fd);
    EXPECT_EQ(-1, kill(pid, 0)); /* waited for: no such process any more */
    kvn_tcp_lookup_cancel(&l);   /* twice is harmless */
}

} // namespace
