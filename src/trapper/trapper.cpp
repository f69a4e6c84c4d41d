// SPDX-License-Identifier: MIT
// ostrel_trapper's entry: the command line, help, usage and version texts, and the checks of the
// settings before the server starts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "build_info.h"
#include "conf.h"
#include "log.h"
#include "trapper.h"

char *TRAPPER_LISTEN_IP = NULL;
int TRAPPER_LISTEN_PORT = TRAPPER_DEFAULT_PORT;
char *TRAPPER_ALLOWED_PEERS = NULL;
char *TRAPPER_OUTPUT_FILE = NULL;
char *TRAPPER_PORT_FILE = NULL;
int TRAPPER_TIMEOUT = TRAPPER_DEFAULT_TIMEOUT;
int TRAPPER_MAX_CONNECTIONS = TRAPPER_DEFAULT_MAX_CONNECTIONS;
uint64_t TRAPPER_MAX_BUFFERED = TRAPPER_DEFAULT_MAX_BUFFERED;
int TRAPPER_LOG_LEVEL = LOG_LVL_WARN;

namespace {

const char title_message[] = "Ostrel Trapper";
const char usage_message[] = "[-Vhv] [-l <addresses>] [-p <port>] [-a <servers>] [-o <file>] [-t <seconds>] "
                             "[-m <connections>] [--max-buffered <size>] [-P <file>] [--tls-accept <kinds>]";

// NOLINTBEGIN(bugprone-suspicious-missing-comma): lines longer than the source's are split in two literals
const char *const help_message[] = {
    "Receives values from ostrel_sender and writes each value as one line: <hostname> <key> [<timestamp>] "
    "<value>",
    "",
    "Options:",
    "  -l --listen-ip <addresses>           Comma-separated IPv4 and IPv6 addresses to listen on. Default is",
    "                                       127.0.0.1,::1: without this option only local programs can "
    "connect",
    "  -p --port <port>                     Port to listen on. Default is 10051; 0 lets the system choose "
    "one",
    "  -a --allow <servers>                 Comma-separated host names or IP addresses of the peers that may",
    "                                       connect. Default is every peer that can reach the listen "
    "addresses",
    "  -o --output <file>                   Append the values to this file. Default is standard output",
    "  -t --timeout <seconds>               Seconds a connection may take to deliver its request (1-300).",
    "                                       Default is 10",
    "  -m --max-connections <connections>   Connections served at once (1-65536); further ones are closed at",
    "                                       once. Default is 256",
    "  --max-buffered <size>                Bytes that the requests being received may hold together "
    "(64K-1T,",
    "                                       suffixes K, M, G, T); a request that would pass it is refused "
    "and",
    "                                       its connection closed. Default is 256M",
    "  -P --port-file <file>                Write the port to this file once listening",
    "  --tls-accept <kinds>                 Comma-separated kinds of connection to admit on the port: plain,",
    "                                       psk (TLS with a pre-shared key), cert (TLS with certificates).",
    "                                       Default is plain",
    "  --tls-cert <file>                    cert: the server's certificate",
    "  --tls-key <file>                     cert: the private key of --tls-cert",
    "  --tls-ca <file>                      cert: clients must show a certificate that this CA signed",
    "  --psk-identity <identity>            psk: identity of the pre-shared key",
    "  --psk-file <file>                    psk: file holding the pre-shared key in hexadecimal digits",
    "  --tls-groups <list>                  Key-exchange groups to take, in order and colon-separated,",
    "                                       such as X25519:P-256. Default is the system's TLS policy",
    "",
    "  -v --verbose                         Verbose mode: debug messages as well",
    "",
    "Other options:",
    "  -h --help                            Give this help",
    "  -V --version                         Display version number",
    nullptr,
};
// NOLINTEND(bugprone-suspicious-missing-comma)

const char short_options[] = "l:p:a:o:t:m:P:vhV";

enum long_only_option {
    OPT_TLS_ACCEPT = 256,
    OPT_TLS_CERT,
    OPT_TLS_KEY,
    OPT_TLS_CA,
    OPT_PSK_IDENTITY,
    OPT_PSK_FILE,
    OPT_TLS_GROUPS,
    OPT_MAX_BUFFERED,
};

const struct kvn_option long_options[] = {
    {"listen-ip", 1, nullptr, 'l'},
    {"port", 1, nullptr, 'p'},
    {"allow", 1, nullptr, 'a'},
    {"output", 1, nullptr, 'o'},
    {"timeout", 1, nullptr, 't'},
    {"max-connections", 1, nullptr, 'm'},
    {"port-file", 1, nullptr, 'P'},
    {"verbose", 0, nullptr, 'v'},
    {"help", 0, nullptr, 'h'},
    {"version", 0, nullptr, 'V'},
    /* TLS: full names only, so that --t still stands for --timeout; values above every character */
    {"tls-accept", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TLS_ACCEPT},
    {"tls-cert", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TLS_CERT},
    {"tls-key", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TLS_KEY},
    {"tls-ca", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TLS_CA},
    {"psk-identity", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_PSK_IDENTITY},
    {"psk-file", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_PSK_FILE},
    {"tls-groups", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_TLS_GROUPS},
    /* a full name only too, so that --max still stands for --max-connections */
    {"max-buffered", 1 | KVN_OPTION_FULL_NAME, nullptr, OPT_MAX_BUFFERED},
    {nullptr, 0, nullptr, 0},
};

// Prints progname, so trapper_main has to set that before it parses anything.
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
    // The loop stops at the nullptr that ends help_message. Blank lines in the text are empty
    // strings, since a nullptr in the middle would cut the help short.
    for (const char *const *line = help_message; *line != nullptr; line++)
        std::printf("%s\n", *line);
}

