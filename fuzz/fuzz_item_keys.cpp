// SPDX-License-Identifier: MIT
// The expression scanners on arbitrary text: parse_key, then parse_function after the key's '.', and
// parse_host_key. Nothing is read past the text, the text is unchanged, the positions stay inside it and
// every copy is exactly the scanned part.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace {

// Aborts on the first broken expectation, which the fuzzing engine reports as a crash. The input
// is cut at its first NUL and copied into one writable buffer that all the parsers share in turn.
// A change made by one parser would therefore reach the next, and the last comparison looks for
// it.
void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string original(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), size));
    std::vector<char> text(original.begin(), original.end());
    text.push_back('\0');
    // Taken after the last push_back, since growth could move the block and leave both pointers
    // dangling.
    char *const begin = text.data();
    char *const end = begin + original.size();

    char *exp = begin;
    char *key = nullptr;
    const int rk = parse_key(&exp, &key);
    // Standing on the terminator at end is allowed, which keeps the read of *exp below in bounds.
    check(exp >= begin && exp <= end);
    if (rk == SUCCEED) {
        check(key != nullptr && original.compare(0, static_cast<size_t>(exp - begin), key) == 0 &&
              std::strlen(key) == static_cast<size_t>(exp - begin));
    } else {
        check(key == nullptr);
    }
    std::free(key);

    if (rk == SUCCEED && *exp == '.') {
        char *start = exp + 1;
        char *fexp = start;
        char *func = nullptr, *params = nullptr;
        if (parse_function(&fexp, &func, &params) == SUCCEED) {
            check(fexp > start && fexp <= end);
            // Joined again, the pieces must match the scanned text: "last" and "5" require exactly
            // "last(5)".
            const std::string whole = std::string(func) + "(" + params + ")";
            check(whole == std::string(start, fexp));
        } else {
            check(func == nullptr && params == nullptr && fexp >= start && fexp <= end);
        }
        std::free(func);
        std::free(params);
    }

    // Runs from the start of the text too, so input that parse_key rejects still reaches
    // parse_function.
    char *fexp = begin;
    char *func = nullptr, *params = nullptr;
    if (parse_function(&fexp, &func, &params) == SUCCEED)
        check(std::string(func) + "(" + params + ")" == std::string(begin, fexp));
    else
        check(func == nullptr && params == nullptr && fexp >= begin && fexp <= end);
    std::free(func);
    std::free(params);

    char *host = nullptr;
    // The old pointer was freed above and would spoil the null check on failure.
    key = nullptr;
    if (parse_host_key(begin, &host, &key) == SUCCEED) {
        if (host != nullptr)
            check(std::string(host) + ":" + key == original);
        else
            check(key == original);
    } else {
        // Only an empty text may be refused.
        check(original.empty() && host == nullptr && key == nullptr);
    }
    std::free(host);
    std::free(key);

    check(std::string(begin) == original);
    return 0;
}
