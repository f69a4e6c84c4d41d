// SPDX-License-Identifier: MIT
// The trapper's connection when it admits plain and psk, on arbitrary bytes: the first byte tells a TLS
// handshake from a plain request, and neither can pass for the other. A TLS start ends in the handshake,
// with nothing written and nothing but TLS records sent back; anything else goes to the frame parser and
// gets nothing or a framed answer.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

/* The output to /dev/null and a memory bound of 1 MiB, shared by every input. */
trapper_shared_t make_shared() {
    trapper_shared_t shared;
    memset(&shared, 0, sizeof(shared));
    trapper_output_open(&shared.out, open("/dev/null", O_WRONLY | O_CLOEXEC));
    shared.max_buffered = 1 << 20;
    return shared;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static trapper_shared_t shared = make_shared();
    int sv[2];

    set_up();
    /* what a socket buffer holds without a reader */
    if (65536 < size)
        size = 65536;
    if (-1 == shared.out.fd || 0 != socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv))
        return 0;
    if (static_cast<ssize_t>(size) != write(sv[1], data, size))
        std::abort();
    shutdown(sv[1], SHUT_WR);

    trapper_conn_t c;
    trapper_conn_open(&c, sv[0], "fuzz", &shared, 0.0);
    for (int i = 0; i < 4 && CONN_DONE != c.phase; i++)
        trapper_conn_step(&c, 0.0);
    bool tls = 0 != size && 0x16 == data[0];
    if (CONN_DONE != c.phase || (tls && (NULL == c.tls || 0 != c.len)) || (!tls && NULL != c.tls))
        std::abort();
    trapper_conn_close(&c);
    /* every buffer given back to the bound */
    if (0 != shared.buffered)
        std::abort();

    std::string back;
    char buf[4096];
    ssize_t got;
    while (0 < (got = read(sv[1], buf, sizeof(buf))))
        back.append(buf, static_cast<size_t>(got));
    close(sv[1]);
    /* TLS records (a handshake or an alert), or a framed answer */
    if (!back.empty() && (tls ? 0x15 != back[0] && 0x16 != back[0] : 0 != back.compare(0, 5, "RORI\x01", 5)))
        std::abort();
    return 0;
}
