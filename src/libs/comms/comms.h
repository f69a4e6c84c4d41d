// SPDX-License-Identifier: MIT
/* Framed TCP connections over IPv4 and IPv6, plain or under TLS: name resolution, the client side, the
 * listener and peer admission. */
#pragma once

#include "common.h"

/* Framed TCP connection. */
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <csignal>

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
/* The local address to bind for a source address text (IPv4, or IPv6 with or without a %scope), port 0:
 * FAIL with "bind() failed: ..." in the error text for a text that is neither. */
int kvn_tcp_source_address(const char *source_ip, kvn_sockaddr_t *addr);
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
/* The same receive in steps, for a loop that never blocks: kvn_tcp_recv_begin starts it on the record
 * (nonblocking 1: its socket is non-blocking), kvn_tcp_recv_step reads what there is and gives the length
 * as kvn_tcp_recv_ext would, FAIL, or KVN_TCP_AGAIN with *want the epoll event to wait for; call it again
 * then. The message lies where kvn_tcp_recv_ext leaves it. Both follow one set of framing rules. */
struct kvn_tcp_recv_t {
    int phase;
    int first, header, until_close, nonblocking;
    ssize_t nbytes; /* the last read's count, as the end tests see it */
    size_t received, limit;
    char len_bytes[8];
    size_t len_got;
    size_t alloc_len, offset; /* the heap buffer of a long message */
    /* non-blocking, plain: what one read of the socket brought beyond what the rules took so far, handed
     * out as the reads they make would have given it, so that a message takes one read, not three */
    char stage[4096];
    size_t stage_start, stage_end;
    int stage_eof, stage_errno;
};
void kvn_tcp_recv_begin(kvn_tcp_conn_t *s, kvn_tcp_recv_t *r, unsigned char flags, int nonblocking);
ssize_t kvn_tcp_recv_step(kvn_tcp_conn_t *s, kvn_tcp_recv_t *r, char **data, unsigned int *want);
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

/* For the connects of the client and of the sending engine, so that both say the same: the peer as their
 * error texts name it (host as given when it is an address, else the address tried), a socket for one
 * address (close-on-exec, with the extra type flags, e.g. SOCK_NONBLOCK, and bound to source unless that
 * is NULL; -1 with the reason in the error text), and the texts of a connect that failed with error and of
 * a source address that no address of the peer's family matched. */
void kvn_tcp_peer_text(const char *host, const kvn_tcp_addrs_t *addrs, const kvn_sockaddr_t *dest, char *text,
                       size_t len);
int kvn_tcp_socket_for(const kvn_sockaddr_t *dest, const kvn_sockaddr_t *source, int type_flags,
                       const char *shown);
void kvn_tcp_set_connect_error(const char *shown, const kvn_sockaddr_t *dest, int error);
void kvn_tcp_set_family_error(const char *host, const kvn_tcp_addrs_t *addrs, const char *source_ip,
                              const kvn_sockaddr_t *source);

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
 *     kvn_tls_config_t cfg = {KVN_TLS_CERT, "ca.pem", NULL, NULL, NULL, NULL, NULL, NULL};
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
    const char *groups;       /* the key-exchange groups to offer (client) or take (server), in order and
                               * colon-separated as OpenSSL names them ("X25519:P-256"); NULL: the
                               * system's TLS policy decides */
};
struct kvn_tls_t;

/* Set-up, once per process: NULL with the reason (naming the file) in the transport's error text, which
 * is also where a build without TLS says so. The first set-up initialises OpenSSL without its clean-up at
 * exit; its configuration file (OPENSSL_CONF, or the system's) is read, so a system-wide policy applies. */
kvn_tls_t *kvn_tls_client_new(const kvn_tls_config_t *cfg);
kvn_tls_t *kvn_tls_server_new(const kvn_tls_config_t *cfg);
void kvn_tls_free(kvn_tls_t *tls);
/* SUCCEED when OpenSSL takes groups as the `groups` of a set-up, FAIL with the reason in the error text
 * otherwise, so that a program can name its own setting; a build without TLS takes any list (its set-up
 * fails for want of TLS). */
