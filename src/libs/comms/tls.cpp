// SPDX-License-Identifier: MIT
// TLS under the framed connection: the per-process set-up (contexts, trust store, certificate, key,
// pre-shared key), the client and server handshakes on a connected record, its reads and writes, and
// telling a TLS handshake from a plain frame by the first byte of a connection.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "comms.h"

namespace {

constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;

} // namespace

int kvn_tcp_first_byte_kind(unsigned char first) {
    return TLS_HANDSHAKE_RECORD == first ? KVN_TCP_PEEK_TLS : KVN_TCP_PEEK_PLAIN;
}

int kvn_tcp_peek_kind(kvn_tcp_conn_t *s) {
    unsigned char first;
    ssize_t n;

    while (-1 == (n = recv(s->sock, &first, 1, MSG_PEEK)) && EINTR == errno && 0 == s->timeout)
        ;
    if (-1 == n) {
        if (EAGAIN == errno || EWOULDBLOCK == errno)
            return KVN_TLS_WANT_READ;
        kvn_tcp_set_error("KVN_TCP_READ() failed: %s", strerror_from_system(errno));
        return FAIL;
    }
    return 0 == n ? 0 : kvn_tcp_first_byte_kind(first);
}

#ifdef OSTREL_HAVE_TLS

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

struct kvn_tls_t {
    SSL_CTX *ctx;
    /* cert clients: the last session obtained for session_host, which the next connection to the same name
     * resumes instead of verifying the server's certificate again */
    SSL_SESSION *session;
    char session_host[256];
    int mode;
    char *server_name; /* client: the name to verify instead of the host */
    char identity[KVN_TLS_PSK_IDENTITY_MAX + 1];
    unsigned char psk[KVN_TLS_PSK_HEX_MAX / 2];
    size_t psk_len;
};

