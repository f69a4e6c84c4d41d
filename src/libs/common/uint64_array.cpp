// SPDX-License-Identifier: MIT
/* Sorted arrays of 64-bit identifiers: binary search, insertion in order without duplicates, merging,
 * membership and removal. The caller owns the memory; it grows in the caller's steps and never shrinks. */
#include "common.h"

#include <climits>
#include <cstring>

namespace {

/* Keys are read with memcpy: a record array need not be aligned for 64-bit loads. */
uint64_t key_at(const void *p, size_t sz, int index) {
    uint64_t key;
    std::memcpy(&key, static_cast<const unsigned char *>(p) + static_cast<size_t>(index) * sz, sizeof(key));
    return key;
}

/* Index of value when it is an element, else -1. */
int find_index(const uint64_t *values, int num, uint64_t value) {
    int index = get_nearestindex(values, sizeof(uint64_t), num, value);
    return index < num && values[index] == value ? index : -1;
}

void remove_at(uint64_t *values, int *num, int index) {
    std::memmove(&values[index], &values[index + 1],
                 sizeof(uint64_t) * static_cast<size_t>(*num - index - 1));
    (*num)--;
}

} // namespace

int get_nearestindex(const void *p, size_t sz, int num, uint64_t id) {
    if (0 >= num)
        return 0;

    int lo = 0, hi = num - 1;
    for (;;) {
        int mid = lo + (hi - lo) / 2;
        uint64_t key = key_at(p, sz, mid);

        if (key == id)
            return mid;
        if (lo == hi)
            return key < id ? mid + 1 : mid;
        if (key > id)
            hi = mid;
        else
            lo = mid + 1;
    }
}

int uint64_array_add(uint64_t **values, int *alloc, int *num, uint64_t value, int alloc_step) {
    int index = get_nearestindex(*values, sizeof(uint64_t), *num, value);

    if (index < *num && (*values)[index] == value)
        return index;

    if (*alloc == *num) {
        if (0 >= alloc_step || INT_MAX - *alloc < alloc_step) {
            kvn_error("Unable to reallocate buffer");
            kvn_assert(0 < alloc_step && INT_MAX - *alloc >= alloc_step);
        }
        *alloc += alloc_step;
        *values =
            static_cast<uint64_t *>(kvn_realloc(*values, static_cast<size_t>(*alloc) * sizeof(uint64_t)));
    }

    std::memmove(&(*values)[index + 1], &(*values)[index],
                 sizeof(uint64_t) * static_cast<size_t>(*num - index));
    (*values)[index] = value;
    (*num)++;

    return index;
}

void uint64_array_merge(uint64_t **values, int *alloc, int *num, const uint64_t *value, int value_num,
                        int alloc_step) {
    for (int i = 0; i < value_num; i++)
        uint64_array_add(values, alloc, num, value[i], alloc_step);
}

int uint64_array_exists(const uint64_t *values, int num, uint64_t value) {
    return -1 == find_index(values, num, value) ? FAIL : SUCCEED;
}

void uint64_array_remove(uint64_t *values, int *num, const uint64_t *rm_values, int rm_num) {
    for (int i = 0; i < rm_num; i++) {
        int index = find_index(values, *num, rm_values[i]);

        if (-1 != index)
            remove_at(values, num, index);
    }
}

void uint64_array_remove_both(uint64_t *values, int *num, uint64_t *rm_values, int *rm_num) {
    for (int i = 0; i < *rm_num;) {
        int index = find_index(values, *num, rm_values[i]);

        if (-1 == index) {
            i++;
            continue;
        }

        /* The value that moves into place i is examined next. */
        remove_at(values, num, index);
        remove_at(rm_values, rm_num, i);
    }
}
