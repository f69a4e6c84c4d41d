// SPDX-License-Identifier: MIT
/* The log file destination (line prefix, size limit and ".old" turnover, writers in several processes),
 * the system log destination against a real datagram socket, redirect_std and ostrel_errlog. Every
 * scenario runs in a child process, since the log destination of a process cannot be taken back. */
#include <csignal>
#include <functional>
#include <map>
#include <regex>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>

#include "ipc_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. The Clang test is
// nested because a compiler that lacks __has_feature could not parse its use within the same
// condition.
#define LOG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOG_TEST_ASAN 1
#endif
#endif

#ifdef LOG_TEST_ASAN
/* Under AddressSanitizer a failed allocation returns NULL, as it does without it, instead of ending the
 * program; no other test here allocates anywhere near the cap. */
extern "C" const char *__asan_default_options(void);
// The sanitizer runtime calls this at startup. The cap of 256 MB lies below the 384 MiB that
// OutOfMemoryWhileFormattingIsLogged asks for, so that request fails.
extern "C" const char *__asan_default_options(void) {
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}
#endif

namespace {

constexpr uint64_t MiB = 1048576;
// Both units are 64 bits wide, so a product such as 4 * GiB, which is 4294967296, does not wrap to
// 0.
constexpr uint64_t GiB = 1024 * MiB;

class log_file_test : public ipc_fixture {
protected:
    void SetUp() override {
        // The paths below are built from dir_, so the fixture's own set-up has to come first.
        ipc_fixture::SetUp();
        log_ = dir_ + "/test.log";
        old_ = log_ + ".old";
    }
    std::string log_;
    std::string old_;
};

// Splits at line feeds and drops them. "a\nb" gives "a" and "b<no line feed>": the mark makes an
// unfinished last line fail any comparison with the expected text. Empty text gives no lines at
// all.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; std::string::npos != (nl = text.find('\n', start)); start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size())
        lines.push_back(text.substr(start) + "<no line feed>");
    return lines;
}

struct log_line {
    long pid = -1;
    // Keeps the padding in front of the process id, so that a test can compare the width of the
    // field as well as the number.
    std::string pid_field;
    std::string stamp; /* "YYYYMMDD:HHMMSS" */
    std::string message;
};

/* Splits a log file line into its prefix fields and the message; pid -1 when the prefix is malformed. */
log_line parse_line(const std::string &line) {
    // In "  1234:YYYYMMDD:HHMMSS.123 hello" the first group is "  1234" with its padding, the
    // second "1234", the third the date and time up to the point. Being static, the expression is
    // compiled only once for the thousands of lines some tests parse.
    static const std::regex prefix("^( *([0-9]+)):([0-9]{8}:[0-9]{6})\\.[0-9]{3} ");
    log_line out;
    std::smatch m;
    if (!std::regex_search(line, m, prefix)) {
        out.message = line;
        return out;
    }
    out.pid_field = m[1];
    out.pid = std::stol(m[2]);
    out.stamp = m[3];
    // The prefix ends with exactly one space, so further spaces at the start belong to the
    // message.
    out.message = m.suffix();
    return out;
}

std::vector<std::string> messages_of(const std::string &path) {
    std::vector<std::string> messages;
    for (const std::string &line : lines_of(read_file(path))) {
        log_line parsed = parse_line(line);
        // A malformed line stays in the result with a mark instead of being left out, so that both
        // the count and the comparison of messages reveal it.
        messages.push_back(-1 == parsed.pid ? "<bad prefix> " + line : parsed.message);
    }
    return messages;
}

// Gives the format of log_line::stamp. The fields have a fixed width and run from year to second,
// so comparing two stamps as strings compares them as times.
std::string local_stamp(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y%m%d:%H%M%S", &tm);
    return buf;
}

// A missing file counts as size 0, the same as an empty one; use exists() where the difference
// matters.
uint64_t file_size(const std::string &path) {
    struct stat st;
    return 0 == stat(path.c_str(), &st) ? static_cast<uint64_t>(st.st_size) : 0;
}

bool exists(const std::string &path) {
    struct stat st;
    return 0 == stat(path.c_str(), &st);
}

/* A file of the given size without writing its bytes. */
void make_sparse(const std::string &path, uint64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT leaves only this helper. The calling test records the failure but runs on.
    ASSERT_NE(-1, fd);
    // Extending the emptied file leaves a hole that reads as zero bytes, so even the cases of
    // several gigabytes take up almost no disk space.
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size)));
    close(fd);
}

// Compares device and inode, as a descriptor does not tell under which name it was opened. It is
// false when nothing exists at the path.
bool same_file(int fd, const std::string &path) {
    struct stat a, b;
    return 0 == fstat(fd, &a) && 0 == stat(path.c_str(), &b) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The messages are full of brackets and dots, which the exit tests would otherwise read as pattern
// syntax: "[2]" becomes "\[2\]".
std::string escape_regex(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (std::string::npos != std::string(".[]()*+?{}|^$\\").find(c))
            out += '\\';
        out += c;
    }
    return out;
}

