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
extern int SENDER_TIMEOUT; /* seconds of the alarm over one request's whole exchange (name lookup, connect,
                            * send, answer): 1 to 600, default 60 */
extern int SENDER_RETRIES; /* times a request is sent again after a transport failure: 0 to 100 */
extern char *SENDER_UNSENT_FILE; /* where values that were not delivered go, NULL for nowhere */
extern int SENDER_PARALLEL;      /* requests in flight at once (--parallel): 1 to SENDER_PARALLEL_MAX */
#define SENDER_PARALLEL_MAX 64

/* TLS of the connections: --tls and its companions, else the file's TLSMode and the others. SENDER_TLS is
 * set up from them before the first request and inherited by every worker; NULL: plain TCP. */
extern char *SENDER_TLS_MODE; /* "off", "psk" or "cert"; NULL: off */
extern char *SENDER_TLS_CA;
extern char *SENDER_TLS_CERT;
extern char *SENDER_TLS_KEY;
extern char *SENDER_TLS_SERVER_NAME;
extern char *SENDER_PSK_IDENTITY;
extern char *SENDER_PSK_FILE;
extern struct kvn_tls_t *SENDER_TLS;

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

/* The payload of one request: server and port are filled once, the writer is rebuilt between requests.
 * A forked worker works on its own copy, as it was when it was started, except for the server's
 * addresses: they lie in memory that the parent shares with the workers, where the first worker leaves
 * what it resolved (under its alarm, which a lookup can need; a server given as an address is parsed by
 * the parent) and a worker that had to resolve the name again leaves the new addresses. A light worker
 * reads the parent's record itself, which stays as it is until the worker has ended. */
struct sender_args_t {
    const char *server; /* borrowed: SENDER_SERVER */
    unsigned short port;
    kvn_json_writer_t json;
    kvn_tcp_addrs_t *addrs; /* count 0: not resolved yet (NULL: each worker resolves) */
    double lookup_since;    /* not 0: the cached addresses failed from this time on (kvn_monotonic), and
                             * the worker looks the name up again at once, within what is left */
};

/* One attempt to send the request, waited for: its worker's status (SEND_*), or -1 when no worker could
 * be started or waited for. When the server's addresses are known and the exchange is plain TCP, the
 * worker is a light child that shares the parent's memory and only exchanges the bytes, and the answer is
 * judged and printed here (the same lines, from the parent); else a forked send_worker does it all. */
int send_attempt(kvn_thread_args_t *args);

/* Light workers for requests in flight at once (--parallel): one helper thread for each of `slots`
 * slots starts a slot's light worker and sleeps until it has ended, so that each worker has a thread's own
 * errno and error text while the sender goes on reading and building; the sender judges every answer
 * itself. SUCCEED once they run (the requests' addresses known, plain TCP); FAIL where they cannot, and
 * requests are then sent by forked workers. */
int sender_light_parallel(const sender_args_t *first, int slots);
/* Starts the light worker of slot (0 to slots - 1) for the request. */
void sender_light_start(int slot, kvn_thread_args_t *args);
/* The next slot whose worker has ended, with block the first to end: 1 with *slot and *status (the
 * attempt's status, as from send_attempt), 0 when none has ended yet (without block), -1 when the ends
 * can no longer be learnt. */
int sender_light_next(int block, int *slot, int *status);

/* Judges a whole answer (received bytes of it, 0 when the server closed without one) and prints the
 * server's info line: the worker's status. The request has been seen by the server from here on. */
int judge_answer(char *answer, ssize_t received);

/* Entry of the forked child that sends one request (args: a kvn_thread_args_t whose args is a sender_args_t):
 * connects with the SENDER_TIMEOUT alarm over the whole exchange, sends the writer's text framed, checks
 * the answer, prints the server's info line (control characters escaped) and exits with one of the
 * statuses below. */
KVN_NORETURN void send_worker(void *args);

/* What a worker's signal handler works from, made before the handler is installed: a handler may only
 * use calls that are safe in a signal handler, and the alarm can interrupt the resolver, malloc or stdio. */
struct send_signals_t {
    volatile sig_atomic_t judged; /* the status to end with whatever interrupts the worker once the
                                   * answer is judged (the server has seen the request); -1 before */
    char timeout_line[1024];      /* empty when the level does not show it */
    size_t timeout_line_len;
};

/* The first thing a worker does: forgets an earlier judgement in state, makes its timeout line and
 * installs send_signal_handler for SIGINT, SIGTERM, SIGQUIT and SIGALRM over it. The handler finds state
 * through the thread's storage, which a light worker shares with the thread that started it. */
void send_signals_install(send_signals_t *state);

/* The worker's handler: ends the child at once (_exit, no exit handlers, no stdio) with SEND_TIMED_OUT
 * for the alarm, writing the prepared "timeout while executing operation" line where the log level shows
 * warnings, and SEND_ABORTED for the others; once the answer has been judged, with the judged status. */
KVN_NORETURN void send_signal_handler(int signal_number);

/* Exit statuses of the send worker. They tell the parent whether the server has seen the request: one
 * that it answered is never sent again. The program's own status stays 0 or 255 (send_result). */
#define SEND_ACKNOWLEDGED 0
#define SEND_NOT_ACKNOWLEDGED 1 /* answered, but not with "success" */
#define SEND_NO_CONNECTION 2    /* no address, or no connection to it */
#define SEND_WRITE_FAILED 3     /* the request could not be written */
#define SEND_NO_ANSWER 4        /* the receive failed, or the server closed without a byte of answer */
#define SEND_TIMED_OUT 5        /* the alarm ended the exchange */
#define SEND_ABORTED 255        /* ended by a signal, or by an exit of its own */

/* Retries of one request, one outcome at a time. */
struct sender_retry_t {
    int attempt; /* retries made so far */
};

/* After the worker of one attempt ended with status (or -1 when it could not be started or waited
 * for): SUCCEED when the request is to be sent again, after *delay seconds (the warning line is logged);
 * FAIL when its outcome is final. */
int sender_retry_next(sender_retry_t *retry, int status, double *delay);

/* The wait before retry `attempt` (1 for the first): 1, 2, 4, ... units, at most 60, less up to 20 % by
 * the random fraction (0 to 1). */
double sender_retry_delay(int attempt, double unit, double random);

/* The send status of a final outcome: 0 acknowledged, -1 not started or not waited for, else 255. */
int send_result(int status);

/* Sleeps for seconds, resuming after interruptions. */
void sender_sleep(double seconds);

/* The values of one request in the form of the unsent file, kept until the request's outcome is known. */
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
/* Waits until fd (-1: none) is readable or timeout (NULL: none) has passed, whichever comes first, so that a
 * stop signal ends the wait even when it comes just before it: 0 when a stop came, 1 otherwise (also after
 * another signal), -1 when the wait failed (errno). */
int sender_wait_stoppable(int fd, const struct timespec *timeout);
/* Syncs and closes the file and reports on standard error how many values went where: FAIL when values
 * were lost, because the file could not be written or synced. */
int sender_unsent_close(void);

/* One value of an input line: the host, key, timestamp and value tokens of the line format. */
struct sender_line_t {
    char host[2048];
    char key[2048];
    char clock[32];
    char value[65536];
};

/* Parses one input line (its line end already removed) into out; "-" as host takes SENDER_HOSTNAME.
 * A line that breaks a rule is logged with the rule's message and line_no at warning level: FAIL. */
int sender_parse_line(const char *line, int line_no, int with_timestamps, sender_line_t *out);
/* The "clock" of a value whose timestamp token sender_parse_line accepted. */
uint64_t sender_clock_value(const char *text);
