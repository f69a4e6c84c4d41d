// SPDX-License-Identifier: MIT
// What the floor programs of the benchmark share: the sender's request text of 250 values laid out as its
// JSON writer lays it out, the 13-byte frame around it, the server's success answer, the clock and
// whole reads and writes. Independent of libostrel on purpose: the floors must not move with what they
// measure.
#ifndef OSTREL_BENCH_FLOOR_H
#define OSTREL_BENCH_FLOOR_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t FLOOR_HEADER = 13;          /* "RORI", the flags byte and the little-endian length */
constexpr int FLOOR_VALUES = 250;            /* values of one request */
constexpr uint64_t FLOOR_BODY_MAX = 1 << 27; /* a larger announced body is not a request of ours */

// The request text, built as the sender builds it: start, one add per value, finish.
struct floor_request_t {
    std::string text;
    int values;
};
void floor_request_start(floor_request_t *r);
void floor_request_add(floor_request_t *r, std::string_view host, std::string_view key,
                       std::string_view value);
void floor_request_finish(floor_request_t *r);

// The JSON-escaped form of s appended to out: the escapes of the sender's writer (\b \t \n \f \r \" \/ \\,
// other bytes below 0x20 as \u00xx), every other byte as it is.
void floor_json_escape(std::string *out, std::string_view s);

// A framed request of 250 values of about per_value bytes each on the wire (hosts, keys and values of
// the benchmark's input lines, each value padded to the size).
std::string floor_frame_of_values(size_t per_value);
std::string floor_frame(std::string_view body);
// The body length a frame header announces, or -1 when the 13 bytes are not a frame header.
int64_t floor_frame_length(const unsigned char *header);
// The server's framed success answer for a request of 250 values.
const std::string &floor_answer();

// Seconds on the monotonic clock.
double floor_now();
// Exits with status 1 after "PROGRAM: message".
[[noreturn]] void floor_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A whole number argument in [low, high], or a failure naming it.
long floor_number(const char *text, const char *what, long low, long high);

// Blocking whole writes and reads of a descriptor: false on an error or an early end.
bool floor_write_all(int fd, const char *data, size_t size);
bool floor_read_all(int fd, char *data, size_t size);
// Reads one framed message whole into buf (its capacity cap, at least FLOOR_HEADER): its total size, or
// 0 on an error, an early end or a message that does not fit.
size_t floor_read_frame(int fd, char *buf, size_t cap);

// The listening socket of a floor server on 127.0.0.1:port (0: any); *bound gets the port.
int floor_listen(int port, int *bound);

#endif
