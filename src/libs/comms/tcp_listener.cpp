/* The server side of the transport: listening sockets on a list of local IPv4 addresses, accepting one
 * connection at a time into the connection record, the peer's address, and admission of peers by an
 * allowed list of names or addresses. Failures leave their reason in the transport's error text. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comms.h"
#include "log.h"

namespace {

constexpr int LISTEN_BACKLOG = 128;

void close_listening(kvn_tcp_conn_t *s) {
    for (int i = 0; i < s->listen_count; i++)
        close(s->listen_socks[i]);
    s->listen_count = 0;
}

/* Opens one listening socket on `ip` (NULL: every local address) in the next free slot. */
int listen_one(kvn_tcp_conn_t *s, const char *ip, unsigned short port) {
    const char *shown = NULL != ip ? ip : "-";

    if (NULL != ip && SUCCEED != is_ip4(ip)) {
        kvn_tcp_set_error("incorrect IPv4 address [%s]", ip);
        return FAIL;
    }
    if (KVN_TCP_MAX_LISTEN_SOCKS == s->listen_count) {
        kvn_tcp_set_error("not enough space for socket [[%s]:%hu]", shown, port);
        return FAIL;
    }

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (-1 == fd) {
        kvn_tcp_set_error("socket() for [[%s]:%hu] failed: %s", shown, port, strerror_from_system(errno));
        return FAIL;
    }
    /* select() below can only wait on descriptors under FD_SETSIZE */
    if (FD_SETSIZE <= fd) {
        kvn_tcp_set_error("socket() for [[%s]:%hu] failed: %s", shown, port, kvn_strerror(EMFILE));
        close(fd);
        return FAIL;
    }

    fcntl(fd, F_SETFD, FD_CLOEXEC);

    int on = 1;
    if (-1 == setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on))) {
        kvn_tcp_set_error("setsockopt() for [[%s]:%hu] failed: %s", shown, port, strerror_from_system(errno));
    }

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = NULL != ip ? inet_addr(ip) : htonl(INADDR_ANY);
    addr.sin_port = htons(port);

    if (-1 == bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr))) {
        kvn_tcp_set_error("bind() for [[%s]:%hu] failed: %s", shown, port, strerror_from_system(errno));
        close(fd);
        return FAIL;
    }
    if (-1 == listen(fd, LISTEN_BACKLOG)) {
        kvn_tcp_set_error("listen() for [[%s]:%hu] failed: %s", shown, port, strerror_from_system(errno));
        close(fd);
        return FAIL;
    }

    s->listen_socks[s->listen_count++] = fd;
    return SUCCEED;
}

} // namespace

int kvn_tcp_listen(kvn_tcp_conn_t *s, const char *listen_ip, unsigned short listen_port) {
    tcp_clean(s);

    int ret = SUCCEED;
    if (NULL == listen_ip) {
        ret = listen_one(s, NULL, listen_port);
    } else {
        char *ips = kvn_strdup(NULL, listen_ip);
        for (char *ip = ips;;) {
            char *comma = strchr(ip, ',');
            if (NULL != comma)
                *comma = '\0';
            if (SUCCEED != (ret = listen_one(s, ip, listen_port)))
                break;
            if (NULL == comma)
                break;
            ip = comma + 1;
        }
        kvn_free(ips);
    }

    /* a program never listens on only part of its list */
    if (SUCCEED != ret)
        close_listening(s);
    return ret;
}

int kvn_tcp_accept(kvn_tcp_conn_t *s) {
    kvn_tcp_unaccept(s);

    fd_set sock_set;
    FD_ZERO(&sock_set);
    int max_fd = -1;
    for (int i = 0; i < s->listen_count; i++) {
        FD_SET(s->listen_socks[i], &sock_set);
        if (max_fd < s->listen_socks[i])
            max_fd = s->listen_socks[i];
    }

    if (-1 == select(max_fd + 1, &sock_set, NULL, NULL, NULL)) {
        kvn_tcp_set_error("select() failed: %s", strerror_from_system(errno));
        return FAIL;
    }

    int ready = -1;
    for (int i = 0; i < s->listen_count; i++) {
        if (FD_ISSET(s->listen_socks[i], &sock_set)) {
            ready = s->listen_socks[i];
            break;
        }
    }

    int accepted_fd = -1;
    if (-1 == ready || -1 == (accepted_fd = accept(ready, NULL, NULL))) {
        kvn_tcp_set_error("accept() failed: %s", strerror_from_system(-1 == ready ? EINVAL : errno));
        return FAIL;
    }

    s->saved_socket = s->sock;
    s->sock = accepted_fd;
    s->accepted = 1;
    return SUCCEED;
}

const char *get_ip_by_socket(kvn_tcp_conn_t *s) {
    static char host[64];
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);

    host[0] = '\0';
    if (-1 == getpeername(s->sock, reinterpret_cast<struct sockaddr *>(&addr), &len)) {
        kvn_tcp_set_error("connection rejected, getpeername() failed: %s", strerror_from_system(errno));
        return host;
    }
    kvn_strlcpy(host, inet_ntoa(addr.sin_addr), sizeof(host));
    return host;
}

int kvn_tcp_check_security(kvn_tcp_conn_t *s, const char *ip_list, int allow_if_empty) {
    if (1 == allow_if_empty && (NULL == ip_list || '\0' == *ip_list))
        return SUCCEED;
    if (NULL == ip_list)
        ip_list = "";

    struct sockaddr_in name;
    socklen_t nlen = sizeof(name);
    if (-1 == getpeername(s->sock, reinterpret_cast<struct sockaddr *>(&name), &nlen)) {
        kvn_tcp_set_error("connection rejected, getpeername() failed: %s", strerror_from_system(errno));
        return FAIL;
    }

    char sname[2048];
    kvn_strlcpy(sname, inet_ntoa(name.sin_addr), sizeof(sname));

    char tmp[2048];
    kvn_strlcpy(tmp, ip_list, sizeof(tmp));

    for (char *start = tmp; '\0' != *start;) {
        char *end = strchr(start, ',');
        if (NULL != end)
            *end = '\0';

        struct hostent *hp = gethostbyname(start);
        /* the first address of the item, byte for byte the peer's */
        if (NULL != hp && AF_INET == hp->h_addrtype && NULL != hp->h_addr_list[0] &&
            0 == memcmp(hp->h_addr_list[0], &name.sin_addr, sizeof(name.sin_addr)))
            return SUCCEED;

        if (NULL == end)
            break;
        start = end + 1;
    }

    kvn_tcp_set_error("Connection from [%s] rejected. Allowed server is [%s].", sname, ip_list);
    return FAIL;
}

void kvn_gethost_by_ip(const char *ip, char *host, size_t hostlen) {
    kvn_assert(NULL != ip);

    if (0 == hostlen)
        return;
    host[0] = '\0';

    struct in_addr addr;
    if (0 == inet_aton(ip, &addr))
        return;

    struct hostent *hp = gethostbyaddr(&addr, sizeof(addr), AF_INET);
    if (NULL != hp && NULL != hp->h_name)
        kvn_strlcpy(host, hp->h_name, hostlen);
}
