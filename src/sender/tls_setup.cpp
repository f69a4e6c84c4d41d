// SPDX-License-Identifier: MIT
// The sender's TLS settings: the mode and its files, checked and set up once before the first request so
// that every connection pays only its handshake.
#include <climits>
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
char *SENDER_TLS_GROUPS = NULL;
kvn_tls_t *SENDER_TLS = NULL;

sender_tls_setting_t sender_tls_settings[SENDER_TLS_SETTINGS] = {
    {&SENDER_TLS_MODE, "--tls", "TLSMode", NULL, 0},
    {&SENDER_TLS_CA, "--tls-ca", "TLSCA", NULL, 0},
    {&SENDER_TLS_CERT, "--tls-cert", "TLSCert", NULL, 0},
    {&SENDER_TLS_KEY, "--tls-key", "TLSKey", NULL, 0},
    {&SENDER_TLS_SERVER_NAME, "--tls-server-name", "TLSServerName", NULL, 0},
    {&SENDER_PSK_IDENTITY, "--psk-identity", "PSKIdentity", NULL, 0},
    {&SENDER_PSK_FILE, "--psk-file", "PSKFile", NULL, 0},
    {&SENDER_TLS_GROUPS, "--tls-groups", "TLSGroups", NULL, 0},
};

namespace {

const sender_tls_setting_t *setting_of(char *const *value) {
    for (const sender_tls_setting_t &s : sender_tls_settings) {
        if (value == s.value)
            return &s;
    }
    kvn_assert(!"a TLS setting without its names");
    return NULL;
}

/* A value that cannot work, named where it was given: "invalid <what>" for the command line, or the
 * parameter with its file and line in the form of the configuration parser's messages. */
KVN_NORETURN void bad_value(char *const *value, const char *what, int shown, const char *reason) {
    const sender_tls_setting_t *s = setting_of(value);

    if (NULL == s->file)
        kvn_cfg_fatal("invalid %s \"%.*s\": %s", what, shown, *value, reason);
    kvn_cfg_fatal("wrong value \"%.*s\" of [%s] in config file [%s], line %d: %s", shown, *value,
                  s->parameter, s->file, s->line, reason);
}

} // namespace

void sender_tls_setup(void) {
    kvn_tls_config_t cfg = {KVN_TLS_OFF,     SENDER_TLS_CA,          SENDER_TLS_CERT,
                            SENDER_TLS_KEY,  SENDER_TLS_SERVER_NAME, SENDER_PSK_IDENTITY,
                            SENDER_PSK_FILE, SENDER_TLS_GROUPS};

    /* Without a mode the connections are plain: a TLS setting given then would be dropped in silence,
     * and the values sent in clear text by a user who asked for TLS. --tls off says so on purpose. */
    if (NULL == SENDER_TLS_MODE) {
        for (const sender_tls_setting_t &s : sender_tls_settings) {
            if (NULL == *s.value)
                continue;
            if (NULL == s.file) {
                kvn_cfg_fatal(
                    "%s needs a TLS mode: give --tls psk or --tls cert (TLSMode in the configuration "
                    "file), or --tls off to send in plain TCP",
                    s.option);
            }
            kvn_cfg_fatal("%s in config file [%s], line %d needs a TLS mode: give --tls psk or --tls cert "
                          "(TLSMode in the configuration file), or --tls off to send in plain TCP",
                          s.parameter, s.file, s.line);
        }
        return;
    }
    if (0 == std::strcmp(SENDER_TLS_MODE, "off"))
        return;
    if (0 == std::strcmp(SENDER_TLS_MODE, "psk")) {
        if (NULL == SENDER_PSK_IDENTITY || NULL == SENDER_PSK_FILE)
            kvn_cfg_fatal("TLS mode psk needs --psk-identity and --psk-file (PSKIdentity and PSKFile in the "
                          "configuration file)");
        cfg.mode = KVN_TLS_PSK;
    } else if (0 == std::strcmp(SENDER_TLS_MODE, "cert")) {
        cfg.mode = KVN_TLS_CERT;
    } else {
        bad_value(&SENDER_TLS_MODE, "TLS mode", 64, "off, psk or cert is expected");
    }

    if (NULL != SENDER_TLS_GROUPS && SUCCEED != kvn_tls_groups_check(SENDER_TLS_GROUPS)) {
        bad_value(&SENDER_TLS_GROUPS, "--tls-groups", INT_MAX,
                  "a colon-separated list of key-exchange groups that OpenSSL knows is expected, such as "
                  "X25519:P-256");
    }

    if (NULL == (SENDER_TLS = kvn_tls_client_new(&cfg)))
        kvn_cfg_fatal("%s", kvn_tcp_strerror());
}
