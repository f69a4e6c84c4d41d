// SPDX-License-Identifier: MIT
/* ostrel_sender: its settings and the stages of main (command line, configuration file, run modes). */
#pragma once

#include <csignal>

#include "common.h"
#include "comms.h"
#include "conf.h"
#include "json.h"
#include "log.h"

/* The sender's settings: heap texts owned by their variables for the life of the process; NULL means
 * not given. Written during start-up only. */
extern char *SENDER_SERVER;
extern char *SENDER_SOURCE_IP;
extern char *SENDER_HOSTNAME;
extern char *SENDER_KEY;
extern char *SENDER_VALUE;
extern char *SENDER_INPUT_FILE;
extern int SENDER_WITH_TIMESTAMPS;
extern int SENDER_REAL_TIME;
extern int SENDER_LOG_LEVEL;

/* Delivery settings (--timeout, --retries, --unsent and their configuration parameters). */
extern int SENDER_TIMEOUT; /* seconds over one request's whole exchange (name lookup, connect, TLS handshake,
                            * send, answer): 1 to 600, default 60 */
extern int SENDER_RETRIES; /* times a request is sent again after a transport failure: 0 to 100 */
extern char *SENDER_UNSENT_FILE; /* where values that were not delivered go, NULL for nowhere */
extern int SENDER_PARALLEL;      /* requests in flight at once (--parallel): 1 to SENDER_PARALLEL_MAX */
#define SENDER_PARALLEL_MAX 64

/* TLS of the connections: --tls and its companions, else the file's TLSMode and the others. SENDER_TLS is
 * set up from them before the first request; NULL: plain TCP. */
extern char *SENDER_TLS_MODE; /* "off", "psk" or "cert"; NULL: off */
extern char *SENDER_TLS_CA;
extern char *SENDER_TLS_CERT;
extern char *SENDER_TLS_KEY;
extern char *SENDER_TLS_SERVER_NAME;
extern char *SENDER_PSK_IDENTITY;
extern char *SENDER_PSK_FILE;
extern char *SENDER_TLS_GROUPS; /* key-exchange groups to offer, as OpenSSL lists them; NULL: the system's */
extern struct kvn_tls_t *SENDER_TLS;

/* The TLS settings as the user names them: each variable with its option and its configuration
 * parameter, and where the file gave a value that the command line left unset (file NULL: given on the
 * command line, or not at all), so that a setting that cannot work is named where it was given. */
struct sender_tls_setting_t {
    char **value;
    const char *option;
    const char *parameter;
    char *file; /* heap text */
    int line;
};
#define SENDER_TLS_SETTINGS 8
extern sender_tls_setting_t sender_tls_settings[SENDER_TLS_SETTINGS];

/* The option string and the long option table of the command line. */
extern const char sender_short_options[];
extern const struct kvn_option sender_long_options[];

/* The whole program: its result is the exit status. */
int sender_main(int argc, char **argv);

/* Fills the settings that the command line left unset from CONFIG_FILE; *port is the port given with
 * -p (0 = not given) and receives the file's ServerPort when that is 0. The delivery numbers are
 * taken from the file as they are: main puts those of the command line over them. */
void sender_read_config(int *port);

/* Sets SENDER_TLS up from the TLS settings; a setting that cannot work ends the process with status 1
 * after a message that names the file or setting and the reason. */
void sender_tls_setup(void);

/* The run-mode stage: sends the single value or the input's values and prints the summary; returns the
 * send status (0, 255, or -1). */
int sender_run(void);

/* Judges a whole answer (received bytes of it, 0 when the server closed without one) and prints the
 * server's info line: the request's status (SEND_*). The request has been seen by the server from here on. */
int judge_answer(char *answer, ssize_t received);

/* Statuses of one attempt to send a request. They tell whether the server has seen the request: one that
 * it answered is never sent again. The program's own status stays 0 or 255 (send_result). */
#define SEND_ACKNOWLEDGED 0
#define SEND_NOT_ACKNOWLEDGED 1 /* answered, but not with "success" */
#define SEND_NO_CONNECTION 2    /* no address, or no connection to it */
#define SEND_WRITE_FAILED 3     /* the request could not be written */
#define SEND_NO_ANSWER 4        /* the receive failed, or the server closed without a byte of answer */
#define SEND_TIMED_OUT 5        /* the exchange's time (--timeout) ran out */
#define SEND_ABORTED 255        /* ended by a stop before the answer */

/* Retries of one request, one outcome at a time. */
struct sender_retry_t {
    int attempt; /* retries made so far */
};

/* After one attempt ended with status (or -1 when it could not be made at all): SUCCEED when the request is
 * to be sent again, after *delay seconds (the warning line is logged); FAIL when its outcome is final. */
int sender_retry_next(sender_retry_t *retry, int status, double *delay);

/* The wait before retry `attempt` (1 for the first): 1, 2, 4, ... units, at most 60, less up to 20 % by
 * the random fraction (0 to 1). */
