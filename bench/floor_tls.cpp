// SPDX-License-Identifier: MIT
// The TLS floor of the sender, straight on OpenSSL 3: a pre-forked server and an in-process client doing
// one TLS 1.3 handshake per exchange, then the framed request of 250 values and the framed answer.
// MODE psk: an external pre-shared key with (EC)DHE, identity "bench", the key in hex in FILE1.
// MODE cert: the server's certificate and key in FILE1 and FILE2; the client verifies against the CA of
// its FILE1, and every handshake after the first resumes the first session's ticket.
// OpenSSL reads its configuration as usual (OPENSSL_CONF naming an empty file gives its own defaults).
// Usage: floor_tls server PORT MODE WORKERS MAX_SECONDS FILE1 [FILE2]
//          prints its port; each worker notes on stderr the group of its handshakes when it changes
//        floor_tls client PORT MODE ITERATIONS BYTES K FILE1
//          K exchanges in flight on one epoll loop; prints the negotiated group and total_s
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "floor.h"

namespace {

constexpr char IDENTITY[] = "bench";
constexpr long WARM_UP = 5;
constexpr int STALL_MS = 10000; /* no progress for this long ends the client */

unsigned char psk_key[512];
size_t psk_len;

[[noreturn]] void ssl_fail(const char *what) {
    unsigned long e = ERR_get_error();
    floor_fail("%s: %s", what, 0 != e ? ERR_reason_error_string(e) : "failed");
}

void read_psk(const char *path) {
    FILE *f = std::fopen(path, "r");
    if (nullptr == f)
        floor_fail("cannot open [%s]: %s", path, std::strerror(errno));
    char hex[1100];
    size_t n = std::fread(hex, 1, sizeof(hex) - 1, f);
    std::fclose(f);
    while (0 != n && ('\n' == hex[n - 1] || '\r' == hex[n - 1]))
        n--;
    if (n < 32 || n > 1024 || 0 != n % 2)
        floor_fail("[%s] must hold 32 to 1024 hexadecimal digits", path);
    for (size_t i = 0; i < n; i += 2) {
        unsigned v;
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        if (1 != std::sscanf(pair, "%2x", &v) || nullptr == std::strchr("0123456789abcdefABCDEF", hex[i]) ||
            nullptr == std::strchr("0123456789abcdefABCDEF", hex[i + 1]))
            floor_fail("[%s] must hold 32 to 1024 hexadecimal digits", path);
        psk_key[i / 2] = static_cast<unsigned char>(v);
    }
    psk_len = n / 2;
}

unsigned int psk_client(SSL *, const char *, char *identity, unsigned int max_identity, unsigned char *psk,
                        unsigned int max_psk) {
    if (max_identity <= sizeof(IDENTITY) || max_psk < psk_len)
        return 0;
    std::memcpy(identity, IDENTITY, sizeof(IDENTITY));
    std::memcpy(psk, psk_key, psk_len);
    return static_cast<unsigned int>(psk_len);
}

unsigned int psk_server(SSL *, const char *identity, unsigned char *psk, unsigned int max_psk) {
    if (nullptr == identity || 0 != std::strcmp(identity, IDENTITY) || max_psk < psk_len)
        return 0;
    std::memcpy(psk, psk_key, psk_len);
    return static_cast<unsigned int>(psk_len);
}

// A ticket that decrypts is resumed without a new one being issued: the client keeps resuming the first.
SSL_TICKET_RETURN ticket_decrypted(SSL *ssl, SSL_SESSION *, const unsigned char *, size_t,
                                   SSL_TICKET_STATUS status, void *) {
    switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW:
        SSL_set_num_tickets(ssl, 0);
        return SSL_TICKET_RETURN_USE;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    default:
        return SSL_TICKET_RETURN_ABORT;
    }
}

bool is_psk(const char *mode) {
    if (0 == std::strcmp(mode, "psk"))
        return true;
    if (0 != std::strcmp(mode, "cert"))
        floor_fail("MODE is psk or cert, not [%s]", mode);
    return false;
}

