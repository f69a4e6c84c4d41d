// Fuzzes the option parser with the sender's option string and table: the input is an argument vector
// whose elements are separated by NUL bytes. Every call must deliver an option, an error result or the
// end, without reading past an element or the vector.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "conf.h"
#include "sender.h"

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

    /* every call uses up at least one letter or one element */
    size_t bound = 2 * texts.size() + 8;
    for (const auto &t : texts)
        bound += t.size();

    kvn_optind = 0;
    size_t calls = 0;
    for (; calls < bound; calls++) {
        int index = 0;
        int r = kvn_getopt_long(argc, argv.data(), sender_short_options, sender_long_options, &index);
        if (r == -1)
            break;
        if (r != 0 && std::strchr(sender_short_options, r) == nullptr)
            __builtin_trap(); /* only known letters or the error result */
        if (kvn_optind > argc)
            __builtin_trap();
    }
    if (calls == bound)
        __builtin_trap(); /* the scan must end */
    if (kvn_optind < 1 || kvn_optind > argc)
        __builtin_trap();

    for (char *p : originals)
        delete[] p;
    return 0;
}
