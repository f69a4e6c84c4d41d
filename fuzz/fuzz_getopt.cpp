// SPDX-License-Identifier: MIT
// Fuzzes the option parser with the sender's option string and table: the input is an argument vector
// whose elements are separated by NUL bytes. Every call must deliver an option, an error result or the
// end, without reading past an element or the vector, also when the caller moves kvn_optind or calls on
// after the end.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "conf.h"
#include "sender.h"

namespace {

// The value of an option of the table that has no letter (those of 256 and above).
bool long_only(int r) {
    for (const struct kvn_option *o = sender_long_options; nullptr != o->name; o++) {
        if (o->val == r && 256 <= r)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> texts{"ostrel_sender"};
    std::string current;
    for (size_t i = 0; i < size && texts.size() < 256; i++) {
        if (data[i] == '\0') {
            texts.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty())
        texts.push_back(current);

    /* each element in a heap block of its own exact size, so that a read past it is caught */
    std::vector<char *> argv;
    for (const auto &t : texts) {
        char *copy = new char[t.size() + 1];
        std::memcpy(copy, t.c_str(), t.size() + 1);
        argv.push_back(copy);
    }
    std::vector<char *> originals = argv;
    argv.push_back(nullptr);
    int argc = static_cast<int>(texts.size());

    /* A caller may move kvn_optind back to read options again, during the scan or after its end, and may
     * call on after the end. The moves come from the input itself, a few per run. */
    uint32_t seed = 0;
    for (size_t i = 0; i < size; i++)
        seed = seed * 31 + data[i];
    auto pick = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    int moves = 3;

    /* every call uses up at least one letter or one element */
    size_t bound = 2 * texts.size() + 8;
    for (const auto &t : texts)
        bound += t.size();

    kvn_optind = 0;
    for (int scans = 0; scans <= 3; scans++) {
        size_t calls = 0;
        for (; calls < bound; calls++) {
            int index = 0;
            int r = kvn_getopt_long(argc, argv.data(), sender_short_options, sender_long_options, &index);
            if (r == -1)
                break;
            /* only known letters, the values of long-only options or the error result */
            if (r != 0 && std::strchr(sender_short_options, r) == nullptr && !long_only(r))
                __builtin_trap();
            if (kvn_optind < 1 || kvn_optind > argc)
                __builtin_trap();
            if (0 < moves && 0 == pick(8)) {
                moves--;
                calls = 0; /* the scan goes on from the moved index */
                kvn_optind = 1 + static_cast<int>(pick(static_cast<uint32_t>(argc)));
            }
        }
        if (calls == bound)
            __builtin_trap(); /* the scan must end */
        if (kvn_optind < 1 || kvn_optind > argc)
            __builtin_trap();

        /* after the end a call changes nothing and ends again */
        const int end = kvn_optind;
        const std::vector<char *> order = argv;
        if (kvn_getopt_long(argc, argv.data(), sender_short_options, sender_long_options, nullptr) != -1 ||
            kvn_optind != end || argv != order)
            __builtin_trap();

        if (0 == pick(2))
            break;
        kvn_optind = 1 + static_cast<int>(pick(static_cast<uint32_t>(argc)));
    }

    /* the array holds the same elements, only reordered */
    std::vector<char *> now(argv.begin(), argv.end() - 1);
    std::sort(now.begin(), now.end());
    std::sort(originals.begin(), originals.end());
    if (now != originals || argv.back() != nullptr)
        __builtin_trap();

    for (char *p : originals)
        delete[] p;
    return 0;
}
