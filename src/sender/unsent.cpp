// SPDX-License-Identifier: MIT
// The unsent file: the values that could not be delivered, as input lines of the timestamped form that
// "-T -i FILE" reads back, appended under an exclusive lock so that several senders can share one file,
// and synced before the program ends; and the values held in memory, which go to it also when memory runs
// out.
#include <fcntl.h>
#include <sys/file.h>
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
int cut;        /* unfinished last lines that other writers left, cut off before appending */

// The records that hold values, for the out-of-memory exit, which writes them out: one for each request
// slot, and one more. A record joins with its first value and leaves when it is released.
constexpr int HELD_MAX = SENDER_PARALLEL_MAX + 1;
sender_unsent_t *held[HELD_MAX];
int held_count;
// The record that a value is being added to, and its length before it: an exit that interrupts the
// adding writes the record without the unfinished line.
sender_unsent_t *adding;
size_t adding_start;

volatile sig_atomic_t stop_signal = 0;
pid_t stop_owner = 0; /* the sender's process id */

// A child of the sender (the name lookup's) that gets a stop signal ends at once; it stops no sender.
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

void hold(sender_unsent_t *unsent) {
    kvn_assert(held_count < HELD_MAX);
    held[held_count++] = unsent;
}

void release(const sender_unsent_t *unsent) {
    for (int i = 0; i < held_count; i++) {
        if (held[i] == unsent) {
            held[i] = held[--held_count];
            return;
        }
    }
}

// A writer that was ended in the middle of an append (SIGKILL, a crash, a power cut) leaves an unfinished
// last line, onto which the next append would run: two values made one line that reads back as another
// value. Under the lock, before appending, such a line is cut back to the last line end; it was not
// acknowledged either way. Nothing is allocated: this also runs when memory has run out. SUCCEED with
// *size the size of the file, which then ends whole (or is empty); FAIL when it cannot be read or cut
// (errno).
int end_whole(off_t *size) {
    static char tail[4096];
    struct stat st;

    if (-1 == fstat(unsent_fd, &st))
        return FAIL;
    *size = st.st_size;

    for (off_t end = st.st_size; 0 < end;) {
        const size_t len = static_cast<size_t>(end < static_cast<off_t>(sizeof(tail)) ? end : sizeof(tail));
        const off_t from = end - static_cast<off_t>(len);
        ssize_t n;

        while (-1 == (n = pread(unsent_fd, tail, len, from)) && EINTR == errno)
            ;
        if (-1 == n)
            return FAIL;
        if (static_cast<size_t>(n) != len) {
            errno = EIO; /* shorter than it was under the lock */
            return FAIL;
        }
        if (end == st.st_size && '\n' == tail[len - 1])
            return SUCCEED;

        const char *lf = static_cast<const char *>(memrchr(tail, '\n', len));

        end = NULL != lf ? from + (lf - tail) + 1 : from;
        if (NULL != lf || 0 == end) {
            if (-1 == ftruncate(unsent_fd, end))
                return FAIL;
            *size = end;
            cut++;
            return SUCCEED;
        }
    }
    return SUCCEED;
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

// Memory has run out: the values held go to the file before the exit, and what went where is reported as
// at the end. Only by the sender's own process: a child (the name lookup's) holds copies of its records.
void write_held(void) {
    if (-1 == unsent_fd || getpid() != stop_owner)
        return;
    if (NULL != adding) {
        // the value being added is not whole in its record
        adding->offset = adding_start;
        adding = NULL;
        lost++;
    }
    for (int i = 0; i < held_count; i++)
        sender_unsent_write(held[i]);
    (void)sender_unsent_close();
}

} // namespace

void sender_unsent_open(void) {
    struct stat st;
    int flags;

    if (NULL == SENDER_UNSENT_FILE)
        return;

    // O_NONBLOCK: a FIFO must not hold the start; only a regular file is taken. Read too: the end of the
    // file is looked at before each append.
    if (-1 == (unsent_fd = open(SENDER_UNSENT_FILE,
                                O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600)))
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

    // nor may running out of memory: what writing needs is at hand from now on (the descriptor, the lock
    // found to work, buffers outside the heap)
    kvn_set_out_of_memory_hook(write_held);
}

int sender_stopping(void) {
    return 0 != stop_signal;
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

    // the counts change only once the line is whole: memory can run out on the way
    adding = unsent;
    adding_start = NULL != unsent->text ? unsent->offset : 0;
    if (NULL == unsent->text) {
        hold(unsent);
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

    const bool readable = reads_back(host, key, clock, value, unsent->offset - start);

    kvn_chrcpy_alloc(&unsent->text, &unsent->alloc_len, &unsent->offset, '\n');
    adding = NULL;
    unsent->count++;

    if (!readable) {
        unsent->unreadable++;
        if (0 == line_no)
            ostrel_log(LOG_LVL_WARN, "the value will not read back from [%s] as it is", SENDER_UNSENT_FILE);
        else
            ostrel_log(LOG_LVL_WARN, "[line %d] the value will not read back from [%s] as it is", line_no,
                       SENDER_UNSENT_FILE);
    }
}

void sender_unsent_write(sender_unsent_t *unsent) {
    int ret = FAIL;

    if (0 == unsent->count || -1 == unsent_fd) {
        sender_unsent_clean(unsent);
        return;
    }

    while (-1 == (ret = flock(unsent_fd, LOCK_EX)) && EINTR == errno)
        ;

    // Under the lock the end of the file is ours: it is made to end whole, and a write that fails half-way
    // is taken back, so that no broken line is left for the next reader.
    off_t size;

    if (-1 != ret && SUCCEED == end_whole(&size)) {
        if (SUCCEED != (ret = write_all(unsent->text, unsent->offset))) {
            int error = errno;

            (void)ftruncate(unsent_fd, size);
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
    release(unsent);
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
    if (0 != cut)
        kvn_error(
            "%d values that a sender ended while writing left unfinished at the end of [%s] were cut off",
            cut, SENDER_UNSENT_FILE);

    return 0 == lost ? SUCCEED : FAIL;
}
