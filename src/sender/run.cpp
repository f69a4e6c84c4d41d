// SPDX-License-Identifier: MIT
// The run-mode stage: the single value of the command line, or the values of a file or of standard
// input (in batches of up to 250, or as they arrive in real time), each request sent by a child; then the
// summary.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "json.h"
#include "log.h"
#include "sender.h"

namespace {

constexpr int VALUES_MAX = 250;
constexpr size_t LINE_SIZE = 65536;    /* one input line: at most 65535 characters */
constexpr size_t UNSENT_CHUNK = 65536; /* unsent lines written at once, after a failure */

// Input lines come through a buffer of our own rather than stdio, so that in real-time mode a whole line
// that has already been read from the descriptor still counts as waiting.
struct line_reader_t {
    int fd;
    const char *name;
    size_t start, end;
    bool eof;
    bool failed;  /* a read failed: the input ended early */
    bool stopped; /* a stop signal ended the reading */
    char buf[65536];
};

enum line_result { LINE_EOF, LINE_OK, LINE_TOO_LONG };

bool reader_fill(line_reader_t *r) {
    ssize_t n;

    if (r->eof)
        return false;
    if (sender_stopping()) {
        r->stopped = r->eof = true;
        return false;
    }

    for (;;) {
        // where a stop can come, the read starts only once the input is readable, so that a stop that comes
        // just before it is not left waiting for more input
        if (sender_unsent_enabled() && 0 == sender_wait_stoppable(r->fd, NULL)) {
            n = -1;
            errno = EINTR;
            break;
        }
        if (-1 != (n = read(r->fd, r->buf, sizeof(r->buf))) || EINTR != errno || sender_stopping())
            break;
    }

    if (0 >= n) {
        if (-1 == n && EINTR == errno) {
            r->stopped = true;
        } else if (-1 == n) {
            ostrel_log(LOG_LVL_WARN, "cannot read [%s]: %s", r->name, kvn_strerror(errno));
            r->failed = true;
        }
        r->eof = true;
        return false;
    }
    r->start = 0;
    r->end = static_cast<size_t>(n);
    return true;
}

bool reader_pending(const line_reader_t *r) {
    return r->start < r->end;
}

// A whole line is in the buffer; the rest of an unfinished one has still to come through the descriptor.
bool reader_line_waiting(const line_reader_t *r) {
    return reader_pending(r) && NULL != std::memchr(r->buf + r->start, '\n', r->end - r->start);
}

// Reads the next line without its line feed into line (size bytes). A line that does not fit is read to
// its end and reported as too long; carriage returns beyond the limit do not count, since they are
// trimmed anyway. The last line of the input may lack its line feed.
line_result reader_line(line_reader_t *r, char *line, size_t size) {
    size_t n = 0;
    bool any = false, too_long = false;

    for (;;) {
        if (!reader_pending(r) && !reader_fill(r)) {
            if (!any)
                return LINE_EOF;
            break;
        }
        any = true;

        const char *p = r->buf + r->start;
        size_t avail = r->end - r->start;
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', avail));
        size_t take = NULL != lf ? static_cast<size_t>(lf - p) : avail;
        size_t room = size - 1 - n;
        size_t copy = take < room ? take : room;

        std::memcpy(line + n, p, copy);
        n += copy;
        for (size_t i = copy; i < take && !too_long; i++) {
            if ('\r' != p[i])
                too_long = true;
        }

        r->start += take;
        if (NULL != lf) {
            r->start++;
            break;
        }
    }

    // the piece of a line that a stop cut is not the line
    if (r->stopped)
        return LINE_EOF;

    line[n] = '\0';
    return too_long ? LINE_TOO_LONG : LINE_OK;
}

// The server's addresses in memory shared with the send workers (see sender_args_t), mapped once for the
// life of the process; where the system gives no shared mapping, each worker resolves the name itself.
kvn_tcp_addrs_t *shared_addrs(void) {
    static kvn_tcp_addrs_t *addrs = NULL, private_addrs;

    if (NULL == addrs) {
        void *p =
            mmap(NULL, sizeof(kvn_tcp_addrs_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        addrs = MAP_FAILED == p ? &private_addrs : static_cast<kvn_tcp_addrs_t *>(p);
    }
    return addrs;
}

// The addresses that the first request found, for the requests sent in parallel: each of their workers
// gets its own copy with the fork.
kvn_tcp_addrs_t found_addrs;

// One request with what it needs until its outcome is final: the payload that its worker sends (the text
// in its own writer), its values in the form of the unsent file, its retries and the worker sending it.
struct request_t {
    sender_args_t args;
    kvn_thread_args_t thread_args;
    sender_unsent_t values;
    sender_retry_t retry;
    pid_t worker; /* 0: none in flight */
};

// One request at a time in the default mode; up to SENDER_PARALLEL with --parallel, each in its own
// writer, so that the next one is built while the others are in flight.
request_t requests[SENDER_PARALLEL_MAX];
request_t *building = &requests[0]; /* the request being filled */

// Sends the request from a child and waits for it: the worker's status (SEND_*), or -1 when the child
// could not be started or waited for. The child runs where the scheduler puts it: keeping it on the
// parent's processor measured no faster, and cost three system calls per request.
int send_once(request_t *r) {
    return send_attempt(&r->thread_args);
}

// The outcome of one request: its values are forgotten once it was acknowledged and go to the unsent file
// otherwise. Gives the send status: 0, 255 or -1.
int request_outcome(sender_unsent_t *values, int status) {
    int result = send_result(status);

    if (0 == result)
        sender_unsent_clean(values);
    else
        sender_unsent_write(values);
    return result;
}

// Sends the request, and again after each transport failure as long as the retries allow; the reading
// waits meanwhile. Gives the send status.
int send_request(request_t *r) {
    sender_retry_t retry = {0};
    double delay;
    int status;

    while (SUCCEED == sender_retry_next(&retry, status = send_once(r), &delay))
        sender_sleep(delay);

    return request_outcome(&r->values, status);
}

/* Requests in flight at once (--parallel above 1). */
int in_flight = 0;
int parallel_status = SUCCEED;     /* the first final failure among them */
bool first_sent = false;           /* the first request has been settled */
bool light = false;                /* after it, the requests go by light workers in the requests' slots */
constexpr pid_t LIGHT_WORKER = -2; /* request_t::worker of a request in flight by its slot's light worker */

// Starts an attempt of a request sent in parallel: false when no worker could be started.
bool attempt_start(request_t *r) {
    if (light) {
        sender_light_start(static_cast<int>(r - requests), &r->thread_args);
        r->worker = LIGHT_WORKER;
        return true;
    }
    return -1 != (r->worker = kvn_thread_start(send_worker, &r->thread_args));
}

// The end of one attempt of a request sent in parallel, with the worker's status: after a transport
// failure it is sent again as long as the retries allow (the others stay in flight meanwhile), else its
// outcome is final, as for a request sent alone. The first failure becomes the status of the run.
void attempt_ended(request_t *r, int status) {
    double delay;

    while (SUCCEED == sender_retry_next(&r->retry, status, &delay)) {
        sender_sleep(delay);
        if (attempt_start(r))
            return;
        status = FAIL;
    }

    r->worker = 0;
    in_flight--;
    int result = request_outcome(&r->values, status);
    if (SUCCEED == parallel_status)
        parallel_status = result;
}

// Settles a worker that has ended: with block, the first one to end is waited for. false when none had
// ended (without block). Should waiting fail, no request in flight can be known to have arrived: they
// all fail.
bool settle_ended(bool block) {
    pid_t pid;
    int status;

    if (light) {
        int slot, got = sender_light_next(block ? 1 : 0, &slot, &status);

        if (1 == got)
            attempt_ended(&requests[slot], status);
        for (int i = 0; - 1 == got && i < SENDER_PARALLEL; i++) {
            if (0 != requests[i].worker)
                attempt_ended(&requests[i], FAIL);
        }
        return 0 != got;
    }

    status = kvn_thread_wait_any(&pid, block ? 1 : 0);

    if (0 == pid && !block)
        return false;

    for (int i = 0; i < SENDER_PARALLEL; i++) {
        request_t *r = &requests[i];

        if (0 < pid && r->worker == pid) {
            attempt_ended(r, status);
            return true;
        } else if (0 >= pid && 0 != r->worker) {
            attempt_ended(r, FAIL);
        }
    }
    return true;
}

// Hands the finished request to a worker of its own and makes the next one to build a free request,
// waiting for the first worker to end while all are in flight. The workers that ended meanwhile are
// settled first: once a request has failed for good, or after a stop, no request is started any more
// and the values of this one go to the unsent file. The first request is settled before any other
// starts, so that the server's addresses it found are known to all that follow (a forked worker keeps its
// own copy, a light one writes only its slot's exchange). Gives the status of the run so far.
int dispatch(request_t *r) {
    while (0 != in_flight && settle_ended(false))
        ;

    if (SUCCEED != parallel_status || sender_stopping()) {
        sender_unsent_write(&r->values);
        if (SUCCEED == parallel_status)
            parallel_status = FAIL;
        return parallel_status;
    }

    // the first goes alone, as in the default mode; then the way of the others is chosen
    if (!first_sent) {
        parallel_status = send_request(r);
        first_sent = true;
        found_addrs = *r->args.addrs;
        for (int i = 0; i < SENDER_PARALLEL; i++)
            requests[i].args.addrs = &found_addrs;
        light = SUCCEED == parallel_status && SUCCEED == sender_light_parallel(&r->args, SENDER_PARALLEL);
        building = r;
        return parallel_status;
    }

    r->retry.attempt = 0;
    if (!attempt_start(r)) {
        r->worker = 0;
        parallel_status = request_outcome(&r->values, FAIL);
        return parallel_status;
    }
    in_flight++;

    for (;;) {
        for (int i = 0; i < SENDER_PARALLEL; i++) {
            if (0 == requests[i].worker) {
                building = &requests[i];
                return parallel_status;
            }
        }
        settle_ended(true);
    }
}

// Waits for every request in flight; gives the status of the run.
int dispatch_end(void) {
    while (0 != in_flight)
        settle_ended(true);
    return parallel_status;
}

void request_start(kvn_json_writer_t *json) {
    kvn_json_addstring(json, "request", "sender data", JSON_VALUE_STRING);
    kvn_json_addarray(json, "data");
}

// Closes the "data" array, adds the request's clock with timestamps, and sends it: alone, waiting for its
// outcome, or in parallel with the others.
int request_finish_and_send(request_t *r) {
    kvn_json_writer_t *json = &r->args.json;

    kvn_json_close(json);
    if (0 != SENDER_WITH_TIMESTAMPS)
        kvn_json_adduint64(json, "clock", static_cast<uint64_t>(time(NULL)));
    return 1 < SENDER_PARALLEL ? dispatch(r) : send_request(r);
}

// The parent's working buffers: the input, the line and its tokens. A child only sends the request, so
// they stay out of the children (whole pages of their own, not forked): no fork copies their page
// entries or write-protects them, so that refilling them does not fault after every fork.
struct alignas(4096) parent_buffers_t {
    line_reader_t reader;
    char in_line[LINE_SIZE];
    sender_line_t parsed;
};
parent_buffers_t parent_buffers;
line_reader_t &reader = parent_buffers.reader;
char (&in_line)[LINE_SIZE] = parent_buffers.in_line;
sender_line_t &parsed = parent_buffers.parsed;

// Output of the parent and its children on standard output. Given before anything is written, so that no
// child has to allocate and set up the buffer for its line again; the system's choice of line buffering
// for a terminal is kept.
char stdout_buffer[16384]; /* an info line, escaped, in one write */

void prepare_process(void) {
    (void)madvise(&parent_buffers, sizeof(parent_buffers), MADV_DONTFORK); /* without it, only slower */
    (void)std::setvbuf(stdout, stdout_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof(stdout_buffer));
}

// One value of the "data" array; the clock only when a timestamp is given. With an unsent file the value
// is also kept in its form, where a value without a timestamp gets the time now.
void add_value(request_t *r, const char *host, const char *key, const char *value, const char *clock,
               int line_no) {
    kvn_json_writer_t *json = &r->args.json;

    if (sender_unsent_enabled())
        sender_unsent_add(&r->values, host, key, clock, value, line_no);

    kvn_json_addobject(json, NULL);
    kvn_json_addstring(json, "host", host, JSON_VALUE_STRING);
    kvn_json_addstring(json, "key", key, JSON_VALUE_STRING);
    kvn_json_addstring(json, "value", value, JSON_VALUE_STRING);
    if (NULL != clock)
        kvn_json_adduint64(json, "clock", sender_clock_value(clock));
    kvn_json_close(json);
}

// Releases the writers; the values that no request took go to the unsent file.
void free_requests(void) {
    for (int i = 0; i < SENDER_PARALLEL; i++) {
        kvn_json_free(&requests[i].args.json);
        sender_unsent_write(&requests[i].values);
        sender_unsent_free(&requests[i].values);
    }
}

} // namespace

int sender_run(void) {
    int ret = SUCCEED, total = 0, sent = 0;

    prepare_process();
    // a server given as an address needs no lookup, so no worker has to make one under its alarm
    kvn_tcp_addrs_t *addrs = shared_addrs();
    if (NULL == SENDER_SERVER || SUCCEED != kvn_tcp_resolve_address(addrs, SENDER_SERVER, OSTREL_SERVER_PORT))
        addrs->count = 0;
    for (int i = 0; i < SENDER_PARALLEL; i++) {
        request_t *r = &requests[i];

        r->args.server = SENDER_SERVER;
        r->args.port = OSTREL_SERVER_PORT;
        r->args.addrs = shared_addrs();
        r->thread_args.number = 0;
        r->thread_args.args = &r->args;
        kvn_json_init(&r->args.json, KVN_JSON_BUILTIN_SIZE);
    }
    kvn_json_writer_t *json = &building->args.json;
    request_start(json);

    if (NULL == SENDER_INPUT_FILE) {
        total = 1;

        if (NULL == SENDER_HOSTNAME) {
            ostrel_log(LOG_LVL_WARN, "'Hostname' parameter required");
        } else if (NULL == SENDER_KEY) {
            ostrel_log(LOG_LVL_WARN, "Key required");
        } else if (NULL == SENDER_VALUE) {
            ostrel_log(LOG_LVL_WARN, "Key value required");
        } else {
            add_value(building, SENDER_HOSTNAME, SENDER_KEY, SENDER_VALUE, NULL, 0);
            sent = 1;

            // the request goes out with its "data" array still open
            ret = send_request(building);
        }
    } else {
        bool from_stdin = 0 == std::strcmp(SENDER_INPUT_FILE, "-");
        bool real_time = from_stdin && 0 != SENDER_REAL_TIME;
        int in_request = 0, poll_result = 0;
        double last_send = 0.0;

        reader.start = reader.end = 0;
        reader.eof = false;
        reader.failed = false;
        reader.stopped = false;
        reader.name = SENDER_INPUT_FILE;

        if (from_stdin) {
            reader.fd = STDIN_FILENO;
        } else if (-1 == (reader.fd = open(SENDER_INPUT_FILE, O_RDONLY | O_CLOEXEC))) {
            ostrel_log(LOG_LVL_WARN, "cannot open [%s]: %s", SENDER_INPUT_FILE, kvn_strerror(errno));
            free_requests();
            return FAIL;
        }
        sender_unsent_check_input(reader.fd, SENDER_INPUT_FILE);

        for (;;) {
            line_result got = reader_line(&reader, in_line, sizeof(in_line));

            // the line is read before the status is looked at; after a failure, the rest of the input goes
            // to the unsent file when there is one
            if (LINE_EOF == got || (SUCCEED != ret && !sender_unsent_enabled()))
                break;

            total++;

            // a line longer than the buffer is dropped whole, never read as several lines
            if (LINE_TOO_LONG == got) {
                ostrel_log(LOG_LVL_WARN, "[line %d] line is too long", total);
                continue;
            }

            kvn_rtrim(in_line, "\r\n");

            if (SUCCEED != sender_parse_line(in_line, total, SENDER_WITH_TIMESTAMPS, &parsed))
                continue;

            const char *clock = 0 != SENDER_WITH_TIMESTAMPS ? parsed.clock : NULL;

            if (SUCCEED != ret) {
                sender_unsent_add(&building->values, parsed.host, parsed.key, clock, parsed.value, total);
                // written in pieces, and before a read may wait for more input
                if (UNSENT_CHUNK <= building->values.offset || !reader_line_waiting(&reader))
                    sender_unsent_write(&building->values);
                continue;
            }

            add_value(building, parsed.host, parsed.key, parsed.value, clock, total);

            sent++;
            in_request++;

            if (real_time) {
                if (reader_line_waiting(&reader)) {
                    poll_result = 1;
                } else {
                    fd_set read_set;
                    struct timeval tv;

                    FD_ZERO(&read_set);
                    FD_SET(STDIN_FILENO, &read_set);
                    tv.tv_sec = 0;
                    tv.tv_usec = 200000;
                    poll_result = select(STDIN_FILENO + 1, &read_set, NULL, NULL, &tv);
                }

                if (-1 == poll_result && !sender_stopping()) {
                    ostrel_log(LOG_LVL_WARN, "select() failed: %s", kvn_strerror(errno));
                } else if (0 < poll_result) {
                    if (0.0 == last_send)
                        last_send = kvn_time();
                    else if (1.0 <= kvn_time() - last_send)
                        poll_result = 0;
                }
            }

            if (!sender_stopping() && (VALUES_MAX == in_request || (real_time && 0 >= poll_result))) {
                last_send = kvn_time();
                ret = request_finish_and_send(building);
                in_request = 0;

                json = &building->args.json;
                kvn_json_clean(json);
                request_start(json);
            }
        }

        // a stop sends nothing more: the values held and those read already go to the unsent file
        if (0 < in_request && sender_stopping())
            ret = FAIL;
        else if (0 < in_request)
            ret = request_finish_and_send(building);
        else
            kvn_json_close(json);
        if (1 < SENDER_PARALLEL) {
            int last = dispatch_end();
            if (SUCCEED == ret)
                ret = last;
        }

        if (!from_stdin)
            close(reader.fd);
    }

    free_requests();

    if (SUCCEED != ret)
        std::printf("Sending failed. Use option -vv for more detailed output.\n");
    else
        std::printf("sent: %d; skipped: %d; total: %d\n", sent, total - sent, total);

    /* input that could not be read to its end is no success, whatever was sent of it */
    if (SUCCEED == ret && NULL != SENDER_INPUT_FILE && reader.failed)
        ret = FAIL;

    return ret;
}
