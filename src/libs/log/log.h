/* Logging (levels, the filter, console, file and system-log destinations), child processes and the
 * semaphore locks that processes sharing a log file use. */
#pragma once

#include "common.h"

/* Log levels and destinations. */
#define LOG_LVL_EMPTY 0
#define LOG_LVL_CRIT 1
#define LOG_LVL_ERR 2
#define LOG_LVL_WARN 3
#define LOG_LVL_DEBUG 4
#define LOG_LVL_INFO 127

#define LOG_DEST_CONSOLE 0
#define LOG_DEST_SYSLOG 1
#define LOG_DEST_FILE 2

/* The four logging calls. */
int ostrel_open_log(int type, int level, const char *filename);
void ostrel_close_log(void);
void ostrel_set_log_level(int level);
void __kvn_ostrel_log(int level, const char *fmt, ...) KVN_PRINTF(2, 3);
#define ostrel_log __kvn_ostrel_log

/* Log file and system log destinations. */
/* end of log file and system log destinations */

/* Child processes. */
/* end of child processes */

/* Semaphore locks. */
/* end of semaphore locks */
