// SPDX-License-Identifier: MIT
// The four logging calls: the level filter, the destination state and the console destination. The file
// and system-log destinations (log_file.cpp) sit behind the same calls.
#include <unistd.h>

#include <cstdio>

#include "log.h"

namespace {

int log_level = LOG_LVL_WARN;
int log_type = LOG_DEST_CONSOLE;

/* The message being logged to the console or the system log by this thread, off the stack like the error
 * line it goes into (see kvn_error). */
thread_local char log_message[65536];

const char *console_prefix(int level) {
    switch (level) {
    case LOG_LVL_CRIT:
        return "ERROR: ";
    case LOG_LVL_ERR:
        return "Error: ";
    case LOG_LVL_WARN:
        return "Warning: ";
    case LOG_LVL_DEBUG:
        return "DEBUG: ";
    default:
        return "";
    }
}

bool passes_filter(int level) {
    if (level == LOG_LVL_INFO)
        return true;
    return level != LOG_LVL_EMPTY && level <= log_level;
}

} // namespace

int ostrel_open_log(int type, int level, const char *filename) {
    log_level = level;
    if (level == LOG_LVL_EMPTY)
        return SUCCEED;
    if (type == LOG_DEST_FILE && filename == nullptr)
        type = LOG_DEST_SYSLOG;
    switch (type) {
    case LOG_DEST_SYSLOG:
        kvn_log_syslog_open();
        log_type = LOG_DEST_SYSLOG;
        break;
    case LOG_DEST_FILE:
        kvn_log_file_open(filename);
        log_type = LOG_DEST_FILE;
        break;
    default:
        /* a console request does not undo an earlier system log or file destination */
        break;
    }
    return SUCCEED;
}

/* The destination stays: later messages still go where they went, a file's without the lock. */
void ostrel_close_log(void) {
    switch (log_type) {
    case LOG_DEST_SYSLOG:
        kvn_log_syslog_close();
        break;
    case LOG_DEST_FILE:
        kvn_log_file_close();
        break;
    default:
        break;
    }
}

void ostrel_set_log_level(int level) {
    log_level = level;
}

int ostrel_log_enabled(int level) {
    return passes_filter(level) ? 1 : 0;
}

size_t ostrel_log_console_line(int level, const char *text, char *buf, size_t size) {
    kvn_assert(0 < size);
    buf[0] = '\0';
    if (!passes_filter(level) || log_type != LOG_DEST_CONSOLE)
        return 0;
    const size_t len = kvn_snprintf(buf, size, "%s [%li]: %s%s\n", progname, static_cast<long>(getpid()),
                                    console_prefix(level), text);
    /* a line cut by the buffer still ends as a line */
    if (0 < len)
        buf[len - 1] = '\n';
    return len;
}

void __kvn_ostrel_log(int level, const char *fmt, ...) {
    if (!passes_filter(level))
        return;
    va_list args;
    if (log_type == LOG_DEST_FILE) {
        va_start(args, fmt);
        kvn_log_file_write(fmt, args);
        va_end(args);
        return;
    }
    va_start(args, fmt);
    kvn_vsnprintf(log_message, sizeof(log_message), fmt, args);
    va_end(args);
    if (log_type == LOG_DEST_SYSLOG) {
        kvn_log_syslog_write(level, log_message);
        return;
    }
    kvn_error("%s%s", console_prefix(level), log_message);
}
