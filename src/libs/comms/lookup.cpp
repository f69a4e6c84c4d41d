// A name lookup that cannot hold up an event loop: a short-lived child resolves the name with the
// system's rules (the name service switch, the hosts file, the resolver) under an alarm and writes the
// result into a pipe, which the loop reads when it becomes readable. A child, not a thread: a resolver
// that never answers is ended with it, and nothing of it stays behind in the caller.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "comms.h"

namespace {

// What the child hands back.
struct answer_t {
    int ok;
    char error[256];
    kvn_tcp_addrs_t addrs;
};
static_assert(sizeof(answer_t) <= sizeof(kvn_tcp_lookup_t::buf));

KVN_NORETURN void lookup_child(int fd, const char *host, unsigned short port, int timeout) {
    answer_t answer;

    // the caller's handlers are not the child's: the alarm ends it, whatever the caller set up
    (void)std::signal(SIGALRM, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    (void)sigprocmask(SIG_SETMASK, &all, NULL);
    alarm(static_cast<unsigned int>(timeout));

    std::memset(&answer, 0, sizeof(answer));
    answer.ok = SUCCEED == kvn_tcp_resolve(&answer.addrs, host, port) ? 1 : 0;
    kvn_strlcpy(answer.error, kvn_tcp_strerror(), sizeof(answer.error));

    const char *p = reinterpret_cast<const char *>(&answer);
    for (size_t left = sizeof(answer); 0 != left;) {
        ssize_t n = write(fd, p, left);
        if (-1 == n && EINTR == errno)
            continue;
        if (0 >= n)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    _exit(0);
}

void reap(kvn_tcp_lookup_t *l) {
    if (-1 != l->fd)
        close(l->fd);
    l->fd = -1;
    if (0 < l->pid) {
        while (-1 == waitpid(l->pid, NULL, 0) && EINTR == errno)
            ;
    }
    l->pid = -1;
}

} // namespace

int kvn_tcp_lookup_start(kvn_tcp_lookup_t *l, const char *host, unsigned short port, int timeout) {
    int fds[2];

    l->pid = -1;
    l->fd = -1;
    l->got = 0;
    kvn_strlcpy(l->host, host, sizeof(l->host));

    if (-1 == pipe2(fds, O_CLOEXEC)) {
        kvn_tcp_set_error("cannot look up '%s': %s", host, strerror_from_system(errno));
        return FAIL;
    }
    pid_t pid = fork();
    if (0 == pid) {
        close(fds[0]);
        lookup_child(fds[1], host, port, timeout);
    }
    int fork_errno = errno;
    close(fds[1]);
    if (-1 == pid) {
        close(fds[0]);
        kvn_tcp_set_error("cannot look up '%s': failed to fork: %s", host, strerror_from_system(fork_errno));
        return FAIL;
    }
    (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
    l->pid = pid;
    l->fd = fds[0];
    return SUCCEED;
}

int kvn_tcp_lookup_read(kvn_tcp_lookup_t *l, kvn_tcp_addrs_t *addrs) {
    answer_t answer;

    while (sizeof(answer) > l->got) {
        ssize_t n = read(l->fd, l->buf + l->got, sizeof(answer) - l->got);
        if (-1 == n && EINTR == errno)
            continue;
        if (-1 == n && (EAGAIN == errno || EWOULDBLOCK == errno))
            return KVN_TCP_AGAIN;
        if (0 >= n) {
            reap(l);
            kvn_tcp_set_error("gethostbyname() failed for '%s': the lookup ended without an answer", l->host);
            return FAIL;
        }
        l->got += static_cast<size_t>(n);
    }
    reap(l);
    std::memcpy(&answer, l->buf, sizeof(answer));
    answer.error[sizeof(answer.error) - 1] = '\0';
    if (1 != answer.ok || 0 >= answer.addrs.count || KVN_TCP_MAX_ADDRS < answer.addrs.count) {
        kvn_tcp_set_error("%s", answer.error);
        return FAIL;
    }
    *addrs = answer.addrs;
    return SUCCEED;
}

void kvn_tcp_lookup_cancel(kvn_tcp_lookup_t *l) {
    if (0 < l->pid)
        (void)kill(l->pid, SIGKILL);
    reap(l);
}
