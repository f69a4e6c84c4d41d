// SPDX-License-Identifier: MIT
/* Framed TCP connections over IPv4 and IPv6, plain or under TLS: name resolution, the client side, the
 * listener and peer admission. */
#pragma once

#include "common.h"

/* Framed TCP connection. */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

/* Flags of kvn_tcp_send_ext and kvn_tcp_recv_ext (each tests bit 0x01 only). */
#define KVN_TCP_FLAG_HEADER 0x01      /* send: put the 13-byte frame header in front of the message */
#define KVN_TCP_FLAG_UNTIL_CLOSE 0x01 /* receive: read an unframed message until the peer closes */

/* Where the last received message lies. */
#define TCP_BUF_FIXED 0
#define TCP_BUF_HEAP 1

#define KVN_TCP_HEADER_DATA "RORI\x01" /* signature and protocol version, 5 bytes */
#define KVN_TCP_HEADER_LEN 5
#define KVN_TCP_MAX_LISTEN_SOCKS 256
#define KVN_TCP_FIXED_BUF_SIZE 2048
#define KVN_TCP_MAX_MESSAGE_LEN 134217728 /* largest length accepted in a frame header */
#define KVN_TCP_MAX_UNFRAMED_LEN 16777216 /* reading an unframed message stops here */

/* One connection (and, for the listener, its listening sockets). Large: usually a local of the caller. */
struct kvn_tcp_conn_t {
    int listen_count;
    int listen_socks[KVN_TCP_MAX_LISTEN_SOCKS];
    int sock;
    int saved_socket;
    char fixed_buf[KVN_TCP_FIXED_BUF_SIZE];
    char *heap_buf; /* owned by the record; messages of 2047 bytes and more */
    int buf_kind;
    char accepted;
    int timeout;        /* seconds of the process alarm armed by this record, 0 when none */
    struct ssl_st *tls; /* the TLS session of a TLS connection (owned by the record), NULL for plain */
};

/* Name resolution, done once: the addresses of a peer in the system's order. The record holds no pointers,
 * so a forked child can use the parent's copy as it is. */
#define KVN_TCP_MAX_ADDRS 16

union kvn_sockaddr_t {
    struct sockaddr sa;
    struct sockaddr_in in;
    struct sockaddr_in6 in6;
};

struct kvn_tcp_addrs_t {
    int count;   /* 0: nothing resolved */
    int numeric; /* the peer text is itself an address: resolving again is futile */
    kvn_sockaddr_t addrs[KVN_TCP_MAX_ADDRS]; /* port in network byte order */
};

/* Resolves host (a name, or an IPv4 or IPv6 address, also with a %scope) for port; FAIL with
 * "gethostbyname() failed for '%s': [%d] %s" (the resolver's host error number and text) in the error text.
 */
int kvn_tcp_resolve(kvn_tcp_addrs_t *addrs, const char *host, unsigned short port);
/* The same for a host that is an address (IPv4, or IPv6 with or without a %scope), which takes no lookup
 * and so cannot wait for a name server: FAIL, with addrs empty and the error text untouched, for a name. */
int kvn_tcp_resolve_address(kvn_tcp_addrs_t *addrs, const char *host, unsigned short port);
/* The same addresses in the same order. */
int kvn_tcp_addrs_equal(const kvn_tcp_addrs_t *a, const kvn_tcp_addrs_t *b);
/* The size and the port (host byte order) of an IPv4 or IPv6 address. */
socklen_t kvn_tcp_addr_len(const kvn_sockaddr_t *addr);
unsigned short kvn_tcp_addr_port(const kvn_sockaddr_t *addr);
/* The numeric text of an address (IPv6 with its scope), cut to len. */
void kvn_tcp_addr_text(const kvn_sockaddr_t *addr, char *text, size_t len);

/* Client calls. The text stored by kvn_tcp_recv_ext points into the record and stays valid until the
 * next receive, kvn_tcp_free or kvn_tcp_close on it. A timeout of 0 arms and cancels no alarm. */
void kvn_tcp_init(kvn_tcp_conn_t *s, int fd);
int kvn_tcp_connect(kvn_tcp_conn_t *s, const char *source_ip, const char *ip, unsigned short port,
                    int timeout);
/* Connects to the first of the resolved addresses that takes the connection, all of them within one alarm of
 * timeout seconds; only addresses of the source address's family are tried. host is the peer text the
 * addresses came from: the error texts name it when it is an address itself, else the address tried last.
 * On FAIL no descriptor is open and the alarm is cancelled. The connected socket is s->sock: the framed
 * send and receive below read and write it. */
int kvn_tcp_connect_addrs(kvn_tcp_conn_t *s, const char *source_ip, const char *host,
                          const kvn_tcp_addrs_t *addrs, int timeout);