/* A whole decimal number from min to max; anything else is refused. */
int read_number(const char *text, int min, int max, int *value) {
    uint64_t n;
    size_t len = strlen(text);
    // The limit of 10 characters counts leading zeros too: "00000010051" has 11 and is refused.
    // The comparison is made in 64 bits, so 4294967297 is refused as too large instead of wrapping
    // to 1. min must not be negative, because the cast would turn it into a huge number. On
    // failure *value keeps its former content.
    if (0 == len || 10 < len || SUCCEED != is_uint64_n(text, len, &n) || n < static_cast<uint64_t>(min) ||
        n > static_cast<uint64_t>(max))
        return FAIL;
    *value = static_cast<int>(n);
    return SUCCEED;
}

// Does not return, so a case in trapper_main that calls it never goes on with a refused number.
KVN_NORETURN void bad_value(const char *option, const char *value, int min, int max) {
    kvn_cfg_fatal("invalid %s \"%s\": a number from %d to %d is expected", option, value, min, max);
}

/* A machine without IPv6 (or without its loopback) listens on 127.0.0.1 alone by default. */
bool have_ipv6_loopback(void) {
    // This fails where the system has no IPv6 support at all; the bind below finds the case where
    // IPv6 exists but ::1 is not configured.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (-1 == fd)
        return false;
    struct sockaddr_in6 addr;
    // Zeroing also leaves the port at 0, so the bind takes any free port and cannot fail because
    // the trapper's own port is in use.
    memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = 0 == bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    // The socket was only a probe and is closed whether or not the bind worked.
    close(fd);
    return ok;
}

} // namespace

int trapper_main(int argc, char **argv) {
    progname = get_program_name(argv[0]);

    int ch;
    while ((ch = kvn_getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (ch) {
        case 'l':
            TRAPPER_LISTEN_IP = kvn_strdup(TRAPPER_LISTEN_IP, kvn_optarg);
            break;
        case 'p':
            if (SUCCEED != read_number(kvn_optarg, 0, 65535, &TRAPPER_LISTEN_PORT))
                bad_value("port", kvn_optarg, 0, 65535);
            break;
        case 'a':
            TRAPPER_ALLOWED_PEERS = kvn_strdup(TRAPPER_ALLOWED_PEERS, kvn_optarg);
            break;
        case 'o':
            TRAPPER_OUTPUT_FILE = kvn_strdup(TRAPPER_OUTPUT_FILE, kvn_optarg);
            break;
        case 't':
            if (SUCCEED != read_number(kvn_optarg, 1, TRAPPER_MAX_TIMEOUT, &TRAPPER_TIMEOUT))
                bad_value("timeout", kvn_optarg, 1, TRAPPER_MAX_TIMEOUT);
            break;
        case 'm':
            if (SUCCEED != read_number(kvn_optarg, 1, TRAPPER_MAX_MAX_CONNECTIONS, &TRAPPER_MAX_CONNECTIONS))
                bad_value("connection limit", kvn_optarg, 1, TRAPPER_MAX_MAX_CONNECTIONS);
            break;
        case OPT_MAX_BUFFERED:
            if (SUCCEED != str2uint64(kvn_optarg, "KMGT", &TRAPPER_MAX_BUFFERED) ||
                TRAPPER_MIN_MAX_BUFFERED > TRAPPER_MAX_BUFFERED ||
                TRAPPER_MAX_MAX_BUFFERED < TRAPPER_MAX_BUFFERED)
                kvn_cfg_fatal("invalid buffered size \"%s\": a size from 64K to 1T is expected", kvn_optarg);
            break;
        case 'P':
            TRAPPER_PORT_FILE = kvn_strdup(TRAPPER_PORT_FILE, kvn_optarg);
            break;
        case 'v':
            TRAPPER_LOG_LEVEL = LOG_LVL_DEBUG;
            break;
        case OPT_TLS_ACCEPT:
            TRAPPER_TLS_ACCEPT = kvn_strdup(TRAPPER_TLS_ACCEPT, kvn_optarg);
            break;
        case OPT_TLS_CERT:
            TRAPPER_TLS_CERT = kvn_strdup(TRAPPER_TLS_CERT, kvn_optarg);
            break;
        case OPT_TLS_KEY:
            TRAPPER_TLS_KEY = kvn_strdup(TRAPPER_TLS_KEY, kvn_optarg);
            break;
        case OPT_TLS_CA:
            TRAPPER_TLS_CA = kvn_strdup(TRAPPER_TLS_CA, kvn_optarg);
            break;
        case OPT_PSK_IDENTITY:
            TRAPPER_PSK_IDENTITY = kvn_strdup(TRAPPER_PSK_IDENTITY, kvn_optarg);
            break;
        case OPT_PSK_FILE:
            TRAPPER_PSK_FILE = kvn_strdup(TRAPPER_PSK_FILE, kvn_optarg);
            break;
        case OPT_TLS_GROUPS:
            TRAPPER_TLS_GROUPS = kvn_strdup(TRAPPER_TLS_GROUPS, kvn_optarg);
            break;
        case 'h':
            help();
            std::exit(-1);
        case 'V':
            version();
            std::exit(-1);
        default:
            usage();
            std::exit(-1);
        }
    }

    if (NULL == TRAPPER_LISTEN_IP) {
        TRAPPER_LISTEN_IP = kvn_strdup(TRAPPER_LISTEN_IP, have_ipv6_loopback() ? TRAPPER_DEFAULT_LISTEN_IP
                                                                               : TRAPPER_DEFAULT_LISTEN_IP4);
    }

    trapper_tls_setup();
    ostrel_open_log(LOG_DEST_CONSOLE, TRAPPER_LOG_LEVEL, nullptr);
    int status = trapper_serve();
    ostrel_close_log();
    return status;
}
