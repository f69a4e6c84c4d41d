// SPDX-License-Identifier: MIT
// The input floor of the sender: the time to read the lines of FILE and build their requests alone, with
// no connection. The input is read by read(2) in blocks, cut into lines, each line's carriage returns and
// line feed trimmed and split into host, key and value (plain words or double-quoted tokens with the
// backslash escapes \" \\ \n; the value is the rest of the line unless quoted); the values go JSON-escaped
// into the request text, which is finished and started again every 250 values. Prints its time; with
// DUMP, writes the first request there, framed, as it would go on the wire (outside the time).
// Usage: floor_parse FILE [DUMP]
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "floor.h"

namespace {

bool blank(char c) {
    return ' ' == c || '\t' == c;
}

std::string_view skip_blanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && blank(s[i]))
        i++;
    return s.substr(i);
}

// The token at the start of line (after blanks); line moves past it and the blanks after it. A plain
// word is a view into the line; a quoted token is copied into *copy with its escapes undone. False for a
// quoted token that is not closed, or closed inside a word.
bool token(std::string_view *line, std::string_view *out, std::string *copy) {
    std::string_view s = skip_blanks(*line);
    if (s.empty() || '"' != s[0]) {
        size_t end = 0;
        while (end < s.size() && !blank(s[end]))
            end++;
        *out = s.substr(0, end);
        *line = skip_blanks(s.substr(end));
        return true;
    }
    copy->clear();
    size_t i = 1;
    for (;;) {
        size_t run = s.find_first_of("\"\\", i);
        if (std::string_view::npos == run)
            return false;
        copy->append(s.data() + i, run - i);
        i = run;
        if ('\\' == s[i]) {
            char next = i + 1 < s.size() ? s[i + 1] : '\0';
            if ('"' == next || '\\' == next || 'n' == next) {
                copy->push_back('n' == next ? '\n' : next);
                i += 2;
            } else {
                copy->push_back('\\');
                i++;
            }
            continue;
        }
        i++; /* the closing quote */
        if (i < s.size() && !blank(s[i]))
            return false;
        *out = *copy;
        *line = skip_blanks(s.substr(i));
        return true;
    }
}

struct totals_t {
    long lines, values, skipped, requests;
    size_t bytes;
    unsigned checksum;
    std::string first; /* the first request's text */
};

void finish_request(floor_request_t *r, totals_t *t) {
    floor_request_finish(r);
    if (0 == t->requests)
        t->first = r->text;
    t->requests++;
    t->bytes += r->text.size();
    t->checksum = t->checksum * 31 + static_cast<unsigned char>(r->text[r->text.size() / 2]);
    floor_request_start(r);
}

void parse_line(std::string_view line, floor_request_t *r, totals_t *t) {
    static std::string host_copy, key_copy, value_copy;
    std::string_view host, key, value;
    while (!line.empty() && ('\r' == line.back() || '\n' == line.back()))
        line.remove_suffix(1);
    t->lines++;
    if (!token(&line, &host, &host_copy) || host.empty() || !token(&line, &key, &key_copy) || key.empty() ||
        line.empty()) {
        t->skipped++;
        return;
    }
    if ('"' == line[0]) {
        if (!token(&line, &value, &value_copy) || value.empty()) {
            t->skipped++;
            return;
        }
        while (!value.empty() && ('\r' == value.back() || '\n' == value.back()))
            value.remove_suffix(1);
    } else {
        value = line; /* the rest of the line, inner and trailing blanks included */
    }
    floor_request_add(r, host, key, value);
    t->values++;
    if (FLOOR_VALUES == r->values)
        finish_request(r, t);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3)
        floor_fail("usage: floor_parse FILE [DUMP]");

    const double start = floor_now();
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        floor_fail("cannot open [%s]: %s", argv[1], std::strerror(errno));

    static char buf[1 << 16];
    std::string partial; /* a line that goes on in the next block */
    floor_request_t r;
    totals_t t{};
    r.text.reserve(1 << 17);
    floor_request_start(&r);
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && EINTR == errno)
            continue;
        if (n < 0)
            floor_fail("cannot read [%s]: %s", argv[1], std::strerror(errno));
        if (0 == n)
            break;
        std::string_view block(buf, static_cast<size_t>(n));
        for (;;) {
            size_t lf = block.find('\n');
            if (std::string_view::npos == lf) {
                partial.append(block);
                break;
            }
            if (partial.empty()) {
                parse_line(block.substr(0, lf), &r, &t);
            } else {
                partial.append(block.substr(0, lf));
                parse_line(partial, &r, &t);
                partial.clear();
            }
            block.remove_prefix(lf + 1);
        }
    }
    close(fd);
    if (!partial.empty())
        parse_line(partial, &r, &t);
    if (0 != r.values)
        finish_request(&r, &t);
    const double total = floor_now() - start;

    std::printf("floor_parse lines=%ld values=%ld skipped=%ld requests=%ld request_bytes=%zu checksum=%u "
                "total_s=%.6f\n",
                t.lines, t.values, t.skipped, t.requests, t.bytes, t.checksum, total);
    if (3 == argc) {
        FILE *dump = std::fopen(argv[2], "wb");
        const std::string framed = floor_frame(t.first);
        if (nullptr == dump || framed.size() != std::fwrite(framed.data(), 1, framed.size(), dump) ||
            0 != std::fclose(dump))
            floor_fail("cannot write [%s]: %s", argv[2], std::strerror(errno));
    }
    return 0;
}
