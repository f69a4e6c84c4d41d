// SPDX-License-Identifier: MIT
// TCP listener and peer admission: all-or-nothing listening over an address list, accepting, the peer's
// address, the allowed-peer check and the reverse lookup, over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comms.h"

namespace {

/* A descriptor closed at the end of the scope. */
class fd_holder {
public:
    // Takes over the descriptor. The value -1 stands for holding nothing, so the result of
    // occupy(), connect_to() or connect6() can be passed in unchecked and tested afterwards
    // through get().
    explicit fd_holder(int fd = -1) : fd_(fd) {}
    // Two holders of one number would close it twice, and the second close could hit an unrelated
    // descriptor that had been given the same number in between.
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    ~fd_holder() {
        if (-1 != fd_)
            close(fd_);
    }
    int get() const {
        return fd_;
    }

private:
    int fd_;
};

/* The record is large: one on the heap per test, its listening sockets closed at the end. */
struct listener {
    // The parentheses value-initialise the record. Were it a plain struct created without them,
    // its fields would start indeterminate, and the destructor below reads listen_count to decide
    // what to close.
    std::unique_ptr<kvn_tcp_conn_t> s{new kvn_tcp_conn_t()};
    listener() = default;
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;
    ~listener() {
        // Goes first: if a connection is still accepted, this closes it and puts the saved socket
        // back into the record. The listening sockets are separate descriptors and are closed by
        // the loop.
        kvn_tcp_unaccept(s.get());
        kvn_tcp_free(s.get());
        for (int i = 0; i < s->listen_count; i++)
            close(s->listen_socks[i]);
    }
};

sockaddr_in loopback(const char *ip, unsigned short port) {
    // Zeroed as a whole so that the padding bytes hold no stack content. The result of inet_pton
    // is not looked at, so ip has to be a valid dotted address; port is in host byte order.
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

// Returns the port in host byte order, or 0 on failure. It also serves IPv6 sockets: getsockname
// cuts the longer address to the buffer, and the port sits at the same offset in sockaddr_in and
// sockaddr_in6.
unsigned short port_of(int fd) {
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (0 != getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len))
        return 0;
    return ntohs(addr.sin_port);
}

/* A listening socket that holds ip:port (port 0: a free one), without SO_REUSEADDR. */
int occupy(const char *ip, unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(ip, port);
    // Binding to port 0 makes the system choose, and port_of() then tells which port it was. Since
    // this socket lacks SO_REUSEADDR and listens, a later bind to the same address and port fails
    // with EADDRINUSE even if the newcomer sets the option.
    if (0 != bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) || 0 != listen(fd, 1)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* A connected client socket from source (NULL: any) to ip:port, or -1. */
int connect_to(const char *source, const char *ip, unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (NULL != source) {
        sockaddr_in src = loopback(source, 0);
        if (0 != bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src))) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr = loopback(ip, port);
    // The kernel completes the handshake as soon as the target listens, so this returns before the
    // server side calls accept. That lets a test connect first and accept afterwards in the same
    // thread.
    if (0 != connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr))) {
        close(fd);
        return -1;
    }
    return fd;
}

// F_GETFD fails for a number that is not open. The answer concerns the number and not a particular
// socket, so ask before anything else is opened that could be given the same number.
bool is_open(int fd) {
    return -1 != fcntl(fd, F_GETFD);
}

