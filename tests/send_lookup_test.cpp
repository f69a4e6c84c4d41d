// The exchange's deadline against a name lookup that never ends: a private name server inside a mount and
// network namespace of the test's own accepts the query's connection and stays silent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "sender.h"

namespace {

constexpr int SKIPPED = 77;

/* Makes this process's name lookups go to a TCP name server on 127.0.0.1:53 that never answers (glibc
 * reads a TCP answer without a time limit), in namespaces that vanish with the process. Returns why not,
 * or an empty text; *server receives the listening socket. */
std::string silent_name_server(int *server) {
    if (0 != unshare(CLONE_NEWNS | CLONE_NEWNET))
        return std::string("no private namespaces: ") + std::strerror(errno);
    if (0 != mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        return std::string("mounts stay shared: ") + std::strerror(errno);

    const struct {
        const char *target, *text;
    } files[] = {
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions use-vc attempts:1 timeout:1\n"},
        {"/etc/nsswitch.conf", "hosts: dns\n"},
    };
    for (const auto &f : files) {
        char name[] = "/tmp/ostrel_resolver.XXXXXX";
        int fd = mkstemp(name);
        if (-1 == fd)
            return std::string("no private file: ") + std::strerror(errno);
        ssize_t n = write(fd, f.text, std::strlen(f.text));
        close(fd);
        int rc = static_cast<ssize_t>(std::strlen(f.text)) == n
                     ? mount(name, f.target, nullptr, MS_BIND, nullptr)
                     : -1;
        int error = errno;
        unlink(name);
        if (0 != rc)
            return std::string("cannot replace ") + f.target + ": " + std::strerror(error);
    }

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    int rc = -1 == s ? -1 : ioctl(s, SIOCSIFFLAGS, &ifr);
    if (-1 != s)
        close(s);
    if (0 != rc)
        return std::string("no loopback in the namespace: ") + std::strerror(errno);

    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (-1 == *server || 0 != bind(*server, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) ||
        0 != listen(*server, 8))
        return std::string("no name server socket: ") + std::strerror(errno);
    return "";
}

/* A request sent to a name that the silent server should resolve, with a 1-second time, in a child of its
 * own (its standard error is the test's): it must fail on time with the timeout line alone. */
void run_sender_against(int server) {
    int err[2];
    ASSERT_EQ(0, pipe(err));

    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (0 == pid) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        progname = "send_lookup_test";
        ostrel_open_log(LOG_DEST_CONSOLE, LOG_LVL_WARN, nullptr);
        SENDER_TIMEOUT = 1;
        SENDER_SERVER = const_cast<char *>("stalled.resolver.test");
        OSTREL_SERVER_PORT = 10051;

        static sender_request_t request;
        kvn_json_init(&request.json, KVN_JSON_BUILTIN_SIZE);
        kvn_json_addstring(&request.json, "request", "sender data", JSON_VALUE_STRING);
        sender_engine_start(&request, 1);
        int result = sender_send(&request);
        sender_engine_stop();
        _exit(result);
    }
    close(err[1]);

    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && 0 == done; i++) { /* ten seconds at most */
        done = waitpid(pid, &status, WNOHANG);
        if (0 == done)
            poll(nullptr, 0, 10);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (0 == done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }

    std::string text;
    char buf[4096];
    for (ssize_t n; 0 < (n = read(err[0], buf, sizeof(buf)));)
        text.append(buf, static_cast<size_t>(n));
    close(err[0]);

    ASSERT_NE(0, done) << "the sender still waited for its name after ten seconds";
    EXPECT_TRUE(WIFEXITED(status) && 255 == WEXITSTATUS(status)) << "status " << status;
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ("send_lookup_test [" + std::to_string(pid) + "]: Warning: timeout while executing operation\n",
              text);

    /* the lookup's query reached the silent server: the wait was inside the lookup */
    int conn = accept(server, nullptr, nullptr);
    EXPECT_NE(-1, conn) << "no query arrived: " << std::strerror(errno);
    if (-1 != conn)
        close(conn);
}

TEST(SendLookup, DeadlineEndsALookupThatNeverEnds) {
    /* the namespaces are made in a child, so that this test program keeps the system's */
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (0 == pid) {
        int server = -1;
        std::string why = silent_name_server(&server);
        if (!why.empty()) {
            std::fprintf(stderr, "%s\n", why.c_str());
            _exit(SKIPPED);
        }
        run_sender_against(server);
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (SKIPPED == WEXITSTATUS(status))
        GTEST_SKIP() << "no private name server for the test (see above)";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