int kvn_tcp_send_ext(kvn_tcp_conn_t *s, const char *data, unsigned char flags, int timeout);
ssize_t kvn_tcp_recv_ext(kvn_tcp_conn_t *s, char **data, unsigned char flags, int timeout);
/* The same receive, but a message that does not fit the record's fixed buffer goes to the caller's area of
 * size bytes (at least KVN_TCP_FIXED_BUF_SIZE, the terminating NUL included) instead of the heap, and one
 * longer than size - 1 bytes fails. It allocates nothing: a child that shares its parent's memory can
 * receive with it. An area of KVN_TCP_MAX_MESSAGE_LEN + 1 bytes takes every message that
 * kvn_tcp_recv_ext takes. */
ssize_t kvn_tcp_recv_area(kvn_tcp_conn_t *s, char **data, char *area, size_t size, unsigned char flags,
                          int timeout);
void kvn_tcp_close(kvn_tcp_conn_t *s);
void kvn_tcp_free(kvn_tcp_conn_t *s);
void kvn_tcp_unaccept(kvn_tcp_conn_t *s);

/* The framing rules for receivers that read at their own pace (an event loop): the length that the 8
 * little-endian bytes of a frame header announce (FAIL, with the warning logged, above
 * KVN_TCP_MAX_MESSAGE_LEN), and whether an unframed text is a tagged request whose end tag has not come
 * yet (it begins with "<req>" and its last ten bytes hold no "</req>"). */
int kvn_tcp_frame_length(const char *len_bytes, size_t *len);
int kvn_tcp_tagged_unfinished(const char *text, size_t len);

/* The transport's error text (one buffer for the client and the listener, of each thread): the last failure,
 * overwritten by the next one, never cleared by a success. */
const char *kvn_tcp_strerror(void);

/* For the listener: clearing a record (asserts on NULL) and setting the error text. */
void tcp_clean(kvn_tcp_conn_t *s);
void kvn_tcp_set_error(const char *fmt, ...) KVN_PRINTF(1, 2);

/* 64-bit little-endian byte order on hosts of either order. */
uint64_t kvn_htole_uint64(uint64_t data);
uint64_t kvn_letoh_uint64(uint64_t data);
/* end of framed TCP connection */

/* TLS under the framed connection. A kvn_tls_t is what a process sets up once, before it starts any child:
 * the context with its trust store, certificate, key and pre-shared key; children inherit it and pay only
 * the handshake. kvn_tls_connect and kvn_tls_accept put a TLS session on a connected record; from then on
 * kvn_tcp_send_ext, kvn_tcp_recv_ext, kvn_tcp_unaccept and kvn_tcp_close work on it as on a plain one,
 * with the same frames inside the TLS stream, and the record must stay where it is until it is closed.
 * A client in a few lines:
 *
 *     kvn_tls_config_t cfg = {KVN_TLS_CERT, "ca.pem", NULL, NULL, NULL, NULL, NULL};
 *     kvn_tls_t *tls = kvn_tls_client_new(&cfg);                 // NULL: kvn_tcp_strerror() says why
 *     if (SUCCEED == kvn_tcp_connect(&s, NULL, host, port, 30)) { // the alarm bounds the handshake too
 *         if (SUCCEED == kvn_tls_connect(&s, tls, host) && SUCCEED == kvn_tcp_send_ext(&s, text, ...))
 *             ...
 *         kvn_tcp_close(&s);
 *     }
 */
#define KVN_TLS_OFF 0
#define KVN_TLS_PSK 1  /* TLS 1.3 with a pre-shared key and (EC)DHE */
#define KVN_TLS_CERT 2 /* TLS 1.2 or newer with certificates */

#define KVN_TLS_PSK_IDENTITY_MAX 128 /* bytes of UTF-8 */
#define KVN_TLS_PSK_HEX_MIN 32       /* hexadecimal digits of a PSK file */
#define KVN_TLS_PSK_HEX_MAX 1024

/* kvn_tls_accept on a non-blocking socket: call again when the socket is readable or writable. */
#define KVN_TLS_WANT_READ 1
#define KVN_TLS_WANT_WRITE 2

/* What a TLS set-up uses; texts are borrowed for the call only. */
struct kvn_tls_config_t {
    int mode;                 /* client: KVN_TLS_PSK or KVN_TLS_CERT; server: either or both (or'ed) */
    const char *ca_file;      /* cert: PEM file of trusted CAs. Client: NULL takes the system's trust store.
                               * Server: a client must present a certificate that they signed; NULL: none
                               * is asked for */
    const char *cert_file;    /* cert: own PEM certificate chain; required on a server, optional on a
                               * client (mutual TLS) */
    const char *key_file;     /* cert: the certificate's private key */
    const char *server_name;  /* client, cert: the name to verify; NULL: the host given to kvn_tls_connect */
    const char *psk_identity; /* psk: 1 to 128 bytes of UTF-8 */
    const char *psk_file;     /* psk: 32 to 1024 hexadecimal digits and at most a final line feed, not
                               * readable by every user; the key never appears in a message */
};
struct kvn_tls_t;

