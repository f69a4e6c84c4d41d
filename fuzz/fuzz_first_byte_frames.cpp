// What the trapper reads from a connection, whatever the peer sends: the first byte tells a TLS
// handshake from a plain request; a plain one goes through the frame parser, a TLS one through the
// handshake of a server that admits plain and psk. Every outcome is a request text no longer than what
// was sent, or a refusal with its reason.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "comms.h"
#include "trapper.h"

namespace {

void set_up(void) {
    static bool done = false;
    if (done)
        return;
    done = true;
    char path[] = "/tmp/ostrel-fuzz-psk-XXXXXX";
    int fd = mkstemp(path);
    const char key[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
    if (-1 == fd || 0 != fchmod(fd, 0600) ||
        sizeof(key) - 1 != static_cast<size_t>(write(fd, key, sizeof(key) - 1)))
        std::abort();
    close(fd);
    TRAPPER_TLS_ACCEPT = kvn_strdup(nullptr, "plain,psk");
    TRAPPER_PSK_IDENTITY = kvn_strdup(nullptr, "fuzz");
    TRAPPER_PSK_FILE = kvn_strdup(nullptr, path);
    trapper_tls_setup();
    unlink(path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    set_up();
    /* what a socket buffer holds without a reader */
    if (65536 < size)
        size = 65536;

    int sv[2];
    if (0 != socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
        return 0;
    if (static_cast<ssize_t>(size) != write(sv[1], data, size))
        std::abort();
    shutdown(sv[1], SHUT_WR);

    kvn_tcp_conn_t conn;
    kvn_tcp_init(&conn, sv[0]);
    char why[256];
    int admitted = trapper_tls_admit(&conn, why, sizeof(why));

    if (SUCCEED == admitted) {
        /* a handshake cannot be completed by bytes sent blindly */
        if (0 == size || 0x16 == data[0] || NULL != conn.tls)
            std::abort();
        char *text = NULL;
        ssize_t received = kvn_tcp_recv_ext(&conn, &text, 0, 0);
        if (FAIL != received && (static_cast<size_t>(received) > size || std::strlen(text) > size))
            std::abort();
    } else if (FAIL != admitted || (0 != size && 0x16 != data[0]) || (0 != size && '\0' == why[0])) {
        std::abort();
    }
    kvn_tcp_close(&conn);
    close(sv[1]);
    return 0;
}
