// Settings from the configuration file named with -c: the source address, the server, the server port,
// the host name, the delivery settings and the TLS settings, each taken only where the command line left it
// unset.
#include <algorithm>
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

/* A TLS setting read from the file, with where it was read, moved into a setting that is still unset. */
void fill_tls_setting(sender_tls_setting_t *setting, kvn_cfg_string_at_t *from_file) {
    if (NULL != from_file->value && NULL == *setting->value) {
        setting->file = kvn_strdup(setting->file, from_file->file);
        setting->line = from_file->line;
    }
    fill_setting(setting->value, &from_file->value);
    kvn_free(from_file->file);
}

} // namespace

void sender_read_config(int *port) {
    char *cfg_source_ip = NULL, *cfg_server = NULL, *cfg_hostname = NULL;
    char *cfg_unsent_file = NULL;
    int cfg_server_port = 0, cfg_timeout = 0, cfg_retries = -1, cfg_parallel = 0;
    kvn_cfg_string_at_t cfg_tls[SENDER_TLS_SETTINGS] = {};

    const kvn_cfg_param_t common[] = {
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
    };
    constexpr size_t common_count = sizeof(common) / sizeof(common[0]);

    /* the TLS parameters are those of the TLS settings' table, which names them in messages too; each keeps
     * where it was read, for the message of a value that cannot work */
    kvn_cfg_param_t cfg[common_count + SENDER_TLS_SETTINGS + 1];
    std::copy(common, common + common_count, cfg);
    for (size_t i = 0; i < SENDER_TLS_SETTINGS; i++)
        cfg[common_count + i] = {sender_tls_settings[i].parameter, &cfg_tls[i], CFG_TYPE_STRING_AT, 0, 0, 0};
    cfg[common_count + SENDER_TLS_SETTINGS] = {NULL, NULL, 0, 0, 0, 0};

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

    for (size_t i = 0; i < SENDER_TLS_SETTINGS; i++)
        fill_tls_setting(&sender_tls_settings[i], &cfg_tls[i]);
}
