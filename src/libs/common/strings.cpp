// SPDX-License-Identifier: MIT
// Bounded copy and append, trimming, a search for either of two bytes, and NULL-terminated arrays of owned
// texts.
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common.h"

// Returns the full length of src, so a result of siz or more tells the caller that the copy was
// cut. With siz 0 nothing is written.
size_t kvn_strlcpy(char *dst, const char *src, size_t siz) {
    size_t len = std::strlen(src);
    if (siz > 0) {
        size_t n = len < siz - 1 ? len : siz - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

const char *kvn_find_either(const char *p, const char *end, char a, char b) {
#if defined(__SSE2__)
    /* sixteen bytes at a time, every block within the range */
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const auto marks = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb))));
        if (0 != marks)
            return p + std::countr_zero(marks);
    }
#endif
    while (p < end && a != *p && b != *p)
        p++;
    return p;
}

size_t kvn_strlcat(char *dst, const char *src, size_t siz) {
    size_t dst_len = strnlen(dst, siz);
    size_t src_len = std::strlen(src);
    // No NUL lies within siz bytes, so there is no end to append at and dst stays unchanged.
    if (dst_len == siz)
        return siz + src_len;
    // One byte is kept for the NUL: with siz 8, "abcde" plus "wxyz" gives n = 2, the text
    // "abcdewx" and a result of 9.
    size_t n = src_len < siz - dst_len - 1 ? src_len : siz - dst_len - 1;
    std::memcpy(dst + dst_len, src, n);
    dst[dst_len + n] = '\0';
    return dst_len + src_len;
}

int kvn_rtrim(char *str, const char *charlist) {
    if (str == nullptr || *str == '\0')
        return 0;
    /* the lists are a few characters: a loop of our own costs less than a call per character */
    auto listed = [charlist](char c) {
        for (const char *l = charlist; *l != '\0'; l++) {
            if (*l == c)
                return true;
        }
        return false;
    };
    int count = 0;
    for (size_t len = std::strlen(str); len > 0 && listed(str[len - 1]); len--) {
        str[len - 1] = '\0';
        count++;
    }
    return count;
}

void kvn_ltrim(char *str, const char *charlist) {
    if (str == nullptr || *str == '\0')
        return;
    size_t skip = 0;
    // The NUL test comes first because strchr would match the terminator of charlist and run past
    // the end.
    while (str[skip] != '\0' && std::strchr(charlist, str[skip]) != nullptr)
        skip++;
    if (skip > 0)
        std::memmove(str, str + skip, std::strlen(str + skip) + 1);
}

void kvn_strarr_init(char ***arr) {
    *arr = static_cast<char **>(kvn_malloc(*arr, sizeof(char *)));
    **arr = nullptr;
}

// The array stores no count, so the entries are walked up to the NULL on each call. The block may
// move, hence the pointer to arr.
void kvn_strarr_add(char ***arr, const char *entry) {
    kvn_assert(entry);
    size_t count = 0;
    while ((*arr)[count] != nullptr)
        count++;
    *arr = static_cast<char **>(kvn_realloc(*arr, sizeof(char *) * (count + 2)));
    (*arr)[count] = kvn_strdup(nullptr, entry);
    (*arr)[count + 1] = nullptr;
}

// Requires a NULL-terminated array, not a null pointer; the caller's pointer is invalid
// afterwards.
void kvn_strarr_free(char **arr) {
    for (char **p = arr; *p != nullptr; p++)
        std::free(*p);
    std::free(arr);
}
