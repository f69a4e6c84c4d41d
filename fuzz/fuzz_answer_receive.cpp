// The client's receive of a server's answer, on arbitrary bytes (the first picks reading until the close):
// the blocking receive and the receive in steps on a non-blocking socket give the same message or the
// same failure.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "comms.h"
#include "log.h"

namespace {

struct received {
    ssize_t result;
    std::string text;
    int buf_kind;
};

received receive(const uint8_t *data, size_t size, unsigned char flags, bool in_steps) {
    int sv[2];
    received r = {FAIL, "", TCP_BUF_FIXED};

    if (0 != socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
        std::abort();
    if (static_cast<ssize_t>(size) != write(sv[1], data, size))
        std::abort();
    shutdown(sv[1], SHUT_WR);

    kvn_tcp_conn_t s;
    char *text = nullptr;
    kvn_tcp_init(&s, sv[0]);
    if (!in_steps) {
        r.result = kvn_tcp_recv_ext(&s, &text, flags, 0);
    } else {
        kvn_tcp_recv_t machine;
        unsigned int want = 0;

        (void)fcntl(sv[0], F_SETFL, O_NONBLOCK);
        kvn_tcp_recv_begin(&s, &machine, flags, 1);
        // everything is in the socket already: a step never has to wait
        if (KVN_TCP_AGAIN == (r.result = kvn_tcp_recv_step(&s, &machine, &text, &want)))
            std::abort();
    }
    if (FAIL != r.result)
        r.text = text;
    r.buf_kind = s.buf_kind;
    kvn_tcp_close(&s);
    close(sv[1]);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = (ostrel_open_log(LOG_DEST_CONSOLE, LOG_LVL_EMPTY, nullptr), true);
    (void)quiet;

    if (0 == size)
        return 0;
    unsigned char flags = 0 != (data[0] & 1) ? KVN_TCP_FLAG_UNTIL_CLOSE : 0;
    data++;
    size--;
    /* what a socket buffer holds without a reader */
    if (65536 < size)
        size = 65536;

    received blocking = receive(data, size, flags, false);
    received steps = receive(data, size, flags, true);
    if (blocking.result != steps.result || blocking.text != steps.text ||
        (FAIL != blocking.result && blocking.buf_kind != steps.buf_kind))
        std::abort();
    return 0;
}
