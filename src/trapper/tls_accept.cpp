/* The trapper's TLS: the kinds of connection it admits (plain, psk, cert) and their set-up, and the
 * admission of one connection by its first byte, with the handshake for TLS. Each step also works on a
 * non-blocking socket, so that a loop serving many connections can drive it. */
#include <cstdlib>
#include <cstring>

#include "comms.h"
#include "trapper.h"

char *TRAPPER_TLS_ACCEPT = NULL;
char *TRAPPER_TLS_CERT = NULL;
char *TRAPPER_TLS_KEY = NULL;
char *TRAPPER_TLS_CA = NULL;
char *TRAPPER_PSK_IDENTITY = NULL;
char *TRAPPER_PSK_FILE = NULL;

namespace {

int accept_plain = 1;     /* plain frames admitted */
kvn_tls_t *tls = nullptr; /* the server context of the admitted TLS kinds; NULL: none */

KVN_NORETURN void tls_config_error(const char *text) {
    kvn_error("%s", text);
    std::exit(1);
}

} // namespace

void trapper_tls_setup(void) {
    int modes = 0;
    char text[300];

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
            kvn_snprintf(text, sizeof(text),
                         "invalid --tls-accept item \"%.64s\": plain, psk or cert is expected", item);
            tls_config_error(text);
        }
    }
    kvn_free(list);

    if (0 != (modes & KVN_TLS_PSK) && (NULL == TRAPPER_PSK_IDENTITY || NULL == TRAPPER_PSK_FILE))
        tls_config_error("--tls-accept psk needs --psk-identity and --psk-file");
    if (0 != (modes & KVN_TLS_CERT) && (NULL == TRAPPER_TLS_CERT || NULL == TRAPPER_TLS_KEY))
        tls_config_error("--tls-accept cert needs --tls-cert and --tls-key");
    if (0 == modes)
        return;

    kvn_tls_config_t cfg = {modes, TRAPPER_TLS_CA,       TRAPPER_TLS_CERT, TRAPPER_TLS_KEY,
                            NULL,  TRAPPER_PSK_IDENTITY, TRAPPER_PSK_FILE};
    if (NULL == (tls = kvn_tls_server_new(&cfg)))
        tls_config_error(kvn_tcp_strerror());
}

int trapper_tls_admit(kvn_tcp_conn_t *s, char *why, size_t why_len) {
    *why = '\0';
    if (NULL == s->tls) {
        /* nothing is taken from the stream until the kind is known */
        int kind = kvn_tcp_peek_kind(s);

        if (KVN_TLS_WANT_READ == kind)
            return kind;
        if (0 == kind)
            return FAIL;
        if (FAIL == kind) {
            kvn_strlcpy(why, kvn_tcp_strerror(), why_len);
            return FAIL;
        }
        if (KVN_TCP_PEEK_PLAIN == kind) {
            if (0 != accept_plain)
                return SUCCEED;
            kvn_strlcpy(why, "plain connections are not admitted", why_len);
            return FAIL;
        }
        if (NULL == tls) {
            kvn_strlcpy(why, "TLS connections are not admitted", why_len);
            return FAIL;
        }
    }

    int ret = kvn_tls_accept(s, tls);
    if (SUCCEED != ret && KVN_TLS_WANT_READ != ret && KVN_TLS_WANT_WRITE != ret)
        kvn_strlcpy(why, kvn_tcp_strerror(), why_len);
    return ret;
}

const char *trapper_tls_kind(const kvn_tcp_conn_t *s) {
    static char text[300];

    if (NULL == s->tls)
        return "plain";
    kvn_snprintf(text, sizeof(text), "TLS %s [%s]", KVN_TLS_PSK == kvn_tls_kind(s) ? "psk" : "cert",
                 kvn_tls_peer(s));
    return text;
}
