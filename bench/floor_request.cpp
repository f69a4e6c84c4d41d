// SPDX-License-Identifier: MIT
// The floors' request and answer: the sender's request text of up to 250 values, byte for byte as its
// JSON writer lays it out (a tab per level, each member on a line of its own), and the frames around it.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "floor.h"

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The bytes that the writer escapes: below 0x20, the double quote, the slash and the backslash.
struct special_t {
    bool is[256];
    constexpr special_t() : is() {
        for (int c = 0; c < 0x20; c++)
            is[c] = true;
        is[static_cast<unsigned char>('"')] = is[static_cast<unsigned char>('/')] =
            is[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr special_t special;

// The letter of c's two-character escape, or 0 when it takes the \u00xx form.
char short_escape(unsigned char c) {
    switch (c) {
    case '\b':
        return 'b';
    case '\t':
        return 't';
    case '\n':
        return 'n';
    case '\f':
        return 'f';
    case '\r':
        return 'r';
    case '"':
    case '/':
    case '\\':
        return static_cast<char>(c);
    default:
        return 0;
    }
}

// Whether any of the eight bytes of x is one to escape: below 0x20, or equal to one of the three (the
// classic test for a zero byte, on x itself less 0x20 and on x xor each of them).
bool word_special(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
    return 0 != (((x - ones * 0x20) & ~x & highs) | zero(x ^ (ones * '"')) | zero(x ^ (ones * '/')) |
                 zero(x ^ (ones * '\\')));
}

} // namespace

void floor_json_escape(std::string *out, std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t plain = 0;
    for (size_t i = 0; i < s.size(); i++) {
        // eight bytes at a time while none of them needs an escape
        uint64_t word;
        while (i + 8 <= s.size() && (std::memcpy(&word, p + i, 8), !word_special(word)))
            i += 8;
        if (i == s.size())
            break;
        const unsigned char c = p[i];
        if (!special.is[c])
            continue;
        out->append(s.data() + plain, i - plain);
        plain = i + 1;
        if (const char letter = short_escape(c); 0 != letter) {
            out->push_back('\\');
            out->push_back(letter);
        } else {
            const char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0x0f]};
            out->append(u, sizeof(u));
        }
    }
    out->append(s.data() + plain, s.size() - plain);
}

void floor_request_start(floor_request_t *r) {
    r->text.clear();
    r->text += "{\n\t\"request\":\"sender data\",\n\t\"data\":[";
    r->values = 0;
}

void floor_request_add(floor_request_t *r, std::string_view host, std::string_view key,
                       std::string_view value) {
    std::string *out = &r->text;
    // the members' names and layout in a few pieces: a tab per level, each member on a line of its own
    if (0 != r->values++)
        *out += ',';
    *out += "\n\t\t{\n\t\t\t\"host\":\"";
    floor_json_escape(out, host);
    *out += "\",\n\t\t\t\"key\":\"";
    floor_json_escape(out, key);
    *out += "\",\n\t\t\t\"value\":\"";
    floor_json_escape(out, value);
    *out += "\"}";
}

void floor_request_finish(floor_request_t *r) {
    r->text += "]}";
}

std::string floor_frame(std::string_view body) {
    std::string frame("RORI\x01", 5);
    for (int i = 0; i < 8; i++)
        frame.push_back(static_cast<char>((static_cast<uint64_t>(body.size()) >> (8 * i)) & 0xff));
    frame += body;
    return frame;
}

int64_t floor_frame_length(const unsigned char *header) {
    if (0 != std::memcmp(header, "RORI\x01", 5))
        return -1;
    uint64_t n = 0;
    for (int i = 0; i < 8; i++)
        n |= static_cast<uint64_t>(header[5 + i]) << (8 * i);
    return n > FLOOR_BODY_MAX ? -1 : static_cast<int64_t>(n);
}

std::string floor_frame_of_values(size_t per_value) {
    floor_request_t r;
    floor_request_start(&r);
    for (int i = 0; i < FLOOR_VALUES; i++) {
        char host[32], key[48], value[4096];
        std::snprintf(host, sizeof(host), "host%d", i % 1000 + 1);
        std::snprintf(key, sizeof(key), "some.key[param%d]", i);
        int len = std::snprintf(value, sizeof(value), "%d.%03d", 10000 + i * 37, i % 1000);
        // each value object on the wire: its text, the members' names and layout, and the comma before it
        const size_t size_now = r.text.size();
        floor_request_add(&r, host, key, value);
        size_t object = r.text.size() - size_now + (0 == i ? 1 : 0);
        while (object < per_value && len < static_cast<int>(sizeof(value)) - 1) {
            value[len] = static_cast<char>('0' + len % 10);
            value[++len] = '\0';
            object++;
        }
        r.text.resize(size_now);
        r.values--;
        floor_request_add(&r, host, key, value);
    }
    floor_request_finish(&r);
    return floor_frame(r.text);
}

const std::string &floor_answer() {
    static const std::string answer = floor_frame("{\"response\":\"success\",\"info\":\"processed: 250; "
                                                  "failed: 0; total: 250; seconds spent: 0.000001\"}");
    return answer;
}
