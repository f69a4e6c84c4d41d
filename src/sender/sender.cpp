// SPDX-License-Identifier: MIT
// ostrel_sender's entry: the command line, help, usage and version texts, and the checks that come
// before the run-mode stage.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_info.h"
#include "conf.h"
#include "log.h"
#include "sender.h"

char *SENDER_SERVER = NULL;
char *SENDER_SOURCE_IP = NULL;
char *SENDER_HOSTNAME = NULL;
char *SENDER_KEY = NULL;
char *SENDER_VALUE = NULL;
char *SENDER_INPUT_FILE = NULL;
int SENDER_WITH_TIMESTAMPS = 0;
int SENDER_REAL_TIME = 0;
int SENDER_LOG_LEVEL = LOG_LVL_CRIT;
int SENDER_TIMEOUT = 60;
int SENDER_RETRIES = 0;
char *SENDER_UNSENT_FILE = NULL;
int SENDER_PARALLEL = 1;

namespace {

constexpr int MIN_PORT = 1024;
constexpr int MAX_PORT = 65535;
constexpr int DEFAULT_PORT = 10051;

/* Long-only options: codes above every letter. */
enum {
    OPT_TIMEOUT = 0x100,
    OPT_RETRIES,
    OPT_UNSENT,
    OPT_TLS,
    OPT_TLS_CA,
    OPT_TLS_CERT,
    OPT_TLS_KEY,
    OPT_TLS_SERVER_NAME,
    OPT_PSK_IDENTITY,
    OPT_PSK_FILE,
    OPT_PARALLEL,
    OPT_TLS_GROUPS
};

const char title_message[] = "Ostrel Sender";
const char usage_message[] = "[-Vhv] {[-zpsI] -ko | [-zpI] -T -i <file> -r} [-c <file>]";

const char *const help_message[] = {
    "Options:",
    "  -c --config <file>                   Absolute path to the configuration file",
    "",
    "  -z --ostrel-server <server>          Hostname or IP address of Ostrel server",
    "  -p --port <server port>              Specify port number of server trapper running on the server. "
    "Default is 10051",
    "  -s --host <hostname>                 Specify host name. Host IP address and DNS name will not work",
    "  -I --source-address <IP address>     Specify source IP address",
    "",
    "  -k --key <key>                       Specify item key",
    "  -o --value <key value>               Specify value",
    "",
    "  -i --input-file <input file>         Load values from input file. Specify - for standard input",
    "                                       Each line of file contains whitespace delimited: <hostname> "
    "<key> "
    "<value>",
    "                                       Specify - in <hostname> to use hostname from configuration file "
    "or "
    "--host argument",
    "  -T --with-timestamps                 Each line of file contains whitespace delimited: <hostname> "
    "<key> "
    "<timestamp> <value>",
    "                                       This can be used with --input-file option",
    "                                       Timestamp should be specified in Unix timestamp format",
    "  -r --real-time                       Send metrics one by one as soon as they are received",
    "                                       This can be used when reading from standard input",
    "",
    "  -v --verbose                         Verbose mode, -vv for more details",
    "",
    "Other options:",
    "  -h --help                            Give this help",
    "  -V --version                         Display version number",
    "",
    "Delivery options:",
    "  --timeout <seconds>                  Seconds one request may take, from connecting to the answer "
    "(1-600). Default is 60",
    "  --retries <count>                    Send a request again after a network failure, up to count "
    "times (0-100). Default is 0",
    "  --unsent <file>                      Append the values that were not sent to file, to be sent later "
    "with -T -i <file>",
    "  --parallel <count>                   Keep up to count requests in flight at once (1-64), the server "
    "may then store them out of order. Default is 1",
    "",
    "TLS options:",
    "  --tls <mode>                         Connect with off (plain TCP, the default), psk or cert",
    "  --tls-ca <file>                      cert: CA certificates that sign the server's. Default is the "
    "system's trust store",
    "  --tls-cert <file>                    cert: own certificate, shown to the server (mutual TLS)",
    "  --tls-key <file>                     cert: private key of --tls-cert",
    "  --tls-server-name <name>             cert: name the server's certificate must hold. Default is the "
    "--ostrel-server host",
    "  --psk-identity <identity>            psk: identity of the pre-shared key",
    "  --psk-file <file>                    psk: file holding the pre-shared key in hexadecimal digits",
    "  --tls-groups <list>                  Key-exchange groups to offer, in order and colon-separated, "
    "such as X25519:P-256. Default is the system's TLS policy",
    nullptr,
};

void usage(void) {
    std::printf("usage: %s %s\n", progname, usage_message);
}

void print_banner(void) {
    std::printf("%s v%s (revision %s) (%s)\n", title_message, OSTREL_VERSION, OSTREL_REVISION,
                OSTREL_RELEASE_DATE);
}

void version(void) {
    print_banner();
    std::printf("Compilation time: %s %s\n", OSTREL_COMPILE_DATE, OSTREL_COMPILE_TIME);
}

void help(void) {
    print_banner();
    std::printf("\n");
    usage();
    std::printf("\n");
    for (const char *const *line = help_message; *line != nullptr; line++)
        std::printf("%s\n", *line);
}

/* A decimal integer the way atoi reads one (leading white space, a sign, digits; no digits give 0), but
 * saturated at the limits of int instead of overflowing, so that a huge port is refused by the range
 * test with the saturated value. */
int read_port(const char *text) {
    return static_cast<int>(std::clamp<long>(std::strtol(text, nullptr, 10), INT_MIN, INT_MAX));
}

/* The argument of a delivery option: a plain decimal number from min to max, else the program ends. */
int delivery_number(const char *option, const char *text, int min, int max) {
    uint64_t n;
    size_t len = std::strlen(text);

    if (0 == len || 3 < len || SUCCEED != is_uint64_n(text, len, &n) || n < static_cast<uint64_t>(min) ||
        n > static_cast<uint64_t>(max)) {
        kvn_cfg_fatal("invalid %s \"%s\": a number from %d to %d is expected", option, text, min, max);
    }
    return static_cast<int>(n);
}

void set_log_level_option(void) {
    SENDER_LOG_LEVEL = SENDER_LOG_LEVEL == LOG_LVL_WARN ? LOG_LVL_DEBUG : LOG_LVL_WARN;
}

/* The exit status once standard output has been written: output that a full disk or a closed pipe lost
 * is no success. The parent's only output is its last (the summary, or a help text), so the reason is
 * that of the failing call: this flush, or the print just before, whose errno is still set. */
int finish(int status) {
    int error = errno;

    if (0 != std::fflush(stdout))
        error = errno;
    if (0 == std::ferror(stdout))
        return status;
    kvn_error("write error on standard output: %s", kvn_strerror(error));
    return 255;
}

} // namespace