// With port 0 every address gets a port of its own, so the client below has to ask the second slot
// for its port rather than reuse that of the first.
TEST(TcpListener, ListensOnEveryAddressOfTheList) {
    listener l;
    ASSERT_EQ(SUCCEED, kvn_tcp_listen(l.s.get(), "127.0.0.1,127.0.0.2", 0)) << kvn_tcp_strerror();
    ASSERT_EQ(2, l.s->listen_count);

    for (int i = 0; i < 2; i++) {
        int on = 0;
        socklen_t len = sizeof(on);
        ASSERT_EQ(0, getsockopt(l.s->listen_socks[i], SOL_SOCKET, SO_REUSEADDR, &on, &len));
        EXPECT_NE(0, on);
        EXPECT_NE(0, fcntl(l.s->listen_socks[i], F_GETFD) & FD_CLOEXEC);
    }

    /* a connection to the second address is accepted from the second slot */
    fd_holder client(connect_to(NULL, "127.0.0.2", port_of(l.s->listen_socks[1])));
    ASSERT_NE(-1, client.get());
    // Accepting moves the current sock to saved_socket and puts the connection in its place, and
    // unaccept reverses this. The value is kept here to check both directions.
    int sock_before = l.s->sock;
    ASSERT_EQ(SUCCEED, kvn_tcp_accept(l.s.get())) << kvn_tcp_strerror();
    EXPECT_EQ(1, l.s->accepted);
    EXPECT_EQ(sock_before, l.s->saved_socket);
    EXPECT_NE(sock_before, l.s->sock);

    /* the accepted connection carries messages both ways */
    ASSERT_EQ(3, write(client.get(), "abc", 3));
    char *text = NULL;
    // The three bytes carry no signature, so the message is unframed and ends at the short read.
    // The result is 3, with no header bytes counted, and the timeout 0 asks for no alarm.
    EXPECT_EQ(3, kvn_tcp_recv_ext(l.s.get(), &text, 0, 0));
    EXPECT_STREQ("abc", text);

    kvn_tcp_unaccept(l.s.get());
    EXPECT_EQ(0, l.s->accepted);
    EXPECT_EQ(sock_before, l.s->sock);
    EXPECT_EQ(-1, l.s->saved_socket);
    char c;
    // End of file reads as 0. The server had read all three bytes before closing; closing with
    // unread data would reset the connection and give -1 here, and a descriptor left open would
    // make this read block.
    EXPECT_EQ(0, read(client.get(), &c, 1)); /* the server side is closed */
}

TEST(TcpListener, SecondBindFailsAndTheFirstSocketIsClosedAgain) {
    fd_holder busy(occupy("127.0.0.1", 0));
    ASSERT_NE(-1, busy.get());
    unsigned short port = port_of(busy.get());

    listener l;
    ASSERT_EQ(FAIL, kvn_tcp_listen(l.s.get(), "127.0.0.2,127.0.0.1", port));
    EXPECT_EQ("bind() for [[127.0.0.1]:" + std::to_string(port) + "] failed: " + kvn_strerror(EADDRINUSE),
              std::string(kvn_tcp_strerror()));
    // The slot still holds the number of the closed socket, which makes this check possible. The
    // refused connection below shows the same from outside, and its errno is that of connect, read
    // right after the call.
    EXPECT_FALSE(is_open(l.s->listen_socks[0]));
    EXPECT_EQ(-1, connect_to(NULL, "127.0.0.2", port));
    EXPECT_EQ(ECONNREFUSED, errno);
}

TEST(TcpListener, AllAddressesShowAsDash) {
    fd_holder busy(occupy("127.0.0.1", 0));
    ASSERT_NE(-1, busy.get());
    unsigned short port = port_of(busy.get());

    listener l;
    ASSERT_EQ(FAIL, kvn_tcp_listen(l.s.get(), NULL, port));
    EXPECT_EQ("bind() for [[-]:" + std::to_string(port) + "] failed: " + kvn_strerror(EADDRINUSE),
              std::string(kvn_tcp_strerror()));
}

struct bad_list_case {
    const char *list;
    const char *error;
};

TEST(TcpListener, ListItemsMustBeDottedAddresses) {
    const bad_list_case cases[] = {
        {"localhost", "incorrect IPv4 address [localhost]"},
        {"127.0.0.1,localhost", "incorrect IPv4 address [localhost]"},
        {"127.0.0.1,", "incorrect IPv4 address []"},
        {"", "incorrect IPv4 address []"},
        {"127.0.0.1 ", "incorrect IPv4 address [127.0.0.1 ]"},
        /* dotted, but no address: not the broadcast address that inet_addr makes of them */
        {"999.1.1.1", "incorrect IPv4 address [999.1.1.1]"},
        {"256.256.256.256", "incorrect IPv4 address [256.256.256.256]"},
        {"127.0.0.1,1.2.3.256", "incorrect IPv4 address [1.2.3.256]"},
        {"1.2.3.4.5", "incorrect IPv4 address [1.2.3.4.5]"},
    };
    for (const auto &c : cases) {
        listener l;
        EXPECT_EQ(FAIL, kvn_tcp_listen(l.s.get(), c.list, 0)) << c.list;
        EXPECT_STREQ(c.error, kvn_tcp_strerror()) << c.list;
        for (int i = 0; i < l.s->listen_count; i++)
            EXPECT_FALSE(is_open(l.s->listen_socks[i])) << c.list;
    }

    /* the first item of the second case was listened on and closed again */
    listener l;
    EXPECT_EQ(FAIL, kvn_tcp_listen(l.s.get(), "127.0.0.1,localhost", 0));
    EXPECT_FALSE(is_open(l.s->listen_socks[0]));
}

