// SPDX-License-Identifier: MIT
// The run-mode stage: the single value of the command line, or the values of a file or of standard
// input (in batches of up to 250, or as they arrive in real time), each request sent by the engine; then
// the summary.
#include <fcntl.h>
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
        // the read starts only once the input is readable: requests in flight go on meanwhile, and a stop
        // that comes just before it is not left waiting for more input
        if (-1 == sender_wait_input(r->fd, -1) && sender_stopping()) {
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

// Reads the next line without its line feed: *line and *length give its text (up to a terminator in it),
// terminated, in the reader's buffer where it lies there whole, else copied into `copy` (size bytes). A line
// that does not fit is read to its end and reported as too long; carriage returns beyond the limit do not
// count, since they are trimmed anyway. The last line of the input may lack its line feed.
line_result reader_line(line_reader_t *r, char *copy, size_t size, char **line, size_t *length) {
    size_t n = 0;
    bool any = false, too_long = false;

    if (reader_pending(r)) {
        char *p = r->buf + r->start, *end = r->buf + r->end;
        // the line's text ends at its line feed or at a terminator before it
        char *text_end = const_cast<char *>(kvn_find_either(p, end, '\n', '\0'));
        char *lf = text_end < end && '\0' == *text_end
                       ? static_cast<char *>(std::memchr(text_end, '\n', static_cast<size_t>(end - text_end)))
                       : (text_end < end ? text_end : NULL);
        if (NULL != lf && static_cast<size_t>(lf - p) < size) {
            *lf = '\0';
            *line = p;
            *length = static_cast<size_t>(text_end - p);
            r->start += static_cast<size_t>(lf - p) + 1;
            return LINE_OK;
        }
    }
    *line = copy;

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
        size_t fits = take < room ? take : room;

        std::memcpy(copy + n, p, fits);
        n += fits;
        for (size_t i = fits; i < take && !too_long; i++) {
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

    copy[n] = '\0';
    *length = strnlen(copy, n);
    return too_long ? LINE_TOO_LONG : LINE_OK;
}

// One request in flight in the default mode, up to SENDER_PARALLEL with --parallel, each in its own
// writer, and one more, so that the next one is read and built while the others are in flight.
sender_request_t requests[SENDER_PARALLEL_MAX + 1];
int request_slots = 1;
sender_request_t *building = &requests[0]; /* the request being filled */

void request_start(kvn_json_writer_t *json) {
    kvn_json_addstring(json, "request", "sender data", JSON_VALUE_STRING);
    kvn_json_addarray(json, "data");
}

// Closes the "data" array, adds the request's clock with timestamps, and sends it: alone, waiting for its
// outcome, or in parallel with the others.
int request_finish_and_send(sender_request_t *r) {
    kvn_json_writer_t *json = &r->json;

    kvn_json_close(json);
    if (0 != SENDER_WITH_TIMESTAMPS)
        kvn_json_adduint64(json, "clock", static_cast<uint64_t>(time(NULL)));
    return sender_dispatch(r, &building);
}

// The working buffers: the input, the line and its tokens.
line_reader_t reader;
char in_line[LINE_SIZE];
sender_line_t parsed;

// Standard output keeps the system's choice of line buffering for a terminal; an info line, escaped, goes
// out in one write.
char stdout_buffer[16384];

void prepare_process(void) {
    (void)std::setvbuf(stdout, stdout_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof(stdout_buffer));
}

// One value of the "data" array; the clock only when a timestamp is given. With an unsent file the value
// is also kept in its form, where a value without a timestamp gets the time now.
void add_value(sender_request_t *r, const sender_line_t *v, int line_no) {
    static const char *const names[] = {"host", "key", "value"};
    const char *const strings[] = {v->host, v->key, v->value};
    const size_t lengths[] = {v->host_len, v->key_len, v->value_len};
    kvn_json_writer_t *json = &r->json;

    if (sender_unsent_enabled())
        sender_unsent_add(&r->values, v->host, v->key, v->clock, v->value, line_no);

    kvn_json_addobject(json, NULL);
    kvn_json_addstrings(json, names, strings, lengths, 3);
    if (NULL != v->clock)
        kvn_json_adduint64(json, "clock", sender_clock_value(v->clock));
    kvn_json_close(json);
}

// Releases the writers; the values that no request took go to the unsent file.
void free_requests(void) {
    sender_engine_stop();
    for (int i = 0; i < request_slots; i++) {
        kvn_json_free(&requests[i].json);
        sender_unsent_write(&requests[i].values);
        sender_unsent_free(&requests[i].values);
    }
}

} // namespace

int sender_run(void) {
    int ret = SUCCEED, total = 0, sent = 0;

    prepare_process();
    request_slots = SENDER_PARALLEL + 1;
    for (int i = 0; i < request_slots; i++)
        kvn_json_init(&requests[i].json, KVN_JSON_BUILTIN_SIZE);
    sender_engine_start(requests, request_slots);
    kvn_json_writer_t *json = &building->json;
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
            sender_line_t one = {SENDER_HOSTNAME,
                                 SENDER_KEY,
                                 NULL,
                                 SENDER_VALUE,
                                 std::strlen(SENDER_HOSTNAME),
                                 std::strlen(SENDER_KEY),
                                 std::strlen(SENDER_VALUE),
                                 {}};
            add_value(building, &one, 0);
            sent = 1;

            // the request goes out with its "data" array still open
            ret = sender_send(building);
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
            char *line;
            size_t line_length;
            line_result got = reader_line(&reader, in_line, sizeof(in_line), &line, &line_length);

            // the line is read before the status is looked at; after a failure, the rest of the input goes
            // to the unsent file when there is one
            // (a request that failed while the line was awaited counts before it)
            if (SUCCEED == ret)
                ret = sender_dispatch_status();
            if (LINE_EOF == got || (SUCCEED != ret && !sender_unsent_enabled()))
                break;

            total++;

            // a line longer than the buffer is dropped whole, never read as several lines
            if (LINE_TOO_LONG == got) {
                ostrel_log(LOG_LVL_WARN, "[line %d] line is too long", total);
                continue;
            }

            if (SUCCEED != sender_parse_line(line, line_length, total, SENDER_WITH_TIMESTAMPS, &parsed))
                continue;

            const char *clock = parsed.clock;

            if (SUCCEED != ret) {
                sender_unsent_add(&building->values, parsed.host, parsed.key, clock, parsed.value, total);
                // written in pieces, and before a read may wait for more input
                if (UNSENT_CHUNK <= building->values.offset || !reader_line_waiting(&reader))
                    sender_unsent_write(&building->values);
                continue;
            }

            add_value(building, &parsed, total);

            sent++;
            in_request++;

            if (real_time) {
                if (reader_line_waiting(&reader))
                    poll_result = 1;
                else
                    poll_result = sender_wait_input(STDIN_FILENO, 0.2);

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

                json = &building->json;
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
        {
            int last = sender_dispatch_end();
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
