// SPDX-License-Identifier: MIT
// The client's receive of a server's answer, on arbitrary bytes (the first picks reading until the close):
// into the heap and into an area of the caller's it gives the same message or the same failure, and an
// area too small for the message fails, without a byte written past its end.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "comms.h"
#include "log.h"

namespace {

struct received {
    ssize_t result;
    std::string text;
};

received receive(const uint8_t *data, size_t size, unsigned char flags, char *area, size_t area_size) {
    int sv[2];
    received r = {FAIL, ""};

    if (0 != socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
        std::abort();
    if (static_cast<ssize_t>(size) != write(sv[1], data, size))
        std::abort();
    shutdown(sv[1], SHUT_WR);

    kvn_tcp_conn_t s;
    char *text = nullptr;
    kvn_tcp_init(&s, sv[0]);
    r.result = NULL == area ? kvn_tcp_recv_ext(&s, &text, flags, 0)
                            : kvn_tcp_recv_area(&s, &text, area, area_size, flags, 0);
    if (FAIL != r.result)
        r.text = text;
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

    received heap = receive(data, size, flags, NULL, 0);

    std::vector<char> area(size + KVN_TCP_FIXED_BUF_SIZE + 1);
    received into = receive(data, size, flags, area.data(), area.size());
    if (heap.result != into.result || heap.text != into.text)
        std::abort();

    // one byte less than the text needs: the area's end is marked and must stay as it was
    constexpr size_t mark = 64;
    size_t small = std::max<size_t>(KVN_TCP_FIXED_BUF_SIZE, heap.text.size());
    std::vector<char> tight(small + mark, 'M');
    received cut = receive(data, size, flags, tight.data(), small);
    // (what a NUL byte cuts off the text may still have taken room: a shorter text can fail too)
    if (FAIL != cut.result && (heap.result != cut.result || heap.text != cut.text))
        std::abort();
    if (FAIL != heap.result && small <= heap.text.size() && FAIL != cut.result)
        std::abort();
    for (size_t i = small; i < small + mark; i++) {
        if ('M' != tight[i])
            std::abort();
    }
    return 0;
}
