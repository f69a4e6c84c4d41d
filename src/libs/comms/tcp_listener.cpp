// SPDX-License-Identifier: MIT
/* The server side of the transport: listening sockets on a list of local IPv4 and IPv6 addresses, accepting
 * one connection at a time into the connection record, the peer's address, and admission of peers by an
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

/* The address of one item of a listen list: a dotted IPv4 address, or an IPv6 address (also "::" and the
 * %scope forms) when the item holds a colon; NULL is the IPv4 wildcard address. */
int listen_address(const char *ip, unsigned short port, kvn_sockaddr_t *addr) {
    memset(addr, 0, sizeof(*addr));

    if (NULL != ip && NULL != strchr(ip, ':')) {
        struct addrinfo hints, *res = NULL;

        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
        if (0 != getaddrinfo(ip, NULL, &hints, &res)) {
            kvn_tcp_set_error("incorrect IPv6 address [%s]", ip);
            return FAIL;
        }
        if (sizeof(addr->in6) >= res->ai_addrlen)
            memcpy(&addr->in6, res->ai_addr, res->ai_addrlen);
        freeaddrinfo(res);
        addr->in6.sin6_family = AF_INET6;
        addr->in6.sin6_port = htons(port);
        return SUCCEED;
    }

    /* the dotted form alone is not enough: 999.1.1.1 is no address, and inet_addr would give it as the
     * broadcast address */
    addr->in.sin_addr.s_addr = htonl(INADDR_ANY);
    if (NULL != ip && (SUCCEED != is_ip4(ip) || 1 != inet_pton(AF_INET, ip, &addr->in.sin_addr))) {
        kvn_tcp_set_error("incorrect IPv4 address [%s]", ip);
        return FAIL;
    }
    addr->in.sin_family = AF_INET;
    addr->in.sin_port = htons(port);
    return SUCCEED;
}

/* The peer of sock as an IPv4 address when it is one, also when an IPv6 socket shows it mapped
 * (::ffff:a.b.c.d). FAIL with the reason in the error text when there is no peer. */
int peer_address(int sock, kvn_sockaddr_t *peer) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);

    memset(peer, 0, sizeof(*peer));
    memset(&ss, 0, sizeof(ss));
    if (-1 == getpeername(sock, reinterpret_cast<struct sockaddr *>(&ss), &len)) {
        kvn_tcp_set_error("connection rejected, getpeername() failed: %s", strerror_from_system(errno));
        return FAIL;
    }
    if (AF_INET6 == ss.ss_family) {
        memcpy(&peer->in6, &ss, sizeof(peer->in6));
        if (IN6_IS_ADDR_V4MAPPED(&peer->in6.sin6_addr)) {
            struct in_addr v4;
            memcpy(&v4, peer->in6.sin6_addr.s6_addr + 12, sizeof(v4));
            in_port_t p = peer->in6.sin6_port;
            memset(peer, 0, sizeof(*peer));
            peer->in.sin_family = AF_INET;
            peer->in.sin_addr = v4;
            peer->in.sin_port = p;
        }
    } else if (AF_INET == ss.ss_family) {
        memcpy(&peer->in, &ss, sizeof(peer->in));
    } else {
        peer->sa.sa_family = ss.ss_family;
    }
    return SUCCEED;
}

/* The peer's address text: dotted IPv4 as inet_ntoa writes it, or the numeric IPv6 text. */
void peer_text(const kvn_sockaddr_t *peer, char *text, size_t len) {
    if (AF_INET == peer->sa.sa_family)
        kvn_strlcpy(text, inet_ntoa(peer->in.sin_addr), len);
    else if (AF_INET6 == peer->sa.sa_family)
        kvn_tcp_addr_text(peer, text, len);
    else
        text[0] = '\0';
}

/* Whether the first IPv6 address of an allowed item (a name or an address) is the peer's. */
bool ipv6_item_matches(const char *item, const struct in6_addr *peer) {
    struct addrinfo hints, *res = NULL;

    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    if (0 != getaddrinfo(item, NULL, &hints, &res))
        return false;
    bool match =
        sizeof(struct sockaddr_in6) <= res->ai_addrlen &&
        0 == memcmp(&reinterpret_cast<struct sockaddr_in6 *>(res->ai_addr)->sin6_addr, peer, sizeof(*peer));
    freeaddrinfo(res);
    return match;
}

/* Opens one listening socket on `ip` (NULL: every local address) in the next free slot. */
int listen_one(kvn_tcp_conn_t *s, const char *ip, unsigned short port) {
    const char *shown = NULL != ip ? ip : "-";

    kvn_sockaddr_t addr;
    if (SUCCEED != listen_address(ip, port, &addr))
        return FAIL;
    if (KVN_TCP_MAX_LISTEN_SOCKS == s->listen_count) {
        kvn_tcp_set_error("not enough space for socket [[%s]:%hu]", shown, port);
        return FAIL;
    }

    int fd = socket(addr.sa.sa_family, SOCK_STREAM, 0);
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

    /* an IPv6 socket takes IPv6 only, so that the IPv4 address of the same port can be listened on beside it
     */
    if (AF_INET6 == addr.sa.sa_family && -1 == setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on))) {
        kvn_tcp_set_error("setsockopt() for [[%s]:%hu] failed: %s", shown, port, strerror_from_system(errno));
    }

    if (-1 == bind(fd, &addr.sa, kvn_tcp_addr_len(&addr))) {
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
    kvn_sockaddr_t peer;

    host[0] = '\0';
    if (SUCCEED == peer_address(s->sock, &peer))
        peer_text(&peer, host, sizeof(host));
    return host;
}

int kvn_tcp_check_security(kvn_tcp_conn_t *s, const char *ip_list, int allow_if_empty) {
    if (1 == allow_if_empty && (NULL == ip_list || '\0' == *ip_list))
        return SUCCEED;
    if (NULL == ip_list)
        ip_list = "";

    kvn_sockaddr_t name;
    if (SUCCEED != peer_address(s->sock, &name))
        return FAIL;
    /* a peer that is neither IPv4 nor IPv6 has no address to compare */
    if (AF_INET != name.sa.sa_family && AF_INET6 != name.sa.sa_family)
        return FAIL;

    char sname[2048];
    peer_text(&name, sname, sizeof(sname));

    char tmp[2048];
    kvn_strlcpy(tmp, ip_list, sizeof(tmp));

    for (char *start = tmp; '\0' != *start;) {
        char *end = strchr(start, ',');
        if (NULL != end)
            *end = '\0';

        /* the first address of the item in the peer's family, byte for byte the peer's */
        if (AF_INET6 == name.sa.sa_family) {
            if (ipv6_item_matches(start, &name.in6.sin6_addr))
                return SUCCEED;
        } else {
            struct hostent *hp = gethostbyname(start);
            if (NULL != hp && AF_INET == hp->h_addrtype && NULL != hp->h_addr_list[0] &&
                0 == memcmp(hp->h_addr_list[0], &name.in.sin_addr, sizeof(name.in.sin_addr)))
                return SUCCEED;
        }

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
    struct in6_addr addr6;
    struct hostent *hp;
    if (0 != inet_aton(ip, &addr))
        hp = gethostbyaddr(&addr, sizeof(addr), AF_INET);
    else if (1 == inet_pton(AF_INET6, ip, &addr6))
        hp = gethostbyaddr(&addr6, sizeof(addr6), AF_INET6);
    else
        return;

    if (NULL != hp && NULL != hp->h_name)
        kvn_strlcpy(host, hp->h_name, hostlen);
}
