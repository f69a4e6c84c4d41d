/* ostrel_trapper: a small receiving server for local use, demos, end-to-end tests and benchmarks. It
 * accepts one connection at a time, checks the sender's request, writes each value as one line and
 * answers with the counts. Not a monitoring server: nothing is stored beyond the output lines. */
#pragma once

#include <cstdio>

#include "common.h"

struct kvn_json_writer_t;

/* The trapper's settings: heap texts owned by their variables for the life of the process; NULL means not
 * given. Written during start-up only. */
extern char *TRAPPER_LISTEN_IP;     /* comma-separated dotted IPv4 addresses; NULL: loopback only */
extern int TRAPPER_LISTEN_PORT;     /* 0 lets the system choose a free port */
extern char *TRAPPER_ALLOWED_PEERS; /* comma-separated names or addresses; NULL: every peer */
extern char *TRAPPER_OUTPUT_FILE;   /* NULL: standard output */
extern char *TRAPPER_PORT_FILE;     /* receives the port once listening */
extern int TRAPPER_TIMEOUT;         /* seconds one connection may take to deliver its request */
extern int TRAPPER_LOG_LEVEL;

/* TLS: the admitted kinds ("plain", "psk", "cert", comma-separated; NULL: plain only) and their files. */
extern char *TRAPPER_TLS_ACCEPT;
extern char *TRAPPER_TLS_CERT;
extern char *TRAPPER_TLS_KEY;
extern char *TRAPPER_TLS_CA; /* a cert client must show a certificate that this CA signed */
extern char *TRAPPER_PSK_IDENTITY;
extern char *TRAPPER_PSK_FILE;

#define TRAPPER_DEFAULT_LISTEN_IP "127.0.0.1"
#define TRAPPER_DEFAULT_PORT 10051
#define TRAPPER_DEFAULT_TIMEOUT 10
#define TRAPPER_MAX_TIMEOUT 300

/* The whole program: its result is the exit status. */
int trapper_main(int argc, char **argv);

/* Sets up the admitted TLS kinds once, before any connection; a setting that cannot work ends the process
 * with status 1 after a message naming the file or option and the reason. */
void trapper_tls_setup(void);

/* Admits one accepted connection by its first byte: a plain frame when plain is admitted, a TLS handshake
 * of an admitted kind, which it completes. SUCCEED: ready for the request; FAIL: refused with the reason
 * in why, or closed by the peer first (why empty); KVN_TLS_WANT_READ or KVN_TLS_WANT_WRITE on a
 * non-blocking socket: call again when it is ready. */
struct kvn_tcp_conn_t;
int trapper_tls_admit(kvn_tcp_conn_t *s, char *why, size_t why_len);
/* "plain", or "TLS psk [identity]" / "TLS cert [subject]" of an admitted connection, in a static buffer
 * overwritten by the next call. */
const char *trapper_tls_kind(const kvn_tcp_conn_t *s);

/* Listens and serves connections until SIGINT or SIGTERM; returns the exit status. */
int trapper_serve(void);

/* Counts of one request. */
struct trapper_counts_t {
    int processed; /* values written */
    int failed;    /* elements of "data" that are not a usable value */
    int total;     /* elements of "data" */
};

/* Checks a received request (a JSON object whose "request" is "sender data" with a "data" array) and writes
 * each usable value of "data" as one line to `out`, in the line format that ostrel_sender -i reads. The
 * text is compacted in place. Returns SUCCEED with the counts, or FAIL with the reason in `error`: for a
 * malformed request before anything is written, for an output error after the lines written so far. The
 * reason is one printable UTF-8 line: control bytes and broken sequences of the peer's text become '?'. */
int trapper_process_request(char *text, FILE *out, trapper_counts_t *counts, char *error, size_t error_len);

/* Builds the answer in `json` (initialised by the caller): "response" "success" with the counts and the
 * seconds spent in "info", or "failed" with the reason. */
void trapper_build_answer(kvn_json_writer_t *json, int result, const trapper_counts_t *counts, double seconds,
                          const char *error);

/* Writes one token of the sender's line format: plain when it can be read back unchanged, else between
 * double quotes with the escapes \" \\ \n. `last` is the value token, which is read up to the line end. */
int trapper_write_token(FILE *out, const char *token, int last);
