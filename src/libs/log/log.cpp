// The four logging calls: the level filter, the destination state and the console destination. The file
// and system-log destinations (log_file.cpp) sit behind the same calls.
#include <cstdio>

#include "log.h"

namespace {

int log_level = LOG_LVL_WARN;
int log_type = LOG_DEST_CONSOLE;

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
    static char message[65536];
    va_start(args, fmt);
    kvn_vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    if (log_type == LOG_DEST_SYSLOG) {
        kvn_log_syslog_write(level, message);
        return;
    }
    kvn_error("%s%s", console_prefix(level), message);
}
