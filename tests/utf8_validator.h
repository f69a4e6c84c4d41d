// SPDX-License-Identifier: MIT
// A UTF-8 check for tests and fuzz targets, written from the table of well-formed byte sequences (lead byte
// range and the allowed range of each following byte) so that it shares nothing with the library's repair.
#pragma once

#include <cstddef>

namespace utf8_check {

struct row {
    unsigned char lead_lo, lead_hi;
    int follow;                         /* number of bytes after the lead */
    unsigned char second_lo, second_hi; /* range of the byte after the lead; later bytes are 80 to BF */
};

constexpr row rows[] = {
    {0x00, 0x7f, 0, 0, 0},       {0xc2, 0xdf, 1, 0x80, 0xbf}, {0xe0, 0xe0, 2, 0xa0, 0xbf},
    {0xe1, 0xec, 2, 0x80, 0xbf}, {0xed, 0xed, 2, 0x80, 0x9f}, {0xee, 0xef, 2, 0x80, 0xbf},
    {0xf0, 0xf0, 3, 0x90, 0xbf}, {0xf1, 0xf3, 3, 0x80, 0xbf}, {0xf4, 0xf4, 3, 0x80, 0x8f},
};

/* True when the len bytes at text are well-formed UTF-8 (a NUL byte counts as a character). */
inline bool valid(const char *text, size_t len) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < len) {
        const row *r = nullptr;
        for (const row &candidate : rows)
            if (s[i] >= candidate.lead_lo && s[i] <= candidate.lead_hi)
                r = &candidate;
        if (r == nullptr || len - i < static_cast<size_t>(r->follow) + 1)
            return false;
        for (int k = 1; k <= r->follow; k++) {
            const unsigned char lo = k == 1 ? r->second_lo : 0x80, hi = k == 1 ? r->second_hi : 0xbf;
            if (s[i + k] < lo || s[i + k] > hi)
                return false;
        }
        i += static_cast<size_t>(r->follow) + 1;
    }
    return true;
}

} // namespace utf8_check