std::string group_name(SSL *ssl) {
    int group = SSL_get_negotiated_group(ssl);
    const char *name = 0 != group ? SSL_group_to_name(ssl, group) : nullptr;
    return nullptr != name ? name : "none";
}

/* The server ------------------------------------------------------------------------------------------ */

SSL_CTX *server_ctx(bool psk, const char *file1, const char *file2) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (nullptr == ctx)
        ssl_fail("SSL_CTX_new");
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (psk) {
        read_psk(file1);
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        // the key is bound to SHA-256: only suites of that hash can take it
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
        SSL_CTX_set_psk_server_callback(ctx, psk_server);
        SSL_CTX_set_num_tickets(ctx, 0);
    } else {
        if (nullptr == file2)
            floor_fail("cert needs the certificate and the key");
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        if (1 != SSL_CTX_use_certificate_chain_file(ctx, file1))
            ssl_fail(file1);
        if (1 != SSL_CTX_use_PrivateKey_file(ctx, file2, SSL_FILETYPE_PEM) ||
            1 != SSL_CTX_check_private_key(ctx))
            ssl_fail(file2);
        static const unsigned char context[] = "floor_tls";
        SSL_CTX_set_session_id_context(ctx, context, sizeof(context) - 1);
        SSL_CTX_set_num_tickets(ctx, 1);
        SSL_CTX_set_session_ticket_cb(ctx, nullptr, ticket_decrypted, nullptr);
    }
    return ctx;
}

// One connection: handshake, the request read whole (its body only counted), the answer, close_notify.
void serve(SSL_CTX *ctx, int fd, std::string *last_group, int worker) {
    int one = 1; /* the answer and the close_notify go out at once, not behind a delayed ACK */
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    struct timeval limit = {10, 0}; /* a stalled client does not hold the worker */
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    SSL *ssl = SSL_new(ctx);
    if (nullptr == ssl || 1 != SSL_set_fd(ssl, fd) || 1 != SSL_accept(ssl)) {
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
        return;
    }
    std::string group = group_name(ssl);
    if (group != *last_group) {
        std::fprintf(stderr, "floor_tls server worker=%d version=%s group=%s\n", worker, SSL_get_version(ssl),
                     group.c_str());
        *last_group = group;
    }
    unsigned char header[FLOOR_HEADER];
    size_t got = 0;
    int64_t left = -1;
    static char scratch[1 << 16];
    bool ok = true;
    while (ok && got < FLOOR_HEADER) {
        int n = SSL_read(ssl, header + got, static_cast<int>(FLOOR_HEADER - got));
        ok = n > 0;
        got += ok ? static_cast<size_t>(n) : 0;
    }
    if (ok && (left = floor_frame_length(header)) < 0)
        ok = false;
    while (ok && left > 0) {
        int n =
            SSL_read(ssl, scratch,
                     static_cast<int>(left < static_cast<int64_t>(sizeof(scratch)) ? left : sizeof(scratch)));
        ok = n > 0;
        left -= ok ? n : 0;
    }
    const std::string &answer = floor_answer();
    if (ok &&
        static_cast<int>(answer.size()) == SSL_write(ssl, answer.data(), static_cast<int>(answer.size())))
        (void)SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
}

std::vector<pid_t> workers;
volatile sig_atomic_t stopping;

int run_server(int argc, char **argv) {
    if (argc < 7 || argc > 8)
        floor_fail("usage: floor_tls server PORT MODE WORKERS MAX_SECONDS FILE1 [FILE2]");
    int port = static_cast<int>(floor_number(argv[2], "PORT", 0, 65535));
    bool psk = is_psk(argv[3]);
    int count = static_cast<int>(floor_number(argv[4], "WORKERS", 1, 256));
    auto max_seconds = static_cast<unsigned>(floor_number(argv[5], "MAX_SECONDS", 1, 86400));
    SSL_CTX *ctx = server_ctx(psk, argv[6], argc > 7 ? argv[7] : nullptr);
    int listener = floor_listen(port, &port);
    std::printf("%d\n", port);
    std::fflush(stdout);

    // the workers share the context made before the fork, with its ticket keys: any of them resumes a
    // ticket that another issued
    for (int i = 0; i < count; i++) {
        pid_t pid = fork();
        if (pid < 0)
            floor_fail("fork: %s", std::strerror(errno));
        if (0 == pid) {
            signal(SIGPIPE, SIG_IGN);
            alarm(max_seconds);
            std::string last_group;
            for (;;) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    serve(ctx, fd, &last_group, i);
            }
        }
        workers.push_back(pid);
    }

    struct sigaction sa {};
    sa.sa_handler = [](int) { stopping = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(max_seconds);
    size_t ended = 0;
    while (0 == stopping && ended < workers.size()) {
        if (waitpid(-1, nullptr, 0) > 0)
            ended++;
    }
    for (pid_t pid : workers)
        kill(pid, SIGTERM);
    while (waitpid(-1, nullptr, 0) > 0 || EINTR == errno) {
    }
    return 0;
}