TEST(TcpListener, AtMostTheSlotsOfTheRecord) {
    std::string list = "127.0.0.1";
    // Appends KVN_TCP_MAX_LISTEN_SOCKS items to the first, one more than the record has slots.
    // Repeating one address works because port 0 gives each socket a different port; the error
    // names the requested port 0.
    for (int i = 1; i <= KVN_TCP_MAX_LISTEN_SOCKS; i++)
        list += ",127.0.0.1";

    listener l;
    ASSERT_EQ(FAIL, kvn_tcp_listen(l.s.get(), list.c_str(), 0));
    EXPECT_STREQ("not enough space for socket [[127.0.0.1]:0]", kvn_tcp_strerror());
    for (int i = 0; i < KVN_TCP_MAX_LISTEN_SOCKS; i++)
        ASSERT_FALSE(is_open(l.s->listen_socks[i])) << i;
}

/* Waiting for connections uses a select set of FD_SETSIZE descriptors: a listening socket that would not
 * fit in it is refused, and the sockets of the list opened before it are closed again. */
TEST(TcpListener, DescriptorsBeyondTheSelectSetAreRefused) {
    rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old_limit));
    rlimit limit = old_limit;
    // With FD_SETSIZE 1024 and a soft limit of 1024, the highest number is 1023 and the system
    // itself would refuse the second socket. Raising the limit to 1040, if the hard limit permits,
    // makes number 1024 available, so the refusal has to come from the listener's own check.
    if (limit.rlim_cur < FD_SETSIZE + 16 && limit.rlim_max > limit.rlim_cur)
        limit.rlim_cur = limit.rlim_max < FD_SETSIZE + 16 ? limit.rlim_max : FD_SETSIZE + 16;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));

    /* every descriptor below FD_SETSIZE - 1 in use, so that the list's first socket gets the last one */
    fd_holder devnull(open("/dev/null", O_RDONLY));
    ASSERT_NE(-1, devnull.get());
    std::vector<std::unique_ptr<fd_holder>> fillers;
    int fd;
    // dup returns the lowest free number, so the copies fill every gap from below. The copy that
    // lands on FD_SETSIZE - 1 is closed again, leaving that as the one free number under
    // FD_SETSIZE.
    while (-1 != (fd = dup(devnull.get()))) {
        if (FD_SETSIZE - 1 <= fd) {
            close(fd);
            ASSERT_EQ(FD_SETSIZE - 1, fd);
            break;
        }
        fillers.push_back(std::make_unique<fd_holder>(fd));
    }

    listener l;
    // The first socket gets FD_SETSIZE - 1, the highest number a select set can hold, and is
    // accepted. The second cannot fit and is reported as EMFILE, the same error the system gives
    // when descriptors run out.
    EXPECT_EQ(FAIL, kvn_tcp_listen(l.s.get(), "127.0.0.1,127.0.0.1", 0));
    EXPECT_EQ(std::string("socket() for [[127.0.0.1]:0] failed: ") + kvn_strerror(EMFILE),
              kvn_tcp_strerror());
    EXPECT_EQ(FD_SETSIZE - 1, l.s->listen_socks[0]);
    EXPECT_FALSE(is_open(FD_SETSIZE - 1));

    fillers.clear();
    // The limit belongs to the whole process, so it is put back for the tests that run after this
    // one.
    setrlimit(RLIMIT_NOFILE, &old_limit);
}

// Does nothing, but has to be installed: the default action of SIGALRM would end the test process
// instead of interrupting the wait.
void on_alarm(int) {}

