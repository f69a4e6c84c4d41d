// Error lines that reach the user whatever the log settings, system error texts, and the always-on
// assertion of programming errors.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"

void __kvn_kvn_error(const char *fmt, ...) {
    std::fprintf(stderr, "%s [%li]: ", progname, static_cast<long>(getpid()));
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

const char *kvn_strerror(int errnum) {
    static char buffer[1024];
    kvn_snprintf(buffer, sizeof(buffer), "[%d] %s", errnum, std::strerror(errnum));
    return buffer;
}

const char *strerror_from_system(unsigned long error) {
    (void)error;
    return kvn_strerror(errno);
}

void kvn_assert_fail(const char *text, const char *file, int line) {
    kvn_error("[file:%s,line:%d] assertion failed: %s", file, line, text);
    std::abort();
}
