// SPDX-License-Identifier: MIT
/* Semaphore locks: creating, attaching to and replacing the set, taking and releasing locks across
 * processes, and removing the set with the last handle. Real System V sets, one key per test. */
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <regex>
#include <vector>

#include <poll.h>
#include <sys/mman.h>

#include "ipc_fixture.h"

namespace {

// Adds nothing to the fixture, which supplies key_, dir_ and set_exists(). Locks are created only
// in child processes, so what the library remembers about its set in one test cannot leak into the
// next through the parent.
class mutex_test : public ipc_fixture {};

// The fourth argument of semctl(), which the calling program has to define itself on Linux. The
// command decides which member is read: SETVAL takes val, IPC_STAT fills the structure behind buf.
union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// Gives -1 once the set is gone, so a comparison with 0 (held) or 1 (free) fails instead of
// passing by accident.
int sem_value(int id, int num) {
    return semctl(id, num, GETVAL);
}

// Reads the semaphores one call at a time, so the result is a consistent picture only while no
// other process operates on the set.
std::vector<int> all_values(int id) {
    std::vector<int> values;
    for (int i = 0; i < KVN_MUTEX_COUNT; i++)
        values.push_back(sem_value(id, i));
    return values;
}

/* A set made the way another process would, never operated on. */
int make_foreign_set(key_t key) {
    // IPC_EXCL makes this fail with -1 if the key already has a set, so a valid id is always a new
    // one. On Linux its semaphores start at 0, which reads as held, and sem_otime stays 0 until
    // the first semop().
    return semget(key, KVN_MUTEX_COUNT, IPC_CREAT | IPC_EXCL | 0600);
}

TEST_F(mutex_test, ZeroInitialisedHandleTouchesNothing) {
    EXPECT_IN_CHILD([&] {
        kvn_mutex_t mutex{};
        /* No set is known in this process: a semaphore operation would fail and end it. */
        kvn_mutex_lock(&mutex);
        kvn_mutex_unlock(&mutex);
        // Destroying a handle that was never created still counts as success.
        EXPECT_EQ(1, kvn_mutex_destroy(&mutex));
        EXPECT_FALSE(set_exists(key_));
    });
}

TEST_F(mutex_test, CreateMakesTenFreeLocksForTheOwnerOnly) {
    EXPECT_IN_CHILD([&] {
        kvn_mutex_t mutex{};
        // The second argument picks the semaphore within the set. The third, when 1, replaces a
        // set already found under the key; when 0, such a set is attached to.
        ASSERT_EQ(1, kvn_mutex_create_ext(&mutex, 3, 1));
        // With a size of 0 and no IPC_CREAT this only looks the set up, so the check cannot create
        // what it is checking for.
        int id = semget(key_, 0, 0);
        ASSERT_NE(-1, id);
        struct semid_ds ds;
        semun_arg arg;
        arg.buf = &ds;
        ASSERT_EQ(0, semctl(id, 0, IPC_STAT, arg));
        EXPECT_EQ(static_cast<unsigned long>(KVN_MUTEX_COUNT), ds.sem_nsems);
        EXPECT_EQ(0600, ds.sem_perm.mode & 0777);
        // Setting values with semctl() leaves sem_otime at 0; only semop() stamps it. A non-zero
        // time is therefore the sign to other processes that the creator has finished
        // initialising.
        EXPECT_NE(0, ds.sem_otime);
        EXPECT_EQ(std::vector<int>(KVN_MUTEX_COUNT, 1), all_values(id));

        kvn_mutex_lock(&mutex);
        // Locking takes semaphore 3 from 1 to 0 and leaves its neighbours alone, so the locks of
        // one set are independent.
        EXPECT_EQ(0, sem_value(id, 3));
        EXPECT_EQ(1, sem_value(id, 0));
        kvn_mutex_unlock(&mutex);
        EXPECT_EQ(1, sem_value(id, 3));

        kvn_mutex_destroy(&mutex);
        EXPECT_FALSE(set_exists(key_));
    });
}

TEST_F(mutex_test, ForcedCreateReplacesAnExistingSet) {
    int old_id = make_foreign_set(key_);
    ASSERT_NE(-1, old_id);
    // The old set reads 0, so the ones expected further down can only come from a set that was
    // initialised anew.
    ASSERT_EQ(0, sem_value(old_id, 0));

    EXPECT_IN_CHILD([&] {
        kvn_mutex_t mutex{};
        ASSERT_EQ(1, kvn_mutex_create_ext(&mutex, 0, 1));
        int id = semget(key_, 0, 0);
        ASSERT_NE(-1, id);
        EXPECT_NE(old_id, id);
        // The old id must be dead as well: a new set under the same key would not by itself show
        // that the previous one was removed.
        EXPECT_EQ(-1, semctl(old_id, 0, GETVAL));
        EXPECT_EQ(std::vector<int>(KVN_MUTEX_COUNT, 1), all_values(id));
        kvn_mutex_destroy(&mutex);
    });
}

TEST_F(mutex_test, AttachingToAnInitialisedSetKeepsItsValues) {
    int id = make_foreign_set(key_);
    ASSERT_NE(-1, id);
    /* Its creator initialised it and holds lock 0. */
    for (int i = 0; i < KVN_MUTEX_COUNT; i++) {
        semun_arg arg;
        // Semaphore 0 gets 0 (held), the others 1 (free). An attach that initialised again would
        // turn that 0 into 1.
        arg.val = 0 == i ? 0 : 1;
        ASSERT_EQ(0, semctl(id, i, SETVAL, arg));
    }
    // Takes and returns semaphore 1 in a single atomic call: 1 - 1 + 1 = 1. The value is unchanged
    // but sem_otime is now set; without this the attach below would wait for an initialisation
    // that never comes.
    sembuf touch[2] = {{1, -1, 0}, {1, 1, 0}};
    ASSERT_EQ(0, semop(id, touch, 2));

    EXPECT_IN_CHILD([&] {
        kvn_mutex_t mutex{};
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(1, kvn_mutex_create_ext(&mutex, 5, 0));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(id, semget(key_, 0, 0));
        EXPECT_EQ(0, sem_value(id, 0));
        kvn_mutex_lock(&mutex);
        EXPECT_EQ(0, sem_value(id, 5));
        kvn_mutex_unlock(&mutex);
        /* The last handle of this process removes the set, whoever made it. */
        kvn_mutex_destroy(&mutex);
        EXPECT_FALSE(set_exists(key_));
    });
}

/* The one test that waits out the creator's 20 seconds. */
TEST_F(mutex_test, AttachingToASetNeverOperatedOnGivesUpAfterTwentySeconds) {
    int id = make_foreign_set(key_);
    ASSERT_NE(-1, id);

    EXPECT_IN_CHILD([&] {
        kvn_mutex_t mutex{};
        stderr_capture err;
        auto start = std::chrono::steady_clock::now();
        int rc = kvn_mutex_create_ext(&mutex, 4, 0);
        auto waited = std::chrono::steady_clock::now() - start;
        std::string text = err.text();
        EXPECT_EQ(-1, rc);
        // The limits leave room for coarse sleeping and a slow machine around the nominal 20
        // seconds.
        EXPECT_GE(waited, std::chrono::seconds(19));
        EXPECT_LT(waited, std::chrono::seconds(30));
        EXPECT_TRUE(contains(text, "]: semaphore [4] not initialized\n"));
        EXPECT_EQ(0, mutex.live);
        /* The set was not taken over: nothing in this process operates on it. */
        kvn_mutex_lock(&mutex);
        // Semaphore 4 is 0, so a real lock operation would block here forever. Getting past the
        // call shows that a handle whose creation failed is ignored, like a zeroed one.
        EXPECT_EQ(0, sem_value(id, 4));
    });
    EXPECT_EQ(id, semget(key_, 0, 0));
}

TEST_F(mutex_test, OnlyTheLastHandleRemovesTheSet) {
    EXPECT_IN_CHILD([&] {
        kvn_mutex_t first{}, second{};
        ASSERT_EQ(1, kvn_mutex_create_ext(&first, 0, 0));
        ASSERT_EQ(1, kvn_mutex_create_ext(&second, 1, 0));
        int id = semget(key_, 0, 0);
        ASSERT_NE(-1, id);

        EXPECT_EQ(1, kvn_mutex_destroy(&first));
        // The cleared live flag is what lets the next destroy of this handle pass without effect.
        EXPECT_EQ(0, first.live);
        EXPECT_EQ(id, semget(key_, 0, 0));
        /* A second destroy of the same handle is not another handle going away. */
        EXPECT_EQ(1, kvn_mutex_destroy(&first));
        // Two handles are counted. If the repeated destroy were counted too, the count would go 2,
        // 1, 0 and the set would vanish while second still needs it.
        EXPECT_EQ(id, semget(key_, 0, 0));
        kvn_mutex_lock(&second);
        kvn_mutex_unlock(&second);

        EXPECT_EQ(1, kvn_mutex_destroy(&second));
        EXPECT_FALSE(set_exists(key_));

        /* Locks can be made again after that; they get a new set. */
        ASSERT_EQ(1, kvn_mutex_create_ext(&first, 2, 0));
        int again = semget(key_, 0, 0);
        ASSERT_NE(-1, again);
        EXPECT_EQ(std::vector<int>(KVN_MUTEX_COUNT, 1), all_values(again));
        kvn_mutex_lock(&first);
        EXPECT_EQ(0, sem_value(again, 2));
        kvn_mutex_unlock(&first);
        kvn_mutex_destroy(&first);
        EXPECT_FALSE(set_exists(key_));
    });
}

TEST_F(mutex_test, CreatingALiveHandleAgainCountsItOnce) {
    EXPECT_IN_CHILD([&] {
        kvn_mutex_t mutex{};
        ASSERT_EQ(1, kvn_mutex_create_ext(&mutex, 0, 1));
        // Were the handle counted twice, the single destroy below would only bring the count from
        // 2 to 1 and the set would survive.
        ASSERT_EQ(1, kvn_mutex_create_ext(&mutex, 0, 1));
        kvn_mutex_destroy(&mutex);
        EXPECT_FALSE(set_exists(key_));
    });
}

TEST_F(mutex_test, KeyFallsBackToTheCurrentDirectory) {
    struct key_case {
        const char *config; /* NULL: not set */
        const char *shown;
    };
    const key_case cases[] = {
        {"/nonexistent/ostrel.conf", "/nonexistent/ostrel.conf"},
        {NULL, ""},
    };
    for (const key_case &c : cases) {
        SCOPED_TRACE(c.shown);
        std::string cwd = dir_ + "/cwd";
        ASSERT_EQ(0, mkdir(cwd.c_str(), 0700));
        // ftok() works from the file's identity, not from the spelling of its path, so this key
        // equals the one the child gets for '.' after its chdir().
        key_t dot_key = ftok(cwd.c_str(), KVN_MUTEX_PROJECT_ID);
        ASSERT_NE(-1, dot_key);
        // Different files can share an ftok() key. The forced create below would remove whatever
        // set is there, so a key already in use ends the test.
        if (set_exists(dot_key)) {
            std::filesystem::remove(cwd);
            GTEST_SKIP() << "the key of the test's directory is in use by another program";
        }

        EXPECT_IN_CHILD([&] {
            // The working directory and CONFIG_FILE are changed in the child only; the parent and
            // the next case keep their own.
            ASSERT_EQ(0, chdir(cwd.c_str()));
            CONFIG_FILE = const_cast<char *>(c.config);
            kvn_mutex_t mutex{};
            stderr_capture err;
            int rc = kvn_mutex_create_ext(&mutex, 0, 1);
            std::string text = err.text();
            EXPECT_EQ(1, rc);
            EXPECT_TRUE(contains(text, std::string("]: cannot create IPC key for path '") + c.shown +
                                           "', try to create for path '.': [2] No such file or directory\n"));
            EXPECT_TRUE(set_exists(dot_key));
            kvn_mutex_destroy(&mutex);
            EXPECT_FALSE(set_exists(dot_key));
        });
        // System V sets outlive their processes, so one left behind by a child that failed early
        // has to be removed here. The directory must go too, or mkdir() fails in the next round.
        remove_set(dot_key);
        std::filesystem::remove(cwd);
    }
}

TEST_F(mutex_test, SetThatCannotBeMadeFails) {
    int reason[2];
    ASSERT_EQ(0, pipe(reason));
    int status = run_in_child([&] {
        close(reason[0]);
        std::string why = ipc_namespace_without_sets();
        if (!why.empty()) {
            ssize_t rc = write(reason[1], why.data(), why.size());
            (void)rc;
            // Status 77 tells the parent to skip rather than fail; the reason travels through the
            // pipe because the child's memory is not shared.
            _exit(77);
        }
        kvn_mutex_t mutex{};
        stderr_capture err;
        int rc = kvn_mutex_create_ext(&mutex, 2, 0);
        std::string text = err.text();
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(0, mutex.live);
        EXPECT_TRUE(contains(text, "]: cannot create Semaphore: [28] No space left on device\n"));
    });
    // The parent's write end has to be closed before reading. Otherwise, when the child wrote no
    // reason, read() would wait forever instead of returning 0 at end of file.
    close(reason[1]);
    char why[512] = "";
    ssize_t n = read(reason[0], why, sizeof(why) - 1);
    close(reason[0]);
    if (77 == status) {
        // An empty or failed read gives 0 or -1; both put the terminator at index 0.
        why[n > 0 ? n : 0] = '\0';
        GTEST_SKIP() << "no semaphore limits of our own: " << why;
    }
    EXPECT_EQ(0, status);
}

/* Several processes take lock 0 in turn; the shared counter shows any two of them inside at once. */
TEST_F(mutex_test, LockSerialisesProcesses) {
    struct shared_state {
        std::atomic<int> inside;
        std::atomic<int> overlaps;
        int counter; /* updated without atomics: only correct under the lock */
    };
    // Mapped shared and before any fork, so that the workers and this process see the same
    // counters. Ordinary memory would be copied and the totals here would stay 0.
    void *mem = mmap(NULL, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, mem);
    auto *state = new (mem) shared_state{};
    constexpr int workers = 4, rounds = 200;

    EXPECT_IN_CHILD([&] {
        kvn_mutex_t mutex{};
        // Created before the workers are forked: they inherit a ready handle and none of them
        // replaces the set.
        ASSERT_EQ(1, kvn_mutex_create_ext(&mutex, 0, 1));
        std::vector<pid_t> pids;
        for (int w = 0; w < workers; w++) {
            pid_t pid = fork();
            if (0 == pid) {
                for (int r = 0; r < rounds; r++) {
                    kvn_mutex_lock(&mutex);
                    // fetch_add() returns the previous count, so anything but 0 means another
                    // process is inside the lock.
                    if (0 != state->inside.fetch_add(1))
                        state->overlaps.fetch_add(1);
                    int seen = state->counter;
                    // Sleeping between the read and the write widens the window for a lost update:
                    // two overlapping workers that both read 5 would both write 6.
                    usleep(20);
                    state->counter = seen + 1;
                    // Must come before the unlock, or the next holder could still see 1 and report
                    // an overlap that did not happen.
                    state->inside.fetch_sub(1);
                    kvn_mutex_unlock(&mutex);
                }
                // Leaves without destroying the handle, since the other workers may still need the
                // set. It is removed only after all of them have been waited for.
                _exit(0);
            }
            ASSERT_NE(-1, pid);
            pids.push_back(pid);
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status));
        }
        kvn_mutex_destroy(&mutex);
    });
    EXPECT_EQ(0, state->overlaps.load());
    EXPECT_EQ(workers * rounds, state->counter);
    munmap(mem, sizeof(shared_state));
}