/* The client ------------------------------------------------------------------------------------------ */

struct sockaddr_in server;
std::string frame;
SSL_SESSION *resume; /* cert: the first session, resumed by every later handshake */

SSL_CTX *client_ctx(bool psk, const char *file1) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (nullptr == ctx)
        ssl_fail("SSL_CTX_new");
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    if (psk) {
        read_psk(file1);
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set_psk_client_callback(ctx, psk_client);
    } else {
        if (1 != SSL_CTX_load_verify_locations(ctx, file1, nullptr))
            ssl_fail(file1);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

// One exchange in flight: its socket, its session and what it waits for next.
enum slot_state { SLOT_IDLE, SLOT_CONNECTING, SLOT_HANDSHAKE, SLOT_WRITING, SLOT_READING };
struct slot_t {
    int fd;
    SSL *ssl;
    slot_state state;
    uint32_t events; /* what the epoll set waits for on fd */
    size_t got, want;
    char answer[1024];
};

long handshakes, resumed;
std::string last_group;
const char *last_version = "none";

void wait_for(int ep, slot_t *s, uint32_t events) {
    if (events == s->events)
        return;
    struct epoll_event ev {};
    ev.events = events;
    ev.data.ptr = s;
    if (0 != epoll_ctl(ep, 0 == s->events ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s->fd, &ev))
        floor_fail("epoll_ctl: %s", std::strerror(errno));
    s->events = events;
}

void slot_start(int ep, SSL_CTX *ctx, slot_t *s) {
    s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd < 0)
        floor_fail("socket: %s", std::strerror(errno));
    int one = 1; /* the handshake's last flight and the request go out at once */
    setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (0 != connect(s->fd, reinterpret_cast<const struct sockaddr *>(&server), sizeof(server)) &&
        EINPROGRESS != errno)
        floor_fail("connect: %s", std::strerror(errno));
    if (nullptr == (s->ssl = SSL_new(ctx)) || 1 != SSL_set_fd(s->ssl, s->fd))
        ssl_fail("SSL_new");
    if (nullptr != resume)
        SSL_set_session(s->ssl, resume);
    if (SSL_VERIFY_PEER == SSL_get_verify_mode(s->ssl) &&
        1 != X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), "127.0.0.1"))
        ssl_fail("the name to verify");
    s->state = SLOT_CONNECTING;
    s->events = 0;
    s->got = 0;
    s->want = FLOOR_HEADER;
    wait_for(ep, s, EPOLLOUT);
}

// What a TLS call that could not finish waits for; a failure ends the run.
void on_tls_result(int ep, slot_t *s, int result, const char *what) {
    int e = SSL_get_error(s->ssl, result);
    if (SSL_ERROR_WANT_READ == e)
        wait_for(ep, s, EPOLLIN);
    else if (SSL_ERROR_WANT_WRITE == e)
        wait_for(ep, s, EPOLLOUT);
    else
        ssl_fail(what);
}

