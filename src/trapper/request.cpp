// SPDX-License-Identifier: MIT
/* The trapper's request check, the value lines it writes and the answer it gives. Everything here works on
 * one received text and knows nothing of sockets. */
#include <cerrno>
#include <cstring>

#include "json.h"
#include "log.h"
#include "trapper.h"

namespace {

#define TRAPPER_REQUEST "sender data"

/* Heap buffers of the value fields, kept between the values of a request and released at its end. */
struct row_buffers {
    char *host = NULL;
    size_t host_alloc = 0;
    char *key = NULL;
    size_t key_alloc = 0;
    char *value = NULL;
    size_t value_alloc = 0;

    row_buffers() = default;
    row_buffers(const row_buffers &) = delete;
    row_buffers &operator=(const row_buffers &) = delete;
    ~row_buffers() {
        kvn_free(host);
        kvn_free(key);
        kvn_free(value);
    }
};

bool is_blank(char c) {
    return ' ' == c || '\t' == c;
}

/* Reads one element of "data". FAIL when it is not an object with a non-empty "host" and "key", a string
 * or number "value", and, when there is a "clock", an unsigned number. */
int read_row(char *p, row_buffers *row, char *clock, size_t clock_len) {
    kvn_json_span_t jp_row;

    if ('{' != *p || SUCCEED != kvn_json_brackets_open(p, &jp_row))
        return FAIL;
    if (SUCCEED != kvn_json_value_by_name_dyn(&jp_row, "host", &row->host, &row->host_alloc) ||
        '\0' == *row->host)
        return FAIL;
    if (SUCCEED != kvn_json_value_by_name_dyn(&jp_row, "key", &row->key, &row->key_alloc) ||
        '\0' == *row->key)
        return FAIL;
    if (SUCCEED != kvn_json_value_by_name_dyn(&jp_row, "value", &row->value, &row->value_alloc))
        return FAIL;

    *clock = '\0';
    const char *c = kvn_json_pair_by_name(&jp_row, "clock");
    if (NULL != c) {
        uint64_t ts;
        if ((*c < '0' || *c > '9') || SUCCEED != kvn_json_value_by_name(&jp_row, "clock", clock, clock_len) ||
            SUCCEED != is_uint64_n(clock, strlen(clock), &ts))
            return FAIL;
    }
    return SUCCEED;
}

/* A refusal's reason quotes the peer's text, and it goes into the log and the answer: control bytes (a
 * line feed would start a forged log line) and broken UTF-8 (the answer must stay a valid JSON document)
 * each become '?'. */
void make_printable(char *text) {
    kvn_replace_invalid_utf8(text);
    for (char *p = text; '\0' != *p; p++) {
        if (0x20 > static_cast<unsigned char>(*p) || 0x7f == *p)
            *p = '?';
    }
}

} // namespace

int trapper_write_token(FILE *out, const char *token, int last) {
    size_t len = strlen(token);
    bool plain = 0 != len && '"' != token[0] && !is_blank(token[0]) && NULL == strchr(token, '\n');
    if (plain && last) {
        /* the reader removes carriage returns at the line end */
        plain = '\r' != token[len - 1];
    } else if (plain) {
        plain = NULL == strpbrk(token, " \t");
    }

    if (plain)
        return EOF == fputs(token, out) ? FAIL : SUCCEED;

    if (EOF == fputc('"', out))
        return FAIL;
    for (const char *p = token; '\0' != *p; p++) {
        int rc;
        switch (*p) {
        case '"':
            rc = fputs("\\\"", out);
            break;
        case '\\':
            rc = fputs("\\\\", out);
            break;
        case '\n':
            rc = fputs("\\n", out);
            break;
        default:
            rc = fputc(*p, out);
        }
        if (EOF == rc)
            return FAIL;
    }
    return EOF == fputc('"', out) ? FAIL : SUCCEED;
}

namespace {

int check_request(char *text, FILE *out, trapper_counts_t *counts, char *error, size_t error_len) {
    kvn_json_span_t jp, jp_data;
    char request[2048];

    counts->processed = 0;
    counts->failed = 0;
    counts->total = 0;

    if (SUCCEED != kvn_json_open(text, &jp)) {
        kvn_snprintf(error, error_len, "cannot parse request: %s", kvn_json_strerror());
        return FAIL;
    }
    if (SUCCEED != kvn_json_value_by_name(&jp, "request", request, sizeof(request))) {
        kvn_snprintf(error, error_len, "cannot find the \"request\" tag");
        return FAIL;
    }
    if (0 != strcmp(request, TRAPPER_REQUEST)) {
        kvn_snprintf(error, error_len, "unsupported request \"%.64s\"", request);
        return FAIL;
    }
    if (SUCCEED != kvn_json_brackets_by_name(&jp, "data", &jp_data) || '[' != *jp_data.start) {
        kvn_snprintf(error, error_len, "cannot find the \"data\" array");
        return FAIL;
    }

    row_buffers row;
    char clock[32];

    for (char *p = NULL; NULL != (p = kvn_json_next(&jp_data, p));) {
        counts->total++;

        if (SUCCEED != read_row(p, &row, clock, sizeof(clock))) {
            counts->failed++;
            ostrel_log(LOG_LVL_DEBUG, "value %d of the request is not usable", counts->total);
            continue;
        }

        if (SUCCEED != trapper_write_token(out, row.host, 0) || EOF == fputc(' ', out) ||
            SUCCEED != trapper_write_token(out, row.key, 0) || EOF == fputc(' ', out) ||
            ('\0' != *clock && (EOF == fputs(clock, out) || EOF == fputc(' ', out))) ||
            SUCCEED != trapper_write_token(out, row.value, 1) || EOF == fputc('\n', out)) {
            kvn_snprintf(error, error_len, "cannot write values: %s", kvn_strerror(errno));
            return FAIL;
        }
        counts->processed++;
    }

    if (0 != fflush(out)) {
        kvn_snprintf(error, error_len, "cannot write values: %s", kvn_strerror(errno));
        return FAIL;
    }
    return SUCCEED;
}

} // namespace

int trapper_process_request(char *text, FILE *out, trapper_counts_t *counts, char *error, size_t error_len) {
    int ret = check_request(text, out, counts, error, error_len);
    if (SUCCEED != ret)
        make_printable(error);
    return ret;
}

void trapper_build_answer(kvn_json_writer_t *json, int result, const trapper_counts_t *counts, double seconds,
                          const char *error) {
    char info[1024];

    if (SUCCEED == result) {
        kvn_json_addstring(json, "response", "success", JSON_VALUE_STRING);
        kvn_snprintf(info, sizeof(info), "processed: %d; failed: %d; total: %d; seconds spent: %.6f",
                     counts->processed, counts->failed, counts->total, seconds);
        kvn_json_addstring(json, "info", info, JSON_VALUE_STRING);
    } else {
        kvn_json_addstring(json, "response", "failed", JSON_VALUE_STRING);
        kvn_json_addstring(json, "info", error, JSON_VALUE_STRING);
    }
}
