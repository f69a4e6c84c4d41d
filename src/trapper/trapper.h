// SPDX-License-Identifier: MIT
/* ostrel_trapper: a small receiving server for local use, demos, end-to-end tests and benchmarks. It
 * serves many connections at once, checks each sender's request, writes each value as one line and
 * answers with the counts. Not a monitoring server: nothing is stored beyond the output lines. */
#pragma once

#include <netinet/in.h>

#include <cstdio>

#include "common.h"
#include "comms.h"

struct kvn_json_writer_t;

/* The trapper's settings: heap texts owned by their variables for the life of the process; NULL means not
 * given. Written during start-up only. */
extern char *TRAPPER_LISTEN_IP;       /* comma-separated IPv4 and IPv6 addresses; NULL: the loopbacks */
extern int TRAPPER_LISTEN_PORT;       /* 0 lets the system choose a free port */
extern char *TRAPPER_ALLOWED_PEERS;   /* comma-separated names or addresses; NULL: every peer */
extern char *TRAPPER_OUTPUT_FILE;     /* NULL: standard output */
extern char *TRAPPER_PORT_FILE;       /* receives the port once listening */
extern int TRAPPER_TIMEOUT;           /* seconds one connection may take to deliver its request */
extern int TRAPPER_MAX_CONNECTIONS;   /* connections open at once; further ones are closed at once */
extern uint64_t TRAPPER_MAX_BUFFERED; /* bytes that the requests being received may hold together */
extern int TRAPPER_LOG_LEVEL;

/* TLS: the admitted kinds ("plain", "psk", "cert", comma-separated; NULL: plain only) and their files. */
extern char *TRAPPER_TLS_ACCEPT;
extern char *TRAPPER_TLS_CERT;
extern char *TRAPPER_TLS_KEY;
extern char *TRAPPER_TLS_CA; /* a cert client must show a certificate that this CA signed */
extern char *TRAPPER_PSK_IDENTITY;
extern char *TRAPPER_PSK_FILE;
extern char *TRAPPER_TLS_GROUPS; /* key-exchange groups to take, as OpenSSL lists them; NULL: the system's */

#define TRAPPER_DEFAULT_LISTEN_IP "127.0.0.1,::1"
#define TRAPPER_DEFAULT_LISTEN_IP4 "127.0.0.1" /* where the machine has no IPv6 loopback */
#define TRAPPER_DEFAULT_MAX_CONNECTIONS 256
#define TRAPPER_MAX_MAX_CONNECTIONS 65536
#define TRAPPER_DEFAULT_PORT 10051
#define TRAPPER_DEFAULT_TIMEOUT 10
#define TRAPPER_MAX_TIMEOUT 300
#define TRAPPER_DEFAULT_MAX_BUFFERED (UINT64_C(256) << 20)
#define TRAPPER_MIN_MAX_BUFFERED (UINT64_C(64) << 10)
#define TRAPPER_MAX_MAX_BUFFERED (UINT64_C(1) << 40)

/* The whole program: its result is the exit status. */
int trapper_main(int argc, char **argv);

/* Sets up the admitted TLS kinds once, before any connection; a setting that cannot work ends the process
 * with status 1 after a message naming the file or option and the reason. */
void trapper_tls_setup(void);

/* Admission of a connection by its first byte, which stays in the stream with what follows it: up to
 * head_size bytes of its start are copied to head (*head_len of them). KVN_TCP_PEEK_PLAIN or
 * KVN_TCP_PEEK_TLS for an admitted kind, KVN_TLS_WANT_READ while nothing has arrived, FAIL when the kind is
 * not admitted (the reason in why) or the peer closed first (why empty). */
int trapper_tls_detect(int fd, char *head, size_t head_size, size_t *head_len, char *why, size_t why_len);
/* One step of the server handshake on the TLS record of a connection: SUCCEED, KVN_TLS_WANT_READ or
 * KVN_TLS_WANT_WRITE, or FAIL with the reason in why. */
struct kvn_tcp_conn_t;
int trapper_tls_handshake(kvn_tcp_conn_t *tls, char *why, size_t why_len);
/* "TLS psk [identity]" or "TLS cert [subject]" of a connection after its handshake, in a static buffer
 * overwritten by the next call. */
const char *trapper_tls_kind(const kvn_tcp_conn_t *tls);

/* Admission by the allowed list (admission.cpp). Each item's addresses: an address item's at once, a
 * name's as its lookups (in a child each, bounded by the time limit) tell them, at the start and every
 * TRAPPER_ADMISSION_REFRESH seconds; a failed lookup keeps what was learnt before. */
#define TRAPPER_ADMISSION_REFRESH 60.0
#define TRAPPER_TAG_LOOKUP (UINT64_MAX / 4) /* epoll data of an item's lookup: plus the item's index */