/* Keeps copies of the standard descriptors so that a redirection can be undone before asserting. */
class std_streams_saver {
public:
    std_streams_saver() {
        // Text buffered so far belongs to the original streams, so it is written out before a
        // redirection can move it elsewhere.
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 3; i++)
            saved_[i] = dup(i);
    }
    std_streams_saver(const std_streams_saver &) = delete;
    std_streams_saver &operator=(const std_streams_saver &) = delete;
    ~std_streams_saver() {
        // Covers the ways out of a test that skip the explicit restore, such as a failed ASSERT.
        restore();
    }
    void restore() {
        // Text buffered during the redirection has to leave before the descriptors move back, or
        // it would appear on the original streams.
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 3; i++) {
            // Restoring marks the copy as used, so a second call, usually the one from the
            // destructor, does nothing. A descriptor that could not be copied is skipped in the
            // same way.
            if (-1 != saved_[i]) {
                dup2(saved_[i], i);
                close(saved_[i]);
                saved_[i] = -1;
            }
        }
    }

private:
    int saved_[3] = {-1, -1, -1};
};

TEST_F(log_file_test, OpenFailuresEndTheProcess) {
    struct open_case {
        std::string name;
        std::string message;
        bool unprivileged; /* run as an ordinary user, whom the directory's permissions stop */
    };
    // One character below the refused length of 2048: this name passes the logger's own length
    // check and reaches the system, which rejects it with error 36.
    const std::string long_name(2047, 'a');
    const std::string read_only = dir_ + "/read-only";
    ASSERT_EQ(0, mkdir(read_only.c_str(), 0555));
    // An ordinary user must be able to pass through dir_, so that the refusal comes from the
    // read-only directory inside it.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    const open_case cases[] = {
        {std::string(2048, 'a'), "too long path for logfile", false},
        {long_name, "unable to open log file [" + long_name + "]: [36] File name too long", false},
        {dir_ + "/missing/x.log",
         "unable to open log file [" + dir_ + "/missing/x.log]: [2] No such file or directory", false},
        {config_ + "/x.log", "unable to open log file [" + config_ + "/x.log]: [20] Not a directory", false},
        {read_only + "/x.log", "unable to open log file [" + read_only + "/x.log]: [13] Permission denied",
         true},
    };
    for (const open_case &c : cases) {
        // Cut because two of the cases carry names of about 2000 characters.
        SCOPED_TRACE(c.message.substr(0, 60));
        // Permissions do not stop root, so the child first becomes an ordinary user for the case
        // that depends on them. If that switch fails it exits with 3, which does not match the
        // expected 255. An open that returns also fails the test, because the statement has to end
        // the process.
        EXPECT_EXIT(
            {
                if (c.unprivileged && 0 == geteuid() && 0 != setresuid(65534, 65534, 65534))
                    _exit(3);
                ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, c.name.c_str());
            },
            ::testing::ExitedWithCode(255), "\\]: " + escape_regex(c.message) + "\n");
        /* The lock made for the file does not outlive the failed start. */
        EXPECT_FALSE(set_exists(key_));
    }
}

/* Without its lock the file log does not start. */
TEST_F(log_file_test, LockThatCannotBeMadeEndsTheProcess) {
    // Two channels keep apart why the scenario could not be set up and what the logger itself
    // wrote to standard error.
    int reason[2], err[2];
    ASSERT_EQ(0, pipe(reason));
    ASSERT_EQ(0, pipe(err));
    pid_t pid = fork();
    if (0 == pid) {
        close(reason[0]);
        close(err[0]);
        // An empty string means that the child now has its own semaphore limits, under which no
        // set can be created.
        std::string why = ipc_namespace_without_sets();
        if (!why.empty()) {
            ssize_t rc = write(reason[1], why.data(), why.size());
            (void)rc;
            _exit(77);
        }
        dup2(err[1], STDERR_FILENO);
        ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, log_.c_str());
        // Reached only when the open wrongly returns; status 0 then fails the check for 255.
        _exit(0);
    }
    ASSERT_NE(-1, pid);
    // The parent gives up its write ends, or the reads below would wait for data from itself after
    // the child has ended.
    close(reason[1]);
    close(err[1]);
    std::string text;
    char buf[1024];
    // Standard error is drained to its end before waiting, so a child with much to say cannot
    // block on a full pipe while the parent waits for it.
    for (ssize_t n; 0 < (n = read(err[0], buf, sizeof(buf)));)
        text.append(buf, static_cast<size_t>(n));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    char why[512] = "";
    ssize_t n = read(reason[0], why, sizeof(why) - 1);
    close(reason[0]);
    close(err[0]);
    ASSERT_TRUE(WIFEXITED(status));
    if (77 == WEXITSTATUS(status)) {
        // An empty or failed read gives 0 or -1, and both end the text at index 0.
        why[n > 0 ? n : 0] = '\0';
        GTEST_SKIP() << "no semaphore limits of our own: " << why;
    }
    EXPECT_EQ(255, WEXITSTATUS(status));
    // The first line gives the system's reason, the second what it means for the log.
    EXPECT_TRUE(contains(text, "]: cannot create Semaphore: [28] No space left on device\n"));
    EXPECT_TRUE(contains(text, "]: unable to create mutex for log file\n"));
    // The lock is made before the file, so a start that fails on the lock leaves no file behind.
    EXPECT_FALSE(exists(log_));
}

TEST_F(log_file_test, LevelEmptyPreparesNothing) {
    EXPECT_IN_CHILD([&] {
        EXPECT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_EMPTY, log_.c_str()));
        EXPECT_FALSE(exists(log_));
        EXPECT_FALSE(set_exists(key_));
        stderr_capture err;
        ostrel_log(LOG_LVL_INFO, "still on the console");
        // With nothing opened, the process keeps its console destination, and INFO passes even at
        // the EMPTY level.
        EXPECT_TRUE(contains(err.text(), "]: still on the console\n"));
        EXPECT_FALSE(exists(log_));
    });
}

