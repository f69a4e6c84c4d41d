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
/* 1 when a message of `level` passes the filter, so that a caller can skip preparing text nobody sees. */
int ostrel_log_enabled(int level);
/* The console line that logging `text` at `level` would print now ("progname [pid]: " and the level's
 * prefix, the text and a line end), made ahead into buf for a signal handler, which can only write(2) it.
 * Returns its length; 0 and an empty buf when the level is filtered out or the destination is not the
 * console. A text too long for buf is cut, the line end kept. */
size_t ostrel_log_console_line(int level, const char *text, char *buf, size_t size);

/* Log file and system log destinations. */
/* Identity of the process in the system log; NULL (the default) means the program name. */
extern const char *title_message;

/* Reopens standard input on /dev/null and standard output and standard error on `filename` (appending),
 * or on /dev/null when it is NULL or empty. Ends the process with 255 when the target cannot be opened. */
void redirect_std(const char *filename);

/* Logs the template of a numbered database error, filled with the following arguments, at LOG_LVL_ERR
 * as "[K%04d] %s". */
void ostrel_errlog(int code, ...);

/* The destinations behind the logging calls; for the log module's own use. The file destination's open
 * ends the process with 255 on failure; its write formats directly from `fmt`, uncut. */
int kvn_log_file_open(const char *filename);
void kvn_log_file_write(const char *fmt, va_list args) KVN_PRINTF(1, 0);
void kvn_log_file_close(void);
void kvn_log_syslog_open(void);
void kvn_log_syslog_write(int level, const char *message);
void kvn_log_syslog_close(void);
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
/* The same for whichever child of the process ends first; *handle receives its process id. With block 0
 * it returns at once: 0 with *handle 0 when no child has ended yet. */
int kvn_thread_wait_any(pid_t *handle, int block);

pid_t kvn_get_thread_id(void);
/* end of child processes */

/* Semaphore locks. */
/* One set of KVN_MUTEX_COUNT System V semaphores, found through a key made from CONFIG_FILE. A handle names
 * one semaphore of the set; a handle in zero-initialised storage is not live, and locking or unlocking it
 * does nothing.
 * What the set is for: one process family per configuration file. The parent creates the set (the log
 * file's lock, when it opens its log) before it forks, and its children use copies of its handles; they
 * may destroy them (close their log) when they are done, which leaves the set to the family, and the set
 * goes when the parent destroys its last handle. Separate programs started with the same configuration
 * file each re-create the set (the log file's lock is created with `forced` 1) and so take it away from
 * each other: the design does not support that. */
#define KVN_MUTEX_COUNT 10
/* The project identifier of the key; every program of the system uses the same one. */
#define KVN_MUTEX_PROJECT_ID 'o'
#define KVN_MUTEX_LOG 0

struct kvn_mutex_t {
    int lock_num;       /* 0 to KVN_MUTEX_COUNT - 1 */
    unsigned char live; /* 1 between a successful create and the destroy */
};

/* Makes `mutex` a live handle of lock `lock_num`. `forced` 1 removes an existing set with the same key
 * and creates it afresh; any other value attaches to it and waits up to 20 seconds for its creator to
 * initialise it. Returns 1 when the handle is ready, -1 on failure (after a message on standard error). */
int kvn_mutex_create_ext(kvn_mutex_t *mutex, int lock_num, unsigned char forced);
/* Take and release; a failure other than an interrupted wait ends the process with 255. */
void __kvn_mutex_lock(const char *file, int line, kvn_mutex_t *mutex);
void __kvn_mutex_unlock(const char *file, int line, kvn_mutex_t *mutex);
#define kvn_mutex_lock(mutex) __kvn_mutex_lock(kvn_file_name(__FILE__), __LINE__, mutex)
#define kvn_mutex_unlock(mutex) __kvn_mutex_unlock(kvn_file_name(__FILE__), __LINE__, mutex)
/* Makes the handle not live; destroying the last live handle of the process that created or attached the
 * set removes the set, while a forked child's destroy leaves it to its family. Returns 1. */
int kvn_mutex_destroy(kvn_mutex_t *mutex);
/* end of semaphore locks */
