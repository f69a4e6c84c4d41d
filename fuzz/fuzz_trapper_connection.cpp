// SPDX-License-Identifier: MIT
// The trapper's connection on arbitrary bytes arriving in pieces: whatever comes, the connection ends after
// the peer stops sending, and what it sent back is nothing or exactly one framed JSON answer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comms.h"
#include "json.h"
#include "trapper.h"

namespace {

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

    /* the first byte sets the size of the pieces the rest arrives in */
    if (0 == size || -1 == shared.out.fd || 0 != socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv))
        return 0;
    size_t piece = 1 + data[0] % 64;
    data++;
    size--;

    trapper_conn_t c;
    trapper_conn_open(&c, sv[0], "fuzz", &shared, 0.0);
    for (size_t off = 0; off < size && (CONN_ADMIT == c.phase || CONN_RECV == c.phase); off += piece) {
        size_t n = size - off < piece ? size - off : piece;
        if (static_cast<ssize_t>(n) != write(sv[1], data + off, n))
            std::abort();
        trapper_conn_step(&c, 0.0);
    }
    shutdown(sv[1], SHUT_WR);
    if (CONN_DONE != c.phase)
        trapper_conn_step(&c, 0.0);
    if (CONN_DONE != c.phase)
        std::abort();
    trapper_conn_close(&c);
    /* every buffer given back to the bound */
    if (0 != shared.buffered)
        std::abort();

    std::string answer;
    char buf[4096];
    ssize_t got;
    while (0 < (got = read(sv[1], buf, sizeof(buf))))
        answer.append(buf, static_cast<size_t>(got));
    close(sv[1]);

    if (!answer.empty()) {
        uint64_t len;
        if (13 > answer.size() || 0 != answer.compare(0, 5, KVN_TCP_HEADER_DATA, 5))
            std::abort();
        std::memcpy(&len, answer.data() + 5, sizeof(len));
        if (kvn_letoh_uint64(len) != answer.size() - 13)
            std::abort();
        std::string body = answer.substr(13);
        kvn_json_span_t jp;
        char response[16];
        if (SUCCEED != kvn_json_open(body.data(), &jp) ||
            SUCCEED != kvn_json_value_by_name(&jp, "response", response, sizeof(response)))
            std::abort();
    }
    return 0;
}
