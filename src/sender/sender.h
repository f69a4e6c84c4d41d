/* ostrel_sender: its settings and the stages of main (command line, configuration file, run modes). */
#pragma once

#include "common.h"
#include "comms.h"
#include "conf.h"
#include "json.h"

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

/* The option string and the long option table of the command line. */
extern const char sender_short_options[];
extern const struct kvn_option sender_long_options[];

/* The whole program: its result is the exit status. */
int sender_main(int argc, char **argv);

/* Fills the settings that the command line left unset from CONFIG_FILE; *port is the port given with
 * -p (0 = not given) and receives the file's ServerPort when that is 0. */
void sender_read_config(int *port);

/* The run-mode stage: sends the single value or the input's values and prints the summary; returns the
 * send status (0, 255, or -1). */
int sender_run(void);

/* The payload of one request: server and port are filled once, the writer is rebuilt between requests.
 * The send worker's child works on its own copy, as it was when the child was started, except for the
 * server's addresses: they lie in memory that the parent shares with the workers, where the first worker
 * leaves what it resolved (under its alarm, which a lookup can need) and a worker that had to resolve the
 * name again leaves the new addresses. */
struct sender_args_t {
    const char *server; /* borrowed: SENDER_SERVER */
    unsigned short port;
    kvn_json_writer_t json;
    kvn_tcp_addrs_t *addrs; /* count 0: not resolved yet (NULL: each worker resolves) */
};

/* Seconds of the alarm over one request's whole exchange (name lookup, connect, send, answer): 60. */
extern int SENDER_TIMEOUT;

/* Entry of the child that sends one request (args: a kvn_thread_args_t whose args is a sender_args_t):
 * connects with the SENDER_TIMEOUT alarm over the whole exchange, sends the writer's text framed, checks
 * the answer, prints the server's info line (control characters escaped) and exits with 0 (acknowledged)
 * or 255. */
KVN_NORETURN void send_worker(void *args);

/* The worker's handler of SIGINT, SIGTERM, SIGQUIT and SIGALRM: ends the child with status 255 at once
 * (_exit, no exit handlers, no stdio), writing the prepared "timeout while executing operation" line for
 * SIGALRM where the log level shows warnings. */
KVN_NORETURN void send_signal_handler(int signal_number);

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
