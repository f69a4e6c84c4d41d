// SPDX-License-Identifier: MIT
/* The log file destination (shared by processes under lock 0, limited in size, turned over to ".old"),
 * the system log destination, the redirection of the standard streams and numbered database errors. */
#include "log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

const char *title_message = NULL;

namespace {

constexpr size_t max_path = 2048;
constexpr int64_t megabyte = 1048576;

char log_filename[max_path];
kvn_mutex_t log_lock;
/* Size of the file at this process's previous message; a smaller size means another process (or this
 * one) turned the file over since. */
uint64_t last_seen_size = 0;

/* The prefix of every log file line: process id, local date and time with milliseconds. */
struct line_prefix {
    char text[64];

    line_prefix() {
        struct timeval tv;
        struct tm tm;
        gettimeofday(&tv, NULL);
        localtime_r(&tv.tv_sec, &tm);
        kvn_snprintf(text, sizeof(text), "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld ",
                     static_cast<long>(kvn_get_thread_id()), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec / 1000));
    }
};

/* The descriptor of an opened log file, closed when it goes out of scope. */
struct fd_holder {
    int fd;
    explicit fd_holder(int value) : fd(value) {}
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    ~fd_holder() {
        if (-1 != fd)
            close(fd);
    }
};

int open_append(const char *name) {
    int fd;
    while (-1 == (fd = open(name, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) && EINTR == errno)
        ;
    return fd;
}

/* One line: the prefix, the text and a line feed, in a single write so that a reader never sees a part.
 * Nothing is allocated: this runs under the lock, and a failed allocation would log through it again. */
void write_line(int fd, const char *text) {
    line_prefix prefix;
    struct iovec parts[3] = {{prefix.text, strlen(prefix.text)},
                             {const_cast<char *>(text), strlen(text)},
                             {const_cast<char *>("\n"), 1}};
    struct iovec *part = parts;
    for (size_t left = ARRSIZE(parts); 0 < left;) {
        ssize_t n = writev(fd, part, static_cast<int>(left));
        if (-1 == n && EINTR == errno)
            continue;
        if (0 >= n)
            return;
        /* a short write goes on from where it stopped */
        size_t done = static_cast<size_t>(n);
        for (; 0 < left && done >= part->iov_len; part++, left--)
            done -= part->iov_len;
        if (0 < left) {
            part->iov_base = static_cast<char *>(part->iov_base) + done;
            part->iov_len -= done;
        }
    }
}

void turn_over(void) {
    /* Room for the whole suffix: cut to the name's own limit, the old name of the longest names would be
     * the log file itself, which the removal below would delete. */
    char old_name[max_path + sizeof(".old") - 1];
    kvn_snprintf(old_name, sizeof(old_name), "%s.old", log_filename);
    remove(old_name);
    if (0 == rename(log_filename, old_name))
        return;

    int rename_error = errno;
    fd_holder file(open(log_filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (-1 == file.fd)
        return;
    /* Room for both names and the error text; made on the stack, as nothing is allocated under the lock. */
    char text[2 * max_path + 2048];
    kvn_snprintf(text, sizeof(text), "cannot rename log file \"%s\" to \"%s\": %s", log_filename, old_name,
                 kvn_strerror(rename_error));
    write_line(file.fd, text);
    kvn_snprintf(text, sizeof(text),
                 "Logfile \"%s\" size reached configured limit LogFileSize. Renaming the logfile to "
                 "\"%s\" and starting a new logfile failed. The logfile was truncated and started from "
                 "beginning.",
                 log_filename, old_name);
    write_line(file.fd, text);
}

/* The size test under the lock: the limit in bytes is computed in 64 bits, so limits of 2048 megabytes
 * and more and files beyond 2 GiB are handled. */
void check_size(void) {
    struct stat st;
    if (0 == CONFIG_LOG_FILE_SIZE || 0 != stat(log_filename, &st))
        return;

    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (static_cast<int64_t>(st.st_size) > static_cast<int64_t>(CONFIG_LOG_FILE_SIZE) * megabyte)
        turn_over();
    if (size < last_seen_size)
        redirect_std(log_filename);
    last_seen_size = size;
}

} // namespace

int kvn_log_file_open(const char *filename) {
    if (max_path <= strlen(filename)) {
        kvn_error("too long path for logfile");
        exit(255);
    }
    if (-1 == kvn_mutex_create_ext(&log_lock, KVN_MUTEX_LOG, 1)) {
        kvn_error("unable to create mutex for log file");
        exit(255);
    }

    fd_holder file(open_append(filename));
    if (-1 == file.fd) {
        kvn_error("unable to open log file [%s]: %s", filename, kvn_strerror(errno));
        /* The set would otherwise stay in the system after this process. */
        kvn_mutex_destroy(&log_lock);
        exit(255);
    }
    kvn_strlcpy(log_filename, filename, sizeof(log_filename));
    return SUCCEED;
}

void kvn_log_file_write(const char *fmt, va_list args) {
    /* Formatted before the lock is taken: running out of memory here is logged through this function,
     * and the lock is not recursive. An ordinary message is formatted without allocating, since the
     * out-of-memory report itself comes here: needing memory for it would report again and again until
     * the stack ran out (off the stack, and one for each thread, as the console's). Only a longer message is
     * formatted anew into a heap text, uncut. */
    thread_local char fixed[65536];
    va_list copy;
    va_copy(copy, args);
    int len = vsnprintf(fixed, sizeof(fixed), fmt, copy);
    va_end(copy);
    char *heap = NULL;
    if (0 > len)
        fixed[sizeof(fixed) - 1] = '\0';
    else if (sizeof(fixed) <= static_cast<size_t>(len))
        heap = kvn_dvsprintf(NULL, fmt, args);
    const char *message = NULL != heap ? heap : fixed;

    kvn_mutex_lock(&log_lock);
    check_size();

    /* A file that cannot be opened loses the message, silently: there is nowhere to report it. */
    fd_holder file(open_append(log_filename));
    if (-1 != file.fd)
        write_line(file.fd, message);

    kvn_mutex_unlock(&log_lock);
    kvn_free(heap);
}

void kvn_log_file_close(void) {
    kvn_mutex_destroy(&log_lock);
}

void kvn_log_syslog_open(void) {
    openlog(title_message, LOG_PID, LOG_DAEMON);
}

void kvn_log_syslog_write(int level, const char *message) {
    int priority;
    switch (level) {
    case LOG_LVL_CRIT:
        priority = LOG_CRIT;
        break;
    case LOG_LVL_ERR:
        priority = LOG_ERR;
        break;
    case LOG_LVL_WARN:
        priority = LOG_WARNING;
        break;
    case LOG_LVL_DEBUG:
        priority = LOG_DEBUG;
        break;
    case LOG_LVL_INFO:
        priority = LOG_INFO;
        break;
    default:
        return;
    }
    syslog(priority, "%s", message);
}

void kvn_log_syslog_close(void) {
    closelog();
}

void redirect_std(const char *filename) {
    close(STDIN_FILENO);
    int in = open("/dev/null", O_RDONLY);
    if (STDIN_FILENO < in) {
        dup2(in, STDIN_FILENO);
        close(in);
    }

    const bool to_file = NULL != filename && '\0' != *filename;
    const char *path = to_file ? filename : "/dev/null";
    int fd = to_file ? open(path, O_WRONLY | O_APPEND | O_CREAT, 0666) : open(path, O_WRONLY);
    if (-1 == fd) {
        kvn_error("cannot open [%s]: %s", path, kvn_strerror(errno));
        exit(255);
    }

    /* What is buffered belongs to the old targets. */
    fflush(stdout);
    fflush(stderr);
    if (-1 == dup2(fd, STDERR_FILENO))
        kvn_error("cannot redirect stderr to [%s]", path);
    if (-1 == dup2(fd, STDOUT_FILENO))
        kvn_error("cannot redirect stdout to [%s]", path);
    /* The descriptor may itself be one of the standard ones when they were closed before. */
    if (STDERR_FILENO < fd)
        close(fd);
}

void ostrel_errlog(int code, ...) {
    va_list args;
    char *text;

    va_start(args, code);
    switch (code) {
    case 3001:
        text = kvn_dvsprintf(NULL, "connection to database '%s' failed: [%d] %s", args);
        break;
    case 3002:
        text = kvn_dvsprintf(NULL, "cannot create database '%s': [%d] %s", args);
        break;
    case 3003:
        text = kvn_dvsprintf(NULL, "no connection to the database", args);
        break;
    case 3004:
        text = kvn_dvsprintf(NULL, "cannot close database: [%d] %s", args);
        break;
    case 3005:
        text = kvn_dvsprintf(NULL, "query failed: [%d] %s [%s]", args);
        break;
    case 3006:
        text = kvn_dvsprintf(NULL, "fetch failed: [%d] %s", args);
        break;
    default:
        text = kvn_dvsprintf(NULL, "unknown error", args);
        break;
    }
    va_end(args);

    ostrel_log(LOG_LVL_ERR, "[K%04d] %s", code, text);
    kvn_free(text);
}
