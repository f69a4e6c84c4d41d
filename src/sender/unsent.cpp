// The unsent file: the values that could not be delivered, as input lines of the timestamped form that
// "-T -i FILE" reads back, appended under an exclusive lock so that several senders can share one file,
// and synced before the program ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log.h"
#include "sender.h"

namespace {

/* The limits of the line reader and of its token buffers. */
constexpr size_t LINE_MAX_LEN = 65535;
constexpr size_t FIELD_MAX_LEN = 2047;
constexpr size_t CLOCK_MAX_LEN = 31;
constexpr size_t VALUE_MAX_LEN = 65535;

int unsent_fd = -1;
int written;    /* values in the file */
int unreadable; /* of them, values that will not read back as they were */
int lost;       /* values that could not be written */

volatile sig_atomic_t stop_signal = 0;
pid_t stop_owner = 0; /* the sender's process id */

// A worker that gets a stop signal before it has its own handlers ends as it would with them, and stops
// no sender: a light worker shares the sender's memory.
void on_stop(int signal_number) {
    if (getpid() != stop_owner)
        _exit(SEND_ABORTED);
    stop_signal = signal_number;
}

// Whether a value comes back from its line unchanged: the reader's buffers cut longer fields, "-" stands
// for the default host, empty fields and a timestamp that is not a number make the line invalid (the
// sender itself only writes timestamps it accepted, or the time now), and line ends at the end of a value
// are trimmed.
bool reads_back(const char *host, const char *key, const char *clock, const char *value, size_t line_len) {
    size_t host_len = std::strlen(host), key_len = std::strlen(key), clock_len = std::strlen(clock),
           value_len = std::strlen(value);

    return 0 != host_len && host_len <= FIELD_MAX_LEN && 0 != std::strcmp(host, "-") && 0 != key_len &&
           key_len <= FIELD_MAX_LEN && clock_len <= CLOCK_MAX_LEN && SUCCEED == sender_clock_check(clock) &&
           0 != value_len && value_len <= VALUE_MAX_LEN &&
           NULL == std::strchr("\r\n", value[value_len - 1]) && line_len <= LINE_MAX_LEN;
}

KVN_NORETURN void unusable(const char *reason) {
    kvn_cfg_fatal("cannot use [%s] for the values that are not sent: %s", SENDER_UNSENT_FILE, reason);
}

int write_all(const char *text, size_t len) {
    while (0 != len) {
        ssize_t n = write(unsent_fd, text, len);

        if (-1 == n && EINTR == errno)
            continue;
        if (-1 == n)
            return FAIL;
        text += n;
        len -= static_cast<size_t>(n);
    }
    return SUCCEED;
}

} // namespace

void sender_unsent_open(void) {
    struct stat st;
    int flags;

    if (NULL == SENDER_UNSENT_FILE)
        return;

    // O_NONBLOCK: a FIFO must not hold the start; only a regular file is taken
    if (-1 == (unsent_fd = open(SENDER_UNSENT_FILE,
                                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600)))
        unusable(kvn_strerror(errno));
    if (-1 == fstat(unsent_fd, &st))
        unusable(kvn_strerror(errno));
    if (!S_ISREG(st.st_mode))
        unusable("not a regular file");
    if (-1 == (flags = fcntl(unsent_fd, F_GETFL)) || -1 == fcntl(unsent_fd, F_SETFL, flags & ~O_NONBLOCK))
        unusable(kvn_strerror(errno));

    // the lock is taken at every write; a file system without locks is found out now
    while (-1 == flock(unsent_fd, LOCK_EX))
        if (EINTR != errno)
            unusable(kvn_strerror(errno));
    (void)flock(unsent_fd, LOCK_UN);

    // a stop must not take the values held in memory with it; no restart, so that waits end at once
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    stop_owner = getpid();
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    (void)sigaction(SIGINT, &action, NULL);
    (void)sigaction(SIGTERM, &action, NULL);
}

int sender_stopping(void) {
    return 0 != stop_signal;
}

int sender_wait_stoppable(int fd, const struct timespec *timeout) {
    sigset_t stops, before;
    fd_set readable;
    int ret;

    /* The stop signals are held back until the wait has begun: one that comes just before it would
     * otherwise be handled first and then wait out the whole time. */
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    (void)sigprocmask(SIG_BLOCK, &stops, &before);
    if (0 != stop_signal) {
        ret = 0;
    } else {
        FD_ZERO(&readable);
        if (-1 != fd)
            FD_SET(fd, &readable);
        ret = pselect(-1 != fd ? fd + 1 : 0, -1 != fd ? &readable : NULL, NULL, NULL, timeout, &before);
        if (-1 == ret && EINTR == errno && 0 == stop_signal)
            ret = 1; /* another signal: the caller looks again */
        else if (-1 == ret && EINTR == errno)
            ret = 0;
        else if (-1 != ret)
            ret = 1;
    }
    (void)sigprocmask(SIG_SETMASK, &before, NULL);
    return ret;
}

