// The floors' request and answer: the sender's request text of up to 250 values, byte for byte as its
// JSON writer lays it out (a tab per level, each member on a line of its own), and the frames around it.
#include <cstdio>
#include <cstring>

#include "floor.h"

namespace {

constexpr char HEX[] = "0123456789abcdef";

void member(std::string *out, std::string_view indent, std::string_view name, std::string_view value) {
    *out += indent;
    *out += '"';
    *out += name;
    *out += "\":\"";
    floor_json_escape(out, value);
    *out += '"';
}

} // namespace

void floor_json_escape(std::string *out, std::string_view s) {
    size_t plain = 0;
    for (size_t i = 0; i < s.size(); i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        const char *pair = nullptr;
        switch (c) {
        case '\b':
            pair = "\\b";
            break;
        case '\t':
            pair = "\\t";
            break;
        case '\n':
            pair = "\\n";
            break;
        case '\f':
            pair = "\\f";
            break;
        case '\r':
            pair = "\\r";
            break;
        case '"':
            pair = "\\\"";
            break;
        case '/':
            pair = "\\/";
            break;
        case '\\':
            pair = "\\\\";
            break;
        default:
            if (c >= 0x20)
                continue;
            break;
        }
        out->append(s.data() + plain, i - plain);
        plain = i + 1;
        if (nullptr != pair) {
            out->append(pair, 2);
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
    if (0 != r->values++)
        *out += ',';
    *out += "\n\t\t{";
    member(out, "\n\t\t\t", "host", host);
    *out += ',';
    member(out, "\n\t\t\t", "key", key);
    *out += ',';
    member(out, "\n\t\t\t", "value", value);
    *out += '}';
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
