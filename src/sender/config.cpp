// SPDX-License-Identifier: MIT
// Settings from the configuration file named with -c: the source address, the server, the server port,
// the host name, the delivery settings and the TLS settings, each taken only where the command line left it
// unset.
#include <cstring>

#include "conf.h"
#include "sender.h"

namespace {

/* Moves a text read from the file into a setting that is still unset; the file's text is released
 * either way. */
void fill_setting(char **setting, char **from_file) {
    if (NULL != *from_file && NULL == *setting)
        *setting = kvn_strdup(*setting, *from_file);
    kvn_free(*from_file);
}

} // namespace

void sender_read_config(int *port) {
    char *cfg_source_ip = NULL, *cfg_server = NULL, *cfg_hostname = NULL;
    char *cfg_unsent_file = NULL;
    int cfg_server_port = 0, cfg_timeout = 0, cfg_retries = -1, cfg_parallel = 0;
    char *cfg_tls[7] = {NULL, NULL, NULL, NULL, NULL, NULL, NULL};
    char **tls_settings[7] = {&SENDER_TLS_MODE, &SENDER_TLS_CA,          &SENDER_TLS_CERT,
                              &SENDER_TLS_KEY,  &SENDER_TLS_SERVER_NAME, &SENDER_PSK_IDENTITY,
                              &SENDER_PSK_FILE};

    kvn_cfg_param_t cfg[] = {
        /* PARAMETER, VAR, TYPE, MANDATORY, MIN, MAX */
        {"SourceIP", &cfg_source_ip, CFG_TYPE_STRING, 0, 0, 0},
        {"Server", &cfg_server, CFG_TYPE_STRING, 0, 0, 0},
        {"ServerPort", &cfg_server_port, CFG_TYPE_INT, 0, 1024, 65535},
        {"Hostname", &cfg_hostname, CFG_TYPE_STRING, 0, 0, 0},
        /* the delivery settings, named for the sender: the file is shared with the system's other programs */
        {"SenderTimeout", &cfg_timeout, CFG_TYPE_INT, 0, 1, 600},
        {"SenderRetries", &cfg_retries, CFG_TYPE_INT, 0, 0, 100},
        {"SenderUnsentFile", &cfg_unsent_file, CFG_TYPE_STRING, 0, 0, 0},
        {"SenderParallel", &cfg_parallel, CFG_TYPE_INT, 0, 1, SENDER_PARALLEL_MAX},
        {"TLSMode", &cfg_tls[0], CFG_TYPE_STRING, 0, 0, 0},
        {"TLSCA", &cfg_tls[1], CFG_TYPE_STRING, 0, 0, 0},
        {"TLSCert", &cfg_tls[2], CFG_TYPE_STRING, 0, 0, 0},
        {"TLSKey", &cfg_tls[3], CFG_TYPE_STRING, 0, 0, 0},
        {"TLSServerName", &cfg_tls[4], CFG_TYPE_STRING, 0, 0, 0},
        {"PSKIdentity", &cfg_tls[5], CFG_TYPE_STRING, 0, 0, 0},
        {"PSKFile", &cfg_tls[6], CFG_TYPE_STRING, 0, 0, 0},
        {NULL, NULL, 0, 0, 0, 0},
    };

    /* A failed inclusion is not fatal: the values read up to it are used all the same. */
    (void)parse_cfg_file(CONFIG_FILE, cfg, 0, 0);

    fill_setting(&SENDER_SOURCE_IP, &cfg_source_ip);

    /* The file may list several servers; the sender talks to the first. A -z server is used whole. */
    if (NULL != cfg_server && NULL == SENDER_SERVER) {
        char *comma = std::strchr(cfg_server, ',');
        if (NULL != comma)
            *comma = '\0';
    }
    fill_setting(&SENDER_SERVER, &cfg_server);

    if (0 == *port && 0 != cfg_server_port)
        *port = cfg_server_port;

    fill_setting(&SENDER_HOSTNAME, &cfg_hostname);

    if (0 != cfg_timeout)
        SENDER_TIMEOUT = cfg_timeout;
    if (-1 != cfg_retries)
        SENDER_RETRIES = cfg_retries;
    fill_setting(&SENDER_UNSENT_FILE, &cfg_unsent_file);
    if (0 != cfg_parallel)
        SENDER_PARALLEL = cfg_parallel;

    for (size_t i = 0; i < sizeof(cfg_tls) / sizeof(cfg_tls[0]); i++)
        fill_setting(tls_settings[i], &cfg_tls[i]);
}
