// SPDX-License-Identifier: MIT
// Error lines that reach the user whatever the log settings, system error texts, and the always-on
// assertion of programming errors.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common.h"

namespace {

/* The error line being written by this thread: kept off the stack, which a program may keep small, and
 * one for each thread, so that a child that shares the memory of a process with threads (and runs on its
 * starting thread's storage while that thread sleeps) touches nothing of the others'. Nothing that writes
 * into it writes an error line, and no signal handler does. */
thread_local char error_line[65536 + 8192];

} // namespace

void __kvn_kvn_error(const char *fmt, ...) {
    /* The line is formatted whole and written in one call, so that the lines of processes sharing standard
     * error (unbuffered) do not interleave within a line. Past stdio, so that such a child can write a
     * line too, taking no lock. A line too long for the buffer goes out in pieces. */
    va_list args;

    int head =
        std::snprintf(error_line, sizeof(error_line), "%s [%li]: ", progname, static_cast<long>(getpid()));
    if (0 <= head && static_cast<size_t>(head) < sizeof(error_line)) {
        va_start(args, fmt);
        const int text =
            std::vsnprintf(error_line + head, sizeof(error_line) - static_cast<size_t>(head), fmt, args);
        va_end(args);
        const size_t len = static_cast<size_t>(head) + static_cast<size_t>(text);
        if (0 <= text && len < sizeof(error_line) - 1) {
            error_line[len] = '\n';
            for (size_t done = 0; done <= len;) {
                ssize_t n = write(STDERR_FILENO, error_line + done, len + 1 - done);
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
    // one for each thread, like the transport's error text that it goes into; strerror_r rather than
    // strerror, which allocates the text of a number the system does not know (a child that shares the
    // caller's memory must not, nor a report of running out of it)
    thread_local char buffer[1024];
    const int saved = errno;
    const size_t head = kvn_snprintf(buffer, sizeof(buffer), "[%d] ", errnum);
    char *text = buffer + head;
    const char *found = strerror_r(errnum, text, sizeof(buffer) - head);

    // the system's own texts are not copied into the buffer
    if (found != text)
        kvn_strlcpy(text, found, sizeof(buffer) - head);
    errno = saved;
    return buffer;
}

const char *strerror_from_system(unsigned long error) {
    return kvn_strerror(static_cast<int>(error));
}

void kvn_assert_fail(const char *text, const char *file, int line) {
    kvn_error("[file:%s,line:%d] assertion failed: %s", file, line, text);
    std::abort();
}