TEST_F(log_file_test, LinesCarryProcessDateAndTime) {
    EXPECT_IN_CHILD([&] {
        CONFIG_LOG_FILE_SIZE = 1;
        const std::string long_text(100000, 'x');
        // the clock the log reads: time() may run up to a tick behind it
        struct timeval tv;
        gettimeofday(&tv, NULL);
        time_t before = tv.tv_sec;
        ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, log_.c_str()));
        EXPECT_TRUE(set_exists(key_));
        ostrel_log(LOG_LVL_WARN, "hello %s %d", "world", 7);
        ostrel_log(LOG_LVL_DEBUG, "dropped by the level");
        ostrel_log(LOG_LVL_INFO, "information");
        ostrel_log(LOG_LVL_CRIT, "%s", long_text.c_str());
        gettimeofday(&tv, NULL);
        time_t after = tv.tv_sec;

        std::vector<std::string> lines = lines_of(read_file(log_));
        ASSERT_EQ(3u, lines.size());
        char pid_field[32];
        kvn_snprintf(pid_field, sizeof(pid_field), "%6li", static_cast<long>(getpid()));
        const char *expected[] = {"hello world 7", "information", long_text.c_str()};
        for (size_t i = 0; i < lines.size(); i++) {
            log_line line = parse_line(lines[i]);
            EXPECT_EQ(pid_field, line.pid_field) << lines[i].substr(0, 40);
            EXPECT_LE(local_stamp(before), line.stamp);
            EXPECT_GE(local_stamp(after), line.stamp);
            EXPECT_EQ(expected[i], line.message);
        }

        /* Closing removes the lock; later messages still reach the file, and a new open works. */
        ostrel_close_log();
        EXPECT_FALSE(set_exists(key_));
        ostrel_log(LOG_LVL_WARN, "after close");
        ostrel_close_log();
        EXPECT_EQ("after close", messages_of(log_).back());
        ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, log_.c_str()));
        EXPECT_TRUE(set_exists(key_));
        ostrel_log(LOG_LVL_WARN, "reopened");
        EXPECT_EQ("reopened", messages_of(log_).back());
        ostrel_close_log();
        EXPECT_FALSE(set_exists(key_));
    });
}

/* The size test: strictly greater than the limit turns over; the limit is computed in 64 bits. */
TEST_F(log_file_test, SizeLimitTurnsTheFileOver) {
    struct size_case {
        int limit_mb;
        uint64_t size;
        bool turned;
    };
    // The large limits expose narrow arithmetic. 2048 MB is 2147483648, one more than a signed
    // 32-bit number holds, and 4096 MB is 4294967296, which becomes 0 in 32 bits, so the file of 3
    // GiB would wrongly turn over. A limit of 0 switches the turnover off, whatever the size.
    const size_case cases[] = {
        {1, MiB, false},           {1, MiB + 1, true},     {2048, 2 * GiB, false},
        {2048, 2 * GiB + 1, true}, {4096, 3 * GiB, false}, {4096, 4 * GiB + 1, true},
        {1, 3 * GiB, true},        {0, 3 * GiB, false},    {0, MiB + 1, false},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit_mb) + " MB, size " + std::to_string(c.size));
        make_sparse(log_, c.size);
        // A turnover has to replace this older copy; without one it must stay as it is.
        write_file(old_, "stale\n");
        EXPECT_IN_CHILD([&] {
            CONFIG_LOG_FILE_SIZE = c.limit_mb;
            ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, log_.c_str()));
            ostrel_log(LOG_LVL_WARN, "next");
            ostrel_close_log();
        });
        if (c.turned) {
            // The size is exactly the one from before: the message that triggers the turnover goes
            // to the new file and adds nothing to the old one.
            EXPECT_EQ(c.size, file_size(old_));
            EXPECT_EQ(std::vector<std::string>{"next"}, messages_of(log_));
        } else {
            EXPECT_EQ("stale\n", read_file(old_));
            uint64_t size = file_size(log_);
            ASSERT_LT(c.size, size);
            // Only the bytes past the original size are read, as the hole in front of them can be
            // 3 GiB long.
            std::string tail(size - c.size, '\0');
            int fd = open(log_.c_str(), O_RDONLY);
            ASSERT_EQ(static_cast<ssize_t>(tail.size()),
                      pread(fd, tail.data(), tail.size(), static_cast<off_t>(c.size)));
            close(fd);
            // The last byte is the line feed, which parse_line would otherwise leave in the
            // message.
            EXPECT_EQ("next", parse_line(tail.substr(0, tail.size() - 1)).message);
        }
        unlink(log_.c_str());
        unlink(old_.c_str());
    }
}

/* A file found smaller than at the previous message moves the standard streams to it, but only while a
 * limit is set. */
TEST_F(log_file_test, ShrunkFileRedirectsStandardStreams) {
    struct shrink_case {
        int limit_mb;
        bool redirected;
    };
    const shrink_case cases[] = {{1, true}, {0, false}};
    for (const shrink_case &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit_mb));
        EXPECT_IN_CHILD([&] {
            CONFIG_LOG_FILE_SIZE = c.limit_mb;
            ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, log_.c_str()));
            ostrel_log(LOG_LVL_WARN, "first");
            // The first message finds a new, empty file, and nothing can be smaller than that.
            // This one finds a line there, so the truncation below counts as shrinking.
            ostrel_log(LOG_LVL_WARN, "second");
            std_streams_saver saved;
            ASSERT_EQ(0, truncate(log_.c_str(), 0));
            ostrel_log(LOG_LVL_WARN, "third");
            // The answers are only noted while the streams may point into the log; a check failing
            // here would print into the file under test.
            bool out = same_file(STDOUT_FILENO, log_), err = same_file(STDERR_FILENO, log_);
            bool in = same_file(STDIN_FILENO, "/dev/null");
            saved.restore();
            EXPECT_EQ(c.redirected, out);
            EXPECT_EQ(c.redirected, err);
            if (c.redirected) {
                // Standard input moves to /dev/null together with the other two. Without a
                // redirection it is whatever the test was started with, so nothing is checked.
                EXPECT_TRUE(in);
            }
            EXPECT_EQ(std::vector<std::string>{"third"}, messages_of(log_));
            ostrel_close_log();
        });
        unlink(log_.c_str());
    }
}