/* Set-up, once per process: NULL with the reason (naming the file) in the transport's error text, which
 * is also where a build without TLS says so. The first set-up initialises OpenSSL without its clean-up at
 * exit; its configuration file (OPENSSL_CONF, or the system's) is read, so a system-wide policy applies. */
kvn_tls_t *kvn_tls_client_new(const kvn_tls_config_t *cfg);
kvn_tls_t *kvn_tls_server_new(const kvn_tls_config_t *cfg);
void kvn_tls_free(kvn_tls_t *tls);

/* The client handshake on a connected record, within the alarm that its connect armed. host is the name
 * the peer was reached by, verified against its certificate unless the set-up named another. On FAIL the
 * reason is in the error text with the peer's address and port, and the caller closes the record. */
int kvn_tls_connect(kvn_tcp_conn_t *s, const kvn_tls_t *tls, const char *host);
/* The server handshake on an accepted record, blocking or not: SUCCEED, FAIL (reason in the error text;
 * the caller gives the connection up), or KVN_TLS_WANT_READ / KVN_TLS_WANT_WRITE to call again. */
int kvn_tls_accept(kvn_tcp_conn_t *s, const kvn_tls_t *tls);
/* After the handshake: KVN_TLS_PSK or KVN_TLS_CERT; the peer's certificate subject or PSK identity in
 * a static buffer overwritten by the next call ("" when there is none). */
int kvn_tls_kind(const kvn_tcp_conn_t *s);
const char *kvn_tls_peer(const kvn_tcp_conn_t *s);
/* After the handshake: 1 when it resumed an earlier session instead of verifying the certificate again (a
 * cert client resumes the last session that a child of its process obtained for the same name), else 0. */
int kvn_tls_resumed(const kvn_tcp_conn_t *s);

/* What the first byte of a connection starts: a TLS handshake record, or plain (a frame or an unframed
 * message). kvn_tcp_peek_kind waits for that byte without taking it: KVN_TCP_PEEK_TLS,
 * KVN_TCP_PEEK_PLAIN, 0 when the peer closed first, KVN_TLS_WANT_READ on a non-blocking socket with nothing
 * yet, FAIL with the reason in the error text. */
#define KVN_TCP_PEEK_PLAIN 3
#define KVN_TCP_PEEK_TLS 4
int kvn_tcp_first_byte_kind(unsigned char first);
int kvn_tcp_peek_kind(kvn_tcp_conn_t *s);

/* Reads and writes of a TLS record, also for a loop that never blocks: kvn_tls_read gives a byte count, 0
 * at the end of the stream, or -1; kvn_tls_write_some a byte count or -1. -1 with errno EAGAIN: call again
 * when the socket is ready for what kvn_tls_wants says (KVN_TLS_WANT_READ or KVN_TLS_WANT_WRITE); any
 * other -1 has its reason in the error text. kvn_tls_write writes everything (SUCCEED or FAIL) and
 * kvn_tls_close ends the session; the transport's own calls use them. */
ssize_t kvn_tls_read(kvn_tcp_conn_t *s, char *buf, size_t n);
ssize_t kvn_tls_write_some(kvn_tcp_conn_t *s, const char *buf, size_t n);
int kvn_tls_wants(const kvn_tcp_conn_t *s);
int kvn_tls_write(kvn_tcp_conn_t *s, const char *buf, size_t n);
void kvn_tls_close(kvn_tcp_conn_t *s);
/* end of TLS */

/* TCP listener and peer admission. */
/* Listens on every address of a comma-separated list of dotted IPv4 and of IPv6 addresses (NULL: every local
 * IPv4 address) or on none: on failure no socket of the call stays open. IPv6 sockets take IPv6 only, so
 * that 127.0.0.1 and ::1 can share a port. The listening sockets stay open for the life of
 * the process. */
int kvn_tcp_listen(kvn_tcp_conn_t *s, const char *listen_ip, unsigned short listen_port);
/* Gives up a still accepted connection, waits without a time limit and accepts the next connection into
 * s->sock; a signal ends the wait with FAIL. */
int kvn_tcp_accept(kvn_tcp_conn_t *s);
/* The peer's address (dotted IPv4, also for an IPv4-mapped IPv6 peer, or IPv6) in a static buffer
 * overwritten by the next call; empty on failure. */
const char *get_ip_by_socket(kvn_tcp_conn_t *s);
/* SUCCEED when the peer's address is the first address in the peer's family (an IPv4-mapped peer counts as
 * IPv4) of one of the comma-separated names or addresses of ip_list; an empty or NULL list admits every peer
 * when allow_if_empty is 1 and none otherwise. */
int kvn_tcp_check_security(kvn_tcp_conn_t *s, const char *ip_list, int allow_if_empty);
/* The host name of a dotted IPv4 or an IPv6 address, cut to hostlen; empty when there is none. */
void kvn_gethost_by_ip(const char *ip, char *host, size_t hostlen);
/* end of TCP listener and peer admission */
