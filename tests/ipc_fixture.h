// SPDX-License-Identifier: MIT
/* Test support for the semaphore lock and log file tests: a private configuration file whose key no other
 * program uses, removal of the set made for it whatever the outcome, scenarios in child processes (the
 * lock and log state is per process), and capture of standard error. */
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"

namespace {

/* Runs `body` in a child process and returns its exit status: 0 when no assertion failed in it. */
template <class F>
inline int run_in_child(F body) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (0 == pid) {
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    if (-1 == pid)
        return -1;
    int status = 0;
    while (-1 == waitpid(pid, &status, 0) && EINTR == errno)
        ;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Runs the lambda in a child process; its own assertions report there, the parent sees their outcome. */
#define EXPECT_IN_CHILD(...)                                                                                 \
    do {                                                                                                     \
        int child_status_ = run_in_child(__VA_ARGS__);                                                       \
        EXPECT_EQ(0, child_status_) << "the child process failed";                                           \
    } while (0)

inline std::string read_file(const std::string &path) {
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while (0 < (n = std::fread(buf, 1, sizeof(buf), f)))
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

inline void write_file(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

inline ::testing::AssertionResult contains(const std::string &text, const std::string &part) {
    if (std::string::npos != text.find(part))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" does not contain \"" << part << "\"";
}

inline bool set_exists(key_t key) {
    return -1 != semget(key, 0, 0);
}

/* Moves this process into a System V IPC namespace of its own where no semaphore set can be made.
 * Returns why not, or an empty text on success. */
inline std::string ipc_namespace_without_sets() {
    if (0 != unshare(CLONE_NEWIPC))
        return std::string("cannot make a private IPC namespace: ") + std::strerror(errno);
    FILE *f = std::fopen("/proc/sys/kernel/sem", "w");
    if (NULL == f)
        return std::string("cannot limit the semaphore sets: ") + std::strerror(errno);
    int rc = std::fputs("250 32000 32 0\n", f);
    if (0 != std::fclose(f) || EOF == rc)
        return "cannot limit the semaphore sets";
    return "";
}

/* Standard error of this process goes to a file until text() or the end of the scope. */
class stderr_capture {
public:
    stderr_capture() {
        char name[] = "/tmp/ostrel_stderr.XXXXXX";
        fd_ = mkstemp(name);
        unlink(name);
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    ~stderr_capture() {
        restore();
        close(fd_);
    }
    std::string text() {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        for (off_t off = 0; 0 < (n = pread(fd_, buf, sizeof(buf), off)); off += n)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore() {
        if (-1 == saved_)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
};

/* A temporary directory holding the configuration file that CONFIG_FILE names, chosen so that no set
 * exists for its key yet; every set made for that key is removed at the end, also after a failure. */
class ipc_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostrel_ipc.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        /* The key holds only part of the file's identity: look for one that no other program uses. */
        for (int i = 0; i < 50 && -1 == key_; i++) {
            std::string path = dir_ + "/config" + std::to_string(i) + ".conf";
            write_file(path, "");
            key_t key = ftok(path.c_str(), KVN_MUTEX_PROJECT_ID);
            if (-1 != key && !set_exists(key)) {
                config_ = path;
                key_ = key;
            }
        }
        ASSERT_NE(-1, key_) << "no configuration file with an unused semaphore key";
        CONFIG_FILE = config_.data();
    }

    void TearDown() override {
        CONFIG_FILE = NULL;
        remove_set(key_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static void remove_set(key_t key) {
        if (-1 == key)
            return;
        int id = semget(key, 0, 0);
        if (-1 != id)
            semctl(id, 0, IPC_RMID);
    }

    std::string dir_;
    std::string config_;
    key_t key_ = -1;
};

} // namespace