TEST_F(log_file_test, OwnTurnoverRedirectsAtTheNextMessage) {
    // One byte over the limit of 1 MB, so the very first message turns the file over.
    make_sparse(log_, MiB + 1);
    EXPECT_IN_CHILD([&] {
        CONFIG_LOG_FILE_SIZE = 1;
        ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, log_.c_str()));
        std_streams_saver saved;
        ostrel_log(LOG_LVL_WARN, "turns over");
        // Sampled between the two messages. The first finds 1048577 bytes and turns the file over,
        // but leaves the streams alone; the second finds just one line in the new file, which is
        // less, and only then do they move.
        bool after_turnover = same_file(STDERR_FILENO, log_);
        ostrel_log(LOG_LVL_WARN, "finds it smaller");
        bool out = same_file(STDOUT_FILENO, log_), err = same_file(STDERR_FILENO, log_);
        saved.restore();
        EXPECT_EQ(MiB + 1, file_size(old_));
        EXPECT_FALSE(after_turnover);
        EXPECT_TRUE(out);
        EXPECT_TRUE(err);
        EXPECT_EQ((std::vector<std::string>{"turns over", "finds it smaller"}), messages_of(log_));
        ostrel_close_log();
    });
}

/* Memory running out while a message is formatted is reported through the log itself: the lock must not
 * be held yet then, or the report would wait forever for this process's own lock. */
TEST_F(log_file_test, OutOfMemoryWhileFormattingIsLogged) {
    // The scenario is meant to end with 255, so the status is taken as it comes instead of being
    // expected to be 0.
    int status = run_in_child([&] {
        ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, log_.c_str()));
#ifndef LOG_TEST_ASAN
        // Limits the whole address space to less than the 384 MiB requested below. The sanitizer
        // reserves far more address space than this for itself, so under it the cap comes from the
        // allocator option instead.
        struct rlimit limit = {256 * MiB, 256 * MiB};
        ASSERT_EQ(0, setrlimit(RLIMIT_AS, &limit));
#endif
        // Turns a wait for the process's own lock into a signal, which the check on the status
        // then reports as a hang.
        alarm(15);
        // The width comes from the argument, so one letter is padded to 384 * 1024 * 1024 =
        // 402653184 characters. One byte more for the terminator gives the 402653185 bytes named
        // in the expected report.
        ostrel_log(LOG_LVL_WARN, "%*s", 384 * 1024 * 1024, "x");
        _exit(0);
    });
    EXPECT_EQ(255, status) << (128 + SIGALRM == status ? "the process hung and was stopped" : "");
    std::vector<std::string> messages = messages_of(log_);
    // Just the report is in the file: the process ends inside the allocation, so the message
    // itself is never written.
    ASSERT_EQ(1u, messages.size());
    EXPECT_TRUE(
        std::regex_match(messages[0], std::regex("\\[file:[a-z_]+\\.cpp,line:[0-9]+\\] kvn_malloc: out of "
                                                 "memory\\. Requested 402653185 bytes\\.")))
        << messages[0];
}

#ifdef LOG_TEST_ASAN
/* Called by the sanitizer's allocator for every block; counts only while `counting` is set. */
volatile bool counting = false;
// Raised by a plain read and write, so the count holds only while a single thread allocates.
volatile int allocations = 0;
extern "C" void __sanitizer_malloc_hook(const volatile void *, size_t);
// Runs inside the allocator and therefore only counts; anything here that allocated would call the
// hook again.
extern "C" void __sanitizer_malloc_hook(const volatile void *, size_t) {
    if (counting)
        allocations = allocations + 1;
}
#endif

/* When memory stays exhausted, the report of the allocation wrappers comes through the file log: if
 * writing it needed memory too, each report would fail and report again, until the stack ran out. So an
 * ordinary message is written without allocating; only a longer one is formatted anew, uncut. */
TEST_F(log_file_test, ReportingWritesNeedNoMemory) {
#ifndef LOG_TEST_ASAN
    GTEST_SKIP() << "allocations are counted through the address sanitizer";
#else
    EXPECT_IN_CHILD([&] {
        ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, log_.c_str()));
        // Loading the time zone can allocate once, which would spoil the count if it happened
        // while counting is on.
        ostrel_log(LOG_LVL_WARN, "first message, which loads the time zone");
        counting = true;
        // Has the same shape as the allocation wrapper's report, including its conversions, as
        // this is the message that has to get through without memory.
        ostrel_log(LOG_LVL_CRIT, "[file:%s,line:%d] kvn_malloc: out of memory. Requested %u bytes.", "a.cpp",
                   7, 1024u);
        counting = false;
        // Checked once counting is off, as the test framework allocates for itself.
        EXPECT_EQ(0, allocations);

        // The two sides of the boundary: 65535 characters are the longest text treated as ordinary
        // here, and one more takes the path that formats anew. Both must arrive uncut.
        const std::string fits(65535, 'f'), longer(65536, 'l');
        ostrel_log(LOG_LVL_WARN, "%s", fits.c_str());
        ostrel_log(LOG_LVL_WARN, "%s", longer.c_str());
        const std::vector<std::string> messages = messages_of(log_);
        ASSERT_EQ(4u, messages.size());
        EXPECT_EQ("[file:a.cpp,line:7] kvn_malloc: out of memory. Requested 1024 bytes.", messages[1]);
        EXPECT_EQ(fits, messages[2]);
        EXPECT_EQ(longer, messages[3]);
        ostrel_close_log();
    });
