// SPDX-License-Identifier: MIT
/* Admission of peers by the trapper's allowed list (-a): the addresses of its items learnt once at the start
 * and again every minute by the library's bounded lookup in a child, never by a lookup inside the loop; a
 * peer is compared with what is known. As the library's check, an item admits the first address of its
 * name in the peer's family. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "trapper.h"

namespace {

/* The first IPv4 and the first IPv6 address of an item's answer. */
void take_addresses(trapper_allowed_t *item, const kvn_tcp_addrs_t *addrs) {
    item->have4 = item->have6 = 0;
    for (int i = 0; i < addrs->count; i++) {
        const kvn_sockaddr_t *a = &addrs->addrs[i];
        if (AF_INET == a->sa.sa_family && 0 == item->have4) {
            item->v4 = a->in.sin_addr;
            item->have4 = 1;
        } else if (AF_INET6 == a->sa.sa_family && 0 == item->have6) {
            item->v6 = a->in6.sin6_addr;
            item->have6 = 1;
        }
    }
    item->known = 1;
}

void start_lookup(trapper_admission_t *adm, int i, kvn_loop_t *loop) {
    trapper_allowed_t *item = &adm->items[i];

    if (-1 != item->lookup.fd)
        return;
    if (SUCCEED != kvn_tcp_lookup_start(&item->lookup, item->name, 0, TRAPPER_TIMEOUT) ||
        (NULL != loop && SUCCEED != kvn_loop_add(loop, item->lookup.fd, EPOLLIN,
                                                 TRAPPER_TAG_LOOKUP + static_cast<uint64_t>(i)))) {
        ostrel_log(LOG_LVL_WARN, "cannot look up allowed server [%s]: %s", item->name, kvn_tcp_strerror());
        kvn_tcp_lookup_cancel(&item->lookup);
        if (0 == item->tried) {
            item->tried = 1;
            adm->undecided--;
        }
    }
}

/* The peer of fd, an IPv4 address also when an IPv6 socket shows it mapped; its text in text. */
bool peer_of(int fd, kvn_sockaddr_t *peer, char *text, size_t len) {
    struct sockaddr_storage ss;
    socklen_t slen = sizeof(ss);

    memset(peer, 0, sizeof(*peer));
    memset(&ss, 0, sizeof(ss));
    if (-1 == getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &slen)) {
        kvn_tcp_set_error("connection rejected, getpeername() failed: %s", strerror_from_system(errno));
        return false;
    }
    if (AF_INET6 == ss.ss_family) {
        memcpy(&peer->in6, &ss, sizeof(peer->in6));
        if (IN6_IS_ADDR_V4MAPPED(&peer->in6.sin6_addr)) {
            struct in_addr v4;
            memcpy(&v4, peer->in6.sin6_addr.s6_addr + 12, sizeof(v4));
            memset(peer, 0, sizeof(*peer));
            peer->in.sin_family = AF_INET;
            peer->in.sin_addr = v4;
        }
    } else if (AF_INET == ss.ss_family) {
        memcpy(&peer->in, &ss, sizeof(peer->in));
    } else {
        return false;
    }
    if (AF_INET == peer->sa.sa_family)
        kvn_strlcpy(text, inet_ntoa(peer->in.sin_addr), len);
    else
        kvn_tcp_addr_text(peer, text, len);
    return true;
}

} // namespace

void trapper_admission_init(trapper_admission_t *adm, const char *list) {
    memset(adm, 0, sizeof(*adm));
    kvn_deadline_init(&adm->refresh, adm);
    if (NULL == list || '\0' == *list)
        return;
    adm->list = list;

    /* the items as the library's check reads them: a copy of at most 2047 characters, cut at commas */
    char copy[2048];
    kvn_strlcpy(copy, list, sizeof(copy));
    int count = 1;
    for (const char *p = copy; '\0' != *p; p++)
        count += ',' == *p;
    adm->items = static_cast<trapper_allowed_t *>(
        kvn_malloc(NULL, sizeof(trapper_allowed_t) * static_cast<size_t>(count)));
    memset(adm->items, 0, sizeof(trapper_allowed_t) * static_cast<size_t>(count));

    char *start = copy;
    for (;;) {
        char *end = strchr(start, ',');
        if (NULL != end)
            *end = '\0';
        trapper_allowed_t *item = &adm->items[adm->count++];
        kvn_strlcpy(item->name, start, sizeof(item->name));
        item->lookup.pid = -1;
        item->lookup.fd = -1;

        /* an address takes no lookup; an empty item never matches */
        kvn_tcp_addrs_t addrs;
        if (SUCCEED == kvn_tcp_resolve_address(&addrs, item->name, 0)) {
            take_addresses(item, &addrs);
            item->numeric = item->tried = 1;
        } else if ('\0' == *item->name) {
            item->numeric = item->tried = 1;
        } else {
            adm->undecided++;
        }
        if (NULL == end)
            break;
        start = end + 1;
    }
}

void trapper_admission_start(trapper_admission_t *adm, kvn_loop_t *loop, double now) {
    for (int i = 0; i < adm->count; i++) {
        if (0 == adm->items[i].numeric)
            start_lookup(adm, i, loop);
    }
    if (0 != adm->count)
        kvn_loop_set_deadline(loop, &adm->refresh, now + TRAPPER_ADMISSION_REFRESH);
}

bool trapper_admission_lookup_done(trapper_admission_t *adm, int i) {
    trapper_allowed_t *item = &adm->items[i];
    kvn_tcp_addrs_t addrs;

    int rc = kvn_tcp_lookup_read(&item->lookup, &addrs);
    if (KVN_TCP_AGAIN == rc)
        return false;
    if (SUCCEED == rc)
        take_addresses(item, &addrs);
    else
        /* the addresses learnt before stay: a name server that is slow for once locks no peer out */
        ostrel_log(LOG_LVL_DEBUG, "allowed server [%s]: %s", item->name, kvn_tcp_strerror());
    if (0 != item->tried)
        return false;
    item->tried = 1;
    adm->undecided--;
    return true;
}

int trapper_admission_check(const trapper_admission_t *adm, int fd) {
    if (NULL == adm->list)
        return SUCCEED;

    kvn_sockaddr_t peer;
    char text[64];
    if (!peer_of(fd, &peer, text, sizeof(text)))
        return FAIL;

    for (int i = 0; i < adm->count; i++) {
        const trapper_allowed_t *item = &adm->items[i];
        if (AF_INET6 == peer.sa.sa_family
                ? 0 != item->have6 && 0 == memcmp(&item->v6, &peer.in6.sin6_addr, sizeof(item->v6))
                : 0 != item->have4 && 0 == memcmp(&item->v4, &peer.in.sin_addr, sizeof(item->v4)))
            return SUCCEED;
    }
    /* a name not looked up yet may still be the peer's */
    if (0 != adm->undecided)
        return KVN_TCP_AGAIN;
    kvn_tcp_set_error("Connection from [%s] rejected. Allowed server is [%s].", text, adm->list);
    return FAIL;
}

void trapper_admission_free(trapper_admission_t *adm) {
    for (int i = 0; i < adm->count; i++)
        kvn_tcp_lookup_cancel(&adm->items[i].lookup);
    kvn_free(adm->items);
    adm->count = 0;
}