namespace {

// The reason a server's PSK callback refused an identity, for the handshake's error text.
char psk_refusal[128];

// The socket under a session is read and written by this BIO rather than by OpenSSL's own: writes never
// raise SIGPIPE, and an interrupted call is repeated unless the record has the alarm armed, exactly as on
// a plain connection. A session that holds its output (a loop that never blocks) has what it writes kept
// here until the loop sends it in one piece: a handshake's last flight goes out with the first records of
// the request, in one packet instead of several.
BIO_METHOD *record_bio_method;

constexpr size_t HOLD_MAX = 65536; /* beyond it, writes go to the socket as they come */

struct record_bio_t {
    kvn_tcp_conn_t *s;
    bool holding;
    char *held;
    size_t held_len, held_start, held_alloc;
};

record_bio_t *bio_record(BIO *b) {
    return static_cast<record_bio_t *>(BIO_get_data(b));
}

record_bio_t *session_record(const kvn_tcp_conn_t *s) {
    return bio_record(SSL_get_wbio(s->tls));
}

ssize_t socket_send(const kvn_tcp_conn_t *s, const char *buf, size_t len) {
    ssize_t n;

    while (-1 == (n = send(s->sock, buf, len, MSG_NOSIGNAL)) && EINTR == errno && 0 == s->timeout)
        ;
    return n;
}

// Sends what is held, as far as the socket takes it: SUCCEED once nothing is left (and the buffer is
// given back: the loop's sessions need it one at a time), FAIL with errno.
int send_held(record_bio_t *r) {
    while (r->held_start < r->held_len) {
        ssize_t n = socket_send(r->s, r->held + r->held_start, r->held_len - r->held_start);
        if (-1 == n)
            return FAIL;
        r->held_start += static_cast<size_t>(n);
    }
    kvn_free(r->held);
    r->held = nullptr;
    r->held_start = r->held_len = r->held_alloc = 0;
    return SUCCEED;
}

int bio_write(BIO *b, const char *buf, int len) {
    record_bio_t *r = bio_record(b);
    const auto size = static_cast<size_t>(len);

    BIO_clear_retry_flags(b);
    if (r->holding && r->held_len + size <= HOLD_MAX) {
        if (r->held_len + size > r->held_alloc) {
            size_t alloc = std::max<size_t>(4096, 2 * r->held_alloc);
            r->held_alloc = std::min(HOLD_MAX, std::max(alloc, r->held_len + size));
            r->held = static_cast<char *>(kvn_realloc(r->held, r->held_alloc));
        }
        std::memcpy(r->held + r->held_len, buf, size);
        r->held_len += size;
        return len;
    }
    // what is held goes first
    if (SUCCEED != send_held(r)) {
        if (EAGAIN == errno || EWOULDBLOCK == errno)
            BIO_set_retry_write(b);
        return -1;
    }
    ssize_t n = socket_send(r->s, buf, size);
    if (-1 == n && (EAGAIN == errno || EWOULDBLOCK == errno))
        BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bio_read(BIO *b, char *buf, int len) {
    record_bio_t *r = bio_record(b);
    kvn_tcp_conn_t *s = r->s;
    ssize_t n;

    BIO_clear_retry_flags(b);
    // nothing answers what has not left yet; and the socket of a connect still on its way tells its
    // failure to the send of the first flight
    if (r->held_start < r->held_len) {
        BIO_set_retry_read(b);
        return -1;
    }
    while (-1 == (n = recv(s->sock, buf, static_cast<size_t>(len), 0)) && EINTR == errno && 0 == s->timeout)
        ;
    if (-1 == n && (EAGAIN == errno || EWOULDBLOCK == errno))
        BIO_set_retry_read(b);
    else if (0 == n)
        BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return static_cast<int>(n);
}

int bio_puts(BIO *b, const char *text) {
    return bio_write(b, text, static_cast<int>(std::strlen(text)));
}

long bio_ctrl(BIO *b, int cmd, long num, void *ptr) {
    (void)num;
    (void)ptr;
    if (BIO_CTRL_EOF == cmd)
        return 0 != BIO_test_flags(b, BIO_FLAGS_IN_EOF);
    // held output is sent by the loop, when it has written all it has to
    return BIO_CTRL_FLUSH == cmd ? 1 : 0;
}

int bio_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

int bio_destroy(BIO *b) {
    record_bio_t *r = bio_record(b);

    if (nullptr != r) {
        kvn_free(r->held);
        kvn_free(r);
        BIO_set_data(b, nullptr);
    }
    return 1;
}

// Made by the set-up, so that children find it made.
void make_record_bio_method(void) {
    if (nullptr == record_bio_method) {
        record_bio_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrel record");
        kvn_assert(nullptr != record_bio_method);
        BIO_meth_set_write(record_bio_method, bio_write);
        BIO_meth_set_read(record_bio_method, bio_read);
        BIO_meth_set_puts(record_bio_method, bio_puts);
        BIO_meth_set_ctrl(record_bio_method, bio_ctrl);
        BIO_meth_set_create(record_bio_method, bio_create);
        BIO_meth_set_destroy(record_bio_method, bio_destroy);
    }
}

BIO *record_bio(kvn_tcp_conn_t *s) {
    make_record_bio_method();
    BIO *b = BIO_new(record_bio_method);
    kvn_assert(nullptr != b);
    auto *r = static_cast<record_bio_t *>(kvn_malloc(nullptr, sizeof(record_bio_t)));
    *r = record_bio_t{s, false, nullptr, 0, 0, 0};
    BIO_set_data(b, r);
    return b;
}

// What the terse reasons of a failed handshake usually mean, in the user's words.
struct reason_hint {
    const char *reason;
    const char *hint;
};
constexpr reason_hint reason_hints[] = {
    {"wrong version number", "the peer does not speak TLS"},
    {"packet length too long", "the peer does not speak TLS"},
    {"sslv3 alert illegal parameter", "the peer refused the pre-shared key"},
    {"decrypt error", "the peer refused the pre-shared key"},
    {"binder does not verify", "wrong pre-shared key"},
    {"sslv3 alert handshake failure", "unknown PSK identity, or no TLS mode in common with the peer"},
    {"unsupported protocol", "no TLS version in common with the peer"},
    {"alert protocol version", "no TLS version in common with the peer"},
    {"tlsv1 alert unknown ca", "the peer does not trust our certificate"},
    {"alert bad certificate", "the peer refused our certificate"},
    {"certificate required", "the peer asks for our certificate"},
    {"peer did not return a certificate", "a certificate signed by the trusted CA is required"},
    {"no shared cipher", "no TLS mode in common with the peer"},
    {"no suitable signature algorithm", "no TLS mode in common with the peer"},
    {"unexpected eof while reading", "the peer closed the connection"},
};

// The reason of the last OpenSSL failure in words: the library's reason text, with the verification
// result when a certificate was refused, or what it usually means.
const char *tls_reason(SSL *ssl, int ssl_error) {
    static char reason[200];
    unsigned long code = ERR_peek_last_error();
    const char *text = 0 != code ? ERR_reason_error_string(code) : nullptr;

    if (nullptr != text && '\0' == psk_refusal[0]) {
        for (const reason_hint &h : reason_hints) {
            if (nullptr != std::strstr(text, h.reason)) {
                kvn_snprintf(reason, sizeof(reason), "%s (%s)", text, h.hint);
                return reason;
            }
        }
    }

    if ('\0' != psk_refusal[0]) {
        kvn_strlcpy(reason, psk_refusal, sizeof(reason));
    } else if (nullptr != text && SSL_R_CERTIFICATE_VERIFY_FAILED == ERR_GET_REASON(code) && nullptr != ssl) {
        kvn_snprintf(reason, sizeof(reason), "%s: %s", text,
                     X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
    } else if (nullptr != text) {
        kvn_strlcpy(reason, text, sizeof(reason));
    } else if (SSL_ERROR_SYSCALL == ssl_error && 0 != errno) {
        kvn_strlcpy(reason, strerror_from_system(errno), sizeof(reason));
    } else {
        kvn_strlcpy(reason, "the peer closed the connection", sizeof(reason));
    }
    return reason;
}

// What one TLS call did, besides moving data (a positive result).
constexpr int CALL_EOF = 0;         /* the peer ended the stream */
constexpr int CALL_FAILED = -10;    /* *ssl_error tells why */
constexpr int CALL_WANT_READ = -11; /* a non-blocking socket must become readable */
constexpr int CALL_WANT_WRITE = -12;

// Runs one TLS call of a session: its positive result, or one of the CALL_ codes.
template <typename Call>
int tls_call(SSL *ssl, int *ssl_error, Call call) {
    ERR_clear_error();
    psk_refusal[0] = '\0';
    errno = 0;
    int ret = call();
    if (0 < ret)
        return ret;
    switch (*ssl_error = SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
        return CALL_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        return CALL_WANT_WRITE;
    case SSL_ERROR_ZERO_RETURN:
        return CALL_EOF;
    default:
        return CALL_FAILED;
    }
}

bool is_utf8(const char *text) {
    char *copy = kvn_replace_utf8(text);
    bool ok = nullptr != copy;
    kvn_free(copy);
    return ok;
}

int hex_digit(char c) {
    if ('0' <= c && c <= '9')
        return c - '0';
    if ('a' <= c && c <= 'f')
        return c - 'a' + 10;
    if ('A' <= c && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the PSK file into tls->psk. The file must be a regular file that not every user may read, with
// 32 to 1024 hexadecimal digits (an even number) and nothing else but one final line feed.
int read_psk_file(kvn_tls_t *tls, const char *path) {
    char text[KVN_TLS_PSK_HEX_MAX + 2];
    struct stat st;
    ssize_t n = 0;
    int ret = FAIL;

    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (-1 == fd) {
        kvn_tcp_set_error("cannot open PSK file [%s]: %s", path, strerror_from_system(errno));
        return FAIL;
    }
    if (-1 == fstat(fd, &st)) {
        kvn_tcp_set_error("cannot read PSK file [%s]: %s", path, strerror_from_system(errno));
    } else if (!S_ISREG(st.st_mode)) {
        kvn_tcp_set_error("PSK file [%s] is not a regular file", path);
    } else if (0 != (st.st_mode & S_IROTH)) {
        kvn_tcp_set_error("PSK file [%s] may be read by every user of the system: remove that permission "
                          "(chmod o-r)",
                          path);
    } else {
        size_t have = 0;
        while (have < sizeof(text) && 0 < (n = read(fd, text + have, sizeof(text) - have)))
            have += static_cast<size_t>(n);
        if (-1 == n) {
            kvn_tcp_set_error("cannot read PSK file [%s]: %s", path, strerror_from_system(errno));
        } else {
            size_t digits = 0 < have && '\n' == text[have - 1] ? have - 1 : have;
            size_t bad = 0;
            while (bad < digits && -1 != hex_digit(text[bad]))
                bad++;
            if (bad < digits)
                kvn_tcp_set_error("PSK file [%s] holds something else than hexadecimal digits", path);
            else if (KVN_TLS_PSK_HEX_MIN > digits || KVN_TLS_PSK_HEX_MAX < digits || have == sizeof(text))
                kvn_tcp_set_error("PSK file [%s] must hold from %d to %d hexadecimal digits", path,
                                  KVN_TLS_PSK_HEX_MIN, KVN_TLS_PSK_HEX_MAX);
            else if (0 != digits % 2)
                kvn_tcp_set_error("PSK file [%s] holds an odd number of hexadecimal digits", path);
            else {
                for (size_t i = 0; i < digits; i += 2)
                    tls->psk[i / 2] =
                        static_cast<unsigned char>(hex_digit(text[i]) << 4 | hex_digit(text[i + 1]));
                tls->psk_len = digits / 2;
                ret = SUCCEED;
            }
        }
    }
    OPENSSL_cleanse(text, sizeof(text));
    close(fd);
    return ret;
}

// The file must be there and readable before OpenSSL reads it, so that the message says why it is not.
int check_readable(const char *what, const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;

    if (-1 == fd) {
        kvn_tcp_set_error("cannot open %s [%s]: %s", what, path, strerror_from_system(errno));
        return FAIL;
    }
    int ret = 0 == fstat(fd, &st) && S_ISREG(st.st_mode) ? SUCCEED : FAIL;
    close(fd);
    if (SUCCEED != ret)
        kvn_tcp_set_error("%s [%s] is not a regular file", what, path);
    return ret;
}

int load_failed(const char *what, const char *path) {
    unsigned long code = ERR_peek_last_error();
    const char *reason = 0 != code ? ERR_reason_error_string(code) : nullptr;

    kvn_tcp_set_error("cannot load %s [%s]: %s", what, path, nullptr != reason ? reason : "unknown error");
    return FAIL;
}

int load_certificate(kvn_tls_t *tls, const kvn_tls_config_t *cfg) {
    if (nullptr == cfg->cert_file || nullptr == cfg->key_file) {
        kvn_tcp_set_error(nullptr == cfg->cert_file ? "a TLS key [%s] needs its certificate file"
                                                    : "a TLS certificate [%s] needs its key file",
                          nullptr == cfg->cert_file ? cfg->key_file : cfg->cert_file);
        return FAIL;
    }
    if (SUCCEED != check_readable("certificate file", cfg->cert_file) ||
        SUCCEED != check_readable("key file", cfg->key_file))
        return FAIL;
    if (1 != SSL_CTX_use_certificate_chain_file(tls->ctx, cfg->cert_file))
        return load_failed("certificate file", cfg->cert_file);
    if (1 != SSL_CTX_use_PrivateKey_file(tls->ctx, cfg->key_file, SSL_FILETYPE_PEM) &&
        X509_R_KEY_VALUES_MISMATCH != ERR_GET_REASON(ERR_peek_last_error()))
        return load_failed("key file", cfg->key_file);
    if (1 != SSL_CTX_check_private_key(tls->ctx)) {
        kvn_tcp_set_error("key file [%s] does not match certificate file [%s]", cfg->key_file,
                          cfg->cert_file);
        return FAIL;
    }
    return SUCCEED;
}

int load_ca(kvn_tls_t *tls, const char *ca_file) {
    if (SUCCEED != check_readable("CA file", ca_file))
        return FAIL;
    if (1 != SSL_CTX_load_verify_locations(tls->ctx, ca_file, nullptr))
        return load_failed("CA file", ca_file);
    return SUCCEED;
}

int load_psk(kvn_tls_t *tls, const kvn_tls_config_t *cfg) {
    const char *identity = cfg->psk_identity;

    if (nullptr == identity || nullptr == cfg->psk_file) {
        kvn_tcp_set_error("TLS with a pre-shared key needs %s",
                          nullptr == identity ? "its identity" : "its PSK file");
        return FAIL;
    }
    size_t len = std::strlen(identity);
    if (0 == len || KVN_TLS_PSK_IDENTITY_MAX < len || !is_utf8(identity)) {
        kvn_tcp_set_error("PSK identity must be 1 to %d bytes of UTF-8", KVN_TLS_PSK_IDENTITY_MAX);
        return FAIL;
    }
    kvn_strlcpy(tls->identity, identity, sizeof(tls->identity));
    return read_psk_file(tls, cfg->psk_file);
}

kvn_tls_t *tls_of(SSL *ssl) {
    return static_cast<kvn_tls_t *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), 0));
}

unsigned int psk_client_cb(SSL *ssl, const char *hint, char *identity, unsigned int max_identity_len,
                           unsigned char *psk, unsigned int max_psk_len) {
    (void)hint;
    const kvn_tls_t *tls = tls_of(ssl);

    if (max_identity_len <= std::strlen(tls->identity) || max_psk_len < tls->psk_len)
        return 0;
    kvn_strlcpy(identity, tls->identity, max_identity_len);
    std::memcpy(psk, tls->psk, tls->psk_len);
    return static_cast<unsigned int>(tls->psk_len);
}

unsigned int psk_server_cb(SSL *ssl, const char *identity, unsigned char *psk, unsigned int max_psk_len) {
    const kvn_tls_t *tls = tls_of(ssl);

    if (nullptr == identity || 0 != std::strcmp(identity, tls->identity) || max_psk_len < tls->psk_len) {
        char shown[65];
        kvn_strlcpy(shown, nullptr != identity ? identity : "", sizeof(shown));
        kvn_replace_invalid_utf8(shown);
        for (char *p = shown; '\0' != *p; p++) {
            if (0x20 > static_cast<unsigned char>(*p) || 0x7f == *p)
                *p = '?';
        }
        kvn_snprintf(psk_refusal, sizeof(psk_refusal), "unknown PSK identity [%s]", shown);
        return 0;
    }
    std::memcpy(psk, tls->psk, tls->psk_len);
    SSL_set_ex_data(ssl, 0, const_cast<char *>(tls->identity)); /* the session is a PSK one */
    // a ticket would only let the client resume into a handshake that costs as much as this one
    SSL_set_num_tickets(ssl, 0);
    return static_cast<unsigned int>(tls->psk_len);
}

// A server takes a ticket it could decrypt without sending a new one (TLS 1.3 would send one after every
// resumption): the client resumes the same ticket again. Else as OpenSSL would. A ticket that decrypts but
// cannot be resumed (another suite's hash) leaves that one handshake without a new ticket.
SSL_TICKET_RETURN ticket_decrypted(SSL *ssl, SSL_SESSION *session, const unsigned char *key_name,
                                   size_t key_name_len, SSL_TICKET_STATUS status, void *arg) {
    (void)session, (void)key_name, (void)key_name_len, (void)arg;
    switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW: /* what TLS 1.3 always says; our ticket keys never age */
        SSL_set_num_tickets(ssl, 0);
        return SSL_TICKET_RETURN_USE;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    default:
        return SSL_TICKET_RETURN_ABORT;
    }
}

// What a client connection keeps in its session's extra data: the peer's address, taken before the
// handshake for its error text (a peer that resets the connection takes its address with it), and the
// name it verifies, which a session it obtains is bound to.
struct client_extra {
    char ip[INET6_ADDRSTRLEN];
    unsigned short port;
    char name[256]; /* empty: none (psk), or too long to keep a session for */
};
int extra_index = -1;

client_extra *extra_of(const SSL *ssl) {
    return static_cast<client_extra *>(SSL_get_ex_data(ssl, extra_index));
}

// A new session of a cert client: kept for the next connections to the same name (TLS 1.3 tickets arrive
// after the handshake). The newest is kept, also one that a resumption brought: a server may take each
// ticket once only.
int keep_session(SSL *ssl, SSL_SESSION *session) {
    kvn_tls_t *tls = tls_of(ssl);
    const client_extra *extra = extra_of(ssl);

    if (nullptr == extra || '\0' == extra->name[0])
        return 0;
    SSL_SESSION_free(tls->session);
    tls->session = session;
    kvn_strlcpy(tls->session_host, extra->name, sizeof(tls->session_host));
    return 1; /* kept: ours to free */
}

void free_extra(void *parent, void *ptr, CRYPTO_EX_DATA *ad, int idx, long argl, void *argp) {
    (void)parent, (void)ad, (void)idx, (void)argl, (void)argp;
    kvn_free(ptr);
}

// Once per process. OpenSSL's configuration file is read as usual (OPENSSL_CONF or the system's), so
// that a system-wide TLS policy applies to these programs too. No clean-up at exit: the process ends. The
// handshake's key derivations are fetched here, once, instead of at the first handshake.
void init_library(void) {
    static bool done = false;

    if (done)
        return;
    done = true;
    (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
    extra_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_extra);
    EVP_KDF_free(EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr));
    EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
}