#endif
}

TEST_F(log_file_test, RemovedOrReplacedFileIsWrittenAgain) {
    EXPECT_IN_CHILD([&] {
        ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, log_.c_str()));
        // A log found smaller can move the standard streams into it, so they are saved before the
        // file is taken away.
        std_streams_saver saved;
        ostrel_log(LOG_LVL_WARN, "one");
        ASSERT_EQ(0, unlink(log_.c_str()));
        ostrel_log(LOG_LVL_WARN, "two");
        // Read now, as the rename below replaces this file, but compared only after the streams
        // are back.
        std::vector<std::string> recreated = messages_of(log_);

        std::string other = dir_ + "/other.log";
        write_file(other, "");
        ostrel_log(LOG_LVL_WARN, "three");
        // The path now leads to another file. "three" disappears with the replaced one, so finding
        // just "four" shows that the logger followed the name and not a file it had opened
        // earlier.
        ASSERT_EQ(0, rename(other.c_str(), log_.c_str()));
        ostrel_log(LOG_LVL_WARN, "four");
        saved.restore();
        EXPECT_EQ(std::vector<std::string>{"two"}, recreated);
        EXPECT_EQ(std::vector<std::string>{"four"}, messages_of(log_));
        ostrel_close_log();
    });
}

/* A name near the longest accepted still turns over to itself plus ".old": cutting the old name to the
 * name's limit would make it the log file itself (removed, then the rename fails) or another file. */
TEST_F(log_file_test, LongestNamesTurnOverToTheirOldName) {
    // 2047 is the longest name accepted, and ".old" adds four characters. The old names thus have
    // 2048 and 2051 characters, both past the limit for the log name itself.
    for (size_t length : {size_t{2044}, size_t{2047}}) {
        SCOPED_TRACE("name of " + std::to_string(length) + " characters");
        std::string name = dir_ + "/long";
        ASSERT_EQ(0, mkdir(name.c_str(), 0700));
        // Each round adds 200 characters and stops while 1 to 200 are left for the last part. Even
        // with ".old" added, that part has at most 204 characters, below the usual limit of 255
        // for a single name.
        while (name.size() + 1 + 200 < length) {
            name += "/" + std::string(199, 'd');
            ASSERT_EQ(0, mkdir(name.c_str(), 0700));
        }
        name += "/" + std::string(length - name.size() - 1, 'f');
        ASSERT_EQ(length, name.size());
        make_sparse(name, MiB + 1);
        EXPECT_IN_CHILD([&] {
            CONFIG_LOG_FILE_SIZE = 1;
            ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, name.c_str()));
            ostrel_log(LOG_LVL_WARN, "next");
            ostrel_close_log();
        });
        EXPECT_EQ(MiB + 1, file_size(name + ".old"));
        EXPECT_EQ(std::vector<std::string>{"next"}, messages_of(name));
        // The next length builds the same tree again, and its first mkdir would fail if this one
        // were still there.
        std::filesystem::remove_all(dir_ + "/long");
    }
}

/* When the file cannot be renamed it is truncated, and says so in two lines before the message. */
TEST_F(log_file_test, FailedRenameTruncatesTheFile) {
    make_sparse(log_, MiB + 1);
    ASSERT_EQ(0, mkdir(old_.c_str(), 0700));
    // A directory with something in it withstands both a rename onto it and a plain removal, so
    // the turnover has no way to free the old name.
    write_file(old_ + "/keep", "kept");
    EXPECT_IN_CHILD([&] {
        CONFIG_LOG_FILE_SIZE = 1;
        ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, log_.c_str()));
        ostrel_log(LOG_LVL_ERR, "after the limit");
        ostrel_close_log();
    });
    // The order counts: the cause, then the consequence, then the message that met the limit. The
    // truncation comes before these lines are written, as they would be lost otherwise.
    const std::vector<std::string> expected = {
        "cannot rename log file \"" + log_ + "\" to \"" + old_ + "\": [21] Is a directory",
        "Logfile \"" + log_ + "\" size reached configured limit LogFileSize. Renaming the logfile to \"" +
            old_ +
            "\" and starting a new logfile failed. The logfile was truncated and started from beginning.",
        "after the limit",
    };
    EXPECT_EQ(expected, messages_of(log_));
    EXPECT_EQ("kept", read_file(old_ + "/keep"));
}

/* Writers in several processes share one file under the lock: every line whole, none lost or doubled,
 * across exactly one turnover. Each child closes its log when it is done, which leaves the lock set to its
 * siblings still writing and to the parent, which writes its own lines last and removes the set. */