int kvn_tls_groups_check(const char *groups);

/* The client handshake on a connected record, within the alarm that its connect armed. host is the name
 * the peer was reached by, verified against its certificate unless the set-up named another. On FAIL the
 * reason is in the error text with the peer's address and port, and the caller closes the record. */
int kvn_tls_connect(kvn_tcp_conn_t *s, const kvn_tls_t *tls, const char *host);
/* The same handshake in steps, on a non-blocking socket: kvn_tls_connect_begin puts the session on the
 * record, kvn_tls_connect_step goes as far as it can: SUCCEED, KVN_TLS_WANT_READ or KVN_TLS_WANT_WRITE
 * (call again when the socket is ready), or FAIL with the reason as above. peer is the address connected
 * to, for that text (NULL: the socket's peer, asked when the handshake begins). */
void kvn_tls_connect_begin(kvn_tcp_conn_t *s, const kvn_tls_t *tls, const char *host,
                           const kvn_sockaddr_t *peer);
int kvn_tls_connect_step(kvn_tcp_conn_t *s, const kvn_tls_t *tls);
/* The server handshake on an accepted record, blocking or not: SUCCEED, FAIL (reason in the error text;
 * the caller gives the connection up), or KVN_TLS_WANT_READ / KVN_TLS_WANT_WRITE to call again. */
int kvn_tls_accept(kvn_tcp_conn_t *s, const kvn_tls_t *tls);
/* After the handshake: KVN_TLS_PSK or KVN_TLS_CERT; the peer's certificate subject or PSK identity in
 * a static buffer overwritten by the next call ("" when there is none). */
int kvn_tls_kind(const kvn_tcp_conn_t *s);
const char *kvn_tls_peer(const kvn_tcp_conn_t *s);
/* After the handshake: 1 when it resumed an earlier session instead of verifying the certificate again (a
 * cert client resumes the last session that its set-up obtained for the same name), else 0. */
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
/* For a loop that never blocks: after kvn_tls_hold_output, what the session writes (up to 64 KiB at a
 * time) is held until kvn_tls_flush sends it: the bytes sent once all of it is (0: nothing was held),
 * KVN_TCP_AGAIN when the socket takes no more now (call again when it is writable), FAIL with errno and the
 * error text. kvn_tls_close
 * sends what is left if the socket takes it. kvn_tls_pending: 1 when the session holds received bytes that
 * a read takes without the socket. */
void kvn_tls_hold_output(kvn_tcp_conn_t *s);
ssize_t kvn_tls_flush(kvn_tcp_conn_t *s);
int kvn_tls_pending(const kvn_tcp_conn_t *s);
/* end of TLS */

/* Event loop core: descriptors watched with epoll and deadlines kept in order, for a program that drives
 * many connections at once in one thread (the sender's engine, the trapper's loop). A deadline lives in
 * the caller's record (`owner` leads back to it) and is queued in the loop's binary heap, earliest first;
 * setting it again moves it. Times are kvn_monotonic() seconds. */
struct kvn_deadline_t {
    double at;
    int index; /* place in the heap, -1 when not queued */
    void *owner;
};

struct kvn_loop_t {
    int epfd;
    kvn_deadline_t **heap;
    int count, alloc;
};

