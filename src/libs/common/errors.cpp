// SPDX-License-Identifier: MIT
// Error lines that reach the user whatever the log settings, system error texts, and the always-on
// assertion of programming errors.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common.h"

void __kvn_kvn_error(const char *fmt, ...) {
    /* The line is formatted whole and written in one call, so that the lines of processes sharing standard
     * error (unbuffered) do not interleave within a line. On the stack and past stdio: a child that shares
     * the memory of a process with threads can write a line too, touching nothing of theirs and taking no
     * lock. A line too long for the buffer goes out in pieces. */
    char line[65536 + 8192];
    va_list args;

    int head = std::snprintf(line, sizeof(line), "%s [%li]: ", progname, static_cast<long>(getpid()));
    if (0 <= head && static_cast<size_t>(head) < sizeof(line)) {
        va_start(args, fmt);
        const int text = std::vsnprintf(line + head, sizeof(line) - static_cast<size_t>(head), fmt, args);
        va_end(args);
        const size_t len = static_cast<size_t>(head) + static_cast<size_t>(text);
        if (0 <= text && len < sizeof(line) - 1) {
            line[len] = '\n';
            for (size_t done = 0; done <= len;) {
                ssize_t n = write(STDERR_FILENO, line + done, len + 1 - done);
                if (0 < n)
                    done += static_cast<size_t>(n);
                else if (-1 != n || EINTR != errno)
                    break;
            }
            return;
        }
    }

    std::fprintf(stderr, "%s [%li]: ", progname, static_cast<long>(getpid()));
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

const char *kvn_strerror(int errnum) {
    // one for each thread, like the transport's error text that it goes into
    thread_local char buffer[1024];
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