TEST_F(log_file_test, ForkedWritersKeepEveryLine) {
    // The numbers fix the size of the log. With a process id of up to six digits a line has 27
    // characters of prefix, 80 of message and a line feed, 108 in all. 9 writers with 1800 lines
    // each make 16200 lines or 1749600 bytes, between 1048576 and 2097152. Changing any of them
    // can cost the single turnover the test relies on.
    constexpr int children = 8, writers = children + 1, lines_each = 1800;
    const std::string padding(60, 'x');
    std::vector<pid_t> pids(writers, -1);
    // Brings the process ids back to the test: the vector is filled in a child process, whose
    // memory the parent does not share.
    int report[2];
    ASSERT_EQ(0, pipe(report));

    auto write_lines = [&](int w) {
        for (int n = 0; n < lines_each; n++)
            ostrel_log(LOG_LVL_WARN, "writer %d line %05d %s", w, n, padding.c_str());
    };
    EXPECT_IN_CHILD([&] {
        close(report[0]);
        CONFIG_LOG_FILE_SIZE = 1;
        // Opened before the forks, so that the writers inherit one and the same lock.
        ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, log_.c_str()));
        for (int w = 0; w < children; w++) {
            pid_t pid = fork();
            if (0 == pid) {
                write_lines(w);
                ostrel_close_log();
                // Without this exit the child would continue the loop and fork writers of its own.
                _exit(0);
            }
            ASSERT_NE(-1, pid);
            pids[static_cast<size_t>(w)] = pid;
        }
        for (int w = 0; w < children; w++) {
            int status = 0;
            ASSERT_EQ(pids[static_cast<size_t>(w)], waitpid(pids[static_cast<size_t>(w)], &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << "writer " << w << ": " << status;
        }
        // Eight processes have closed their log by now, and the set must still be there for this
        // one.
        EXPECT_TRUE(set_exists(key_));
        pids[children] = getpid();
        write_lines(children);
        // The few bytes fit into the pipe, so the write returns although the test reads them only
        // after this process has ended.
        ssize_t n = write(report[1], pids.data(), pids.size() * sizeof(pid_t));
        EXPECT_EQ(static_cast<ssize_t>(pids.size() * sizeof(pid_t)), n);
        ostrel_close_log();
        EXPECT_FALSE(set_exists(key_));
    });
    // With no write end left, the read returns at once, even if the child failed before reporting.
    close(report[1]);
    ASSERT_EQ(static_cast<ssize_t>(pids.size() * sizeof(pid_t)),
              read(report[0], pids.data(), pids.size() * sizeof(pid_t)));
    close(report[0]);

    // The old file was past the limit when it turned over, and the new one received only the rest
    // of about 700 KB.
    EXPECT_LT(MiB, file_size(old_));
    EXPECT_GT(MiB, file_size(log_));
    /* Between one and two megabytes in all: exactly one turnover. */
    EXPECT_GT(2 * MiB, file_size(old_) + file_size(log_));

    static const std::regex body("writer ([0-9]+) line ([0-9]{5}) (x+)");
    std::vector<std::vector<int>> seen(writers, std::vector<int>(lines_each, 0));
    std::vector<int> next(writers, 0);
    int bad = 0, total = 0, out_of_order = 0;
    // The old file comes first because its lines are the earlier ones; the order check carries on
    // from it into the new file.
    for (const std::string &path : {old_, log_}) {
        for (const std::string &line : lines_of(read_file(path))) {
            total++;
            log_line parsed = parse_line(line);
            std::smatch m;
            if (-1 == parsed.pid || !std::regex_match(parsed.message, m, body) || padding != m[3].str()) {
                // Only the first five bad lines of either kind are printed in full, so a broken
                // run does not flood the output; the rest are still counted.
                if (bad++ < 5)
                    ADD_FAILURE() << "broken line in " << path << ": " << line.substr(0, 200);
                continue;
            }
            int w = std::stoi(m[1]), n = std::stoi(m[2]);
            // The process id in the prefix has to belong to the writer named in the message, which
            // catches a prefix joined to another process's text.
            if (w >= writers || n >= lines_each || pids[static_cast<size_t>(w)] != parsed.pid) {
                if (bad++ < 5)
                    ADD_FAILURE() << "unexpected line in " << path << ": " << line.substr(0, 200);
                continue;
            }
            seen[static_cast<size_t>(w)][static_cast<size_t>(n)]++;
            if (n != next[static_cast<size_t>(w)])
                out_of_order++;
            // Continues from the line just seen, so one gap counts once and not again for every
            // line after it.
            next[static_cast<size_t>(w)] = n + 1;
        }
    }
    EXPECT_EQ(0, bad);
    EXPECT_EQ(0, out_of_order);
    EXPECT_EQ(writers * lines_each, total);
    int missing = 0, doubled = 0;
    for (const auto &row : seen)
        for (int count : row) {
            // The comparison adds 1 when true and 0 when false.
            missing += 0 == count;
            doubled += 1 < count;
        }
    EXPECT_EQ(0, missing);
    EXPECT_EQ(0, doubled);
}

