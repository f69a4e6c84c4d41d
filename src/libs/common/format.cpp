// SPDX-License-Identifier: MIT
// Formatting into fixed buffers, into growing buffers (text, alloc_len, offset) and into new heap texts.
// A formatter error (an argument it cannot convert) is told apart from a full buffer, so the growing forms
// never grow for ever: they keep what could be formatted and return.
#include <cstdio>
#include <cstring>

#include "common.h"

size_t kvn_vsnprintf(char *str, size_t count, const char *fmt, va_list args) {
    kvn_assert(str);
    int written = std::vsnprintf(str, count, fmt, args);
    if (written < 0) {
        str[count - 1] = '\0';
        return count - 1;
    }
    return static_cast<size_t>(written) >= count ? count - 1 : static_cast<size_t>(written);
}

size_t __kvn_kvn_snprintf(char *str, size_t count, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    size_t written = kvn_vsnprintf(str, count, fmt, args);
    va_end(args);
    return written;
}

void __kvn_kvn_snprintf_alloc(char **str, size_t *alloc_len, size_t *offset, const char *fmt, ...) {
    for (;;) {
        size_t room = *alloc_len - *offset;
        va_list args;
        va_start(args, fmt);
        int written = std::vsnprintf(*str + *offset, room, fmt, args);
        va_end(args);
        if (written < 0) {
            /* keep the text terminated where the formatter stopped */
            (*str)[*alloc_len - 1] = '\0';
            *offset += std::strlen(*str + *offset);
            return;
        }
        /* a text that fills the room exactly still makes the buffer grow */
        if (static_cast<size_t>(written) >= room - 1) {
            *alloc_len *= 2;
            *str = static_cast<char *>(kvn_realloc(*str, *alloc_len));
            continue;
        }
        *offset += static_cast<size_t>(written);
        return;
    }
}

char *kvn_dvsprintf(char *old, const char *fmt, va_list args) {
    size_t size = 1024;
    char *text = nullptr;
    for (;;) {
        text = static_cast<char *>(kvn_malloc(text, size));
        text[0] = '\0';
        va_list copy;
        va_copy(copy, args);
        int written = std::vsnprintf(text, size, fmt, copy);
        va_end(copy);
        if (written < 0) {
            text[size - 1] = '\0';
            break;
        }
        if (static_cast<size_t>(written) < size)
            break;
        std::free(text);
        text = nullptr;
        size = static_cast<size_t>(written) + 1;
    }
    std::free(old);
    return text;
}

char *__kvn_kvn_dsprintf(char *old, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char *text = kvn_dvsprintf(old, fmt, args);
    va_end(args);
    return text;
}

char *kvn_strdcat(char *dest, const char *src) {
    if (src == nullptr)
        return dest;
    if (dest == nullptr)
        return kvn_strdup(nullptr, src);
    size_t dest_len = std::strlen(dest), src_len = std::strlen(src);
    char *text = static_cast<char *>(kvn_malloc(nullptr, dest_len + src_len + 1));
    std::memcpy(text, dest, dest_len); // NOLINT(bugprone-not-null-terminated-result): src brings it
    std::memcpy(text + dest_len, src, src_len + 1);
    std::free(dest);
    return text;
}

char *__kvn_kvn_strdcatf(char *dest, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char *tmp = kvn_dvsprintf(nullptr, fmt, args);
    va_end(args);
    char *text = kvn_strdcat(dest, tmp);
    std::free(tmp);
    return text;
}

void kvn_strncpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src, size_t n) {
    /* growth follows n, not the length actually copied */
    if (*offset + n >= *alloc_len) {
        while (*offset + n >= *alloc_len)
            *alloc_len *= 2;
        *str = static_cast<char *>(kvn_realloc(*str, *alloc_len));
    }
    while (n > 0 && *src != '\0') {
        (*str)[(*offset)++] = *src++;
        n--;
    }
    (*str)[*offset] = '\0';
}

void kvn_strcpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src) {
    kvn_strncpy_alloc(str, alloc_len, offset, src, std::strlen(src));
}

void kvn_chrcpy_alloc(char **str, size_t *alloc_len, size_t *offset, char c) {
    char text[2] = {c, '\0'};
    kvn_strcpy_alloc(str, alloc_len, offset, text);
}
