// SPDX-License-Identifier: MIT
// The parameter-list machine on arbitrary text: get_param never writes past its buffer, get_param_dyn
// agrees with it on every parameter, a list that num_param counts delivers exactly that many parameters,
// and removing one of them leaves the others (the last one removed leaves an empty last parameter).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

/* get_param into a heap block of exactly size bytes, so that a write past it is caught */
int get_exact(const char *list, int num, size_t size, std::string *out) {
    std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
    const int r = get_param(list, num, buf.get(), size);
    if (r == 0)
        *out = buf.get();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string list(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    const char *text = list.c_str();
    const int n = num_param(text);
    check(n >= 0);

    int commas = 0;
    for (char c : list)
        commas += c == ',';
    const int last = commas + 2 < 40 ? commas + 2 : 40;

    std::vector<std::string> values;
    for (int i = 0; i <= last; i++) {
        std::string value;
        const int r = get_exact(text, i, list.size() + 1, &value);
        char *dyn = get_param_dyn(text, i);
        check((r == 0) == (dyn != nullptr));
        if (dyn != nullptr) {
            check(value == dyn);
            /* exactly the length plus one is enough, one byte less is refused */
            std::string again;
            check(get_exact(text, i, value.size() + 1, &again) == 0 && again == value);
            check(get_exact(text, i, value.size(), &again) == 1);
        }
        std::free(dyn);
        if (n > 0 && i >= 1 && i <= n)
            check(r == 0);
        if (n > 0 && i == n + 1)
            check(r == 1);
        if (i >= 1 && i <= n)
            values.push_back(value);
    }
    check(std::string(text) == list);

    for (int i = 1; n >= 2 && n <= 16 && i <= n; i++) {
        std::vector<char> copy(list.begin(), list.end());
        copy.push_back('\0');
        remove_param(copy.data(), i);
        /* the comma before a removed last parameter stays: the list then ends with an empty one */
        check(num_param(copy.data()) == (i == n ? n : n - 1));
        std::string value;
        for (int j = 1, k = 1; j <= n; j++) {
            if (j == i)
                continue;
            check(get_exact(copy.data(), k++, list.size() + 1, &value) == 0 && value == values[j - 1]);
        }
        if (i == n)
            check(get_exact(copy.data(), n, list.size() + 1, &value) == 0 && value.empty());
    }
    return 0;
}