/* The system gives back the lock of a process that ends while holding it. */
TEST_F(mutex_test, LockOfAnEndedHolderIsGivenBack) {
    EXPECT_IN_CHILD([&] {
        kvn_mutex_t mutex{};
        ASSERT_EQ(1, kvn_mutex_create_ext(&mutex, 6, 1));
        int id = semget(key_, 0, 0);
        pid_t holder = fork();
        if (0 == holder) {
            kvn_mutex_lock(&mutex);
            // The exit status carries the value seen while holding the lock: 0 proves it was
            // really taken. Nothing unlocks it, so the return to 1 seen by the parent is the
            // kernel undoing the operation at process end.
            _exit(semctl(id, 6, GETVAL));
        }
        int status = 0;
        ASSERT_EQ(holder, waitpid(holder, &status, 0));
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_EQ(1, sem_value(id, 6));
        kvn_mutex_destroy(&mutex);
    });
}

// Global because a signal handler receives nothing but the signal number.
int signal_pipe[2] = {-1, -1};

void note_signal(int) {
    char c = 's';
    ssize_t rc = write(signal_pipe[1], &c, 1);
    (void)rc;
}

// Tests the condition before each 10 ms sleep and gives up after 500 tries, about 5 seconds, so a
// condition that never comes true fails the test instead of hanging it.
bool wait_until(const std::function<bool()> &ready) {
    for (int i = 0; i < 500; i++) {
        if (ready())
            return true;
        usleep(10000);
    }
    return false;
}

