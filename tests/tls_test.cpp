// SPDX-License-Identifier: MIT
// TLS under the framed connection: the set-up's checks of its files and settings, framed messages of
// every receive phase through psk and cert sessions of our own client and server, the server handshake
// on a non-blocking socket, the alarm over a stalled handshake, and the first-byte detection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comms.h"

namespace {

// SetUpTestSuite fills this in before the first test of the suite and path() builds on it, so
// path() gives a usable name only from inside a TlsTest test.
std::string material; // keys and certificates made once by tests/make_tls_material.sh

std::string path(const char *name) {
    return material + "/" + name;
}

// The ASSERT inside returns from this helper alone: the test is marked as failed, but the caller
// goes on. The mode is set by chmod after writing because fopen's creation mode passes through the
// umask, and a file that already exists keeps its old mode.
void write_file(const std::string &file, const std::string &content, mode_t mode) {
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    chmod(file.c_str(), mode);
}

// Owns a loopback socket that listens from the moment it is constructed. The port member of the
// address stays 0, so the kernel picks a free port; getsockname reads the chosen one back, and
// tests running side by side cannot collide. The checks are EXPECT because gtest's ASSERT macros
// return, which a constructor does not allow.
struct listener {
    int fd = -1;
    unsigned short port = 0;

    listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)));
        EXPECT_EQ(0, listen(fd, 4));
        EXPECT_EQ(0, getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len));
        port = ntohs(addr.sin_port);
    }
    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // file that had been given that number since.
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;
    ~listener() {
        close(fd);
    }
};

// The empty body is enough: SIGALRM would end the process by default, while a handler, even an
// idle one, only makes the blocked system call return early.
void on_alarm(int) {}

class TlsTest : public ::testing::Test {
protected:
    struct sigaction saved_action {};

    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/ostrel-tls-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        material = dir;
        // The script is looked up under OSTREL_SOURCE_DIR, or under the current directory when the
        // variable is not set, so a run without it has to start in the source root.
        std::string cmd =
            std::string(std::getenv("OSTREL_SOURCE_DIR") ? std::getenv("OSTREL_SOURCE_DIR") : ".") +
            "/tests/make_tls_material.sh " + material;
        ASSERT_EQ(0, std::system(cmd.c_str()));
    }
    static void TearDownTestSuite() {
        std::system(("rm -rf " + material).c_str());
    }
    void SetUp() override {
        // The flags stay zero, so SA_RESTART is off: a system call interrupted by the alarm fails
        // with EINTR instead of starting again. AlarmEndsAStalledHandshake depends on this.
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &saved_action);
    }
    void TearDown() override {
        // The alarm is cancelled before the old action returns. In the other order a late SIGALRM
        // could meet the default action and kill the whole test program.
        alarm(0);
        sigaction(SIGALRM, &saved_action, nullptr);
    }
};

kvn_tls_config_t psk_config(const std::string &file) {
    static std::string kept;
    kept = file;
    return {KVN_TLS_PSK, nullptr, nullptr, nullptr, nullptr, "ostrel test", kept.c_str(), nullptr};
}