TEST(TcpListener, SignalEndsTheWait) {
    listener l;
    ASSERT_EQ(SUCCEED, kvn_tcp_listen(l.s.get(), "127.0.0.1", 0));

    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
    itimerval timer;
    memset(&timer, 0, sizeof(timer));
    // Fires once after 50 ms, since the interval stays zero. No client connects in this test, so
    // the signal is what ends the select inside kvn_tcp_accept, with EINTR.
    timer.it_value.tv_usec = 50000;
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, NULL));

    EXPECT_EQ(FAIL, kvn_tcp_accept(l.s.get()));
    EXPECT_EQ(std::string("select() failed: ") + kvn_strerror(EINTR), kvn_tcp_strerror());
    EXPECT_EQ(0, l.s->accepted);
    sigaction(SIGALRM, &old, NULL);
}

TEST(TcpListener, PeerAddress) {
    listener l;
    ASSERT_EQ(SUCCEED, kvn_tcp_listen(l.s.get(), "127.0.0.1", 0));
    fd_holder client(connect_to("127.0.0.2", "127.0.0.1", port_of(l.s->listen_socks[0])));
    ASSERT_NE(-1, client.get());
    ASSERT_EQ(SUCCEED, kvn_tcp_accept(l.s.get()));
    EXPECT_STREQ("127.0.0.2", get_ip_by_socket(l.s.get()));

    /* a socket without a peer gives an empty text and the reason */
    auto unconnected = std::make_unique<kvn_tcp_conn_t>();
    fd_holder fd(socket(AF_INET, SOCK_STREAM, 0));
    // The record borrows the descriptor: fd closes it at the end of the scope, and the record is
    // never closed here, which would close the number a second time.
    kvn_tcp_init(unconnected.get(), fd.get());
    EXPECT_STREQ("", get_ip_by_socket(unconnected.get()));
    EXPECT_EQ(std::string("connection rejected, getpeername() failed: ") + kvn_strerror(ENOTCONN),
              kvn_tcp_strerror());
}

struct admission_case {
    const char *peer; /* source address of the client */
    const char *list;
    int allow_if_empty;
    int expected;
    const char *error; /* error text after a rejection */
};

TEST(TcpListener, Admission) {
    const admission_case cases[] = {
        {"127.0.0.1", NULL, 1, SUCCEED, NULL},
        {"127.0.0.1", "", 1, SUCCEED, NULL},
        {"127.0.0.1", NULL, 0, FAIL, "Connection from [127.0.0.1] rejected. Allowed server is []."},
        {"127.0.0.1", "", 0, FAIL, "Connection from [127.0.0.1] rejected. Allowed server is []."},
        {"127.0.0.1", "127.0.0.1", 0, SUCCEED, NULL},
        {"127.0.0.1", "localhost", 1, SUCCEED, NULL},
        {"127.0.0.2", "127.0.0.1", 1, FAIL,
         "Connection from [127.0.0.2] rejected. Allowed server is [127.0.0.1]."},
        {"127.0.0.2", "127.0.0.1,127.0.0.2", 1, SUCCEED, NULL},
        {"127.0.0.2", "no-such-host.invalid,127.0.0.2", 1, SUCCEED, NULL},
        {"127.0.0.2", "no-such-host.invalid", 1, FAIL,
         "Connection from [127.0.0.2] rejected. Allowed server is [no-such-host.invalid]."},
        {"127.0.0.2", "127.0.0.1,", 1, FAIL,
         "Connection from [127.0.0.2] rejected. Allowed server is [127.0.0.1,]."},
        {"127.0.0.1", "127.0.0.1,", 1, SUCCEED, NULL},
        {"127.0.0.2", "127.0.0.20", 1, FAIL,
         "Connection from [127.0.0.2] rejected. Allowed server is [127.0.0.20]."},
    };

    listener l;
    ASSERT_EQ(SUCCEED, kvn_tcp_listen(l.s.get(), "127.0.0.1", 0));
    unsigned short port = port_of(l.s->listen_socks[0]);

    for (const auto &c : cases) {
        const char *shown = NULL != c.list ? c.list : "(null)";
        fd_holder client(connect_to(c.peer, "127.0.0.1", port));
        ASSERT_NE(-1, client.get());
        // There is no unaccept between the rounds, so accepting has to work on a record that still
        // holds the connection of the round before.
        ASSERT_EQ(SUCCEED, kvn_tcp_accept(l.s.get()));
        // A marker text: an admitted peer must leave the last error as it was, so the success
        // cases expect to find this text again.
        kvn_tcp_set_error("untouched");
        EXPECT_EQ(c.expected, kvn_tcp_check_security(l.s.get(), c.list, c.allow_if_empty))
            << c.peer << " / " << shown;
        EXPECT_STREQ(NULL != c.error ? c.error : "untouched", kvn_tcp_strerror()) << c.peer << " / " << shown;
    }

    /* the allowed list is read, not changed */
    char list[] = "no-such-host.invalid,127.0.0.1";
    fd_holder client(connect_to("127.0.0.1", "127.0.0.1", port));
    ASSERT_EQ(SUCCEED, kvn_tcp_accept(l.s.get()));
    // The array is writable and the match is its last item, so the whole list is walked and a
    // check that cut it at the commas in place would show in the next comparison.
    EXPECT_EQ(SUCCEED, kvn_tcp_check_security(l.s.get(), list, 0));
    EXPECT_STREQ("no-such-host.invalid,127.0.0.1", list);
}