void groups_refused(const char *groups) {
    kvn_tcp_set_error("OpenSSL does not take the TLS groups [%s]: a colon-separated list of the key-exchange "
                      "groups it knows is expected, such as X25519:P-256",
                      groups);
}

kvn_tls_t *tls_new(const kvn_tls_config_t *cfg, bool server) {
    auto *tls = static_cast<kvn_tls_t *>(kvn_malloc(nullptr, sizeof(kvn_tls_t)));
    std::memset(tls, 0, sizeof(*tls));
    tls->mode = cfg->mode;

    bool psk = 0 != (cfg->mode & KVN_TLS_PSK), cert = 0 != (cfg->mode & KVN_TLS_CERT);
    if (0 == cfg->mode || 0 != (cfg->mode & ~(KVN_TLS_PSK | KVN_TLS_CERT)) || (!server && psk && cert)) {
        kvn_tcp_set_error("unknown TLS mode %d", cfg->mode);
        kvn_free(tls);
        return nullptr;
    }
    init_library();
    ERR_clear_error();
    if (nullptr == (tls->ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()))) {
        load_failed("TLS", "context");
        kvn_free(tls);
        return nullptr;
    }
    SSL_CTX_set_ex_data(tls->ctx, 0, tls);
    make_record_bio_method();
    SSL_CTX_set_min_proto_version(tls->ctx, cert ? TLS1_2_VERSION : TLS1_3_VERSION);
    // PSK only in TLS 1.3, where it always comes with an (EC)DHE exchange
    SSL_CTX_set_cipher_list(tls->ctx, "DEFAULT:!PSK");
    SSL_CTX_set_options(tls->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (nullptr != cfg->groups && 1 != SSL_CTX_set1_groups_list(tls->ctx, cfg->groups)) {
        groups_refused(cfg->groups);
        kvn_tls_free(tls);
        return nullptr;
    }
    if (server) {
        static const unsigned char session_context[] = "ostrel";
        SSL_CTX_set_session_id_context(tls->ctx, session_context, sizeof(session_context) - 1);
        // one ticket after a full handshake, none after a resumption: a client resumes the last one it got
        SSL_CTX_set_num_tickets(tls->ctx, 1);
        SSL_CTX_set_session_ticket_cb(tls->ctx, nullptr, ticket_decrypted, nullptr);
    }
    // A pre-shared key is bound to SHA-256, so its suites come first wherever a PSK may be taken: a client
    // offers only them, a server prefers them to the client's order.
    if (psk) {
        SSL_CTX_set_ciphersuites(tls->ctx, server ? "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                                                    "TLS_AES_256_GCM_SHA384"
                                                  : "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256");
        if (server)
            SSL_CTX_set_options(tls->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    } else if (!server) {
        // AES-128 first: the strength of the X25519 or P-256 exchange, and a key schedule on SHA-256,
        // which processors compute in hardware, rather than SHA-384
        SSL_CTX_set_ciphersuites(tls->ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                           "TLS_CHACHA20_POLY1305_SHA256");
    }

    int ret = SUCCEED;
    if (psk) {
        ret = load_psk(tls, cfg);
        if (server)
            SSL_CTX_set_psk_server_callback(tls->ctx, psk_server_cb);
        else
            SSL_CTX_set_psk_client_callback(tls->ctx, psk_client_cb);
    }
    if (SUCCEED == ret && server) {
        if (cert)
            ret = load_certificate(tls, cfg);
        if (SUCCEED == ret && cert && nullptr != cfg->ca_file &&
            SUCCEED == (ret = load_ca(tls, cfg->ca_file))) {
            SSL_CTX_set_client_CA_list(tls->ctx, SSL_load_client_CA_file(cfg->ca_file));
            SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    } else if (SUCCEED == ret) {
        // the server's flight in one read instead of two per record; a client reads only through its
        // session, and only while it waits for data
        SSL_CTX_set_read_ahead(tls->ctx, 1);
        // a PSK client verifies against an empty store: a server that answers with a certificate instead
        // of taking the key is refused
        SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
        if (cert) {
            if (nullptr != cfg->ca_file)
                ret = load_ca(tls, cfg->ca_file);
            else if (1 != SSL_CTX_set_default_verify_paths(tls->ctx))
                ret = load_failed("the system's trust store", "default");
            if (SUCCEED == ret && (nullptr != cfg->cert_file || nullptr != cfg->key_file))
                ret = load_certificate(tls, cfg);
            if (nullptr != cfg->server_name)
                tls->server_name = kvn_strdup(nullptr, cfg->server_name);
            SSL_CTX_set_session_cache_mode(tls->ctx,
                                           SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
            SSL_CTX_sess_set_new_cb(tls->ctx, keep_session);
        }
    }
    if (SUCCEED != ret) {
        kvn_tls_free(tls);
        return nullptr;
    }
    return tls;
}

SSL *session_new(kvn_tcp_conn_t *s, const kvn_tls_t *tls) {
    SSL *ssl = SSL_new(tls->ctx);
    kvn_assert(nullptr != ssl);
    BIO *b = record_bio(s);
    SSL_set_bio(ssl, b, b);
    s->tls = ssl;
    return ssl;
}

// The peer's address and port, for the handshake's error text: the one given, or the socket's peer.
void peer_address(const kvn_tcp_conn_t *s, const kvn_sockaddr_t *peer, char *ip, size_t ip_len,
                  unsigned short *port) {
    kvn_sockaddr_t addr;
    socklen_t len = sizeof(addr);

    kvn_strlcpy(ip, "?", ip_len);
    *port = 0;
    if (nullptr != peer)
        addr = *peer;
    else if (0 != getpeername(s->sock, &addr.sa, &len))
        return;
    if (AF_INET == addr.sa.sa_family) {
        inet_ntop(AF_INET, &addr.in.sin_addr, ip, static_cast<socklen_t>(ip_len));
        *port = ntohs(addr.in.sin_port);
    } else if (AF_INET6 == addr.sa.sa_family) {
        inet_ntop(AF_INET6, &addr.in6.sin6_addr, ip, static_cast<socklen_t>(ip_len));
        *port = ntohs(addr.in6.sin6_port);
    }
}

} // namespace

kvn_tls_t *kvn_tls_client_new(const kvn_tls_config_t *cfg) {
    return tls_new(cfg, false);
}

kvn_tls_t *kvn_tls_server_new(const kvn_tls_config_t *cfg) {
    return tls_new(cfg, true);
}

int kvn_tls_groups_check(const char *groups) {
    init_library();
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    bool taken = nullptr != ctx && 1 == SSL_CTX_set1_groups_list(ctx, groups);

    SSL_CTX_free(ctx);
    ERR_clear_error();
    if (!taken)
        groups_refused(groups);
    return taken ? SUCCEED : FAIL;
}

void kvn_tls_free(kvn_tls_t *tls) {
    if (nullptr == tls)
        return;
    SSL_CTX_free(tls->ctx);
    kvn_free(tls->server_name);
    SSL_SESSION_free(tls->session);
    OPENSSL_cleanse(tls, sizeof(*tls));
    kvn_free(tls);
}

void kvn_tls_connect_begin(kvn_tcp_conn_t *s, const kvn_tls_t *tls, const char *host,
                           const kvn_sockaddr_t *peer) {
    SSL *ssl = session_new(s, tls);
    auto *extra = static_cast<client_extra *>(kvn_malloc(nullptr, sizeof(client_extra)));
    int one = 1;

    std::memset(extra, 0, sizeof(*extra));
    peer_address(s, peer, extra->ip, sizeof(extra->ip), &extra->port);
    SSL_set_ex_data(ssl, extra_index, extra);

    // the frame header and the handshake's flights leave at once instead of waiting for acknowledgements
    (void)setsockopt(s->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    if (0 != (tls->mode & KVN_TLS_CERT)) {
        const char *name = nullptr != tls->server_name ? tls->server_name : host;
        unsigned char addr[sizeof(struct in6_addr)];

        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (sizeof(extra->name) > std::strlen(name))
            kvn_strlcpy(extra->name, name, sizeof(extra->name));
        // a copy: the session a connection resumes is taken out of use with it (TLS 1.3 tickets are meant
        // for one use), while the server may take the kept one again
        if (nullptr != tls->session && 0 == std::strcmp(tls->session_host, name)) {
            SSL_SESSION *copy = SSL_SESSION_dup(tls->session);
            if (nullptr != copy) {
                SSL_set_session(ssl, copy);
                SSL_SESSION_free(copy);
            }
        }
        if (1 == inet_pton(AF_INET, name, addr) || 1 == inet_pton(AF_INET6, name, addr)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name);
        } else {
            SSL_set1_host(ssl, name);
            SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char *>(name));
        }
    }
}

int kvn_tls_connect_step(kvn_tcp_conn_t *s, const kvn_tls_t *tls) {
    SSL *ssl = s->tls;
    int ssl_error = SSL_ERROR_NONE;

    int ret = tls_call(ssl, &ssl_error, [ssl] { return SSL_connect(ssl); });
    if (1 == ret)
        return SUCCEED;
    if (CALL_WANT_READ == ret || CALL_WANT_WRITE == ret)
        return CALL_WANT_READ == ret ? KVN_TLS_WANT_READ : KVN_TLS_WANT_WRITE;

    // a PSK client verifies against an empty store, so a server that did not take the key fails there
    const char *reason =
        KVN_TLS_PSK == tls->mode && nullptr != SSL_get0_peer_certificate(ssl)
            ? "the peer did not take the pre-shared key (unknown PSK identity?) and showed a "
              "certificate instead"
            : tls_reason(ssl, ssl_error);
    const client_extra *extra = extra_of(ssl);
    kvn_tcp_set_error("TLS handshake with [[%s]:%hu] failed: %s", extra->ip, extra->port, reason);
    return FAIL;
}

int kvn_tls_connect(kvn_tcp_conn_t *s, const kvn_tls_t *tls, const char *host) {
    kvn_tls_connect_begin(s, tls, host, nullptr);
    return kvn_tls_connect_step(s, tls);
}

int kvn_tls_accept(kvn_tcp_conn_t *s, const kvn_tls_t *tls) {
    SSL *ssl = nullptr != s->tls ? s->tls : session_new(s, tls);
    int ssl_error = SSL_ERROR_NONE;

    int ret = tls_call(ssl, &ssl_error, [ssl] { return SSL_accept(ssl); });
    if (1 == ret)
        return SUCCEED;
    if (CALL_WANT_READ == ret || CALL_WANT_WRITE == ret)
        return CALL_WANT_READ == ret ? KVN_TLS_WANT_READ : KVN_TLS_WANT_WRITE;
    kvn_tcp_set_error("TLS handshake failed: %s", tls_reason(ssl, ssl_error));
    return FAIL;
}

int kvn_tls_kind(const kvn_tcp_conn_t *s) {
    return nullptr != SSL_get_ex_data(s->tls, 0) ? KVN_TLS_PSK : KVN_TLS_CERT;
}

int kvn_tls_resumed(const kvn_tcp_conn_t *s) {
    return SSL_session_reused(s->tls);
}

const char *kvn_tls_peer(const kvn_tcp_conn_t *s) {
    static char peer[256];
    auto *identity = static_cast<const char *>(SSL_get_ex_data(s->tls, 0));

    peer[0] = '\0';
    if (nullptr != identity) {
        kvn_strlcpy(peer, identity, sizeof(peer));
    } else if (X509 *cert = SSL_get0_peer_certificate(s->tls); nullptr != cert) {
        X509_NAME_oneline(X509_get_subject_name(cert), peer, sizeof(peer));
    }
    kvn_replace_invalid_utf8(peer);
    return peer;
}

ssize_t kvn_tls_read(kvn_tcp_conn_t *s, char *buf, size_t n) {
    SSL *ssl = s->tls;
    int ssl_error = SSL_ERROR_NONE;
    size_t got = 0;

    int ret = tls_call(ssl, &ssl_error, [ssl, buf, n, &got] { return SSL_read_ex(ssl, buf, n, &got); });
    if (0 < ret)
        return static_cast<ssize_t>(got);
    if (CALL_EOF == ret)
        return 0;
    if (CALL_FAILED == ret) {
        kvn_tcp_set_error("KVN_TCP_READ() failed: %s", tls_reason(ssl, ssl_error));
        errno = EPROTO;
    } else {
        kvn_tcp_set_error("KVN_TCP_READ() failed: %s", strerror_from_system(EAGAIN));
        errno = EAGAIN;
    }
    return -1;
}

ssize_t kvn_tls_write_some(kvn_tcp_conn_t *s, const char *buf, size_t n) {
    SSL *ssl = s->tls;
    int ssl_error = SSL_ERROR_NONE;
    size_t written = 0;

    int ret =
        tls_call(ssl, &ssl_error, [ssl, buf, n, &written] { return SSL_write_ex(ssl, buf, n, &written); });
    if (0 < ret)
        return static_cast<ssize_t>(written);
    if (CALL_WANT_READ == ret || CALL_WANT_WRITE == ret) {
        kvn_tcp_set_error("KVN_TCP_WRITE() failed: %s", strerror_from_system(EAGAIN));
        errno = EAGAIN;
    } else {
        kvn_tcp_set_error("KVN_TCP_WRITE() failed: %s", tls_reason(ssl, ssl_error));
        errno = EPROTO;
    }
    return -1;
}

int kvn_tls_wants(const kvn_tcp_conn_t *s) {
    return SSL_want_write(s->tls) ? KVN_TLS_WANT_WRITE : KVN_TLS_WANT_READ;
}

int kvn_tls_write(kvn_tcp_conn_t *s, const char *buf, size_t n) {
    while (0 != n) {
        ssize_t written = kvn_tls_write_some(s, buf, n);
        if (-1 == written)
            return FAIL;
        buf += written;
        n -= static_cast<size_t>(written);
    }
    return SUCCEED;
}

void kvn_tls_hold_output(kvn_tcp_conn_t *s) {
    session_record(s)->holding = true;
}

ssize_t kvn_tls_flush(kvn_tcp_conn_t *s) {
    record_bio_t *r = session_record(s);
    const size_t held = r->held_len - r->held_start;

    if (SUCCEED == send_held(r))
        return static_cast<ssize_t>(held);
    if (EAGAIN == errno || EWOULDBLOCK == errno)
        return KVN_TCP_AGAIN;
    kvn_tcp_set_error("KVN_TCP_WRITE() failed: %s", strerror_from_system(errno));
    return FAIL;
}

int kvn_tls_pending(const kvn_tcp_conn_t *s) {
    return SSL_has_pending(s->tls);
}

void kvn_tls_close(kvn_tcp_conn_t *s) {
    // a close_notify when the session got that far, sent with what is held if the socket takes it; nothing
    // is waited for
    if (SSL_is_init_finished(s->tls))
        (void)SSL_shutdown(s->tls);
    int saved = errno;
    (void)send_held(session_record(s));
    errno = saved;
    SSL_free(s->tls);
    s->tls = nullptr;
}

#else /* a build without TLS */

namespace {

kvn_tls_t *not_built(void) {
    kvn_tcp_set_error("TLS is not built into this program");
    return nullptr;
}

} // namespace

kvn_tls_t *kvn_tls_client_new(const kvn_tls_config_t *cfg) {
    (void)cfg;
    return not_built();
}

kvn_tls_t *kvn_tls_server_new(const kvn_tls_config_t *cfg) {
    (void)cfg;
    return not_built();
}

int kvn_tls_groups_check(const char *groups) {
    (void)groups;
    return SUCCEED;
}

void kvn_tls_free(kvn_tls_t *tls) {
    kvn_assert(nullptr == tls);
}

int kvn_tls_connect(kvn_tcp_conn_t *s, const kvn_tls_t *tls, const char *host) {
    (void)s;
    (void)host;
    kvn_assert(nullptr == tls);
    return FAIL;
}

void kvn_tls_connect_begin(kvn_tcp_conn_t *s, const kvn_tls_t *tls, const char *host,
                           const kvn_sockaddr_t *peer) {
    (void)s;
    (void)host;
    (void)peer;
    kvn_assert(nullptr == tls);
}

int kvn_tls_connect_step(kvn_tcp_conn_t *s, const kvn_tls_t *tls) {
    (void)s;
    kvn_assert(nullptr == tls);
    return FAIL;
}

int kvn_tls_accept(kvn_tcp_conn_t *s, const kvn_tls_t *tls) {
    (void)s;
    kvn_assert(nullptr == tls);
    return FAIL;
}

int kvn_tls_kind(const kvn_tcp_conn_t *s) {
    (void)s;
    return KVN_TLS_OFF;
}

const char *kvn_tls_peer(const kvn_tcp_conn_t *s) {
    (void)s;
    return "";
}

int kvn_tls_resumed(const kvn_tcp_conn_t *s) {
    (void)s;
    return 0;
}

ssize_t kvn_tls_read(kvn_tcp_conn_t *s, char *buf, size_t n) {
    (void)s, (void)buf, (void)n;
    kvn_assert(!"TLS read without TLS");
    return -1;
}

ssize_t kvn_tls_write_some(kvn_tcp_conn_t *s, const char *buf, size_t n) {
    (void)s, (void)buf, (void)n;
    kvn_assert(!"TLS write without TLS");
    return -1;
}

int kvn_tls_wants(const kvn_tcp_conn_t *s) {
    (void)s;
    return KVN_TLS_WANT_READ;
}

int kvn_tls_write(kvn_tcp_conn_t *s, const char *buf, size_t n) {
    (void)s, (void)buf, (void)n;
    kvn_assert(!"TLS write without TLS");
    return FAIL;
}

void kvn_tls_hold_output(kvn_tcp_conn_t *s) {
    (void)s;
    kvn_assert(!"TLS output without TLS");
}

ssize_t kvn_tls_flush(kvn_tcp_conn_t *s) {
    (void)s;
    return 0;
}

int kvn_tls_pending(const kvn_tcp_conn_t *s) {
    (void)s;
    return 0;
}

void kvn_tls_close(kvn_tcp_conn_t *s) {
    s->tls = nullptr;
}

#endif
