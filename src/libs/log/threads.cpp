// SPDX-License-Identifier: MIT
// Child processes: the library runs concurrent work in children, never in threads of its own (forked
// children, and children that share the caller's memory); a "thread" handle is the child's process id and
// its result is the child's exit status.
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

pid_t kvn_fork(void) {
    std::fflush(stdout);
    std::fflush(stderr);
    return fork();
}

pid_t kvn_child_fork(void) {
    pid_t pid = kvn_fork();

    if (0 == pid)
        std::signal(SIGCHLD, SIG_DFL);
    return pid;
}

pid_t kvn_thread_start(kvn_thread_entry_t entry, kvn_thread_args_t *args) {
    pid_t pid = kvn_child_fork();

    if (0 == pid) {
        entry(args);
        std::exit(EXIT_SUCCESS);
    }
    if (-1 == pid)
        kvn_error("failed to fork: %s", kvn_strerror(errno));
    return pid;
}

namespace {

// The stack of the children that share the caller's memory, mapped at a thread's first, below it a guard
// that ends a child that overruns it. One for each thread is enough: the thread sleeps while its child runs.
constexpr size_t shared_guard_size = 65536;
constexpr size_t shared_stack_size = size_t{1024} * 1024;
thread_local char *shared_stack = NULL;

struct shared_start_t {
    kvn_thread_entry_t entry;
    kvn_thread_args_t *args;
    // for the address sanitizer, which is told of each change of stack
    const void *caller_stack;
    size_t caller_stack_size;
    volatile bool switched;
};

int shared_child(void *p) {
    auto *start = static_cast<shared_start_t *>(p);

#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(NULL, &start->caller_stack, &start->caller_stack_size);
    start->switched = true;
#endif
    start->entry(start->args);
    // never exit(): the exit handlers would run on the caller's memory
    _exit(EXIT_SUCCESS);
}

bool map_shared_stack(void) {
    if (NULL != shared_stack)
        return true;

    void *p = mmap(NULL, shared_guard_size + shared_stack_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (MAP_FAILED == p)
        return false;
    if (0 != mprotect(p, shared_guard_size, PROT_NONE)) {
        munmap(p, shared_guard_size + shared_stack_size);
        return false;
    }
    // forked children have no use for it
    (void)madvise(p, shared_guard_size + shared_stack_size, MADV_DONTFORK);
    shared_stack = static_cast<char *>(p) + shared_guard_size;
    return true;
}

// The exit status byte of a child that a signal ended is 0; such a child did not finish its work.
int status_byte(pid_t pid, int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);

        ostrel_log(LOG_LVL_WARN, "child process %d was terminated by signal %d (%s)", static_cast<int>(pid),
                   sig, strsignal(sig));
        return 255;
    }

    return WEXITSTATUS(status);
}

} // namespace

int kvn_thread_wait(pid_t handle) {
    int status = 0;
    pid_t pid;

    /* -1 is the handle of a start that failed: waitpid would take any child of the process instead */
    if (0 >= handle) {
        kvn_error("Error on thread waiting.");
        return FAIL;
    }

    while (-1 == (pid = waitpid(handle, &status, 0)) && EINTR == errno)
        ;

    if (0 >= pid) {
        kvn_error("Error on thread waiting.");
        return FAIL;
    }

    return status_byte(pid, status);
}

namespace {

pid_t start_shared(kvn_thread_entry_t entry, kvn_thread_args_t *args) {
    if (!map_shared_stack())
        return -1;

    shared_start_t start = {entry, args, NULL, 0, false};
#if defined(__SANITIZE_ADDRESS__)
    void *fake_stack = NULL;
    __sanitizer_start_switch_fiber(&fake_stack, shared_stack, shared_stack_size);
#endif

    /* CLONE_VFORK: the caller sleeps until the child has ended, so the two never run at once */
    pid_t pid =
        clone(shared_child, shared_stack + shared_stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int clone_errno = errno;

#if defined(__SANITIZE_ADDRESS__)
    // the child moved the sanitizer's idea of the stack to its own, in the memory both share: back to ours
    if (!start.switched)
        __sanitizer_finish_switch_fiber(fake_stack, &start.caller_stack, &start.caller_stack_size);
    __sanitizer_start_switch_fiber(&fake_stack, start.caller_stack, start.caller_stack_size);
    __sanitizer_finish_switch_fiber(fake_stack, NULL, NULL);
    // the frames the child left without returning keep their poisoned red zones
    __asan_unpoison_memory_region(shared_stack, shared_stack_size);
#endif

    errno = clone_errno;
    return pid;
}

// Whether children started so share the memory: 1, 0 where they do not (an emulator or a checker that
// runs such a child as a fork, or one that cannot run it at all), -1 before the first probe.
std::atomic<int> sharing{-1};

void probe_entry(void *args) {
    *static_cast<volatile int *>(static_cast<kvn_thread_args_t *>(args)->args) = 1;
    _exit(0);
}

} // namespace

int kvn_thread_shares_memory(void) {
    if (-1 != sharing.load())
        return sharing.load();

    volatile int seen = 0;
    kvn_thread_args_t args = {0, const_cast<int *>(&seen)};
    int status = 0;
    pid_t pid = start_shared(probe_entry, &args);

    if (-1 == pid)
        return 0; /* not known yet: no child could be started */
    while (-1 == waitpid(pid, &status, 0) && EINTR == errno)
        ;
    sharing = 1 == seen && WIFEXITED(status) && 0 == WEXITSTATUS(status) ? 1 : 0;
    return sharing.load();
}

pid_t kvn_thread_start_shared(kvn_thread_entry_t entry, kvn_thread_args_t *args) {
    if (1 != kvn_thread_shares_memory()) {
        if (-1 != sharing.load())
            errno = ENOSYS;
        return -1;
    }
    return start_shared(entry, args);
}

int kvn_thread_wait_any(pid_t *handle, int block) {
    int status = 0;
    pid_t pid;

    while (-1 == (pid = waitpid(-1, &status, 0 != block ? 0 : WNOHANG)) && EINTR == errno)
        ;

    *handle = pid;
    if (0 == pid && 0 == block)
        return 0;
    if (0 >= pid) {
        kvn_error("Error on thread waiting.");
        return FAIL;
    }

    return status_byte(pid, status);
}

pid_t kvn_get_thread_id(void) {
    return getpid();
}