// Moves the slot's exchange on: true when it is complete.
bool slot_step(int ep, slot_t *s) {
    if (SLOT_CONNECTING == s->state)
        s->state = SLOT_HANDSHAKE; /* writable: connected, or failed, which the handshake tells */
    if (SLOT_HANDSHAKE == s->state) {
        int r = SSL_connect(s->ssl);
        if (1 != r) {
            on_tls_result(ep, s, r, "handshake");
            return false;
        }
        handshakes++;
        resumed += SSL_session_reused(s->ssl);
        s->state = SLOT_WRITING;
    }
    if (SLOT_WRITING == s->state) {
        // SSL_write takes the whole frame before it reports success (no partial writes by default)
        int r = SSL_write(s->ssl, frame.data(), static_cast<int>(frame.size()));
        if (r <= 0) {
            on_tls_result(ep, s, r, "send");
            return false;
        }
        s->state = SLOT_READING;
    }
    while (s->got < s->want) {
        int r = SSL_read(s->ssl, s->answer + s->got, static_cast<int>(sizeof(s->answer) - s->got));
        if (r <= 0) {
            on_tls_result(ep, s, r, "the answer");
            return false;
        }
        s->got += static_cast<size_t>(r);
        if (FLOOR_HEADER == s->want && s->got >= FLOOR_HEADER) {
            int64_t body = floor_frame_length(reinterpret_cast<unsigned char *>(s->answer));
            if (body < 0 || FLOOR_HEADER + static_cast<uint64_t>(body) > sizeof(s->answer))
                floor_fail("the answer is not a frame of ours");
            s->want = FLOOR_HEADER + static_cast<size_t>(body);
        }
    }
    // the session holds the server's ticket by now: it came before the answer
    if (nullptr == resume && SSL_VERIFY_PEER == SSL_get_verify_mode(s->ssl)) {
        resume = SSL_get1_session(s->ssl);
        if (nullptr == resume || 1 != SSL_SESSION_is_resumable(resume))
            floor_fail("the server gave no ticket to resume");
    }
    last_group = group_name(s->ssl);
    last_version = SSL_get_version(s->ssl);
    (void)SSL_shutdown(s->ssl); /* close_notify, nothing waited for */
    ERR_clear_error();
    SSL_free(s->ssl);
    close(s->fd);
    s->state = SLOT_IDLE;
    return true;
}

void run_exchanges(SSL_CTX *ctx, long n, int k) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        floor_fail("epoll: %s", std::strerror(errno));
    std::vector<slot_t> slots(static_cast<size_t>(k));
    long started = 0, done = 0;
    for (slot_t &s : slots) {
        if (started < n) {
            slot_start(ep, ctx, &s);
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
                slot_start(ep, ctx, s);
                started++;
            }
        }
    }
    close(ep);
}

int run_client(int argc, char **argv) {
    if (8 != argc)
        floor_fail("usage: floor_tls client PORT MODE ITERATIONS BYTES K FILE1");
    int port = static_cast<int>(floor_number(argv[2], "PORT", 1, 65535));
    bool psk = is_psk(argv[3]);
    long iterations = floor_number(argv[4], "ITERATIONS", 1, 100000000);
    auto bytes = static_cast<size_t>(floor_number(argv[5], "BYTES", 1, 4000));
    int k = static_cast<int>(floor_number(argv[6], "K", 1, 1024));
    SSL_CTX *ctx = client_ctx(psk, argv[7]);
    signal(SIGPIPE, SIG_IGN);

    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(port));
    frame = floor_frame_of_values(bytes);

    // the first exchange makes the session that the later ones resume in cert mode
    run_exchanges(ctx, WARM_UP, 1);
    handshakes = resumed = 0;
    const double start = floor_now();
    run_exchanges(ctx, iterations, k);
    const double total = floor_now() - start;
    std::printf("floor_tls client mode=%s k=%d iterations=%ld request_bytes=%zu version=%s group=%s "
                "resumed=%ld total_s=%.6f\n",
                argv[3], k, iterations, frame.size(), last_version, last_group.c_str(), resumed, total);
    SSL_SESSION_free(resume);
    SSL_CTX_free(ctx);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (argc > 1 && 0 == std::strcmp(argv[1], "server"))
        return run_server(argc, argv);
    if (argc > 1 && 0 == std::strcmp(argv[1], "client"))
        return run_client(argc, argv);
    floor_fail("usage: floor_tls server PORT MODE WORKERS MAX_SECONDS FILE1 [FILE2]\n"
               "       floor_tls client PORT MODE ITERATIONS BYTES K FILE1");
}