const char sender_short_options[] = "c:I:z:p:s:k:o:Ti:rvhV";

const struct kvn_option sender_long_options[] = {
    {"config", 1, nullptr, 'c'},
    {"ostrel-server", 1, nullptr, 'z'},
    {"port", 1, nullptr, 'p'},
    {"host", 1, nullptr, 's'},
    {"source-address", 1, nullptr, 'I'},
    {"key", 1, nullptr, 'k'},
    {"value", 1, nullptr, 'o'},
    {"input-file", 1, nullptr, 'i'},
    {"with-timestamps", 0, nullptr, 'T'},
    {"real-time", 0, nullptr, 'r'},
    {"verbose", 0, nullptr, 'v'},
    {"help", 0, nullptr, 'h'},
    {"version", 0, nullptr, 'V'},
    /* delivery: full names only, so that --r and --re still stand for --real-time */
    {"timeout", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TIMEOUT},
    {"retries", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_RETRIES},
    {"unsent", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_UNSENT},
    {"parallel", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_PARALLEL},
    /* TLS: full names only as well, so that --p still stands for --port */
    {"tls", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TLS},
    {"tls-ca", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TLS_CA},
    {"tls-cert", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TLS_CERT},
    {"tls-key", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TLS_KEY},
    {"tls-server-name", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TLS_SERVER_NAME},
    {"psk-identity", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_PSK_IDENTITY},
    {"psk-file", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_PSK_FILE},
    {"tls-groups", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TLS_GROUPS},
    {nullptr, 0, nullptr, 0},
};

