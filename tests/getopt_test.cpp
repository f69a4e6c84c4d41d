// SPDX-License-Identifier: MIT
// The option parser: results, arguments, reordering of non-options, "--", abbreviations and the messages,
// with the sender's option string and long option table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conf.h"
#include "sender.h"

namespace {

// Runs the option parser over fixed argument vectors and compares everything it leaves behind:
// results, arguments, table indexes, messages and the order of the array. Most tests build a Scan,
// whose constructor performs the complete scan and records one Step for each call, so the tests
// only inspect what was recorded. The parser keeps its state in globals such as kvn_optind,
// kvn_optopt and kvn_opterr. Each scan therefore starts by resetting kvn_optind, and a test has to
// read these globals before it builds the next Scan.
const char *const sender_options = sender_short_options;
const struct kvn_option *const sender_long = sender_long_options;

/* One result of the parser: what it returned, its argument, and the index out-parameter. */
struct Step {
    // The option's value, or -1 at the end. 0 stands for an error but also for a long option that
    // stored its value through a flag pointer; 1 is a non-option in the "-" mode, and ':' a
    // missing argument in colon mode.
    int result;
    std::string arg; /* "(null)" when kvn_optarg is NULL */
    // Position in the long option table, or -1 when the step matched no long option.
    int index;
};

/* Owns a writable argument vector and runs one whole scan over it. */
struct Scan {
    // Owns the characters that argv points into. The strings must not be changed, moved or copied
    // away once argv is filled: a short std::string may keep its text inside the object itself,
    // and a copied Scan would still point into the original.
    std::vector<std::string> texts;
    // The parser permutes these pointers and leaves texts alone, so the two can differ in order
    // after the scan.
    std::vector<char *> argv;
    std::vector<Step> steps;
    std::string errors;

    // The whole scan happens here, so kvn_opterr must be set before the object is built. Passing a
    // null table selects the short-only parser, kvn_getopt.
    explicit Scan(std::vector<std::string> args, const char *optstring = sender_options,
                  const struct kvn_option *table = sender_long)
        : texts(std::move(args)) {
        for (auto &t : texts)
            argv.push_back(t.data());
        // The array ends in a null pointer like the argv of main; it is not counted in the argc
        // passed below.
        argv.push_back(nullptr);
        // Zero makes the parser start afresh. Without it, the position where the previous scan
        // ended would carry over into this one.
        kvn_optind = 0;
        // GoogleTest allows one stderr capture at a time, so the capture is ended within this
        // constructor, before another Scan can begin.
        testing::internal::CaptureStderr();
        // The bound keeps a parser that never reports the end from hanging the test; the wrong
        // number of steps then shows the failure.
        for (int i = 0; i < 64; i++) {
            // A value the parser would not produce. The tables expect -1 for short options and
            // errors, which proves that the parser sets the index itself on those calls.
            int index = 12345;
            int r = table != nullptr ? kvn_getopt_long(static_cast<int>(texts.size()), argv.data(), optstring,
                                                       table, &index)
                                     : kvn_getopt(static_cast<int>(texts.size()), argv.data(), optstring);
            // The argument is copied at once because the next call changes kvn_optarg, and NULL is
            // replaced since a std::string cannot be built from it. Without a table there is no
            // index, so -1 is filled in.
            steps.push_back(
                {r, kvn_optarg != nullptr ? kvn_optarg : "(null)", table != nullptr ? index : -1});
            if (r == -1)
                break;
        }
        errors = testing::internal::GetCapturedStderr();
    }

    std::vector<std::string> order() const {
        std::vector<std::string> out;
        // Stops before the last element, the null pointer.
        for (size_t i = 0; i + 1 < argv.size(); i++)
            out.emplace_back(argv[i]);
        return out;
    }
};

/* The error lines without their "progname [pid]: " heads. */
std::vector<std::string> messages(const std::string &errors) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < errors.size()) {
        size_t end = errors.find('\n', pos);
        // When no newline is left, end is npos; the length is then huge and substr cuts it at the
        // end of the string.
        std::string line = errors.substr(pos, end - pos);
        size_t head = line.find("]: ");
        // Skips the three characters of "]: ", so "prog [12]: illegal option -- x" becomes
        // "illegal option -- x". The process number differs between runs and could not be
        // compared. A line without such a head is kept whole.
        out.push_back(head == std::string::npos ? line : line.substr(head + 3));
        pos = end == std::string::npos ? errors.size() : end + 1;
    }
    return out;
}