TEST_F(TlsTest, PskFileRules) {
    // Sixteen, six and ten characters make 32 digits, the shortest accepted key, with letters of
    // both cases.
    const std::string digits32 = "0123456789abcdefABCDEF0123456789";
    // The rows sit on both sides of each limit. They also fix the order of the checks: 1025 digits
    // are both too many and odd, and the length is what must be reported, while 1023 and 33 digits
    // are within the range and so reach the odd-number message. One final newline is allowed, a
    // second one or a carriage return is not. Reading by the group (0640) passes, reading by
    // others (0604) does not.
    struct {
        std::string content;
        mode_t mode;
        const char *error; /* nullptr: accepted */
    } cases[] = {
        {digits32, 0600, nullptr},
        {digits32 + "\n", 0640, nullptr},
        {std::string(1024, 'f') + "\n", 0600, nullptr},
        {digits32.substr(0, 30), 0600, "must hold from 32 to 1024 hexadecimal digits"},
        {std::string(1026, 'f'), 0600, "must hold from 32 to 1024 hexadecimal digits"},
        {std::string(1025, 'f'), 0600, "must hold from 32 to 1024 hexadecimal digits"},
        {std::string(1023, 'f'), 0600, "odd number"},
        {digits32 + "a", 0600, "odd number"},
        {digits32 + "\r\n", 0600, "something else than hexadecimal digits"},
        {digits32 + "\n\n", 0600, "something else than hexadecimal digits"},
        {" " + digits32, 0600, "something else than hexadecimal digits"},
        {"", 0600, "must hold from 32 to 1024"},
        {digits32, 0604, "may be read by every user of the system"},
    };
    // All rows rewrite this one file. That works because each mode in the table leaves the owner
    // the right to write.
    std::string file = path("rule.hex");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content + " mode " + std::to_string(c.mode));
        write_file(file, c.content, c.mode);
        kvn_tls_config_t cfg = psk_config(file);
        kvn_tls_t *tls = kvn_tls_client_new(&cfg);
        if (nullptr == c.error) {
            EXPECT_NE(nullptr, tls) << kvn_tcp_strerror();
        } else {
            EXPECT_EQ(nullptr, tls);
            EXPECT_NE(nullptr, std::strstr(kvn_tcp_strerror(), c.error)) << kvn_tcp_strerror();
            // The message has to name the file, so that a user with several keys knows which one
            // was refused.
            EXPECT_NE(nullptr, std::strstr(kvn_tcp_strerror(), file.c_str()));
            /* the key never appears in a message */
            EXPECT_EQ(nullptr, std::strstr(kvn_tcp_strerror(), "0123456789abcdef"));
        }
        kvn_tls_free(tls);
    }
}

