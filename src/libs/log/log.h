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
#include <sys/types.h>

/* What a starter hands to an entry function: number (0 in the sender, read by no entry) and the entry's
 * own argument record. */
struct kvn_thread_args_t {
    int number;
    void *args;
};

/* Entry of a child: receives the kvn_thread_args_t pointer given to kvn_thread_start. */
typedef void (*kvn_thread_entry_t)(void *args);

/* fork() after flushing standard output and standard error; the child variant also resets SIGCHLD to
 * its default in the child. */
pid_t kvn_fork(void);
pid_t kvn_child_fork(void);

/* Runs entry(args) in a child that then exits with 0; the handle is the child's process id, -1 when the
 * fork failed ("failed to fork: %s" on standard error). */
pid_t kvn_thread_start(kvn_thread_entry_t entry, kvn_thread_args_t *args);

/* Waits for the child and returns its exit status byte; a child ended by a signal gives 255 (with a
 * warning naming the signal); -1 when waiting fails ("Error on thread waiting." on standard error). */
int kvn_thread_wait(pid_t handle);

pid_t kvn_get_thread_id(void);
/* end of child processes */

/* Semaphore locks. */
/* end of semaphore locks */