/* FAIL with the reason in the transport's error text. */
int kvn_loop_init(kvn_loop_t *loop);
void kvn_loop_free(kvn_loop_t *loop);
/* Watches fd for events (EPOLLIN, EPOLLOUT, ...), reported with tag; FAIL with errno. */
int kvn_loop_add(kvn_loop_t *loop, int fd, unsigned int events, uint64_t tag);
int kvn_loop_mod(kvn_loop_t *loop, int fd, unsigned int events, uint64_t tag);
void kvn_loop_del(kvn_loop_t *loop, int fd);
void kvn_deadline_init(kvn_deadline_t *d, void *owner);
void kvn_loop_set_deadline(kvn_loop_t *loop, kvn_deadline_t *d, double at);
void kvn_loop_cancel_deadline(kvn_loop_t *loop, kvn_deadline_t *d);
/* The earliest deadline, NULL when none is queued. */
kvn_deadline_t *kvn_loop_first_deadline(const kvn_loop_t *loop);
/* The earliest deadline when it is at or before now, taken out of the queue; else NULL. */
kvn_deadline_t *kvn_loop_pop_expired(kvn_loop_t *loop, double now);
/* Waits for up to max events until the earliest deadline or until (a kvn_monotonic() time; below 0 for
 * none), whichever comes first, with the signal mask of epoll_pwait (NULL: the process's): the number of
 * events, 0 when the time came, -1 with errno (EINTR: a signal). */
int kvn_loop_wait(kvn_loop_t *loop, struct epoll_event *events, int max, double until, const sigset_t *mask);

/* The frame header: signature, version and the 8-byte little-endian length of the message. */
#define KVN_TCP_FRAME_HEADER_LEN 13
void kvn_tcp_frame_header(char *header, size_t len);

/* The connection's non-blocking steps, plain (tls NULL) or through the TLS session of the record tls: what
 * the socket fd allows now, a byte count (0 at the end of the stream, for a read), KVN_TCP_AGAIN with
 * *want the epoll event to wait for (EPOLLIN or EPOLLOUT), or -1 with the reason in the error text
 * ("KVN_TCP_READ() failed: ...", "KVN_TCP_WRITE() failed: ...") and errno kept. Sockets are written with
 * MSG_NOSIGNAL. */
#define KVN_TCP_AGAIN (-2)
ssize_t kvn_tcp_read_some(int fd, kvn_tcp_conn_t *tls, char *buf, size_t n, unsigned int *want);
ssize_t kvn_tcp_write_some(int fd, kvn_tcp_conn_t *tls, const struct iovec *iov, int iovcnt,
                           unsigned int *want);

/* A name lookup that cannot hold up a loop: a short-lived child looks the host up with the system's rules
 * (as kvn_tcp_resolve) under an alarm of timeout seconds and hands the addresses back through a pipe.
 * kvn_tcp_lookup_start: FAIL when no child could be started (the reason in the error text). When fd is
 * readable, kvn_tcp_lookup_read gives KVN_TCP_AGAIN (not all there yet), SUCCEED with the addresses, or
 * FAIL with the resolver's reason in the error text; either way the child has been waited for. A lookup
 * that is no longer wanted is ended with kvn_tcp_lookup_cancel (also harmless after the end). */
struct kvn_tcp_lookup_t {
    pid_t pid; /* -1: none */
    int fd;    /* the pipe's end to read, -1 when closed */
    size_t got;
    char host[256]; /* for the error text */
    char buf[sizeof(kvn_tcp_addrs_t) + 264];
};
int kvn_tcp_lookup_start(kvn_tcp_lookup_t *l, const char *host, unsigned short port, int timeout);
int kvn_tcp_lookup_read(kvn_tcp_lookup_t *l, kvn_tcp_addrs_t *addrs);
void kvn_tcp_lookup_cancel(kvn_tcp_lookup_t *l);
/* end of event loop core */

/* The sending engine: client exchanges of framed requests driven by one event loop, each a non-blocking
 * state machine (the server's name looked up in a child, or the addresses already known tried in turn;
 * connect, from the source address where one is given; the TLS handshake where configured; the framed
 * request written; the framed answer read with the rules of kvn_tcp_recv_ext; close) under one deadline
 * over all of it. A client holds what its exchanges share: the loop, the server and its cached addresses,
 * the source address and the TLS set-up. Its exchanges live in the caller's records, registered once
 * with a slot number of their own. Single-threaded, like the loop. */