struct Case {
    const char *name;
    // Begins with the program name, which the parser passes over.
    std::vector<std::string> args;
    // Includes the final -1, so a scan that ends too early or too late differs in length.
    std::vector<Step> steps;
    std::vector<std::string> messages;
    // Index of the first element left to the caller once the non-options have moved: with "a" and
    // "b" behind two options that each take an argument, it is 5, the position of "a".
    int optind_at_end;
};

// The index of a long option is its position in sender_long_options, for example 2 for "port" and
// 5 for "key", so inserting or reordering entries there means updating these rows. The results
// 0x100 and 0x101 lie above the range of a character and cannot collide with an option letter.
const Case cases[] = {
    {"non-options move behind the options",
     {"prog", "a", "-z", "srv", "b", "-k", "key"},
     {{'z', "srv", -1}, {'k', "key", -1}, {-1, "(null)", -1}},
     {},
     5},
    {"double dash ends the options",
     {"prog", "-z", "s", "--", "-k", "x"},
     {{'z', "s", -1}, {-1, "(null)", -1}},
     {},
     4},
    {"a lone dash is a non-option", {"prog", "-", "-T"}, {{'T', "(null)", -1}, {-1, "(null)", -1}}, {}, 2},
    {"attached short argument", {"prog", "-zsrv"}, {{'z', "srv", -1}, {-1, "(null)", -1}}, {}, 2},
    {"grouped letters",
     {"prog", "-Tr"},
     {{'T', "(null)", -1}, {'r', "(null)", -1}, {-1, "(null)", -1}},
     {},
     2},
    {"group ending in an option with an argument",
     {"prog", "-Tz", "srv"},
     {{'T', "(null)", -1}, {'z', "srv", -1}, {-1, "(null)", -1}},
     {},
     3},
    {"missing argument at the end",
     {"prog", "-k"},
     {{0, "(null)", -1}, {-1, "(null)", -1}},
     {"option requires an argument -- k"},
     2},
    {"argument that looks like an option",
     {"prog", "-k", "-T"},
     {{'k', "-T", -1}, {-1, "(null)", -1}},
     {},
     3},
    {"unknown letter", {"prog", "-x"}, {{0, "(null)", -1}, {-1, "(null)", -1}}, {"illegal option -- x"}, 2},
    {"colon is never a letter",
     {"prog", "-:"},
     {{0, "(null)", -1}, {-1, "(null)", -1}},
     {"illegal option -- :"},
     2},
    {"unknown letter inside a group keeps the rest",
     {"prog", "-xT"},
     {{0, "(null)", -1}, {'T', "(null)", -1}, {-1, "(null)", -1}},
     {"illegal option -- x"},
     2},
    {"long option with =", {"prog", "--port=10051"}, {{'p', "10051", 2}, {-1, "(null)", -1}}, {}, 2},
    {"long option with #", {"prog", "--port#10051"}, {{'p', "10051", 2}, {-1, "(null)", -1}}, {}, 2},
    {"long option with a separate argument",
     {"prog", "--port", "10051"},
     {{'p', "10051", 2}, {-1, "(null)", -1}},
     {},
     3},
    {"empty attached argument takes the next element",
     {"prog", "--port=", "10051"},
     {{'p', "10051", 2}, {-1, "(null)", -1}},
     {},
     3},
    {"argument given to a flag",
     {"prog", "--verbose=1"},
     {{0, "(null)", -1}, {-1, "(null)", -1}},
     {"option `--verbose' doesn't allow an argument"},
     2},
    {"empty argument given to a flag",
     {"prog", "--verbose="},
     {{0, "(null)", -1}, {-1, "(null)", -1}},
     {"option `--verbose' doesn't allow an argument"},
     2},
    {"ambiguous abbreviation",
     {"prog", "--ver"},
     {{0, "(null)", -1}, {-1, "(null)", -1}},
     {"option `--ver' is ambiguous"},
     2},
    {"unique abbreviation", {"prog", "--verb"}, {{'v', "(null)", 10}, {-1, "(null)", -1}}, {}, 2},
    // the delivery options are found by their full names only, so --r and --re stay --real-time
    {"abbreviations do not see a full-name option",
     {"prog", "--r", "--re"},
     {{'r', "(null)", 9}, {'r', "(null)", 9}, {-1, "(null)", -1}},
     {},
     3},
    {"a full-name option by its name",
     {"prog", "--retries", "3", "--timeout=5"},
     {{0x101, "3", 14}, {0x100, "5", 13}, {-1, "(null)", -1}},
     {},
     4},
    {"a full-name option abbreviated",
     {"prog", "--retr", "3"},
     {{0, "(null)", -1}, {-1, "(null)", -1}},
     {"unrecognized option `--retr'"},
     2},
    {"exact name wins over longer names",
     {"prog", "--version"},
     {{'V', "(null)", 12}, {-1, "(null)", -1}},
     {},
     2},
    {"unknown long name shows the rest of the element",
     {"prog", "--nosuch=1"},
     {{0, "(null)", -1}, {-1, "(null)", -1}},
     {"unrecognized option `--nosuch=1'"},
     2},
    {"long option without its argument",
     {"prog", "--key"},
     {{0, "(null)", -1}, {-1, "(null)", -1}},
     {"option `--key' requires an argument"},
     2},
    {"long option argument that looks like an option",
     {"prog", "--key", "--verbose"},
     {{'k', "--verbose", 5}, {-1, "(null)", -1}},
     {},
     3},
    {"no arguments at all", {"prog"}, {{-1, "(null)", -1}}, {}, 1},
    {"only non-options", {"prog", "a", "b"}, {{-1, "(null)", -1}}, {}, 1},
};