struct trapper_allowed_t {
    char name[256];
    int numeric; /* an address, or empty: no lookup */
    int tried;   /* the first lookup has ended (or there is none) */
    int known;
    int have4, have6; /* the first IPv4 and IPv6 address of the item */
    struct in_addr v4;
    struct in6_addr v6;
    kvn_tcp_lookup_t lookup;
};

struct trapper_admission_t {
    const char *list; /* as given; NULL: every peer is admitted */
    trapper_allowed_t *items;
    int count;
    int undecided;          /* names whose first lookup has not ended */
    kvn_deadline_t refresh; /* owner: the record; the next round of lookups */
};

/* Reads the list (NULL or empty: every peer); the addresses of its address items are known at once. */
void trapper_admission_init(trapper_admission_t *adm, const char *list);
/* Starts a lookup of every name that has none running, its descriptor watched in the loop, and sets the
 * next round. */
void trapper_admission_start(trapper_admission_t *adm, kvn_loop_t *loop, double now);
/* The lookup of item i can be read: true when it was the item's first, which may decide connections that
 * waited for it. */
bool trapper_admission_lookup_done(trapper_admission_t *adm, int i);
/* The peer of the accepted socket fd: SUCCEED when an item admits it; KVN_TCP_AGAIN when none does yet but
 * the first lookup of a name has not ended; FAIL with the reason in the transport's error text. */
int trapper_admission_check(const trapper_admission_t *adm, int fd);
/* Ends the lookups that run and releases the items. */
void trapper_admission_free(trapper_admission_t *adm);

/* Listens and serves connections until SIGINT or SIGTERM; returns the exit status. */
int trapper_serve(void);

/* Counts of one request. */
struct trapper_counts_t {
    int processed; /* values written */
    int failed;    /* elements of "data" that are not a usable value */
    int total;     /* elements of "data" */
};

/* The value lines of requests, built whole in one growing heap buffer (text is not terminated). */
struct trapper_lines_t {
    char *text;
    size_t alloc, len;
};
/* Room for n more bytes after len. */
void trapper_lines_reserve(trapper_lines_t *lines, size_t n);
void trapper_lines_free(trapper_lines_t *lines);

/* The output of the value lines (output.cpp). */
enum trapper_out_mode {
    TRAPPER_OUT_FILE,     /* a regular file, or what cannot be waited for: written at once */
    TRAPPER_OUT_NONBLOCK, /* a descriptor of its own that never blocks */
    TRAPPER_OUT_SOCKET,   /* sends that never wait */
};
#define TRAPPER_OUTPUT_BUFFER (static_cast<size_t>(4) << 20) /* bytes that may wait for a slow reader */

struct trapper_conn_t;
struct trapper_output_t {
    int fd;
    int own_fd; /* opened here, -1: none */
    trapper_out_mode mode;
    trapper_lines_t pending; /* lines that wait for the destination, from off */
    size_t off;
    uint64_t queued, written;              /* bytes handed over and bytes written, ever */
    trapper_conn_t *wait_head, *wait_tail; /* connections whose lines wait, in their order */
    int error;                             /* errno of a write that failed, for the connections that wait */
    unsigned long long refused;            /* requests refused for a full buffer so far */
    double refused_logged;                 /* when the last line about them was written */
};

/* Sets up the output on fd (not taken over: the caller closes it after trapper_output_close). */
void trapper_output_open(trapper_output_t *o, int fd);
void trapper_output_close(trapper_output_t *o);
/* Hands the lines of c's request over: SUCCEED when they are written, KVN_TCP_AGAIN when they (or what is
 * left of them) wait in the buffer and c waits with them, FAIL when the destination failed or
 * TRAPPER_OUTPUT_FULL when the buffer is full (nothing of them is kept), with the reason in error. */
#define TRAPPER_OUTPUT_FULL (-3)
int trapper_output_put(trapper_output_t *o, trapper_conn_t *c, const trapper_lines_t *lines, char *error,
                       size_t error_len);
/* Writes what waits as far as the destination takes it: SUCCEED when nothing waits any more, KVN_TCP_AGAIN,
 * or FAIL when the destination failed (what waited is dropped). */
int trapper_output_flush(trapper_output_t *o);
/* The next connection whose lines are written (*error 0) or were dropped (*error the errno), taken out of
 * the waiting ones; NULL when none. */
trapper_conn_t *trapper_output_done(trapper_output_t *o, int *error);
/* Takes a connection that closes out of the waiting ones (harmless when it does not wait). */
void trapper_output_forget(trapper_output_t *o, trapper_conn_t *c);
/* Whether lines wait for the destination. */
bool trapper_output_waiting(const trapper_output_t *o);

/* What the connections of one loop share: where the value lines go, and the memory that the requests
 * being received may hold together. */