#define KVN_EXCHANGE_ANSWERED 0      /* the whole answer arrived (received 0: the server closed first) */
#define KVN_EXCHANGE_NO_CONNECTION 2 /* no address, no connection, or a failed TLS handshake */
#define KVN_EXCHANGE_WRITE_FAILED 3  /* the request could not be written */
#define KVN_EXCHANGE_NO_ANSWER 4     /* the receive failed */
#define KVN_EXCHANGE_TIMED_OUT 5     /* the deadline passed */
#define KVN_EXCHANGE_ABORTED 6       /* ended by the caller */

struct kvn_client_t;

struct kvn_exchange_t {
    kvn_client_t *client;
    int slot;
    int state;    /* 0: idle */
    int outcome;  /* KVN_EXCHANGE_*, once the state is done */
    char *answer; /* the answer, in conn's buffers until the next start */
    ssize_t received;
    char error[256]; /* the reason of a failure, as the transport's error text gave it */

    kvn_deadline_t deadline;
    kvn_tcp_conn_t conn;
    kvn_tcp_recv_t recv;
    unsigned int want; /* epoll events waited for, 0: none */
    const char *text;  /* the request, borrowed until the outcome */
    size_t len, written;
    char header[KVN_TCP_FRAME_HEADER_LEN];
    char *tls_first; /* TLS: the header and the start of the text, written as one record */
    size_t tls_first_len;
    int next_addr;      /* the next cached address to try */
    int tried;          /* an address of the source address's family was tried */
    int looked_up;      /* the name was looked up for this exchange */
    int connecting;     /* the connect may still be under way (the request is written behind it) */
    unsigned addrs_gen; /* the cached addresses it tried */
    kvn_exchange_t *next_done;
};

struct kvn_client_t {
    kvn_loop_t loop;
    const char *host; /* borrowed for the client's life */
    unsigned short port;
    const char *source_ip;
    kvn_sockaddr_t source;
    int source_valid;
    const kvn_tls_t *tls;
    int timeout;
    kvn_tcp_addrs_t addrs; /* count 0: not looked up yet */
    unsigned addrs_gen;    /* counts the changes of addrs */
    kvn_tcp_lookup_t lookup;
    int slots;
    kvn_exchange_t **exchanges; /* by slot */
    kvn_exchange_t *done_head, *done_tail;
};

/* Sets the client up for host (a name or an address: an address is taken at once, without a lookup) and
 * port; source_ip NULL for none, tls NULL for plain TCP, timeout the seconds of each exchange's deadline,
 * slots the exchanges that will be registered. FAIL with the reason in the error text. */
int kvn_client_init(kvn_client_t *c, const char *host, unsigned short port, const char *source_ip,
                    const kvn_tls_t *tls, int timeout, int slots);
void kvn_client_free(kvn_client_t *c);
void kvn_exchange_init(kvn_client_t *c, kvn_exchange_t *x, int slot);
/* Starts the exchange of a request text of len bytes (borrowed until its outcome; the frame header goes in
 * front). */
void kvn_exchange_start(kvn_exchange_t *x, const char *text, size_t len);
/* Ends an exchange in flight with KVN_EXCHANGE_ABORTED (it is not reported as done). */
void kvn_exchange_abort(kvn_exchange_t *x);
/* 1 while the exchange is in flight. */
int kvn_exchange_busy(const kvn_exchange_t *x);
/* Waits once (for events, the earliest deadline, until, or a signal that mask lets in) and moves the
 * exchanges on; fd (-1: none) is watched for reading with tag KVN_CLIENT_TAG_FD, which must not be in
 * the loop already. 1 when fd became readable, 0 otherwise, -1 with errno when the wait failed (EINTR). */
#define KVN_CLIENT_TAG_FD UINT64_MAX
int kvn_client_wait(kvn_client_t *c, double until, int fd, const sigset_t *mask);
/* The next exchange that ended since the last call (its outcome set), NULL when none. */
kvn_exchange_t *kvn_client_done(kvn_client_t *c);
/* end of the sending engine */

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
