// The four logging calls: the level filter and the console destination. The file and system-log
// destinations plug in behind the same calls.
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
    /* the file and system-log destinations are not available yet: the log stays where it is */
    (void)type;
    return SUCCEED;
}

void ostrel_close_log(void) {}

void ostrel_set_log_level(int level) {
    log_level = level;
}

void __kvn_ostrel_log(int level, const char *fmt, ...) {
    if (!passes_filter(level))
        return;
    static char message[65536];
    va_list args;
    va_start(args, fmt);
    kvn_vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    (void)log_type;
    kvn_error("%s%s", console_prefix(level), message);
}