struct trapper_shared_t {
    kvn_loop_t *loop; /* where the deadlines of the connections are queued; NULL: none */
    trapper_output_t out;
    trapper_lines_t lines;      /* the lines of the request being served */
    size_t max_buffered;        /* bytes of receive buffers allowed at once, all connections together */
    size_t buffered;            /* bytes of receive buffers now */
    unsigned long long refused; /* requests refused for it so far */
    double refused_logged;      /* when the last line about them was written */
};

/* One connection of the event loop: its own deadline, the request being received and the answer being
 * sent. Its bytes move only through the library's non-blocking steps (kvn_tcp_read_some and
 * kvn_tcp_write_some), plain or through its TLS session. */
enum trapper_phase { CONN_ADMIT, CONN_RECV, CONN_WRITE, CONN_SEND, CONN_DONE };

struct trapper_conn_t {
    int fd;
    trapper_phase phase;
    kvn_deadline_t deadline; /* owner: the connection; the kind known and the handshake done (CONN_ADMIT), the
                              * request in (CONN_RECV) or the answer out */
    unsigned int want;       /* epoll events the connection waits for */
    char peer[64];
    char *buf; /* the request: frame header and payload as received, NUL-terminated */
    size_t alloc, len;
    size_t limit; /* a framed request ends here; 0 while the header is incomplete */
    int framed;   /* -1 not known yet, 0 no, 1 yes */
    char *out;    /* the framed answer */
    size_t out_len, out_off;
    kvn_tcp_conn_t *tls;      /* the TLS session's record of a TLS connection (owned), NULL for plain */
    trapper_shared_t *shared; /* the output, the memory bound and the loop of its server */
    /* CONN_WRITE: the request's lines wait in the output until it has written written_at bytes; its
     * counts and time go into the answer then */
    uint64_t written_at;
    trapper_conn_t *wait_prev, *wait_next;
    trapper_counts_t counts;
    double seconds;
    int undecided; /* admission waits for the first lookups of the allowed list: not watched in the loop */
    int watched;   /* its socket is in the loop (the server's business) */
};

/* Sets up a connection accepted on fd (non-blocking) for the peer text, with its receive deadline; its
 * receive buffer counts in the shared memory bound. */
void trapper_conn_open(trapper_conn_t *c, int fd, const char *peer, trapper_shared_t *shared, double now);
/* Moves the connection on as far as it can without blocking: receives, processes a whole request into out,
 * sends the answer. Afterwards c->phase is CONN_DONE when the connection is to be closed. */
void trapper_conn_step(trapper_conn_t *c, double now);
/* The lines of a connection that waited for the output are written (error 0) or were lost (error, the
 * errno): its answer goes out. */
void trapper_conn_written(trapper_conn_t *c, int error);
/* The deadline passed (it is no longer queued): logs why and marks the connection done. */
void trapper_conn_expire(trapper_conn_t *c);
/* Closes the socket and releases the buffers; its deadline leaves the queue. */
void trapper_conn_close(trapper_conn_t *c);

/* Checks a received request (a JSON object whose "request" is "sender data" with a "data" array) and
 * appends each usable value of "data" as one line to `lines`, in the line format that ostrel_sender -i
 * reads. The text is compacted in place. Returns SUCCEED with the counts, or FAIL with the reason in
 * `error` for a malformed request, with nothing appended. The reason is one printable UTF-8 line: control
 * bytes and broken sequences of the peer's text become '?'. */
int trapper_process_request(char *text, trapper_lines_t *lines, trapper_counts_t *counts, char *error,
                            size_t error_len);
/* The two ways of trapper_process_request. The first reads a request that is plain JSON and whose values
 * are all usable (the sender's kind) in one pass over the text as received, which it leaves unchanged:
 * SUCCEED, or FAIL with nothing appended for any other text. The second reads any text by lookups by name
 * over the compacted text, and takes what the first does not; both give the same answer and lines for
 * what the first takes. */
int trapper_read_plain_request(const char *text, trapper_lines_t *lines, trapper_counts_t *counts);
int trapper_check_request(char *text, trapper_lines_t *lines, trapper_counts_t *counts, char *error,
                          size_t error_len);

/* Builds the answer in `json` (initialised by the caller): "response" "success" with the counts and the
 * seconds spent in "info", or "failed" with the reason. */
void trapper_build_answer(kvn_json_writer_t *json, int result, const trapper_counts_t *counts, double seconds,
                          const char *error);

/* Appends one token of the sender's line format: plain when it can be read back unchanged, else between
 * double quotes with the escapes \" \\ \n, and \u with four hexadecimal digits for the other characters
 * that end a line for some reader or drive a terminal (the C0 controls but the tab, DEL, the C1 controls,
 * U+2028, U+2029): the format has no way to hold them that writes no such byte. `last` is the value token,
 * which is read up to the line end. */
void trapper_write_token(trapper_lines_t *lines, const char *token, int last);