TEST(Getopt, SenderTable) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scan scan(c.args);
        // An assertion, because the loop below indexes both vectors with the same counter.
        ASSERT_EQ(scan.steps.size(), c.steps.size());
        for (size_t i = 0; i < c.steps.size(); i++) {
            EXPECT_EQ(scan.steps[i].result, c.steps[i].result) << "step " << i;
            EXPECT_EQ(scan.steps[i].arg, c.steps[i].arg) << "step " << i;
            EXPECT_EQ(scan.steps[i].index, c.steps[i].index) << "step " << i;
        }
        std::vector<std::string> got = messages(scan.errors);
        EXPECT_EQ(got, c.messages);
        // Still the value left by this scan, as no other has run since.
        EXPECT_EQ(kvn_optind, c.optind_at_end);
    }
}

TEST(Getopt, ReordersTheArray) {
    Scan scan({"prog", "a", "-z", "srv", "b", "-k", "key"});
    // Options keep their order among themselves, as do non-options, and an option's argument
    // travels with it: "-z srv" and "-k key" come first, then "a" and "b".
    EXPECT_EQ(scan.order(), (std::vector<std::string>{"prog", "-z", "srv", "-k", "key", "a", "b"}));
    Scan after_dash({"prog", "a", "-T", "--", "-k", "x"});
    // The double dash moves ahead of "a" as well, while "-k" and "x" behind it are no longer read
    // as options and keep their places. The remaining arguments thus start at index 3, with "a".
    EXPECT_EQ(after_dash.order(), (std::vector<std::string>{"prog", "-T", "--", "a", "-k", "x"}));
    EXPECT_EQ(kvn_optind, 3);
}

TEST(Getopt, MissingArgumentInColonMode) {
    // With a leading colon in the option string a missing argument gives ':' instead of 0, so the
    // caller can tell it from an unknown option.
    Scan shortopt({"prog", "-k"}, ":k:");
    EXPECT_EQ(shortopt.steps[0].result, ':');
    // Has to be checked before the second scan below, which uses the same global.
    EXPECT_EQ(kvn_optopt, 'k');
    // The row with a null name ends the table.
    const struct kvn_option table[] = {{"key", 1, nullptr, 'k'}, {nullptr, 0, nullptr, 0}};
    Scan longopt({"prog", "--key"}, ":k:", table);
    EXPECT_EQ(longopt.steps[0].result, ':');
}

