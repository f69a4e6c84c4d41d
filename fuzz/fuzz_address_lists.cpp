// SPDX-License-Identifier: MIT
// The address and list matchers on arbitrary lists and addresses: they read only the given text (a block of
// exactly its size) and leave it as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* the input is "list\0item": the list and the address or number to look for */
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, '\0', size));
    size_t list_len = nullptr != nul ? static_cast<size_t>(nul - data) : size;

    std::vector<char> list(data, data + list_len);
    list.push_back('\0');
    std::vector<char> item(nullptr != nul ? nul + 1 : data + size, data + size);
    item.push_back('\0');
    const std::vector<char> list_copy = list, item_copy = item;

    ip_in_list(list.data(), item.data());
    int_in_list(list.data(), atoi(item.data()));
    uint64_in_list(list.data(), strtoull(item.data(), nullptr, 10));
    is_ip(item.data());
    char full[40];
    if (SUCCEED == expand_ipv6(item.data(), full, sizeof(full)) && 39 != strlen(full))
        std::abort();

    if (list != list_copy || item != item_copy)
        std::abort();
    return 0;
}