int sender_main(int argc, char **argv) {
    progname = get_program_name(argv[0]);

    /* A reader that went away is a write error on standard output, never a signal that ends the program
     * (nor a server that went away, on a connection's write). */
    std::signal(SIGPIPE, SIG_IGN);

    int port = 0, timeout = 0, retries = -1, parallel = 0; /* 0 and -1: not given */
    int ch;
    while ((ch = kvn_getopt_long(argc, argv, sender_short_options, sender_long_options, nullptr)) != -1) {
        switch (ch) {
        case 'c':
            CONFIG_FILE = kvn_strdup(CONFIG_FILE, kvn_optarg);
            break;
        case 'z':
            SENDER_SERVER = kvn_strdup(SENDER_SERVER, kvn_optarg);
            break;
        case 'p':
            port = read_port(kvn_optarg);
            break;
        case 's':
            SENDER_HOSTNAME = kvn_strdup(SENDER_HOSTNAME, kvn_optarg);
            break;
        case 'I':
            SENDER_SOURCE_IP = kvn_strdup(SENDER_SOURCE_IP, kvn_optarg);
            break;
        case 'k':
            SENDER_KEY = kvn_strdup(SENDER_KEY, kvn_optarg);
            break;
        case 'o':
            SENDER_VALUE = kvn_strdup(SENDER_VALUE, kvn_optarg);
            break;
        case 'i':
            SENDER_INPUT_FILE = kvn_strdup(SENDER_INPUT_FILE, kvn_optarg);
            break;
        case 'T':
            SENDER_WITH_TIMESTAMPS = 1;
            break;
        case 'r':
            SENDER_REAL_TIME = 1;
            break;
        case 'v':
            set_log_level_option();
            break;
        case OPT_TLS:
            SENDER_TLS_MODE = kvn_strdup(SENDER_TLS_MODE, kvn_optarg);
            break;
        case OPT_TLS_CA:
            SENDER_TLS_CA = kvn_strdup(SENDER_TLS_CA, kvn_optarg);
            break;
        case OPT_TLS_CERT:
            SENDER_TLS_CERT = kvn_strdup(SENDER_TLS_CERT, kvn_optarg);
            break;
        case OPT_TLS_KEY:
            SENDER_TLS_KEY = kvn_strdup(SENDER_TLS_KEY, kvn_optarg);
            break;
        case OPT_TLS_SERVER_NAME:
            SENDER_TLS_SERVER_NAME = kvn_strdup(SENDER_TLS_SERVER_NAME, kvn_optarg);
            break;
        case OPT_PSK_IDENTITY:
            SENDER_PSK_IDENTITY = kvn_strdup(SENDER_PSK_IDENTITY, kvn_optarg);
            break;
        case OPT_PSK_FILE:
            SENDER_PSK_FILE = kvn_strdup(SENDER_PSK_FILE, kvn_optarg);
            break;
        case OPT_TLS_GROUPS:
            SENDER_TLS_GROUPS = kvn_strdup(SENDER_TLS_GROUPS, kvn_optarg);
            break;
        case 'h':
            help();
            std::exit(finish(-1));
        case 'V':
            version();
            std::exit(finish(-1));
        case OPT_TIMEOUT:
            timeout = delivery_number("timeout", kvn_optarg, 1, 600);
            break;
        case OPT_RETRIES:
            retries = delivery_number("retries", kvn_optarg, 0, 100);
            break;
        case OPT_UNSENT:
            SENDER_UNSENT_FILE = kvn_strdup(SENDER_UNSENT_FILE, kvn_optarg);
            break;
        case OPT_PARALLEL:
            parallel = delivery_number("parallel", kvn_optarg, 1, SENDER_PARALLEL_MAX);
            break;
        default:
            usage();
            std::exit(finish(-1));
        }
    }

    if (SENDER_SERVER == nullptr && CONFIG_FILE == nullptr) {
        usage();
        std::exit(finish(-1));
    }

    if (CONFIG_FILE != nullptr)
        sender_read_config(&port);

    /* the command line wins over the file */
    if (0 != timeout)
        SENDER_TIMEOUT = timeout;
    if (-1 != retries)
        SENDER_RETRIES = retries;
    if (0 != parallel)
        SENDER_PARALLEL = parallel;

    ostrel_open_log(LOG_DEST_CONSOLE, SENDER_LOG_LEVEL, nullptr);

    if (SENDER_SERVER == nullptr) {
        ostrel_log(LOG_LVL_WARN, "'Server' parameter required");
        ostrel_close_log();
        return finish(0);
    }

    if (port == 0) {
        OSTREL_SERVER_PORT = DEFAULT_PORT;
    } else if (port < MIN_PORT || port > MAX_PORT) {
        ostrel_log(LOG_LVL_WARN, "Incorrect port number [%d]. Allowed [%d:%d]", port, MIN_PORT, MAX_PORT);
        ostrel_close_log();
        return finish(0);
    } else {
        OSTREL_SERVER_PORT = static_cast<unsigned short>(port);
    }

    sender_tls_setup();
    /* before anything is read: a file that cannot take the values is found out while they still exist */
    sender_unsent_open();

    int status = sender_run();
    status = finish(status);

    if (SUCCEED != sender_unsent_close())
        status = FAIL;

    ostrel_close_log();
    return status;
}