int sender_unsent_enabled(void) {
    return -1 != unsent_fd;
}

void sender_unsent_check_input(int fd, const char *name) {
    struct stat in, out;

    if (-1 == unsent_fd || -1 == fstat(fd, &in) || -1 == fstat(unsent_fd, &out))
        return;
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        kvn_cfg_fatal("[%s] cannot be the input [%s]: the values not sent would be read again",
                      SENDER_UNSENT_FILE, name);
    }
}

void sender_unsent_add(sender_unsent_t *unsent, const char *host, const char *key, const char *clock,
                       const char *value, int line_no) {
    char now[32];

    if (NULL == clock) {
        kvn_snprintf(now, sizeof(now), "%lld", static_cast<long long>(time(NULL)));
        clock = now;
    }

    if (NULL == unsent->text) {
        unsent->alloc_len = 4096;
        unsent->text = static_cast<char *>(kvn_malloc(NULL, unsent->alloc_len));
        unsent->offset = 0;
    }

    size_t start = unsent->offset;

    put_string(&unsent->text, &unsent->alloc_len, &unsent->offset, host, 0);
    kvn_chrcpy_alloc(&unsent->text, &unsent->alloc_len, &unsent->offset, ' ');
    put_string(&unsent->text, &unsent->alloc_len, &unsent->offset, key, 0);
    kvn_chrcpy_alloc(&unsent->text, &unsent->alloc_len, &unsent->offset, ' ');
    put_string(&unsent->text, &unsent->alloc_len, &unsent->offset, clock, 0);
    kvn_chrcpy_alloc(&unsent->text, &unsent->alloc_len, &unsent->offset, ' ');
    put_string(&unsent->text, &unsent->alloc_len, &unsent->offset, value, 1);

    if (!reads_back(host, key, clock, value, unsent->offset - start)) {
        unsent->unreadable++;
        if (0 == line_no)
            ostrel_log(LOG_LVL_WARN, "the value will not read back from [%s] as it is", SENDER_UNSENT_FILE);
        else
            ostrel_log(LOG_LVL_WARN, "[line %d] the value will not read back from [%s] as it is", line_no,
                       SENDER_UNSENT_FILE);
    }
    kvn_chrcpy_alloc(&unsent->text, &unsent->alloc_len, &unsent->offset, '\n');
    unsent->count++;
}

void sender_unsent_write(sender_unsent_t *unsent) {
    struct stat st;
    int ret = FAIL;

    if (0 == unsent->count || -1 == unsent_fd) {
        sender_unsent_clean(unsent);
        return;
    }

    while (-1 == (ret = flock(unsent_fd, LOCK_EX)) && EINTR == errno)
        ;

    // Under the lock the end of the file is ours: a write that fails half-way is taken back, so that no
    // broken line is left for the next reader.
    if (-1 != ret && -1 != fstat(unsent_fd, &st)) {
        if (SUCCEED != (ret = write_all(unsent->text, unsent->offset))) {
            int error = errno;

            (void)ftruncate(unsent_fd, st.st_size);
            errno = error;
        }
    } else {
        ret = FAIL;
    }

    if (SUCCEED == ret) {
        written += unsent->count;
        unreadable += unsent->unreadable;
    } else {
        kvn_error("cannot write [%s]: %s", SENDER_UNSENT_FILE, kvn_strerror(errno));
        lost += unsent->count;
    }

    (void)flock(unsent_fd, LOCK_UN);
    sender_unsent_clean(unsent);
}

void sender_unsent_clean(sender_unsent_t *unsent) {
    unsent->offset = 0;
    if (NULL != unsent->text)
        unsent->text[0] = '\0';
    unsent->count = 0;
    unsent->unreadable = 0;
}

void sender_unsent_free(sender_unsent_t *unsent) {
    kvn_free(unsent->text);
    unsent->alloc_len = 0;
    sender_unsent_clean(unsent);
}

int sender_unsent_close(void) {
    if (-1 == unsent_fd)
        return SUCCEED;

    if (0 != written && -1 == fsync(unsent_fd)) {
        kvn_error("cannot sync [%s]: %s", SENDER_UNSENT_FILE, kvn_strerror(errno));
        lost += written;
        written = 0;
    }
    close(unsent_fd);
    unsent_fd = -1;

    if (0 != written)
        kvn_error("%d values were not sent; written to [%s]", written, SENDER_UNSENT_FILE);
    if (0 != unreadable)
        kvn_error("%d of them will not read back as they were: an empty field, the host \"-\", a field or "
                  "line longer than an input line takes, or a value that ends in a line end",
                  unreadable);
    if (0 != lost)
        kvn_error("%d values were not sent and could not be written to [%s]", lost, SENDER_UNSENT_FILE);

    return 0 == lost ? SUCCEED : FAIL;
}
