// Child processes: what the waiting parent learns from each way a child can end, the flushing before
// the fork, and the child's SIGCHLD handling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "comms.h"
#include "log.h"

namespace {

void entry_returns(void *) {}

void entry_exits_minus_one(void *) {
    std::exit(-1);
}

void entry_exits_three(void *) {
    std::exit(3);
}

void entry_killed(void *) {
    raise(SIGKILL);
}

// Writes into a pipe whose reader is gone, with the default SIGPIPE handling.
void entry_broken_pipe(void *) {
    int fds[2];
    if (0 != pipe(fds))
        std::exit(10);
    close(fds[0]);
    std::signal(SIGPIPE, SIG_DFL);
    (void)!write(fds[1], "x", 1);
    std::exit(11);
}

// The entry gets the record given to the start, with its payload.
void entry_checks_args(void *args) {
    auto *thread_args = static_cast<kvn_thread_args_t *>(args);
    std::exit(7 == thread_args->number &&
                      0 == std::strcmp("payload", static_cast<const char *>(thread_args->args))
                  ? 0
                  : 1);
}

void entry_reports_sigchld(void *) {
    struct sigaction sa {};
    sigaction(SIGCHLD, nullptr, &sa);
    std::exit(SIG_DFL == sa.sa_handler ? 0 : 1);
}

void on_sigchld(int) {}

TEST(ThreadsTest, WaitGivesTheChildsResult) {
    struct {
        const char *name;
        kvn_thread_entry_t entry;
        int status;
        std::string warning;
    } cases[] = {
        {"returns", entry_returns, 0, ""},
        {"exit(-1)", entry_exits_minus_one, 255, ""},
        {"exit(3)", entry_exits_three, 3, ""},
        {"arguments handed over", entry_checks_args, 0, ""},
        // a child that a signal ended did not do its work: it counts as failed
        {"killed", entry_killed, 255, "by signal 9 (" + std::string(strsignal(SIGKILL)) + ")"},
        {"broken pipe", entry_broken_pipe, 255, "by signal 13 (" + std::string(strsignal(SIGPIPE)) + ")"},
    };
    char payload[] = "payload";
    kvn_thread_args_t args = {7, payload};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        pid_t pid = kvn_thread_start(c.entry, &args);
        ASSERT_GT(pid, 0);
        int status = kvn_thread_wait(pid);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.status, status);
        if (c.warning.empty()) {
            EXPECT_EQ("", err);
        } else {
            EXPECT_NE(std::string::npos, err.find("Warning: child process " + std::to_string(pid)));
            EXPECT_NE(std::string::npos, err.find(c.warning)) << err;
        }
    }
}

TEST(ThreadsTest, WaitWithoutChildFails) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, kvn_thread_wait(-1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Error on thread waiting.")) << err;
}

void entry_waits_for_the_pipe(void *args) {
    char c;
    std::exit(1 == read(*static_cast<int *>(static_cast<kvn_thread_args_t *>(args)->args), &c, 1) ? 5 : 6);
}

// Waiting for any child: without blocking nothing while both run, then each with its own status as it
// ends, in the order they end; with no child left, the failure.
TEST(ThreadsTest, WaitAnyTakesTheChildThatEnded) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    kvn_thread_args_t args = {0, &fds[0]};
    pid_t waiting = kvn_thread_start(entry_waits_for_the_pipe, &args);
    pid_t exiting = kvn_thread_start(entry_exits_three, &args);
    ASSERT_GT(waiting, 0);
    ASSERT_GT(exiting, 0);
    pid_t handle = -1;

    EXPECT_EQ(3, kvn_thread_wait_any(&handle, 1));
    EXPECT_EQ(exiting, handle);
    EXPECT_EQ(0, kvn_thread_wait_any(&handle, 0));
    EXPECT_EQ(0, handle);
    ASSERT_EQ(1, write(fds[1], "x", 1));
    EXPECT_EQ(5, kvn_thread_wait_any(&handle, 1));
    EXPECT_EQ(waiting, handle);
    close(fds[0]);
    close(fds[1]);

    for (int block : {0, 1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, kvn_thread_wait_any(&handle, block));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("Error on thread waiting.")) << err;
    }
}

// The handle of a start that failed is -1: waiting on it must not take the status of some other child
// of the process (one it inherited, say), which would report a request that never went out as sent.
TEST(ThreadsTest, FailedStartDoesNotReapAnotherChild) {
    pid_t other = fork();
    ASSERT_NE(-1, other);
    if (0 == other)
        _exit(0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, kvn_thread_wait(-1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Error on thread waiting.")) << err;

    int status = -1;
    EXPECT_EQ(other, waitpid(other, &status, 0)); /* still there to be reaped */
    EXPECT_TRUE(WIFEXITED(status));
}

// Text buffered before the fork is written by the parent only.
TEST(ThreadsTest, BufferedOutputIsWrittenOnce) {
    testing::internal::CaptureStdout();
    std::printf("before the fork");
    kvn_thread_args_t args = {0, nullptr};
    EXPECT_EQ(0, kvn_thread_wait(kvn_thread_start(entry_returns, &args)));
    std::fflush(stdout);
    EXPECT_EQ("before the fork", testing::internal::GetCapturedStdout());
}

TEST(ThreadsTest, ChildHasDefaultSigchld) {
    struct sigaction sa {
    }, saved{};
    sa.sa_handler = on_sigchld;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, &saved);
    kvn_thread_args_t args = {0, nullptr};
    EXPECT_EQ(0, kvn_thread_wait(kvn_thread_start(entry_reports_sigchld, &args)));
    struct sigaction now {};
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(on_sigchld, now.sa_handler) << "the parent's handling is left alone";
    sigaction(SIGCHLD, &saved, nullptr);
}

int id_pipe[2];

void entry_writes_id(void *) {
    pid_t id = kvn_get_thread_id();
    std::exit(sizeof(id) == write(id_pipe[1], &id, sizeof(id)) ? 0 : 1);
}

// The thread id is the process id, also in the child, where it is the handle the parent got.
TEST(ThreadsTest, ThreadIdIsTheProcessId) {
    EXPECT_EQ(getpid(), kvn_get_thread_id());
    ASSERT_EQ(0, pipe(id_pipe));
    kvn_thread_args_t args = {0, nullptr};
    pid_t handle = kvn_thread_start(entry_writes_id, &args);
    EXPECT_EQ(0, kvn_thread_wait(handle));
    pid_t child_id = 0;
    EXPECT_EQ(static_cast<ssize_t>(sizeof(child_id)), read(id_pipe[0], &child_id, sizeof(child_id)));
    EXPECT_EQ(handle, child_id);
    close(id_pipe[0]);
    close(id_pipe[1]);
}

} // namespace
