// SPDX-License-Identifier: MIT
/* The trapper's TLS: the kinds of connection it admits (plain, psk, cert) and their set-up, and the
 * admission of one connection by its first byte, and the steps of its handshake, which never block. */
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "comms.h"
#include "conf.h"
#include "trapper.h"

char *TRAPPER_TLS_ACCEPT = NULL;
char *TRAPPER_TLS_CERT = NULL;
char *TRAPPER_TLS_KEY = NULL;
char *TRAPPER_TLS_CA = NULL;
char *TRAPPER_PSK_IDENTITY = NULL;
char *TRAPPER_PSK_FILE = NULL;
char *TRAPPER_TLS_GROUPS = NULL;

namespace {

int accept_plain = 1;     /* plain frames admitted */
kvn_tls_t *tls = nullptr; /* the server context of the admitted TLS kinds; NULL: none */

} // namespace

void trapper_tls_setup(void) {
    int modes = 0;

    if (NULL == TRAPPER_TLS_ACCEPT)
        return;

    accept_plain = 0;
    char *list = kvn_strdup(NULL, TRAPPER_TLS_ACCEPT);
    for (char *item = list, *next; NULL != item; item = next) {
        if (NULL != (next = std::strchr(item, ',')))
            *next++ = '\0';
        if (0 == std::strcmp(item, "plain")) {
            accept_plain = 1;
        } else if (0 == std::strcmp(item, "psk")) {
            modes |= KVN_TLS_PSK;
        } else if (0 == std::strcmp(item, "cert")) {
            modes |= KVN_TLS_CERT;
        } else {
            kvn_cfg_fatal("invalid --tls-accept item \"%.64s\": plain, psk or cert is expected", item);
        }
    }
    kvn_free(list);

    if (0 != (modes & KVN_TLS_PSK) && (NULL == TRAPPER_PSK_IDENTITY || NULL == TRAPPER_PSK_FILE))
        kvn_cfg_fatal("--tls-accept psk needs --psk-identity and --psk-file");
    if (0 != (modes & KVN_TLS_CERT) && (NULL == TRAPPER_TLS_CERT || NULL == TRAPPER_TLS_KEY))
        kvn_cfg_fatal("--tls-accept cert needs --tls-cert and --tls-key");
    if (0 == modes)
        return;

    if (NULL != TRAPPER_TLS_GROUPS && SUCCEED != kvn_tls_groups_check(TRAPPER_TLS_GROUPS)) {
        kvn_cfg_fatal(
            "invalid --tls-groups \"%s\": a colon-separated list of key-exchange groups that OpenSSL "
            "knows is expected, such as X25519:P-256",
            TRAPPER_TLS_GROUPS);
    }

    kvn_tls_config_t cfg = {modes, TRAPPER_TLS_CA,       TRAPPER_TLS_CERT, TRAPPER_TLS_KEY,
                            NULL,  TRAPPER_PSK_IDENTITY, TRAPPER_PSK_FILE, TRAPPER_TLS_GROUPS};
    if (NULL == (tls = kvn_tls_server_new(&cfg)))
        kvn_cfg_fatal("%s", kvn_tcp_strerror());
}

int trapper_tls_detect(int fd, char *head, size_t head_size, size_t *head_len, char *why, size_t why_len) {
    ssize_t n;

    *why = '\0';
    *head_len = 0;
    /* the start of the stream stays in it; the same reasons as the transport's look at the first byte */
    while (-1 == (n = recv(fd, head, head_size, MSG_PEEK)) && EINTR == errno)
        ;
    if (-1 == n) {
        if (EAGAIN == errno || EWOULDBLOCK == errno)
            return KVN_TLS_WANT_READ;
        kvn_tcp_set_error("KVN_TCP_READ() failed: %s", strerror_from_system(errno));
        kvn_strlcpy(why, kvn_tcp_strerror(), why_len);
        return FAIL;
    }
    if (0 == n)
        return FAIL;
    *head_len = static_cast<size_t>(n);
    int kind = kvn_tcp_first_byte_kind(static_cast<unsigned char>(head[0]));
    if (KVN_TCP_PEEK_PLAIN == kind && 0 == accept_plain) {
        kvn_strlcpy(why, "plain connections are not admitted", why_len);
        return FAIL;
    }
    if (KVN_TCP_PEEK_TLS == kind && NULL == tls) {
        kvn_strlcpy(why, "TLS connections are not admitted", why_len);
        return FAIL;
    }
    return kind;
}

int trapper_tls_handshake(kvn_tcp_conn_t *s, char *why, size_t why_len) {
    // The context is not NULL here as long as detection has admitted the connection as TLS.
    int ret = kvn_tls_accept(s, tls);

    *why = '\0';
    // The two WANT results mean the handshake is unfinished, not failed, so they leave why empty.
    if (SUCCEED != ret && KVN_TLS_WANT_READ != ret && KVN_TLS_WANT_WRITE != ret)
        kvn_strlcpy(why, kvn_tcp_strerror(), why_len);
    return ret;
}

const char *trapper_tls_kind(const kvn_tcp_conn_t *s) {
    static char text[300];

    kvn_snprintf(text, sizeof(text), "TLS %s [%s]", KVN_TLS_PSK == kvn_tls_kind(s) ? "psk" : "cert",
                 kvn_tls_peer(s));
    return text;
}