TEST(Getopt, ScanModes) {
    /* "-" delivers non-options in order as 1, "+" stops at the first one */
    Scan in_order({"prog", "a", "-T", "b"}, "-T", nullptr);
    ASSERT_EQ(in_order.steps.size(), 4u);
    EXPECT_EQ(in_order.steps[0].result, 1);
    EXPECT_EQ(in_order.steps[0].arg, "a");
    EXPECT_EQ(in_order.steps[1].result, 'T');
    EXPECT_EQ(in_order.steps[2].result, 1);
    EXPECT_EQ(in_order.steps[2].arg, "b");
    EXPECT_EQ(in_order.steps[3].result, -1);

    // The leading plus stops the scan at "a", so the second "-T" is never delivered and nothing is
    // moved.
    Scan stop({"prog", "-T", "a", "-T"}, "+T", nullptr);
    ASSERT_EQ(stop.steps.size(), 2u);
    EXPECT_EQ(stop.steps[0].result, 'T');
    EXPECT_EQ(stop.steps[1].result, -1);
    EXPECT_EQ(kvn_optind, 2);
}

TEST(Getopt, OptionalArgumentOnlyAttached) {
    Scan attached({"prog", "-ofoo"}, "o::", nullptr);
    EXPECT_EQ(attached.steps[0].result, 'o');
    EXPECT_EQ(attached.steps[0].arg, "foo");
    // Two colons make the argument optional, and only text in the same element counts. "foo" in an
    // element of its own is left for the caller, whereas a required argument would have taken it.
    Scan separate({"prog", "-o", "foo"}, "o::", nullptr);
    EXPECT_EQ(separate.steps[0].result, 'o');
    EXPECT_EQ(separate.steps[0].arg, "(null)");
    EXPECT_EQ(separate.steps[1].result, -1);
    EXPECT_EQ(kvn_optind, 2); /* "foo" is a non-option */
}

TEST(Getopt, LongFlagsAndBits) {
    int flag = 0;
    const struct kvn_option table[] = {
        {"store", 0, &flag, 7},           {"exactly", 0x10, nullptr, 'e'}, {"exactlyother", 0, nullptr, 'f'},
        {"attached", 0x21, nullptr, 'a'}, {nullptr, 0, nullptr, 0},
    };
    Scan stored({"prog", "--store"}, "", table);
    // The 0 here is no error: the entry has a flag pointer, so its value 7 goes there and the call
    // returns 0. The index and the flag tell this apart from a failure.
    EXPECT_EQ(stored.steps[0].result, 0);
    EXPECT_EQ(stored.steps[0].index, 0);
    EXPECT_EQ(flag, 7);

    // Both "exactly" and "exactlyother" begin with this text, yet neither is chosen, and the
    // message says unrecognized, not ambiguous.
    Scan no_abbrev({"prog", "--exact"}, "", table);
    EXPECT_EQ(no_abbrev.steps[0].result, 0);
    EXPECT_EQ(messages(no_abbrev.errors), std::vector<std::string>{"unrecognized option `--exact'"});

    // This entry takes its argument only when attached, so the separate "x" is not used. The
    // message shows the name with "=" to tell the user the form that is needed.
    Scan must_attach({"prog", "--attached", "x"}, "", table);
    EXPECT_EQ(must_attach.steps[0].result, 0);
    EXPECT_EQ(messages(must_attach.errors),
              std::vector<std::string>{"option `--attached=' requires an argument"});
    Scan attached({"prog", "--attached=x"}, "", table);
    EXPECT_EQ(attached.steps[0].result, 'a');
    EXPECT_EQ(attached.steps[0].arg, "x");
}

