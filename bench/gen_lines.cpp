// SPDX-License-Identifier: MIT
// The benchmark's input: N lines "hostH some.key[paramP] VALUE" for the sender, from 1,000 hosts and
// 5,000 keys, with decimal values of varying length.
// Usage: gen_lines N
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "floor.h"

int main(int argc, char **argv) {
    if (argc != 2)
        floor_fail("usage: gen_lines N");
    long n = floor_number(argv[1], "N", 0, 1000000000);
    static char out[1 << 16];
    std::setvbuf(stdout, out, _IOFBF, sizeof(out));
    for (long i = 0; i < n; i++) {
        if (std::printf("host%ld some.key[param%ld] %ld.%03ld\n", i % 1000 + 1, (i * 13) % 5000,
                        (i * 7919) % 100000, (i * 31) % 1000) < 0)
            floor_fail("cannot write: %s", std::strerror(errno));
    }
    if (0 != std::fflush(stdout))
        floor_fail("cannot write: %s", std::strerror(errno));
    return 0;
}
