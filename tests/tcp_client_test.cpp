// The framed TCP connection over real sockets: the bytes on the wire, the end-of-message rules of the
// receiver, the limits, and the failures of connect, send and receive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comms.h"

namespace {

struct fd_holder {
    int fd = -1;
    fd_holder() = default;
    explicit fd_holder(int f) : fd(f) {}
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    ~fd_holder() {
        if (-1 != fd)
            close(fd);
    }
};

// A record for one end of a socket pair, the other end kept for the test to play the peer.
struct pair_fixture {
    kvn_tcp_conn_t conn;
    fd_holder peer;

    pair_fixture() {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        kvn_tcp_init(&conn, sv[0]);
        peer.fd = sv[1];
    }
    ~pair_fixture() {
        kvn_tcp_close(&conn);
    }
};

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while (0 < (n = read(fd, buf, sizeof(buf))))
        out.append(buf, static_cast<size_t>(n));
    return out;
}

void write_str(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
    }
}

std::string frame(const std::string &payload, uint64_t announced) {
    std::string out("RORI\x01", 5);
    for (int i = 0; i < 8; i++)
        out.push_back(static_cast<char>(announced >> (8 * i)));
    return out + payload;
}

std::string frame(const std::string &payload) {
    return frame(payload, payload.size());
}

// A listening socket on an IPv4 or IPv6 address (127.0.0.1 by default) with a port chosen by the system; an
// IPv6 one takes IPv6 only.
struct listener {
    fd_holder sock;
    unsigned short port = 0;

    explicit listener(const char *ip = "127.0.0.1") {
        kvn_sockaddr_t addr{};
        bool v6 = nullptr != std::strchr(ip, ':');
        sock.fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (v6) {
            int on = 1;
            setsockopt(sock.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
            addr.in6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, ip, &addr.in6.sin6_addr);
        } else {
            addr.in.sin_family = AF_INET;
            inet_pton(AF_INET, ip, &addr.in.sin_addr);
        }
        socklen_t len = kvn_tcp_addr_len(&addr);
        EXPECT_EQ(0, bind(sock.fd, &addr.sa, len)) << ip;
        EXPECT_EQ(0, listen(sock.fd, 4));
        EXPECT_EQ(0, getsockname(sock.fd, &addr.sa, &len));
        port = kvn_tcp_addr_port(&addr);
    }
};

