// SPDX-License-Identifier: MIT
// Name resolution for the transport: a peer's IPv4 and IPv6 addresses in the system's order, resolved once
// into a flat record, and the numeric text of an address.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "comms.h"

namespace {

// The resolver's host error numbers, as the texts of the transport have always shown them.
int host_error(int eai) {
    switch (eai) {
    case EAI_NONAME:
        return HOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return NO_DATA;
#endif
    case EAI_AGAIN:
        return TRY_AGAIN;
    default:
        return NO_RECOVERY;
    }
}

bool same_addr(const kvn_sockaddr_t *a, const kvn_sockaddr_t *b) {
    return a->sa.sa_family == b->sa.sa_family && 0 == std::memcmp(a, b, kvn_tcp_addr_len(a));
}

int lookup(const char *host, unsigned short port, int flags, struct addrinfo **res) {
    struct addrinfo hints;
    char service[8];

    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | flags;
    std::snprintf(service, sizeof(service), "%hu", port);
    return getaddrinfo(host, service, &hints, res);
}

// The addresses of the resolver's answer, each once, in its order; the answer is released.
int take_addrs(kvn_tcp_addrs_t *addrs, const char *host, struct addrinfo *res) {
    for (struct addrinfo *ai = res; NULL != ai && KVN_TCP_MAX_ADDRS > addrs->count; ai = ai->ai_next) {
        kvn_sockaddr_t addr;

        if ((AF_INET != ai->ai_family && AF_INET6 != ai->ai_family) || sizeof(addr) < ai->ai_addrlen)
            continue;
        std::memset(&addr, 0, sizeof(addr));
        std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);

        bool seen = false;
        for (int i = 0; i < addrs->count && !seen; i++)
            seen = same_addr(&addrs->addrs[i], &addr);
        if (!seen)
            addrs->addrs[addrs->count++] = addr;
    }
    freeaddrinfo(res);

    if (0 == addrs->count) {
        kvn_tcp_set_error("gethostbyname() failed for '%s': [%d] %s", host, NO_DATA, hstrerror(NO_DATA));
        return FAIL;
    }
    return SUCCEED;
}

} // namespace

int kvn_tcp_resolve(kvn_tcp_addrs_t *addrs, const char *host, unsigned short port) {
    struct addrinfo *res = NULL;
    int rc;

    std::memset(addrs, 0, sizeof(*addrs));

    // an address is taken as it is, without reading the resolver's files
    if (0 == (rc = lookup(host, port, AI_NUMERICHOST, &res)))
        addrs->numeric = 1;
    else if (0 != (rc = lookup(host, port, 0, &res))) {
        int herr = host_error(rc);
        kvn_tcp_set_error("gethostbyname() failed for '%s': [%d] %s", host, herr, hstrerror(herr));
        return FAIL;
    }
    return take_addrs(addrs, host, res);
}

int kvn_tcp_resolve_address(kvn_tcp_addrs_t *addrs, const char *host, unsigned short port) {
    struct addrinfo *res = NULL;

    std::memset(addrs, 0, sizeof(*addrs));
    if (0 != lookup(host, port, AI_NUMERICHOST, &res))
        return FAIL;
    addrs->numeric = 1;
    return take_addrs(addrs, host, res);
}

socklen_t kvn_tcp_addr_len(const kvn_sockaddr_t *addr) {
    return AF_INET6 == addr->sa.sa_family ? sizeof(addr->in6) : sizeof(addr->in);
}

unsigned short kvn_tcp_addr_port(const kvn_sockaddr_t *addr) {
    return ntohs(AF_INET6 == addr->sa.sa_family ? addr->in6.sin6_port : addr->in.sin_port);
}

int kvn_tcp_addrs_equal(const kvn_tcp_addrs_t *a, const kvn_tcp_addrs_t *b) {
    if (a->count != b->count)
        return FAIL;
    for (int i = 0; i < a->count; i++) {
        if (!same_addr(&a->addrs[i], &b->addrs[i]))
            return FAIL;
    }
    return SUCCEED;
}

void kvn_tcp_addr_text(const kvn_sockaddr_t *addr, char *text, size_t len) {
    if (0 != getnameinfo(&addr->sa, kvn_tcp_addr_len(addr), text, static_cast<socklen_t>(len), NULL, 0,
                         NI_NUMERICHOST))
        kvn_strlcpy(text, "?", len);
}