/* A waiter interrupted by a signal goes on waiting and gets the lock once it is released. */
TEST_F(mutex_test, InterruptedWaitGoesOn) {
    ASSERT_EQ(0, pipe(signal_pipe));
    EXPECT_IN_CHILD([&] {
        kvn_mutex_t mutex{};
        ASSERT_EQ(1, kvn_mutex_create_ext(&mutex, 0, 1));
        int id = semget(key_, 0, 0);
        kvn_mutex_lock(&mutex);

        pid_t waiter = fork();
        if (0 == waiter) {
            struct sigaction sa {};
            sa.sa_handler = note_signal;
            sigaction(SIGUSR1, &sa, NULL);
            // Sent only once the handler is in place; a SIGUSR1 arriving earlier would kill the
            // waiter.
            if (1 != write(signal_pipe[1], "r", 1))
                _exit(2);
            kvn_mutex_lock(&mutex);
            kvn_mutex_unlock(&mutex);
            _exit(0);
        }
        ASSERT_NE(-1, waiter);
        char c = 0;
        ASSERT_EQ(1, read(signal_pipe[0], &c, 1));
        // GETNCNT counts the processes blocked until the value rises. The 'r' byte shows only that
        // the handler is set; a count of 1 shows that the waiter is really asleep in the lock.
        ASSERT_TRUE(wait_until([&] { return 1 == semctl(id, 0, GETNCNT); }));
        kill(waiter, SIGUSR1);
        struct pollfd pfd = {signal_pipe[0], POLLIN, 0};
        ASSERT_EQ(1, poll(&pfd, 1, 5000));
        ASSERT_EQ(1, read(signal_pipe[0], &c, 1));
        EXPECT_EQ('s', c);
        // The handler has run, and the waiter must be back in the queue although the lock is still
        // held.
        EXPECT_TRUE(wait_until([&] { return 1 == semctl(id, 0, GETNCNT); }));

        kvn_mutex_unlock(&mutex);
        int status = 0;
        ASSERT_EQ(waiter, waitpid(waiter, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        kvn_mutex_destroy(&mutex);
    });
    close(signal_pipe[0]);
    close(signal_pipe[1]);
}

/* Another process removes the set while this one waits for the lock: it ends with the lock message. */
TEST_F(mutex_test, SetRemovedWhileWaitingEndsTheWaiter) {
    EXPECT_IN_CHILD([&] {
        kvn_mutex_t mutex{};
        ASSERT_EQ(1, kvn_mutex_create_ext(&mutex, 0, 1));
        int id = semget(key_, 0, 0);
        kvn_mutex_lock(&mutex);

        int out[2];
        ASSERT_EQ(0, pipe(out));
        pid_t waiter = fork();
        if (0 == waiter) {
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            kvn_mutex_lock(&mutex);
            _exit(0);
        }
        close(out[1]);
        // The waiter must already be blocked: removal during the wait gives error 43 (EIDRM),
        // whereas an operation started after it would give 22 (EINVAL).
        ASSERT_TRUE(wait_until([&] { return 1 == semctl(id, 0, GETNCNT); }));
        ASSERT_EQ(0, semctl(id, 0, IPC_RMID));

        int status = 0;
        ASSERT_EQ(waiter, waitpid(waiter, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(255, WEXITSTATUS(status));
        char buf[1024];
        ssize_t n = read(out[0], buf, sizeof(buf) - 1);
        ASSERT_LT(0, n);
        buf[n] = '\0';
        EXPECT_TRUE(std::regex_search(
            buf, std::regex(
                     "\\[file:'mutex_test\\.cpp',line:[0-9]+\\] lock failed: \\[43\\] Identifier removed\n")))
            << buf;
        close(out[0]);
    });
}

TEST_F(mutex_test, ReleaseOnARemovedSetEndsTheProcess) {
    // The statement runs in a process of its own and its stderr is matched against the pattern.
    // Here the set is gone before the unlock starts, hence error 22. If the unlock returned,
    // exit(0) would not match the expected 255.
    EXPECT_EXIT(
        {
            kvn_mutex_t mutex{};
            kvn_mutex_create_ext(&mutex, 7, 1);
            kvn_mutex_lock(&mutex);
            semctl(semget(key_, 0, 0), 0, IPC_RMID);
            kvn_mutex_unlock(&mutex);
            std::exit(0);
        },
        ::testing::ExitedWithCode(255), "\\[file:'mutex_test\\.cpp',line:[0-9]+\\] unlock failed: \\[22\\] ");
}

} // namespace