bool have_ipv6_loopback() {
    fd_holder fd(socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // Creating the socket can succeed on a machine whose loopback has no IPv6 address, so the bind
    // to ::1 is what decides.
    return -1 != fd.get() && 0 == bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
}

/* A connected IPv6 client from ::1 to [::1]:port, or -1. */
int connect6(unsigned short port) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    if (0 != connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr))) {
        close(fd);
        return -1;
    }
    return fd;
}

/* An IPv6 address beside an IPv4 one on the same port: the IPv6 socket takes IPv6 only. */
TEST(TcpListener, Ipv6BesideIpv4) {
    if (!have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    unsigned short port;
    {
        // Finds a port that was free a moment ago; the holder gives it up at the closing brace. A
        // fixed number is needed because port 0 would give the two addresses different ports.
        fd_holder probe(occupy("127.0.0.1", 0));
        port = port_of(probe.get());
    }

    listener l;
    ASSERT_EQ(SUCCEED, kvn_tcp_listen(l.s.get(), "127.0.0.1,::1", port)) << kvn_tcp_strerror();
    ASSERT_EQ(2, l.s->listen_count);
    int v6only = 0;
    socklen_t len = sizeof(v6only);
    ASSERT_EQ(0, getsockopt(l.s->listen_socks[1], IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len));
    EXPECT_EQ(1, v6only);

    fd_holder client(connect6(port));
    ASSERT_NE(-1, client.get());
    ASSERT_EQ(SUCCEED, kvn_tcp_accept(l.s.get()));
    EXPECT_STREQ("::1", get_ip_by_socket(l.s.get()));

    /* an IPv6 list item that is no address, and the failure naming it */
    const bad_list_case cases[] = {
        {"::1::2", "incorrect IPv6 address [::1::2]"},
        {"127.0.0.1,[::1]", "incorrect IPv6 address [[::1]]"},
        {"fe80::1%no-such-interface", "incorrect IPv6 address [fe80::1%no-such-interface]"},
    };
    // Items with a colon are reported as IPv6 addresses. Brackets are not stripped from an item,
    // so [::1] is invalid and appears in the message inside a second pair.
    for (const auto &c : cases) {
        listener bad;
        EXPECT_EQ(FAIL, kvn_tcp_listen(bad.s.get(), c.list, 0)) << c.list;
        EXPECT_STREQ(c.error, kvn_tcp_strerror()) << c.list;
    }
    listener any;
    EXPECT_EQ(SUCCEED, kvn_tcp_listen(any.s.get(), "::", 0)) << kvn_tcp_strerror();
}

/* IPv6 peers are compared with IPv6 entries and names; a peer that an IPv6 socket shows IPv4-mapped with its
 * IPv4 entry. */
TEST(TcpListener, AdmissionOfIpv6Peers) {
    if (!have_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    listener l;
    ASSERT_EQ(SUCCEED, kvn_tcp_listen(l.s.get(), "::1", 0));
    unsigned short port = port_of(l.s->listen_socks[0]);

    // The long spelling of ::1 is admitted, so addresses are compared by value and not as text.
    // The peer field is not used by the loop, as connect6() comes from ::1.
    const admission_case cases[] = {
        {"::1", "::1", 0, SUCCEED, NULL},
        {"::1", "0:0:0:0:0:0:0:1", 0, SUCCEED, NULL},
        {"::1", "127.0.0.1,::1", 0, SUCCEED, NULL},
        {"::1", "no-such-host.invalid,::1", 0, SUCCEED, NULL},
        {"::1", "127.0.0.1", 0, FAIL, "Connection from [::1] rejected. Allowed server is [127.0.0.1]."},
        {"::1", "::2", 0, FAIL, "Connection from [::1] rejected. Allowed server is [::2]."},
    };
    for (const auto &c : cases) {
        fd_holder client(connect6(port));
        ASSERT_NE(-1, client.get());
        ASSERT_EQ(SUCCEED, kvn_tcp_accept(l.s.get()));
        kvn_tcp_set_error("untouched");
        EXPECT_EQ(c.expected, kvn_tcp_check_security(l.s.get(), c.list, c.allow_if_empty)) << c.list;
        EXPECT_STREQ(NULL != c.error ? c.error : "untouched", kvn_tcp_strerror()) << c.list;
    }

    /* a dual-stack socket of another program: its IPv4 peer shows as ::ffff:127.0.0.2 */
    fd_holder dual(socket(AF_INET6, SOCK_STREAM, 0));
    int off = 0;
    // Set explicitly because the system-wide default can be IPv6 only, and then the IPv4 client
    // below could not reach this socket.
    ASSERT_EQ(0, setsockopt(dual.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)));
    sockaddr_in6 addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
    ASSERT_EQ(0, bind(dual.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(dual.get(), 4));
    unsigned short dual_port = port_of(dual.get());
    const admission_case mapped[] = {
        {"127.0.0.2", "127.0.0.2", 0, SUCCEED, NULL},
        {"127.0.0.2", "::ffff:127.0.0.2,127.0.0.1", 0, FAIL,
         "Connection from [127.0.0.2] rejected. Allowed server is [::ffff:127.0.0.2,127.0.0.1]."},
    };
    for (const auto &c : mapped) {
        fd_holder client(connect_to(c.peer, "127.0.0.1", dual_port));
        ASSERT_NE(-1, client.get());
        fd_holder accepted(accept(dual.get(), NULL, NULL));
        auto conn = std::make_unique<kvn_tcp_conn_t>();
        kvn_tcp_init(conn.get(), accepted.get());
        EXPECT_STREQ("127.0.0.2", get_ip_by_socket(conn.get()));
        kvn_tcp_set_error("untouched");
        EXPECT_EQ(c.expected, kvn_tcp_check_security(conn.get(), c.list, c.allow_if_empty)) << c.list;
        EXPECT_STREQ(NULL != c.error ? c.error : "untouched", kvn_tcp_strerror()) << c.list;
    }
}

TEST(TcpListener, ReverseLookup) {
    char host[256];
    std::strcpy(host, "untouched");
    kvn_gethost_by_ip("999.1.1.1", host, sizeof(host));
    EXPECT_STREQ("", host);

    /* an IPv6 address is looked up as one: the name, if any, is the system's */
    struct in6_addr v6 = in6addr_loopback;
    struct hostent *hp = gethostbyaddr(&v6, sizeof(v6), AF_INET6);
    // Copied at once, as gethostbyaddr returns static storage that a later lookup may overwrite.
    // The expectation comes from the system because the name of ::1 differs between machines and
    // may be absent.
    std::string expected = NULL != hp ? hp->h_name : "";
    std::strcpy(host, "untouched");
    kvn_gethost_by_ip("::1", host, sizeof(host));
    EXPECT_EQ(expected, host);

    std::strcpy(host, "untouched");
    kvn_gethost_by_ip("not an address", host, sizeof(host));
    EXPECT_STREQ("", host);

    /* the loopback address has a name on every host; it is cut to the buffer */
    kvn_gethost_by_ip("127.0.0.1", host, sizeof(host));
    // An empty name would let the comparison of the cut text below pass without showing anything.
    ASSERT_STRNE("", host);
    std::string full = host;
    char small[4];
    kvn_gethost_by_ip("127.0.0.1", small, sizeof(small));
    // Four bytes hold three characters and the terminating NUL: a name such as localhost comes
    // back as loc.
    EXPECT_EQ(full.substr(0, 3), small);
}

} // namespace