/* Calls after the end of a scan, and a kvn_optind that the caller moves during a scan or after it: the end
 * stays the end, a moved index is scanned on from, and the array is never read or reordered outside. */
TEST(Getopt, CallsAfterTheEndAndAMovedIndex) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        int move_after; /* kvn_optind := move_to after this many calls; -1: never */
        // Not used when move_after is -1. It may lie outside the array, as the 9 in the last row
        // does for two elements.
        int move_to;
        // One result for each call to make; the entries after the first -1 check that further
        // calls still report the end.
        std::vector<int> results;
        std::vector<std::string> order;
        int optind_at_end;
    } calls[] = {
        {"only non-options", {"prog", "x", "y"}, -1, 0, {-1, -1, -1}, {"prog", "x", "y"}, 1},
        {"one non-option", {"prog", "x"}, -1, 0, {-1, -1}, {"prog", "x"}, 1},
        {"an option after a non-option", {"prog", "x", "-T"}, -1, 0, {'T', -1, -1}, {"prog", "-T", "x"}, 2},
        {"after a double dash",
         {"prog", "-T", "--", "-r"},
         -1,
         0,
         {'T', -1, -1},
         {"prog", "-T", "--", "-r"},
         3},
        {"moved back in the middle",
         {"prog", "x", "y", "-T"},
         1,
         1,
         {'T', 'T', -1, -1},
         {"prog", "-T", "x", "y"},
         2},
        {"moved back after the end", {"prog", "x", "-T"}, 2, 1, {'T', -1, 'T', -1}, {"prog", "-T", "x"}, 2},
        {"moved past the array inside a group", {"prog", "-Tr"}, 1, 9, {'T', -1, -1}, {"prog", "-Tr"}, 2},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts = c.args;
        std::vector<char *> argv; /* exactly argc + 1 elements, so that a read outside is caught */
        for (auto &t : texts)
            argv.push_back(t.data());
        argv.push_back(nullptr);
        const int argc = static_cast<int>(texts.size());

        kvn_optind = 0;
        std::vector<int> results;
        for (size_t i = 0; i < c.results.size(); i++) {
            // The index is moved just before call number i, counted from 0. In the row "moved back
            // in the middle" the first call gives 'T', the index goes back to 1, and the same
            // option is delivered a second time before the end is reached.
            if (static_cast<int>(i) == c.move_after)
                kvn_optind = c.move_to;
            // The index out-parameter may be null. The calls are made directly and not through
            // Scan, which stops at the first -1.
            results.push_back(kvn_getopt_long(argc, argv.data(), sender_options, sender_long, nullptr));
        }
        EXPECT_EQ(c.results, results);
        std::vector<std::string> order(argv.begin(), argv.end() - 1);
        EXPECT_EQ(c.order, order);
        // After a move past the array, the unread 'r' of the group "-Tr" is given up and the index
        // comes back to 2, the number of elements.
        EXPECT_EQ(c.optind_at_end, kvn_optind);
    }
}

TEST(Getopt, ShortOnlyParserReadsDoubleDashAsLetters) {
    // Without a long table the first dash only introduces the group, and the second is looked up
    // as a letter. It is unknown and gives 0, then the scan goes on with 'T' in the same element.
    Scan scan({"prog", "--T"}, "T", nullptr);
    EXPECT_EQ(scan.steps[0].result, 0); /* the dash itself */
    EXPECT_EQ(scan.steps[1].result, 'T');
    EXPECT_EQ(messages(scan.errors), std::vector<std::string>{"illegal option -- -"});
}

TEST(Getopt, SilentWhenOpterrIsZero) {
    // Set before the Scan is built, because its constructor already does all the parsing.
    kvn_opterr = 0;
    Scan scan({"prog", "-x", "--nosuch"});
    // Restored at once: the variable is global, and the other tests compare messages that would no
    // longer be printed.
    kvn_opterr = 1;
    EXPECT_EQ(scan.errors, "");
    // Only the messages are suppressed; the errors themselves are still reported as 0.
    EXPECT_EQ(scan.steps[0].result, 0);
    EXPECT_EQ(scan.steps[1].result, 0);
}

} // namespace