TEST_F(log_file_test, ErrlogFillsTheTemplateOfItsCode) {
    struct errlog_case {
        // Wraps the whole call, since the number and types of the arguments differ from code to
        // code.
        std::function<void()> call;
        const char *expected;
    };
    // Codes are padded to four digits, so 42 appears as K0042, while 123456 keeps its six. A code
    // without a template gives "unknown error", and arguments passed with it are left out.
    const errlog_case cases[] = {
        {[] { ostrel_errlog(3001, "history", 2003, "refused"); },
         "[K3001] connection to database 'history' failed: [2003] refused"},
        {[] { ostrel_errlog(3002, "history", 1007, "exists"); },
         "[K3002] cannot create database 'history': [1007] exists"},
        {[] { ostrel_errlog(3003); }, "[K3003] no connection to the database"},
        {[] { ostrel_errlog(3004, 5, "busy"); }, "[K3004] cannot close database: [5] busy"},
        {[] { ostrel_errlog(3005, 1064, "syntax error", "select 1"); },
         "[K3005] query failed: [1064] syntax error [select 1]"},
        {[] { ostrel_errlog(3006, 2013, "lost"); }, "[K3006] fetch failed: [2013] lost"},
        {[] { ostrel_errlog(42); }, "[K0042] unknown error"},
        {[] { ostrel_errlog(123456, "ignored"); }, "[K123456] unknown error"},
    };
    EXPECT_IN_CHILD([&] {
        ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_ERR, log_.c_str()));
        for (const errlog_case &c : cases) {
            c.call();
            // Reads the file after each call, so a failure points to the code that caused it.
            EXPECT_EQ(c.expected, messages_of(log_).back());
        }
        /* Logged at the error level: a critical-only log drops it. */
        ostrel_set_log_level(LOG_LVL_CRIT);
        ostrel_errlog(3003);
        // Still one message per case, so the call just above added nothing.
        EXPECT_EQ(ARRSIZE(cases), messages_of(log_).size());
        ostrel_close_log();
    });
}

TEST_F(log_file_test, RedirectStdMovesTheStandardStreams) {
    struct redirect_case {
        const char *label;
        std::string target; /* empty with null_name: NULL */
        bool null_name;
        bool pre_existing;
        std::string expected_path;
    };
    const std::string out = dir_ + "/out.txt";
    const redirect_case cases[] = {
        {"NULL", "", true, false, "/dev/null"},
        {"empty", "", false, false, "/dev/null"},
        {"existing file", out, false, true, out},
        {"new file", out, false, false, out},
    };
    for (const redirect_case &c : cases) {
        SCOPED_TRACE(c.label);
        // The last two cases share the path, so what the case before left behind has to go.
        unlink(out.c_str());
        if (c.pre_existing)
            write_file(out, "kept\n");
        EXPECT_IN_CHILD([&] {
            // Fixes the mask whatever the caller's is, so the mode of a new file can be predicted:
            // 0666 without 022 is 0644.
            umask(022);
            std_streams_saver saved;
            redirect_std(c.null_name ? NULL : c.target.c_str());
            bool in = same_file(STDIN_FILENO, "/dev/null");
            bool o = same_file(STDOUT_FILENO, c.expected_path), e = same_file(STDERR_FILENO, c.expected_path);
            // Writes to the descriptors directly, past the buffers of stdio, so the order in the
            // file is the order of the calls. The results are checked only once the streams are
            // back.
            ssize_t w1 = write(STDOUT_FILENO, "out\n", 4), w2 = write(STDERR_FILENO, "err\n", 4);
            saved.restore();
            EXPECT_TRUE(in);
            EXPECT_TRUE(o);
            EXPECT_TRUE(e);
            EXPECT_EQ(4, w1);
            EXPECT_EQ(4, w2);
        });
        if ("/dev/null" == c.expected_path) {
            EXPECT_FALSE(exists(out));
        } else {
            // An existing file is appended to and not emptied, and the two streams do not
            // overwrite each other.
            EXPECT_EQ(std::string(c.pre_existing ? "kept\n" : "") + "out\nerr\n", read_file(out));
            struct stat st;
            ASSERT_EQ(0, stat(out.c_str(), &st));
            if (!c.pre_existing) {
                EXPECT_EQ(0666u & ~022u, st.st_mode & 0777);
            }
        }
    }
    const std::string missing = dir_ + "/missing/out.txt";
    // Redirecting to a path that cannot be opened ends the process, so this case needs an exit
    // test and stands outside the table.
    EXPECT_EXIT(redirect_std(missing.c_str()), ::testing::ExitedWithCode(255),
                "\\]: " + escape_regex("cannot open [" + missing + "]: [2] No such file or directory") +
                    "\n");
}

/* System log: a private mount namespace whose /dev/log is a datagram socket of the test. */
constexpr int skip_status = 77;

// Returns an empty string on success, otherwise the reason, which the caller reports when it skips
// the test. The changes hold for the calling process and its later children, so it has to run in a
// child.
std::string private_dev_log(const std::string &dir, int *sock) {
    if (0 != unshare(CLONE_NEWNS))
        return std::string("cannot make a private mount namespace: ") + strerror(errno);
    // Mounts may be shared with the parent namespace; without this step the new /dev would also
    // cover the one of the whole system.
    if (0 != mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL))
        return std::string("cannot make the mounts private: ") + strerror(errno);
    std::string dev = dir + "/dev";
    if (0 != mkdir(dev.c_str(), 0755))
        return std::string("cannot make the private /dev: ") + strerror(errno);
    // The real nodes are bound in before /dev is covered, because afterwards their paths lead to
    // the new directory.
    for (const char *node : {"null", "zero", "urandom"}) {
        std::string path = dev + "/" + node;
        // A bind mount of a file needs an existing file as its target.
        write_file(path, "");
        if (0 != mount((std::string("/dev/") + node).c_str(), path.c_str(), NULL, MS_BIND, NULL))
            return std::string("cannot keep /dev/") + node + ": " + strerror(errno);
    }
    *sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string path = dev + "/log";
    // The address holds only a short path with its terminator; a longer one is refused, as cutting
    // it would bind the socket under another name.
    if (-1 == *sock || path.size() >= sizeof(addr.sun_path))
        return "cannot make the datagram socket";
    kvn_strlcpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path));
    // Bound while the directory is still reached by its own path. The mount that follows makes the
    // same socket appear as /dev/log.
    if (0 != bind(*sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)))
        return std::string("cannot bind the datagram socket: ") + strerror(errno);
    if (0 != mount(dev.c_str(), "/dev", NULL, MS_BIND | MS_REC, NULL))
        return std::string("cannot mount the private /dev: ") + strerror(errno);
    return "";
}

