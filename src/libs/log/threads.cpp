// Child processes: the library runs concurrent work in children, never in threads of its own; a "thread"
// handle is the child's process id and its result is the child's exit status.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "log.h"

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
