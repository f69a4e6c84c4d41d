// SPDX-License-Identifier: MIT
// The sender's TLS settings: the mode and its files, checked and set up once before the first request so
// that every send worker inherits the context and pays only the handshake.
#include <cstdlib>
#include <cstring>

#include "comms.h"
#include "conf.h"
#include "sender.h"

char *SENDER_TLS_MODE = NULL;
char *SENDER_TLS_CA = NULL;
char *SENDER_TLS_CERT = NULL;
char *SENDER_TLS_KEY = NULL;
char *SENDER_TLS_SERVER_NAME = NULL;
char *SENDER_PSK_IDENTITY = NULL;
char *SENDER_PSK_FILE = NULL;
kvn_tls_t *SENDER_TLS = NULL;

void sender_tls_setup(void) {
    kvn_tls_config_t cfg = {KVN_TLS_OFF,    SENDER_TLS_CA,          SENDER_TLS_CERT,
                            SENDER_TLS_KEY, SENDER_TLS_SERVER_NAME, SENDER_PSK_IDENTITY,
                            SENDER_PSK_FILE};

    if (NULL == SENDER_TLS_MODE || 0 == std::strcmp(SENDER_TLS_MODE, "off"))
        return;
    if (0 == std::strcmp(SENDER_TLS_MODE, "psk")) {
        if (NULL == SENDER_PSK_IDENTITY || NULL == SENDER_PSK_FILE)
            kvn_cfg_fatal("TLS mode psk needs --psk-identity and --psk-file (PSKIdentity and PSKFile in the "
                          "configuration file)");
        cfg.mode = KVN_TLS_PSK;
    } else if (0 == std::strcmp(SENDER_TLS_MODE, "cert")) {
        cfg.mode = KVN_TLS_CERT;
    } else {
        kvn_cfg_fatal("invalid TLS mode \"%.64s\": off, psk or cert is expected", SENDER_TLS_MODE);
    }

    if (NULL == (SENDER_TLS = kvn_tls_client_new(&cfg)))
        kvn_cfg_fatal("%s", kvn_tcp_strerror());
}
