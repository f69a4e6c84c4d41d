// SPDX-License-Identifier: MIT
/* Tagged request fields: the text between a pair of tags, found by plain search (no attributes, entities or
 * nesting), and the decoding of the seven Base64 fields of a tagged request. Owns the static value area. */
#include <cstring>

#include "common.h"

namespace {

/* Holds the search pattern while a tag is looked for, then the value when it has at most 16383 characters. */
constexpr size_t area_size = 16384;
char xml_area[area_size];

/* Formats the tag pattern into the static area and finds its first occurrence; NULL when the pattern does not
 * fit (a cut pattern would match other tags) or does not occur. */
const char *find_tag(const char *xml, const char *tag, bool closing) {
    if (std::strlen(tag) + (closing ? 3 : 2) >= sizeof(xml_area))
        return nullptr;
    if (closing)
        kvn_snprintf(xml_area, sizeof(xml_area), "</%s>", tag);
    else
        kvn_snprintf(xml_area, sizeof(xml_area), "<%s>", tag);
    return std::strstr(xml, xml_area);
}

/* Extracts one field and decodes it into buf; false when the tag pair is missing. */
bool decode_field(const char *xml, const char *tag, char *buf, size_t len) {
    char *value = nullptr;

    if (SUCCEED != xml_get_data_dyn(xml, tag, &value)) {
        *buf = '\0';
        return false;
    }

    /* A buffer of one byte holds only the terminator: the decoder needs room for at least one byte. */
    size_t out_size = 0;
    if (1 < len)
        str_base64_decode(value, buf, len - 1, &out_size);
    buf[out_size] = '\0';

    xml_free_data_dyn(&value);
    return true;
}

} // namespace

int xml_get_data_dyn(const char *xml, const char *tag, char **data) {
    const char *start = find_tag(xml, tag, false);
    if (nullptr == start)
        return FAIL;
    start += std::strlen(xml_area);

    const char *end = find_tag(xml, tag, true);
    if (nullptr == end || end < start)
        return FAIL;

    const size_t len = static_cast<size_t>(end - start);
    if (len < area_size) {
        /* The value may overlap the pattern only in the caller's text, never in the area: copy by length. */
        std::memcpy(xml_area, start, len);
        xml_area[len] = '\0';
        *data = xml_area;
    } else {
        *data = static_cast<char *>(kvn_malloc(nullptr, len + 1));
        kvn_strlcpy(*data, start, len + 1);
    }
    return SUCCEED;
}

void xml_free_data_dyn(char **data) {
    if (xml_area == *data)
        *data = nullptr;
    else
        kvn_free(*data);
}

int comms_parse_response(const char *xml, char *host, size_t host_len, char *key, size_t key_len, char *data,
                         size_t data_len, char *lastlogsize, size_t lastlogsize_len, char *timestamp,
                         size_t timestamp_len, char *source, size_t source_len, char *severity,
                         size_t severity_len) {
    kvn_assert(NULL != host && 0 != host_len);
    kvn_assert(NULL != key && 0 != key_len);
    kvn_assert(NULL != data && 0 != data_len);
    kvn_assert(NULL != lastlogsize && 0 != lastlogsize_len);
    kvn_assert(NULL != timestamp && 0 != timestamp_len);
    kvn_assert(NULL != source && 0 != source_len);
    kvn_assert(NULL != severity && 0 != severity_len);

    int ret = SUCCEED;

    /* Every field is processed, so the fields that are present are filled in even when one is missing. */
    if (!decode_field(xml, "host", host, host_len))
        ret = FAIL;
    if (!decode_field(xml, "key", key, key_len))
        ret = FAIL;
    if (!decode_field(xml, "data", data, data_len))
        ret = FAIL;
    decode_field(xml, "lastlogsize", lastlogsize, lastlogsize_len);
    decode_field(xml, "timestamp", timestamp, timestamp_len);
    decode_field(xml, "source", source, source_len);
    decode_field(xml, "severity", severity, severity_len);

    return ret;
}