// Whether this machine has an IPv6 loopback; the IPv6 cases say so and are skipped where it has none.
bool have_ipv6_loopback() {
    fd_holder fd(socket(AF_INET6, SOCK_STREAM, 0));
    struct sockaddr_in6 addr {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    return -1 != fd.fd && 0 == bind(fd.fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
}

// A port on 127.0.0.1 where nothing listens.
unsigned short closed_port() {
    listener gone;
    return gone.port;
}

// A SIGALRM handler that returns and does not restart calls: a receive given a timeout then fails
// instead of blocking the test for ever.
void on_alarm(int) {}

class TcpTest : public ::testing::Test {
protected:
    struct sigaction saved_action {};

    void SetUp() override {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &saved_action);
    }
    void TearDown() override {
        alarm(0);
        sigaction(SIGALRM, &saved_action, nullptr);
    }
};

TEST_F(TcpTest, ByteOrderIsLittleEndianInMemory) {
    uint64_t le = kvn_htole_uint64(0x0102030405060708ULL);
    unsigned char bytes[8];
    std::memcpy(bytes, &le, sizeof(bytes));
    const unsigned char expected[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(expected, bytes, sizeof(bytes)));
    EXPECT_EQ(0x0102030405060708ULL, kvn_letoh_uint64(le));
}

TEST_F(TcpTest, SendPutsExactBytesOnTheWire) {
    struct {
        const char *message;
        unsigned char flags;
        std::string wire;
    } cases[] = {
        {"abc", KVN_TCP_FLAG_HEADER, std::string("RORI\x01\x03\0\0\0\0\0\0\0abc", 16)},
        {"abc", 0, "abc"},
        {"", KVN_TCP_FLAG_HEADER, std::string("RORI\x01\0\0\0\0\0\0\0\0", 13)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        pair_fixture p;
        ASSERT_EQ(SUCCEED, kvn_tcp_send_ext(&p.conn, c.message, c.flags, 0));
        shutdown(p.conn.sock, SHUT_WR);
        EXPECT_EQ(c.wire, read_all(p.peer.fd));
    }
}

// A message far larger than the socket buffers goes out whole while the peer reads it slowly.
TEST_F(TcpTest, SendCompletesLargeMessages) {
    pair_fixture p;
    std::string message(8 * 1024 * 1024 + 7, 'x');
    for (size_t i = 0; i < message.size(); i += 4093)
        message[i] = static_cast<char>('a' + i % 26);
    std::string got;
    std::thread reader([&] { got = read_all(p.peer.fd); });
    EXPECT_EQ(SUCCEED, kvn_tcp_send_ext(&p.conn, message.c_str(), KVN_TCP_FLAG_HEADER, 0));
    shutdown(p.conn.sock, SHUT_WR);
    reader.join();
    EXPECT_EQ(frame(message), got);
}

// A peer that has gone away gives a write error, not a death by SIGPIPE.
TEST_F(TcpTest, SendToClosedPeerFailsWithoutSignal) {
    pair_fixture p;
    close(p.peer.fd);
    p.peer.fd = -1;
    EXPECT_EQ(FAIL, kvn_tcp_send_ext(&p.conn, "abc", KVN_TCP_FLAG_HEADER, 0));
    EXPECT_EQ(std::string("KVN_TCP_WRITE() failed: [") + std::to_string(EPIPE) + "] " + strerror(EPIPE),
              kvn_tcp_strerror());
}

// The peer's side of one receive case: chunks written with a pause between them, then the connection
// closed or kept open.
struct recv_case {
    const char *name;
    std::vector<std::string> chunks;
    bool close_after;
    unsigned char flags;
    ssize_t result;
    std::string text;
    int buf_kind;
};

std::vector<recv_case> recv_cases() {
    std::string k2047(2047, 'k'), k3000(3000, 'm');
    return {
        {"framed empty", {frame("")}, false, 0, 5, "", TCP_BUF_FIXED},
        {"framed ten bytes", {frame("0123456789")}, false, 0, 15, "0123456789", TCP_BUF_FIXED},
        {"framed 3000 bytes", {frame(k3000)}, false, 0, 3005, k3000, TCP_BUF_HEAP},
        {"framed 2047 bytes, no further read", {frame(k2047)}, false, 0, 2052, k2047, TCP_BUF_HEAP},
        {"framed, signature in pieces",
         {"RO", "RI", frame("hello").substr(4)},
         false,
         0,
         10,
         "hello",
         TCP_BUF_FIXED},
        {"framed, length in pieces",
         {frame("hello").substr(0, 8), frame("hello").substr(8)},
         false,
         0,
         10,
         "hello",
         TCP_BUF_FIXED},
        {"framed, closed inside the length", {frame("hello").substr(0, 9)}, true, 0, 5, "", TCP_BUF_FIXED},
        {"framed, closed before the announced end",
         {frame("hello", 100)},
         true,
         0,
         10,
         "hello",
         TCP_BUF_FIXED},
        {"framed, announced 128 MiB accepted", {frame("abc", 134217728)}, true, 0, 8, "abc", TCP_BUF_FIXED},
        {"framed, NUL inside ends the text",
         {frame(std::string("ab\0cd", 5))},
         false,
         0,
         10,
         "ab",
         TCP_BUF_FIXED},
        {"unframed short read", {"ping"}, false, 0, 4, "ping", TCP_BUF_FIXED},
        {"unframed five bytes ending in a line feed", {"abcd\n"}, false, 0, 5, "abcd\n", TCP_BUF_FIXED},
        {"unframed ends at the first short read",
         {"hello world", "more"},
         false,
         0,
         11,
         "hello world",
         TCP_BUF_FIXED},
        {"wrong version is no header",
         {std::string("RORI\x02xyz", 8)},
         false,
         0,
         8,
         std::string("RORI\x02xyz", 8),
         TCP_BUF_FIXED},
        {"signature prefix then other bytes", {"RO", "Xy"}, false, 0, 4, "ROXy", TCP_BUF_FIXED},
        {"signature prefix then five bytes", {"RO", "Xyz"}, true, 0, 5, "ROXyz", TCP_BUF_FIXED},
        {"peer closes at once", {}, true, 0, 0, "", TCP_BUF_FIXED},
        {"unframed until close",
         {"hello world", " and more"},
         true,
         KVN_TCP_FLAG_UNTIL_CLOSE,
         20,
         "hello world and more",
         TCP_BUF_FIXED},
        {"tagged request across short reads",
         {"<req>ab", "cd</r", "eq>"},
         false,
         0,
         15,
         "<req>abcd</req>",
         TCP_BUF_FIXED},
        {"tagged request cut by close", {"<req>ab"}, true, 0, 7, "<req>ab", TCP_BUF_FIXED},
        {"unframed 2047 bytes then close", {k2047}, true, 0, 2047, k2047, TCP_BUF_HEAP},
        {"unframed heap phase ends at a short read",
         {k2047, "tail"},
         false,
         0,
         2051,
         k2047 + "tail",
         TCP_BUF_HEAP},
    };
}

// The receive in steps on a non-blocking socket, waiting for what it asks between the steps.
ssize_t recv_nonblocking(kvn_tcp_conn_t *conn, char **text, unsigned char flags) {
    kvn_tcp_recv_t r;
    unsigned int want = 0;
    ssize_t got = KVN_TCP_AGAIN;

    (void)fcntl(conn->sock, F_SETFL, O_NONBLOCK);
    kvn_tcp_recv_begin(conn, &r, flags, 1);
    for (int i = 0; i < 10000 && KVN_TCP_AGAIN == got; i++) {
        if (KVN_TCP_AGAIN == (got = kvn_tcp_recv_step(conn, &r, text, &want))) {
            struct pollfd pfd = {conn->sock, static_cast<short>(EPOLLOUT == want ? POLLOUT : POLLIN), 0};
            if (1 != poll(&pfd, 1, 10000))
                return -100;
        }
    }
    return got;
}

// Each case blocking and in steps on a non-blocking socket: the same messages, the same ends.
TEST_F(TcpTest, ReceiveFindsTheEndOfEachMessage) {
    for (bool nonblocking : {false, true}) {
        for (const auto &c : recv_cases()) {
            SCOPED_TRACE(std::string(c.name) + (nonblocking ? ", in steps" : ", blocking"));
            pair_fixture p;
            std::thread peer([&] {
                for (size_t i = 0; i < c.chunks.size(); i++) {
                    if (0 != i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    write_str(p.peer.fd, c.chunks[i]);
                }
                if (c.close_after)
                    shutdown(p.peer.fd, SHUT_WR);
            });
            char *text = nullptr;
            // the alarm only stops a receiver that waits for more than the case sends
            ssize_t got = nonblocking ? recv_nonblocking(&p.conn, &text, c.flags)
                                      : kvn_tcp_recv_ext(&p.conn, &text, c.flags, 10);
            peer.join();
            ASSERT_EQ(c.result, got) << kvn_tcp_strerror();
            ASSERT_NE(nullptr, text);
            EXPECT_EQ(c.text, std::string(text));
            EXPECT_EQ(c.buf_kind, p.conn.buf_kind);
            EXPECT_EQ(TCP_BUF_HEAP == c.buf_kind ? p.conn.heap_buf : p.conn.fixed_buf, text);
            EXPECT_EQ(0, p.conn.timeout);
        }
    }
}

TEST_F(TcpTest, ReceiveRefusesAnnouncedLengthAboveLimit) {
    pair_fixture p;
    write_str(p.peer.fd, frame("abc", 134217729));
    char *text = nullptr;
    kvn_tcp_set_error("untouched");
    testing::internal::CaptureStderr();
    EXPECT_EQ(FAIL, kvn_tcp_recv_ext(&p.conn, &text, 0, 10));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find("Message size 134217729 exceeds the maximum size 134217728 bytes. Message ignored."))
        << log;
    EXPECT_STREQ("untouched", kvn_tcp_strerror());
    // the payload stays unread in the socket
    char buf[8];
    EXPECT_EQ(3, recv(p.conn.sock, buf, sizeof(buf), MSG_DONTWAIT));
}

// A large framed message grows the heap buffer; the next receive on the record releases it.
TEST_F(TcpTest, ReceiveLargeFramedMessageThenAnother) {
    pair_fixture p;
    std::string big(300000, 'z');
    big[123456] = 'q';
    std::thread peer([&] {
        write_str(p.peer.fd, frame(big));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        write_str(p.peer.fd, frame("second"));
    });
    char *text = nullptr;
    ASSERT_EQ(300005, kvn_tcp_recv_ext(&p.conn, &text, 0, 10));
    EXPECT_EQ(big, std::string(text));
    ASSERT_EQ(11, kvn_tcp_recv_ext(&p.conn, &text, 0, 10));
    peer.join();
    EXPECT_STREQ("second", text);
    EXPECT_EQ(nullptr, p.conn.heap_buf);
    EXPECT_EQ(TCP_BUF_FIXED, p.conn.buf_kind);
}

// A silent peer: the alarm given to the receive interrupts it and the receive fails.
TEST_F(TcpTest, ReceiveTimesOutOnSilentPeer) {
    pair_fixture p;
    char *text = nullptr;
    EXPECT_EQ(FAIL, kvn_tcp_recv_ext(&p.conn, &text, 0, 1));
    EXPECT_EQ(std::string("KVN_TCP_READ() failed: [") + std::to_string(EINTR) + "] " + strerror(EINTR),
              kvn_tcp_strerror());
    EXPECT_EQ(0, p.conn.timeout);
}

TEST_F(TcpTest, ReceiveOnBadDescriptorFails) {
    kvn_tcp_conn_t conn;
    kvn_tcp_init(&conn, -1);
    char *text = nullptr;
    EXPECT_EQ(FAIL, kvn_tcp_recv_ext(&conn, &text, 0, 0));
    EXPECT_EQ(std::string("KVN_TCP_READ() failed: [") + std::to_string(EBADF) + "] " + strerror(EBADF),
              kvn_tcp_strerror());
}

// The lowest free descriptor number: unchanged when a failed call leaves nothing open.
int lowest_free_fd() {
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

TEST_F(TcpTest, ConnectFailuresLeaveNoDescriptor) {
    unsigned short closed = closed_port();
    // the resolver's number and text, as the system's own host lookup gives them
    ASSERT_EQ(nullptr, gethostbyname("nonexistent.invalid"));
    std::string unknown = "gethostbyname() failed for 'nonexistent.invalid': [" + std::to_string(h_errno) +
                          "] " + hstrerror(h_errno);

    struct {
        const char *source;
        const char *peer;
        unsigned short port;
        std::string error_start;
    } cases[] = {
        {nullptr, "nonexistent.invalid", 10051, unknown},
        {"192.0.2.1", "127.0.0.1", closed, "bind() failed: ["},
        {nullptr, "127.0.0.1", closed,
         "cannot connect to [[127.0.0.1]:" + std::to_string(closed) + "]: [" + std::to_string(ECONNREFUSED) +
             "] " + strerror(ECONNREFUSED)},
        // the peer is named as it was given
        {nullptr, "127.1", closed, "cannot connect to [[127.1]:" + std::to_string(closed) + "]: ["},
        {"::1", "127.0.0.1", closed,
         "cannot connect to [[127.0.0.1]:" + std::to_string(closed) +
             "]: the source address ::1 is IPv6, no address of the server is"},
        {"127.0.0.1", "::1", closed,
         "cannot connect to [[::1]:" + std::to_string(closed) +
             "]: the source address 127.0.0.1 is IPv4, no address of the server is"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error_start);
        int before = lowest_free_fd();
        kvn_tcp_conn_t conn;
        EXPECT_EQ(FAIL, kvn_tcp_connect(&conn, c.source, c.peer, c.port, 30));
        EXPECT_EQ(0, std::string(kvn_tcp_strerror()).rfind(c.error_start, 0)) << kvn_tcp_strerror();
        EXPECT_EQ(before, lowest_free_fd());
        // no descriptor number is left behind that a later close would act on (0 is standard input)
        EXPECT_EQ(-1, conn.sock);
        EXPECT_EQ(0u, alarm(0)) << "a failed connect leaves the alarm armed";
    }
}

// A whole exchange with a peer that reads the framed request and answers framed: the connect arms the
// alarm, the close cancels it.
TEST_F(TcpTest, ConnectSendReceiveClose) {
    listener server;
    std::string request;
    std::thread peer([&] {
        fd_holder c(accept(server.sock.fd, nullptr, nullptr));
        char buf[4096];
        ssize_t n;
        while (request.size() < 13 + 5 && 0 < (n = read(c.fd, buf, sizeof(buf))))
            request.append(buf, static_cast<size_t>(n));
        write_str(c.fd, frame("{\"response\":\"success\"}"));
    });

    kvn_tcp_conn_t conn;
    ASSERT_EQ(SUCCEED, kvn_tcp_connect(&conn, "127.0.0.1", "127.0.0.1", server.port, 30))
        << kvn_tcp_strerror();
    EXPECT_EQ(30, conn.timeout);
    unsigned int left = alarm(30);
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 30u);
    ASSERT_EQ(SUCCEED, kvn_tcp_send_ext(&conn, "hello", KVN_TCP_FLAG_HEADER, 0));
    char *answer = nullptr;
    EXPECT_EQ(27, kvn_tcp_recv_ext(&conn, &answer, 0, 0));
    EXPECT_STREQ("{\"response\":\"success\"}", answer);
    kvn_tcp_close(&conn);
    EXPECT_EQ(0u, alarm(0));
    peer.join();
    EXPECT_EQ(frame("hello"), request);
}

// Resolution keeps the system's order and tells an address given as such from a name.
TEST_F(TcpTest, ResolveNamesAndAddresses) {
    struct {
        const char *host;
        bool numeric;
        const char *first; // text of the first address
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"::1", true, "::1"},
        {"fe80::1%lo", true, "fe80::1%lo"},
        {"localhost", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        kvn_tcp_addrs_t addrs;
        ASSERT_EQ(SUCCEED, kvn_tcp_resolve(&addrs, c.host, 10051)) << kvn_tcp_strerror();
        ASSERT_LE(1, addrs.count);
        EXPECT_EQ(c.numeric ? 1 : 0, addrs.numeric);
        char text[64];
        kvn_tcp_addr_text(&addrs.addrs[0], text, sizeof(text));
        if (nullptr != c.first) {
            EXPECT_STREQ(c.first, text);
        }
        for (int i = 0; i < addrs.count; i++)
            EXPECT_EQ(10051, kvn_tcp_addr_port(&addrs.addrs[i]));
        kvn_tcp_addrs_t again;
        ASSERT_EQ(SUCCEED, kvn_tcp_resolve(&again, c.host, 10051));
        EXPECT_EQ(SUCCEED, kvn_tcp_addrs_equal(&addrs, &again));
        again.addrs[0].in.sin_port = htons(10052);
        EXPECT_EQ(FAIL, kvn_tcp_addrs_equal(&addrs, &again));
    }
    kvn_tcp_addrs_t addrs;
    EXPECT_EQ(FAIL, kvn_tcp_resolve(&addrs, "nonexistent.invalid", 10051));
    EXPECT_EQ(0, addrs.count);
}

// Addresses give what a resolution gives; a name is no address and is not looked up.
TEST_F(TcpTest, ResolveAddressTakesAddressesOnly) {
    for (const char *host : {"127.0.0.1", "::1", "fe80::1%lo"}) {
        SCOPED_TRACE(host);
        kvn_tcp_addrs_t parsed, resolved;
        ASSERT_EQ(SUCCEED, kvn_tcp_resolve_address(&parsed, host, 10051));
        ASSERT_EQ(SUCCEED, kvn_tcp_resolve(&resolved, host, 10051));
        EXPECT_EQ(SUCCEED, kvn_tcp_addrs_equal(&parsed, &resolved));
        EXPECT_EQ(1, parsed.numeric);
    }
    for (const char *host : {"localhost", "nonexistent.invalid", "127.0.0.1.", ""}) {
        SCOPED_TRACE(host);
        kvn_tcp_addrs_t addrs;
        kvn_tcp_set_error("untouched");
        EXPECT_EQ(FAIL, kvn_tcp_resolve_address(&addrs, host, 10051));
        EXPECT_EQ(0, addrs.count);
        EXPECT_STREQ("untouched", kvn_tcp_strerror());
    }
}

// The addresses of a name are tried in turn within one alarm; a failure names the address tried last.
TEST_F(TcpTest, ConnectTriesEachAddressInTurn) {
    listener server;
    unsigned short closed = closed_port();
    kvn_tcp_addrs_t addrs;
    ASSERT_EQ(SUCCEED, kvn_tcp_resolve(&addrs, "127.0.0.1", closed));
    addrs.addrs[1] = addrs.addrs[0];
    addrs.addrs[1].in.sin_addr.s_addr = htonl(0x7f000002);
    addrs.count = 2;
    addrs.numeric = 0;

    int before = lowest_free_fd();
    kvn_tcp_conn_t conn;
    EXPECT_EQ(FAIL, kvn_tcp_connect_addrs(&conn, nullptr, "name", &addrs, 30));
    EXPECT_EQ("cannot connect to [[127.0.0.2]:" + std::to_string(closed) + "]: [" +
                  std::to_string(ECONNREFUSED) + "] " + strerror(ECONNREFUSED),
              std::string(kvn_tcp_strerror()));
    EXPECT_EQ(before, lowest_free_fd());
    EXPECT_EQ(-1, conn.sock);
    EXPECT_EQ(0u, alarm(0));

    addrs.addrs[1].in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addrs.addrs[1].in.sin_port = htons(server.port);
    ASSERT_EQ(SUCCEED, kvn_tcp_connect_addrs(&conn, "127.0.0.1", "name", &addrs, 30)) << kvn_tcp_strerror();
    EXPECT_EQ(30, conn.timeout);
    EXPECT_LT(0u, alarm(0));
    fd_holder accepted(accept(server.sock.fd, nullptr, nullptr));
    EXPECT_NE(-1, accepted.fd);
    kvn_tcp_close(&conn);
}

// Over IPv6: the literal, a source address of its family, and the framed exchange on top.
TEST_F(TcpTest, ConnectOverIpv6) {
    if (!have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    listener server("::1");
    for (const char *source : {static_cast<const char *>(nullptr), "::1"}) {
        SCOPED_TRACE(nullptr != source ? source : "no source");
        kvn_tcp_conn_t conn;
        ASSERT_EQ(SUCCEED, kvn_tcp_connect(&conn, source, "::1", server.port, 30)) << kvn_tcp_strerror();
        fd_holder accepted(accept(server.sock.fd, nullptr, nullptr));
        ASSERT_EQ(SUCCEED, kvn_tcp_send_ext(&conn, "abc", KVN_TCP_FLAG_HEADER, 0));
        char buf[64];
        EXPECT_EQ(16, read(accepted.fd, buf, sizeof(buf)));
        kvn_tcp_close(&conn);
    }
    kvn_tcp_conn_t conn;
    unsigned short closed = closed_port();
    EXPECT_EQ(FAIL, kvn_tcp_connect(&conn, nullptr, "::1", closed, 30));
    EXPECT_EQ("cannot connect to [[::1]:" + std::to_string(closed) + "]: [" + std::to_string(ECONNREFUSED) +
                  "] " + strerror(ECONNREFUSED),
              std::string(kvn_tcp_strerror()));
}

TEST_F(TcpTest, UnacceptRestoresSavedSocket) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    fd_holder other(sv[1]);
    kvn_tcp_conn_t conn;
    kvn_tcp_init(&conn, sv[0]);
    conn.saved_socket = 42;
    conn.accepted = 1;
    kvn_tcp_unaccept(&conn);
    EXPECT_EQ(42, conn.sock);
    EXPECT_EQ(-1, conn.saved_socket);
    EXPECT_EQ(0, conn.accepted);
    EXPECT_EQ(-1, fcntl(sv[0], F_GETFD));
    kvn_tcp_unaccept(&conn); // not accepted: nothing happens
    EXPECT_EQ(42, conn.sock);
}

TEST_F(TcpTest, ErrorTextIsCutTo254Characters) {
    std::string long_text(400, 'e');
    kvn_tcp_set_error("%s", long_text.c_str());
    EXPECT_EQ(std::string(254, 'e'), kvn_tcp_strerror());
}

} // namespace
