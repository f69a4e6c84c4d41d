// SPDX-License-Identifier: MIT
// Command-line option parser: short options from an option string, long options from a table of
// kvn_option records, with non-options moved behind the options in the caller's array.
#include <algorithm>
#include <cstring>

#include "conf.h"

// Walks argv one option per call, taking letters from groups such as -abc and, when a table is
// given, names after a double dash. Both public functions go through kvn_getopt_internal, which
// picks the next element, moves skipped non-options back and hands over to long_option or
// short_option. The scan position is kvn_optind plus next_char, the place inside the current
// element, so two scans cannot be interleaved. After -1, kvn_optind is the index of the first
// remaining argument, or argc if there is none.
char *kvn_optarg = NULL;
int kvn_optind = 0;
int kvn_opterr = 1;
int kvn_optopt = 0;

namespace {

enum { SCAN_STOP = 0, SCAN_PERMUTE = 1, SCAN_IN_ORDER = 2 };

// Null or pointing at a terminator means that the current element is used up and the next call
// must pick a new one.
char *next_char = nullptr;
int scan_order = SCAN_PERMUTE;
// The skipped non-options occupy argv[first_nonoption] up to, but not including,
// argv[last_nonoption]; equal values mean an empty block.
int first_nonoption = 1;
int last_nonoption = 1;
/* kvn_optind as the previous call left it, and whether that call ended the scan: a further call keeps
 * the end, and a kvn_optind that differs was moved by the caller. */
int left_optind = 0;
bool scan_ended = false;

bool is_nonoption(const char *arg) {
    // A lone dash counts as an ordinary argument, so next_char never starts on an empty group.
    return arg[0] != '-' || arg[1] == '\0';
}

/* Moves the options handled after the block of skipped non-options in front of it, each block keeping
 * its order, in place. */
void permute_args(char **argv) {
    int options = kvn_optind - last_nonoption;
    // With "a b -x", first 1, last 3 and kvn_optind 4, the rotation gives "-x a b", and the block
    // becomes 2 to 4.
    std::rotate(argv + first_nonoption, argv + last_nonoption, argv + kvn_optind);
    first_nonoption += options;
    last_nonoption = kvn_optind;
}

void to_end(void) {
    // Leaves next_char on the terminator, which makes the next call move on to a new element.
    next_char += std::strlen(next_char);
}

int long_option(int argc, char **argv, const char *optstring, const struct kvn_option *longopts,
                int *longind) {
    const char *element = argv[kvn_optind];
    // The name ends at "=" or "#", so both --file=x and --file#x carry the value x.
    size_t n = std::strcspn(next_char, "=#");
    const char *separator = next_char[n] != '\0' ? next_char + n : nullptr;
    int found = -1;
    bool exact = false, ambiguous = false, no_abbreviation = false;

    for (int i = 0; longopts[i].name != nullptr; i++) {
        if (std::strncmp(longopts[i].name, next_char, n) != 0)
            continue;
        // The first n characters already match, so equal length means the full name; it wins over
        // abbreviations seen earlier in the table.
        if (std::strlen(longopts[i].name) == n) {
            found = i;
            exact = true;
            break;
        }
        if ((longopts[i].has_arg & KVN_OPTION_FULL_NAME) != 0)
            continue;
        // One matching entry with this bit rejects the abbreviation, even if other entries match
        // too.
        if ((longopts[i].has_arg & 0x10) != 0)
            no_abbreviation = true;
        if (found == -1)
            found = i;
        else
            ambiguous = true;
    }

    if (!exact && (no_abbreviation || ambiguous)) {
        if (kvn_opterr != 0) {
            if (no_abbreviation)
                kvn_error("unrecognized option `%s'", element);
            else
                kvn_error("option `%s' is ambiguous", element);
        }
        to_end();
        kvn_optind++;
        return 0;
    }
    if (found == -1) {
        if (kvn_opterr != 0)
            kvn_error("unrecognized option `--%s'", next_char);
        to_end();
        kvn_optind++;
        return 0;
    }

    const struct kvn_option *opt = &longopts[found];
    int kind = opt->has_arg & 0x0f;
    kvn_optind++;
    // An empty value after the separator is not attached: --file= with a required argument goes on
    // to the next element. For an option without arguments the separator alone is enough to be
    // rejected.
    bool attached = separator != nullptr && (kind == 0 || separator[1] != '\0');

    if (attached && kind != 0) {
        kvn_optarg = const_cast<char *>(separator + 1);
    } else if (attached) {
        if (kvn_opterr != 0)
            kvn_error("option `--%s' doesn't allow an argument", opt->name);
        to_end();
        return 0;
    } else if (kind == 1) {
        // The next element is taken as it is, even when it starts with a dash. The 0x20 bit rules
        // this out.
        if (kvn_optind < argc && (opt->has_arg & 0x20) == 0) {
            kvn_optarg = argv[kvn_optind++];
        } else {
            if (kvn_opterr != 0)
                kvn_error("option `--%s%s' requires an argument", opt->name,
                          (opt->has_arg & 0x20) != 0 ? "=" : "");
            to_end();
            return optstring[0] == ':' ? ':' : 0;
        }
    }

    to_end();
    if (longind != nullptr)
        *longind = found;
    if (opt->flag != nullptr) {
        *opt->flag = opt->val;
        return 0;
    }
    return opt->val;
}

int short_option(int argc, char **argv, const char *optstring) {
    int c = static_cast<unsigned char>(*next_char++);
    // Only the last letter of a group advances kvn_optind, so until then argv[kvn_optind] is still
    // the element being read.
    if (*next_char == '\0')
        kvn_optind++;

    // A colon marks arguments in optstring, so it must not be looked up as an option letter.
    const char *spec = c == ':' ? nullptr : std::strchr(optstring, c);
    if (spec == nullptr) {
        if (kvn_opterr != 0)
            kvn_error("illegal option -- %c", c);
        kvn_optopt = c;
        return 0;
    }
    if (spec[1] != ':')
        return c;

    // Two colons mean an optional argument, accepted only in the same element: -ofile gives
    // "file", while "-o file" gives null and leaves "file" in place.
    if (spec[2] == ':') {
        if (*next_char != '\0') {
            kvn_optarg = next_char;
            kvn_optind++;
        } else {
            kvn_optarg = nullptr;
        }
        next_char = nullptr;
        return c;
    }

    if (*next_char != '\0') {
        kvn_optarg = next_char;
        // The rest of the group is the argument, so the element is finished here; the increment
        // above did not run because letters remained.
        kvn_optind++;
    } else if (kvn_optind == argc) {
        if (kvn_opterr != 0)
            kvn_error("option requires an argument -- %c", c);
        kvn_optopt = c;
        return optstring[0] == ':' ? ':' : 0;
    } else {
        kvn_optarg = argv[kvn_optind++];
    }
    next_char = nullptr;
    return c;
}

int kvn_getopt_internal(int argc, char **argv, const char *optstring, const struct kvn_option *longopts,
                        int *longind) {
    if (longind != nullptr)
        *longind = -1;
    kvn_optarg = nullptr;

    kvn_assert(0 <= kvn_optind);
    if (kvn_optind == 0) {
        kvn_optind = 1;
        first_nonoption = last_nonoption = 1;
        next_char = nullptr;
        scan_order = optstring[0] == '-' ? SCAN_IN_ORDER : optstring[0] == '+' ? SCAN_STOP : SCAN_PERMUTE;
        scan_ended = false;
    } else if (kvn_optind != left_optind) {
        /* Moved by the caller: the scan goes on from there, the rest of a group of letters is dropped. */
        kvn_optind = std::min(kvn_optind, argc);
        next_char = nullptr;
        scan_ended = false;
    }
    if (scan_ended)
        return -1;
    // The prefix is passed on every call, so it is stripped each time; the helpers then see a
    // leading colon as the first character.
    if (optstring[0] == '-' || optstring[0] == '+')
        optstring++;

    if (next_char == nullptr || *next_char == '\0') {
        /* The recorded non-options never reach beyond kvn_optind (after the end, or when the caller moved it
         * back), so that a permutation stays inside the elements already scanned. */
        last_nonoption = std::min(last_nonoption, kvn_optind);
        first_nonoption = std::min(first_nonoption, kvn_optind);

        if (scan_order == SCAN_PERMUTE) {
            // Options handled since the last skipped block are moved in front of it before more
            // non-options are skipped, which keeps the block contiguous.
            if (first_nonoption != last_nonoption && last_nonoption != kvn_optind)
                permute_args(argv);
            else if (last_nonoption != kvn_optind)
                first_nonoption = kvn_optind;
            while (kvn_optind < argc && is_nonoption(argv[kvn_optind]))
                kvn_optind++;
            last_nonoption = kvn_optind;
        }

        if (kvn_optind < argc && std::strcmp(argv[kvn_optind], "--") == 0) {
            // The "--" is consumed like an option and everything after it joins the non-options.
            // For "a -- b" the array becomes "-- a b" and the scan ends with kvn_optind at 2.
            kvn_optind++;
            if (first_nonoption != last_nonoption && last_nonoption != kvn_optind)
                permute_args(argv);
            else if (first_nonoption == last_nonoption)
                first_nonoption = kvn_optind;
            last_nonoption = argc;
            kvn_optind = argc;
        }

        if (kvn_optind >= argc) {
            // Steps back to the start of the skipped block, so that the caller finds the
            // non-options from kvn_optind on.
            if (first_nonoption != last_nonoption)
                kvn_optind = first_nonoption;
            scan_ended = true;
            return -1;
        }

        if (is_nonoption(argv[kvn_optind])) {
            if (scan_order == SCAN_STOP) {
                scan_ended = true;
                return -1;
            }
            // In-order scans report a non-option as the value 1 with its text in kvn_optarg.
            kvn_optarg = argv[kvn_optind++];
            return 1;
        }

        next_char = argv[kvn_optind] + 1;
        if (longopts != nullptr && argv[kvn_optind][1] == '-')
            next_char++;
    }

    // The pointer test holds only at the start of an element; without a table a double dash is
    // read as letters.
    if (longopts != nullptr && argv[kvn_optind][0] == '-' && argv[kvn_optind][1] == '-' &&
        next_char == argv[kvn_optind] + 2)
        return long_option(argc, argv, optstring, longopts, longind);

    return short_option(argc, argv, optstring);
}

} // namespace

int kvn_getopt(int argc, char **argv, const char *optstring) {
    int r = kvn_getopt_internal(argc, argv, optstring, nullptr, nullptr);
    // Recorded after each call so that the next one can tell whether the caller moved kvn_optind;
    // both entry points must do it.
    left_optind = kvn_optind;
    return r;
}

int kvn_getopt_long(int argc, char **argv, const char *optstring, const struct kvn_option *longopts,
                    int *longind) {
    int r = kvn_getopt_internal(argc, argv, optstring, longopts, longind);
    left_optind = kvn_optind;
    return r;
}