double sender_retry_delay(int attempt, double unit, double random);

/* The send status of a final outcome: 0 acknowledged, -1 not started or not waited for, else 255. */
int send_result(int status);

/* The values of one request in the form of the unsent file, kept until the request's outcome is known.
 * At most SENDER_PARALLEL_MAX + 1 records hold values at once, from their first value until they are
 * released: when memory runs out, the values they hold go to the file before the exit. */
struct sender_unsent_t {
    char *text; /* whole input lines, NULL until the first value */
    size_t alloc_len, offset;
    int count;
    int unreadable; /* of them, values that will not read back as they were */
};

/* Opens SENDER_UNSENT_FILE for appending, creating it with mode 0600; a file that cannot be used ends
 * the program with status 1. Does nothing without the setting. */
void sender_unsent_open(void);
/* 1 when the unsent file is in use. */
int sender_unsent_enabled(void);
/* Ends the program with status 1 when the descriptor is the unsent file itself (the input). */
void sender_unsent_check_input(int fd, const char *name);
/* Adds one value as an input line of the timestamped form; clock NULL stands for the time now. line_no
 * (0 for the command line) names it in the warning given for a value that will not read back. */
void sender_unsent_add(sender_unsent_t *unsent, const char *host, const char *key, const char *clock,
                       const char *value, int line_no);
/* Appends the lines to the file under its lock and empties the record (keeping its storage). */
void sender_unsent_write(sender_unsent_t *unsent);
void sender_unsent_clean(sender_unsent_t *unsent);
void sender_unsent_free(sender_unsent_t *unsent);
/* With an unsent file, SIGINT and SIGTERM stop the sender rather than end it: it reads, sends and retries
 * no more, and the values it holds go to the file. 1 once such a signal came. */
int sender_stopping(void);
/* Syncs and closes the file and reports on standard error how many values went where: FAIL when values
 * were lost, because the file could not be written or synced. */
int sender_unsent_close(void);

/* One value of an input line: the host, key, timestamp and value tokens of the line format, each
 * terminated, in the line itself (a quoted token decoded in place) or, for the default host, in host_copy.
 * A token keeps at most the characters of its field: 2047 for host and key, 31 for the timestamp. */
struct sender_line_t {
    const char *host, *key, *clock, *value;
    size_t host_len, key_len, value_len;
    char host_copy[2048];
};

/* Parses one input line in place: length bytes at line, none of them a terminator, writable with the byte
 * after them; its trailing carriage returns and line feeds are removed first. "-"
 * as host takes SENDER_HOSTNAME. A line that breaks a rule is logged with the rule's message and line_no
 * at warning level: FAIL. */
int sender_parse_line(char *line, size_t length, int line_no, int with_timestamps, sender_line_t *out);
/* SUCCEED when a timestamp token is a time the "clock" member holds: decimal digits only, from 0 to
 * 18446744073709551615 (leading zeros allowed); sender_parse_line skips a line whose timestamp is not. */
int sender_clock_check(const char *text);
/* The "clock" of a value whose timestamp token sender_parse_line accepted: the number it writes. */
uint64_t sender_clock_value(const char *text);

/* One request with what it needs until its outcome is final: its text in its own writer, its values in
 * the form of the unsent file, its retries and its exchange with the server. */
struct sender_request_t {
    kvn_json_writer_t json;
    sender_unsent_t values;
    sender_retry_t retry;
    kvn_exchange_t exchange;
    int busy;        /* in flight, or waiting to be sent again */
    double retry_at; /* not 0: sent again at this time (kvn_monotonic) */
    int last_status; /* of the attempt before the wait */
};

/* The sending engine of the run (one event loop, the server's addresses, the TLS set-up): the requests'
 * exchanges are registered with it, count of them. */
void sender_engine_start(sender_request_t *requests, int count);
void sender_engine_stop(void);
/* Sends the request, again after each transport failure as long as the retries allow, and settles its
 * values: the send status (0, 255 or -1). */
int sender_send(sender_request_t *r);
/* The line modes: hands the finished request over (the first is sent alone, as sender_send does) once
 * fewer than SENDER_PARALLEL are in flight, and gives the next free request to build in *next (there are
 * SENDER_PARALLEL + 1), settling those that ended meanwhile; once a request failed for good, or after a
 * stop, none is started any more and its values go to the unsent file. The status of the run so far. */
int sender_dispatch(sender_request_t *r, sender_request_t **next);
/* The status of the run so far, as the requests that ended in the engine's waits left it. */
int sender_dispatch_status(void);
/* Waits for every request in flight: the status of the run. */
int sender_dispatch_end(void);
/* Waits until fd is readable or timeout seconds (below 0: none) have passed, moving the requests in
 * flight meanwhile: 1 readable, 0 the time passed, -1 a stop came or the wait failed (errno). */
int sender_wait_input(int fd, double timeout);