TEST_F(TlsTest, SettingsThatCannotWork) {
    std::string psk = path("psk.hex"), ca = path("ca.crt"), crt = path("server.crt"),
                key = path("server.key"), other_key = path("client.key"), missing = path("missing.pem");
    std::string long_identity(129, 'i');
    struct {
        kvn_tls_config_t cfg;
        bool server;
        const char *error;
    } cases[] = {
        {{KVN_TLS_PSK, nullptr, nullptr, nullptr, nullptr, "", psk.c_str(), nullptr},
         false,
         "PSK identity must be 1 to 128"},
        {{KVN_TLS_PSK, nullptr, nullptr, nullptr, nullptr, long_identity.c_str(), psk.c_str(), nullptr},
         false,
         "PSK identity"},
        {{KVN_TLS_PSK, nullptr, nullptr, nullptr, nullptr, "caf\xe9", psk.c_str(), nullptr}, true, "UTF-8"},
        {{KVN_TLS_PSK, nullptr, nullptr, nullptr, nullptr, "id", nullptr, nullptr},
         false,
         "needs its PSK file"},
        {{KVN_TLS_PSK, nullptr, nullptr, nullptr, nullptr, "id", missing.c_str(), nullptr},
         false,
         "No such file"},
        {{KVN_TLS_PSK, nullptr, nullptr, nullptr, nullptr, "id", material.c_str(), nullptr},
         false,
         "not a regular file"},
        {{KVN_TLS_CERT, missing.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
         false,
         "cannot open CA file"},
        {{KVN_TLS_CERT, psk.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
         false,
         "cannot load CA file"},
        {{KVN_TLS_CERT, ca.c_str(), crt.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr},
         false,
         "needs its key file"},
        {{KVN_TLS_CERT, nullptr, crt.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr},
         true,
         "needs its key file"},
        {{KVN_TLS_CERT, nullptr, nullptr, key.c_str(), nullptr, nullptr, nullptr, nullptr},
         true,
         "needs its certificate"},
        {{KVN_TLS_CERT, nullptr, crt.c_str(), other_key.c_str(), nullptr, nullptr, nullptr, nullptr},
         true,
         "does not match"},
        {{KVN_TLS_CERT, nullptr, key.c_str(), key.c_str(), nullptr, nullptr, nullptr, nullptr},
         true,
         "cannot load certificate"},
        {{KVN_TLS_CERT, nullptr, crt.c_str(), crt.c_str(), nullptr, nullptr, nullptr, nullptr},
         true,
         "cannot load key"},
        {{KVN_TLS_CERT, psk.c_str(), crt.c_str(), key.c_str(), nullptr, nullptr, nullptr, nullptr},
         true,
         "CA file"},
        {{KVN_TLS_PSK | KVN_TLS_CERT, nullptr, nullptr, nullptr, nullptr, "id", psk.c_str(), nullptr},
         false,
         "TLS mode"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        kvn_tls_t *tls = c.server ? kvn_tls_server_new(&c.cfg) : kvn_tls_client_new(&c.cfg);
        EXPECT_EQ(nullptr, tls);
        EXPECT_NE(nullptr, std::strstr(kvn_tcp_strerror(), c.error)) << kvn_tcp_strerror();
        kvn_tls_free(tls);
    }
}

// Clears O_NONBLOCK after a non-blocking handshake, so that the framed receive and send that
// follow run on a blocking socket. For a socket that was blocking all along it changes nothing and
// returns true.
bool blocking_again(int fd, bool nonblocking) {
    return !nonblocking || 0 == fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

// One echo of the server side of serve_echo: 0, or the reason it failed (also written to standard error).
int echo_once(int fd, const kvn_tls_t *tls, int kind, bool nonblocking, int started) {
    kvn_tcp_conn_t conn;
    kvn_tcp_init(&conn, fd);
    int ret, waits = 0;
    const char *failed = nullptr;
    if (nonblocking)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (nullptr == failed &&
           (KVN_TLS_WANT_READ == (ret = kvn_tls_accept(&conn, tls)) || KVN_TLS_WANT_WRITE == ret)) {
        struct pollfd p = {fd, static_cast<short>(KVN_TLS_WANT_READ == ret ? POLLIN : POLLOUT), 0};
        if ((0 == waits++ && 1 != write(started, "s", 1)) || 100 < waits)
            failed = "too many waits";
        else if (1 != poll(&p, 1, 10000))
            failed = "poll timed out";
    }
    char *data;
    if (nullptr != failed)
        ;
    else if (SUCCEED != ret)
        failed = kvn_tcp_strerror();
    else if (kind != kvn_tls_kind(&conn) || (nonblocking && 0 == waits) || !blocking_again(fd, nonblocking))
        failed = "wrong kind, or no wait on a non-blocking socket";
    else if (FAIL == kvn_tcp_recv_ext(&conn, &data, 0, 10) ||
             SUCCEED != kvn_tcp_send_ext(&conn, data, KVN_TCP_FLAG_HEADER, 10))
        failed = kvn_tcp_strerror();
    if (nullptr != failed)
        std::fprintf(stderr, "server: %s\n", failed);
    kvn_tcp_close(&conn);
    return nullptr != failed ? 1 : 0;
}

// Runs the server side in a child: accepts `connections` connections one after another, each time
// handshakes, receives one framed message and sends it back framed. On a non-blocking socket the handshake
// starts before the client's hello is sent: the child tells `started` once its first call had to wait.
// The child's status: 0 after echoes of the expected kind, else what failed.
pid_t serve_echo(const listener &l, const kvn_tls_config_t &cfg, int kind, int started, int connections = 1) {
    bool nonblocking = -1 != started;
    pid_t pid = fork();
    if (0 != pid)
        return pid;
    kvn_tls_t *tls = kvn_tls_server_new(&cfg);
    if (nullptr == tls)
        _exit(10);
    for (int i = 0; i < connections; i++) {
        int fd = accept(l.fd, nullptr, nullptr);
        if (-1 == fd || 0 != echo_once(fd, tls, kind, nonblocking, started))
            _exit(-1 == fd ? 10 : 11 + i);
    }
    kvn_tls_free(tls);
    _exit(0);
}

// A child killed by a signal gives 128 plus the signal number, which keeps it apart from the
// child's own codes: signal 11 becomes 139 and cannot be taken for the poll failure, exit 11.
int wait_status(pid_t pid) {
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(TlsTest, FramedMessagesOfEveryPhaseThroughPskAndCertSessions) {
    std::string psk = path("psk.hex"), ca = path("ca.crt"), crt = path("server.crt"),
                key = path("server.key"), client_crt = path("client.crt"), client_key = path("client.key");
    struct {
        const char *name;
        kvn_tls_config_t client, server;
        const char *host;
        int kind;
    } modes[] = {
        {"psk",
         {KVN_TLS_PSK, nullptr, nullptr, nullptr, nullptr, "sender 1", psk.c_str(), nullptr},
         {KVN_TLS_PSK, nullptr, nullptr, nullptr, nullptr, "sender 1", psk.c_str(), nullptr},
         "127.0.0.1",
         KVN_TLS_PSK},
        {"cert by address",
         {KVN_TLS_CERT, ca.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
         {KVN_TLS_CERT, nullptr, crt.c_str(), key.c_str(), nullptr, nullptr, nullptr, nullptr},
         "127.0.0.1",
         KVN_TLS_CERT},
        {"mutual cert by name, on a server that also takes psk",
         {KVN_TLS_CERT, ca.c_str(), client_crt.c_str(), client_key.c_str(), nullptr, nullptr, nullptr,
          nullptr},
         {KVN_TLS_CERT | KVN_TLS_PSK, ca.c_str(), crt.c_str(), key.c_str(), nullptr, "sender 1", psk.c_str(),
          nullptr},
         "localhost",
         KVN_TLS_CERT},
        {"psk on a server that also takes certificates",
         {KVN_TLS_PSK, nullptr, nullptr, nullptr, nullptr, "sender 1", psk.c_str(), nullptr},
         {KVN_TLS_CERT | KVN_TLS_PSK, ca.c_str(), crt.c_str(), key.c_str(), nullptr, "sender 1", psk.c_str(),
          nullptr},
         "127.0.0.1",
         KVN_TLS_PSK},
    };
    /* the fixed buffer, exactly full, the heap phase, and more than one TLS record */
    const size_t sizes[] = {0, 10, 2047, 3000, 100000};
    for (const auto &m : modes) {
        kvn_tls_t *tls = kvn_tls_client_new(&m.client);
        ASSERT_NE(nullptr, tls) << kvn_tcp_strerror();
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(size) + " bytes");
            listener l;
            int started[2] = {-1, -1};
            if (3000 == size) {
                ASSERT_EQ(0, pipe(started));
            }
            pid_t pid = serve_echo(l, m.server, m.kind, started[1]);
            std::string message(size, 'v');
            for (size_t i = 0; i < size; i += 97)
                message[i] = static_cast<char>('a' + i % 26);
            kvn_tcp_conn_t conn;
            char *answer = nullptr;
            ssize_t got = FAIL;
            ASSERT_EQ(SUCCEED, kvn_tcp_connect(&conn, nullptr, "127.0.0.1", l.port, 20))
                << kvn_tcp_strerror();
            if (-1 != started[0]) {
                char byte;
                EXPECT_EQ(1, read(started[0], &byte, 1));
                close(started[0]);
                close(started[1]);
            }
            if (SUCCEED == kvn_tls_connect(&conn, tls, m.host) &&
                SUCCEED == kvn_tcp_send_ext(&conn, message.c_str(), KVN_TCP_FLAG_HEADER, 0))
                got = kvn_tcp_recv_ext(&conn, &answer, 0, 0);
            EXPECT_EQ(static_cast<ssize_t>(size + 5), got) << kvn_tcp_strerror();
            if (FAIL != got) {
                EXPECT_EQ(message, answer);
            }
            kvn_tcp_close(&conn);
            EXPECT_EQ(0, wait_status(pid));
        }
        kvn_tls_free(tls);
    }
}

// Connections of one set-up, one after the other as the sender makes them: the second resumes the session
// that the first obtained, and so do all later ones to that name (a resumption does not use the kept
// session up); a connection to another name verifies the certificate again.
TEST_F(TlsTest, ConnectionsResumeTheSessionOfAnEarlierOneForTheSameName) {
    std::string ca = path("ca.crt"), crt = path("server.crt"), key = path("server.key");
    kvn_tls_config_t client = {KVN_TLS_CERT, ca.c_str(), nullptr, nullptr,
                               nullptr,      nullptr,    nullptr, nullptr};
    kvn_tls_config_t server = {KVN_TLS_CERT, nullptr, crt.c_str(), key.c_str(),
                               nullptr,      nullptr, nullptr,     nullptr};
    const struct {
        const char *host;
        int resumed;
    } steps[] = {{"127.0.0.1", 0}, {"127.0.0.1", 1}, {"localhost", 0}, {"localhost", 1}, {"localhost", 1}};
    kvn_tls_t *tls = kvn_tls_client_new(&client);
    ASSERT_NE(nullptr, tls) << kvn_tcp_strerror();
    listener l;
    pid_t server_pid = serve_echo(l, server, KVN_TLS_CERT, -1, 5);
    for (const auto &step : steps) {
        SCOPED_TRACE(step.host);
        kvn_tcp_conn_t conn;
        char *answer;
        int status = 2;
        ASSERT_EQ(SUCCEED, kvn_tcp_connect(&conn, nullptr, "127.0.0.1", l.port, 20));
        if (SUCCEED == kvn_tls_connect(&conn, tls, step.host) &&
            SUCCEED == kvn_tcp_send_ext(&conn, "x", KVN_TCP_FLAG_HEADER, 0) &&
            FAIL != kvn_tcp_recv_ext(&conn, &answer, 0, 0))
            status = kvn_tls_resumed(&conn);
        kvn_tcp_close(&conn);
        EXPECT_EQ(step.resumed, status) << kvn_tcp_strerror();
    }
    EXPECT_EQ(0, wait_status(server_pid));
    kvn_tls_free(tls);
}

TEST_F(TlsTest, AlarmEndsAStalledHandshake) {
    std::string ca = path("ca.crt");
    kvn_tls_config_t cfg = {KVN_TLS_CERT, ca.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    kvn_tls_t *tls = kvn_tls_client_new(&cfg);
    ASSERT_NE(nullptr, tls);
    listener l; /* the connection waits in the backlog: nobody ever answers the client's hello */
    kvn_tcp_conn_t conn;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(SUCCEED, kvn_tcp_connect(&conn, nullptr, "127.0.0.1", l.port, 1));
    EXPECT_EQ(FAIL, kvn_tls_connect(&conn, tls, "127.0.0.1"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(nullptr, std::strstr(kvn_tcp_strerror(), "Interrupted system call")) << kvn_tcp_strerror();
    EXPECT_NE(nullptr, std::strstr(kvn_tcp_strerror(), "TLS handshake with [[127.0.0.1]:"))
        << kvn_tcp_strerror();
    kvn_tcp_close(&conn);
    kvn_tls_free(tls);
}

// A TLS connection opens with a handshake record, whose type byte is 0x16. Its neighbours 0x15 and
// 0x17 are record types too, but cannot come first, so they count as plain.
TEST_F(TlsTest, FirstByteTellsTlsFromPlain) {
    EXPECT_EQ(KVN_TCP_PEEK_TLS, kvn_tcp_first_byte_kind(0x16));
    for (unsigned char c : {'R', '{', '<', 'x', '\0', '\x15', '\x17', '\xff'})
        EXPECT_EQ(KVN_TCP_PEEK_PLAIN, kvn_tcp_first_byte_kind(c)) << static_cast<int>(c);

    // The two rows that send nothing differ only in the peer's state: a closed peer gives 0, an
    // open one that is still silent gives KVN_TLS_WANT_READ.
    struct {
        std::string sent;
        bool close_after;
        int kind;
    } cases[] = {
        {"\x16\x03\x01", false, KVN_TCP_PEEK_TLS},
        {"RORI\x01", false, KVN_TCP_PEEK_PLAIN},
        {"", true, 0},
        {"", false, KVN_TLS_WANT_READ},
    };
    for (const auto &c : cases) {
        int sv[2];
        // Without SOCK_NONBLOCK the peek and the recv of the silent, open row would wait forever.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
        ASSERT_EQ(static_cast<ssize_t>(c.sent.size()), write(sv[1], c.sent.data(), c.sent.size()));
        if (c.close_after)
            close(sv[1]);
        kvn_tcp_conn_t conn;
        kvn_tcp_init(&conn, sv[0]);
        EXPECT_EQ(c.kind, kvn_tcp_peek_kind(&conn));
        /* the byte stays for the receive or the handshake */
        char buf[8];
        // An empty socket gives 0 when the peer has closed and -1 when it is open; max turns both
        // into 0, the size sent. For the other rows the whole text, 3 or 5 bytes, must still be
        // there after the peek.
        EXPECT_EQ(static_cast<ssize_t>(c.sent.size()),
                  std::max<ssize_t>(0, recv(sv[0], buf, sizeof(buf), 0)));
        kvn_tcp_close(&conn);
        if (!c.close_after)
            close(sv[1]);
    }
}

} // namespace
