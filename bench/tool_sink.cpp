// A minimal receiving server for the benchmarks: on 127.0.0.1 (port from the command line, 0 for any),
// prints its port, then for each connection reads one framed request whole and answers success. With
// "psk IDENTITY FILE" or "cert CERT KEY" it speaks TLS through the library, one handshake at a time.
// Usage: tool_sink PORT [psk IDENTITY FILE | cert CERT KEY]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comms.h"

namespace {

bool read_exactly(int fd, char *buf, size_t n) {
    while (0 != n) {
        ssize_t got = read(fd, buf, n);
        if (got <= 0)
            return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

// One request under TLS: the same answer through the library's framed receive and send.
void serve_tls(int conn, const kvn_tls_t *tls, const std::string &body) {
    kvn_tcp_conn_t s;
    char *request;

    kvn_tcp_init(&s, conn);
    if (SUCCEED == kvn_tls_accept(&s, tls) && FAIL != kvn_tcp_recv_ext(&s, &request, 0, 10))
        (void)kvn_tcp_send_ext(&s, body.c_str(), KVN_TCP_FLAG_HEADER, 10);
    kvn_tcp_close(&s);
}

} // namespace

int main(int argc, char **argv) {
    // the library's time limits end a stalled exchange instead of the sink
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr);

    kvn_tls_t *tls = nullptr;
    if (argc == 5) {
        bool psk = 0 == std::strcmp(argv[2], "psk");
        kvn_tls_config_t cfg = {psk ? KVN_TLS_PSK : KVN_TLS_CERT, nullptr, psk ? nullptr : argv[3],
                                psk ? nullptr : argv[4],          nullptr, psk ? argv[3] : nullptr,
                                psk ? argv[4] : nullptr,          nullptr};
        if (nullptr == (tls = kvn_tls_server_new(&cfg))) {
            std::fprintf(stderr, "sink: %s\n", kvn_tcp_strerror());
            return 1;
        }
    }

    int sock = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0));
    socklen_t len = sizeof(addr);
    if (0 != bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) || 0 != listen(sock, 64) ||
        0 != getsockname(sock, reinterpret_cast<struct sockaddr *>(&addr), &len)) {
        std::perror("sink");
        return 1;
    }
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    const std::string body = "{\"response\":\"success\",\"info\":\"processed: 250; failed: 0\"}";
    std::string answer("RORI\x01", 5);
    for (int i = 0; i < 8; i++)
        answer.push_back(static_cast<char>(static_cast<uint64_t>(body.size()) >> (8 * i)));
    answer += body;

    std::vector<char> payload;
    for (;;) {
        int conn = accept(sock, nullptr, nullptr);
        if (conn < 0)
            continue;
        if (nullptr != tls) {
            serve_tls(conn, tls, body);
            continue;
        }
        char header[13];
        if (read_exactly(conn, header, sizeof(header)) && 0 == std::memcmp(header, "RORI\x01", 5)) {
            uint64_t n = 0;
            for (int i = 0; i < 8; i++)
                n |= static_cast<uint64_t>(static_cast<unsigned char>(header[5 + i])) << (8 * i);
            if (n <= 134217728) {
                payload.resize(n);
                if (read_exactly(conn, payload.data(), n))
                    write_all(conn, answer);
            }
        }
        close(conn);
    }
}