struct syslog_entry {
    int priority = -1;
    std::string text;
};

/* The next datagram, or priority -1 after 5 seconds without one. */
syslog_entry receive(int sock) {
    syslog_entry entry;
    struct pollfd pfd = {sock, POLLIN, 0};
    // A timeout gives 0 and an error -1, and both lead to the entry with priority -1, so a missing
    // message fails a check instead of blocking the test.
    if (1 != poll(&pfd, 1, 5000))
        return entry;
    std::string buf(70000, '\0');
    ssize_t n = recv(sock, buf.data(), buf.size(), 0);
    if (n <= 0)
        return entry;
    buf.resize(static_cast<size_t>(n));
    // A datagram starts with its priority in angle brackets: "<28>text" gives 28 and "text", where
    // 28 is LOG_DAEMON, 24, combined with LOG_WARNING, 4.
    size_t end = buf.find('>');
    if ('<' != buf[0] || std::string::npos == end)
        return entry;
    entry.priority = std::stoi(buf.substr(1, end - 1));
    entry.text = buf.substr(end + 1);
    return entry;
}

TEST_F(log_file_test, SystemLogGetsPrioritiesByLevel) {
    int reason[2];
    ASSERT_EQ(0, pipe(reason));
    // This outer child owns the private /dev and the socket. The scenarios below run in children
    // of their own, which inherit both but each start with a log not yet opened.
    int status = run_in_child([&] {
        close(reason[0]);
        int sock = -1;
        std::string why = private_dev_log(dir_, &sock);
        if (!why.empty()) {
            ssize_t rc = write(reason[1], why.data(), why.size());
            (void)rc;
            _exit(skip_status);
        }
        close(reason[1]);

        struct priority_case {
            int level;
            int priority;
        };
        const priority_case cases[] = {
            {LOG_LVL_CRIT, LOG_CRIT},   {LOG_LVL_ERR, LOG_ERR},   {LOG_LVL_WARN, LOG_WARNING},
            {LOG_LVL_DEBUG, LOG_DEBUG}, {LOG_LVL_INFO, LOG_INFO},
        };
        EXPECT_IN_CHILD([&] {
            title_message = "ostrel_test";
            ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_SYSLOG, LOG_LVL_INFO, "not-a-file.log"));
            // Computed in the innermost child, as the head of each entry carries the id of the
            // process that logs.
            const std::string ident = "ostrel_test[" + std::to_string(getpid()) + "]: ";
            for (const priority_case &c : cases) {
                ostrel_log(c.level, "message at level %d", c.level);
                syslog_entry e = receive(sock);
                // The number sent combines facility and severity: for LOG_CRIT it is 24 | 2 = 26.
                EXPECT_EQ(LOG_DAEMON | c.priority, e.priority) << c.level;
                EXPECT_TRUE(contains(e.text, ident + "message at level " + std::to_string(c.level)));
            }
            /* A level without a priority is not sent: the next entry is the one after it. */
            ostrel_log(5, "level five");
            ostrel_log(LOG_LVL_INFO, "after level five");
            syslog_entry e = receive(sock);
            EXPECT_TRUE(contains(e.text, "]: after level five"));

            ostrel_close_log();
            ostrel_log(LOG_LVL_WARN, "after close");
            e = receive(sock);
            EXPECT_EQ(LOG_DAEMON | LOG_WARNING, e.priority);
            EXPECT_TRUE(contains(e.text, "after close"));
            // The file name passed along with the system log destination is ignored, and no lock
            // is made for it.
            EXPECT_FALSE(exists("not-a-file.log"));
            EXPECT_FALSE(set_exists(key_));
        });
        /* A file request without a name is served by the system log. */
        EXPECT_IN_CHILD([&] {
            ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_FILE, LOG_LVL_WARN, NULL));
            ostrel_log(LOG_LVL_WARN, "file without a name");
            // Arriving at the socket is the proof that the system log took over, as the request
            // names no file to look into.
            syslog_entry e = receive(sock);
            EXPECT_EQ(LOG_DAEMON | LOG_WARNING, e.priority);
            EXPECT_TRUE(contains(e.text, "]: file without a name"));
            EXPECT_FALSE(set_exists(key_));
        });
        /* Numbered errors are errors. */
        EXPECT_IN_CHILD([&] {
            ASSERT_EQ(SUCCEED, ostrel_open_log(LOG_DEST_SYSLOG, LOG_LVL_ERR, NULL));
            ostrel_errlog(3005, 1064, "syntax error", "select 1");
            syslog_entry e = receive(sock);
            EXPECT_EQ(LOG_DAEMON | LOG_ERR, e.priority);
            EXPECT_TRUE(contains(e.text, "]: [K3005] query failed: [1064] syntax error [select 1]"));
        });
    });
    close(reason[1]);
    char why[512] = "";
    // The writing side is closed by now, so this returns at once with nothing when the child gave
    // no reason.
    ssize_t n = read(reason[0], why, sizeof(why) - 1);
    close(reason[0]);
    if (skip_status == status) {
        why[n > 0 ? n : 0] = '\0';
        GTEST_SKIP() << "no private /dev/log for the system log test: " << why;
    }
    EXPECT_EQ(0, status);
}

} // namespace
