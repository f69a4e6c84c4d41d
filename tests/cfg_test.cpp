// SPDX-License-Identifier: MIT
// The parameter=value configuration file parser (values, fatal errors, inclusions, long lines) and the
// sender's settings taken from a configuration file.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "conf.h"
#include "log.h"
#include "sender.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

/* A private directory for the files of one test, removed with everything in it. */
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/cfg_test.XXXXXX";
        const char *made = mkdtemp(tmpl);
        EXPECT_NE(nullptr, made);
        path_ = made != nullptr ? made : "/tmp";
        // mkdtemp creates the directory with mode 0700. It is opened up because one test reads its
        // files from a child that has switched to another user.
        chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        // The overload with an error code doesn't throw on a failed removal; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the directory while the other object still uses it.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Builds the name and creates nothing, so it also serves for files that are meant to be
    // missing.
    std::string path(const std::string &name) const {
        return path_ + "/" + name;
    }
    // Writes the content by length and in binary mode, so NUL bytes and "\r\n" reach the parser
    // unchanged. An existing file of that name is replaced, which lets the table-driven tests
    // reuse one name for all their cases.
    std::string write(const std::string &name, const std::string &content) const {
        std::string file = path(name);
        FILE *f = std::fopen(file.c_str(), "wb");
        EXPECT_NE(nullptr, f) << file;
        if (f != nullptr) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        return file;
    }
    std::string mkdir(const std::string &name) const {
        std::string dir = path(name);
        // The leading :: selects the system call; without it the name would mean this method.
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755)) << dir;
        return dir;
    }

private:
    std::string path_;
};

/* Runs fn with standard error sent to a file and returns what it wrote. */
std::string capture_stderr(const std::function<void()> &fn) {
    // The redirection swaps the descriptor beneath the stream, so text still buffered from before
    // has to go out first or it would be captured too. Because fn runs in this process, a call
    // that exits would end the test program; such calls go through run_in_child.
    std::fflush(stderr);
    FILE *tmp = std::tmpfile();
    EXPECT_NE(nullptr, tmp);
    int saved = dup(STDERR_FILENO);
    dup2(fileno(tmp), STDERR_FILENO);
    fn();
    // Has to come before the descriptor is switched back, otherwise buffered text would go to the
    // real standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    // The duplicated descriptor shares its file offset with tmp, and the writes left that offset
    // at the end.
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), tmp)) > 0)
        out.append(buf, n);
    std::fclose(tmp);
    return out;
}

struct child_result {
    int exit_status; /* -1 when the child did not exit normally */
    std::string err;
    // Error lines carry the id of the process that printed them, so the expected text has to be
    // built with the child's id.
    pid_t pid;
};

/* Runs fn in a child process with its standard error captured; a child that returns from fn exits 99. */
child_result run_in_child(const std::function<void()> &fn) {
    child_result res{-1, "", -1};
    // The child inherits a copy of unflushed output and would print it a second time when it exits
    // through exit().
    std::fflush(stdout);
    std::fflush(stderr);
    FILE *tmp = std::tmpfile();
    EXPECT_NE(nullptr, tmp);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(tmp), STDERR_FILENO);
        // fn works on the child's copy of memory. Whatever it stores in a Settings object is
        // invisible to the parent, so such values have to be checked inside fn.
        fn();
        std::fflush(stderr);
        // _exit runs no exit handlers and unwinds nothing, so the child doesn't remove the
        // parent's temporary directory. The value 99 tells "fn returned" apart from the parser's
        // own exit status 1.
        _exit(99);
    }
    res.pid = pid;
    int status = 0;
    // Waiting before reading makes the captured text complete. The child writes to a file and not
    // to a pipe, so it can't block on a full pipe while the parent waits.
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    if (WIFEXITED(status))
        res.exit_status = WEXITSTATUS(status);
    // Parent and child share the file offset across fork, and the child's writes have moved it to
    // the end.
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), tmp)) > 0)
        res.err.append(buf, n);
    std::fclose(tmp);
    return res;
}

// Gives one complete line of the program's error output: the name that SetUp puts in progname, the
// process id, the text and a line end. Tests compare whole lines, so extra output fails them as
// well.
std::string error_line(long pid, const std::string &text) {
    return "cfg_test [" + std::to_string(pid) + "]: " + text + "\n";
}

// Gives the form in which a system error closes a message, for example "[2] No such file or
// directory" for ENOENT on Linux.
std::string err_text(int errnum) {
    return "[" + std::to_string(errnum) + "] " + std::strerror(errnum);
}

// Counts the entries of the process's descriptor directory. The listing holds a descriptor of its
// own and counts it, so the number is useful only for comparing two calls.
int open_descriptors() {
    int count = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        count++;
    }
    return count;
}

/* The sender's table, with a few more entries for the other kinds of value. */
struct Settings {
    // Owned by this object: the parser stores an allocated string here and the destructor frees
    // it. Null means that no value was set, which differs from an empty string.
    char *server = nullptr;
    int port = 0;
    int big = 0;
    // A list of strings ended by a null pointer. It records which lines were read and in which
    // order, and repeated values are kept.
    char **seen = nullptr;

    Settings() {
        // The list has to exist before it is used, since seen_list reads its first element even
        // when nothing was parsed.
        kvn_strarr_init(&seen);
    }
    ~Settings() {
        std::free(server);
        kvn_strarr_free(seen);
    }
    // Two copies would free the same strings, and the rows from table() would still point into the
    // first object.
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    std::vector<std::string> seen_list() const {
        std::vector<std::string> out;
        for (char **p = seen; *p != nullptr; p++)
            out.emplace_back(*p);
        return out;
    }

    // The rows hold the addresses of this object's members, so the object has to outlive them.
    // After the type come the mandatory flag, the lower bound and the upper bound; an upper bound
    // of 0 on Big leaves int as the limit. The row with a null name ends the table.
    std::vector<kvn_cfg_param_t> table(int server_mandatory = 0, int port_mandatory = 0) {
        return {
            {"Server", &server, CFG_TYPE_STRING, server_mandatory, 0, 0},
            {"ServerPort", &port, CFG_TYPE_INT, port_mandatory, 1024, 65535},
            {"Big", &big, CFG_TYPE_INT, 0, 0, 0},
            {"Seen", &seen, CFG_TYPE_MULTISTRING, 0, 0, 0},
            {nullptr, nullptr, 0, 0, 0, 0},
        };
    }
};

class CfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The error printer starts its lines with this global, and error_line expects exactly this
        // name.
        progname = "cfg_test";
    }
    // GoogleTest builds a new fixture for each test, so no files are left over from an earlier
    // one.
    TempDir dir;
};

TEST_F(CfgTest, StoresValues) {
    // "X=" and 2045 characters make 2047, so the "Server=tail" behind them is read as a line of
    // its own although no line end separates the two.
    const std::string prefix = "X=" + std::string(2045, 'x'); /* fills the first logical line exactly */
    struct {
        // A std::string because some cases contain NUL bytes. Such a byte ends the value, so
        // "ab\0cd" is stored as "ab", yet the following line is still read.
        std::string content;
        const char *server; /* nullptr: not set */
        // 0 means that the default stayed. The suffixes count in powers of 1024: 20K becomes
        // 20480, and 1M for Big becomes 1048576.
        int port;
        int big;
    } cases[] = {
        {"ServerPort = 10051\n", nullptr, 10051, 0},
        {"ServerPort\t=\t10051\r\n", nullptr, 10051, 0},
        {"ServerPort=1024", nullptr, 1024, 0},
        {"ServerPort=65535", nullptr, 65535, 0},
        {"ServerPort=1K", nullptr, 1024, 0},
        {"ServerPort=20K", nullptr, 20480, 0},
        {"Server=a=b\n", "a=b", 0, 0},
        {"Server=\n", "", 0, 0},
        {"Server=first\nServer=second\n", "second", 0, 0},
        {"  \t Server = x # not a comment \t\r\n", "x # not a comment", 0, 0},
        {"# Server=commented\n\n \t \n#\nServer=y\n", "y", 0, 0},
        {"Other=1\ninclude=x\n=\n=value\nServer=z\n", "z", 0, 0},
        {"Server=ab\0cd\nServerPort=2000\n"s, "ab", 2000, 0},
        {prefix + "Server=tail\n", "tail", 0, 0},
        /* the tail of a comment longer than the buffer is comment too, NUL bytes or not */
        {"#" + std::string(2046, 'c') + "Server=127.0.0.9\nServerPort=2000\n", nullptr, 2000, 0},
        {"  #\0"s + std::string(2043, 'c') + "Server=127.0.0.9\nServerPort=2000\n", nullptr, 2000, 0},
        {"Big=2147483647", nullptr, 0, INT_MAX},
        {"Big=0", nullptr, 0, 0},
        {"Big=1M", nullptr, 0, 1048576},
    };

    for (const auto &c : cases) {
        // New settings for each case, so a value from the previous one can't pass as this one's
        // result.
        Settings s;
        auto table = s.table();
        std::string file = dir.write("values.conf", c.content);
        // Not strict, so unknown names such as Other are skipped without a message. SUCCEED
        // without parentheses is the program's return code; GoogleTest's macro of that name needs
        // parentheses to expand.
        std::string err =
            capture_stderr([&] { EXPECT_EQ(SUCCEED, parse_cfg_file(file.c_str(), table.data(), 0, 0)); });
        // Some contents exceed 2000 characters, so failure messages show the start alone.
        std::string shown = c.content.substr(0, 40);
        EXPECT_EQ("", err) << shown;
        // Tells an unset value, which stays null, from "Server=", which stores an empty string.
        if (c.server == nullptr)
            EXPECT_EQ(nullptr, s.server) << shown;
        else
            EXPECT_STREQ(c.server, s.server) << shown;
        EXPECT_EQ(c.port, s.port) << shown;
        EXPECT_EQ(c.big, s.big) << shown;
    }
}

TEST_F(CfgTest, FatalErrorsExitWithStatusOne) {
    const std::string long_line = "Server=" + std::string(2040, 'a') + std::string(953, 'b');
    // Numbers must be refused before they are narrowed. 18014398509481985K is (2^54 + 1) * 2^10 =
    // 2^64 + 1024, which would wrap to the valid port 1024. 4294967297 is 2^32 + 1 and would be
    // cut to 1, and 2147483648 is one more than int can hold.
    struct {
        std::string content;
        int strict;
        int server_mandatory;
        int port_mandatory;
        std::string message; /* FILE stands for the file's name */
    } cases[] = {
        {"# one\nno equals sign here\n", 0, 0, 0,
         "invalid entry [no equals sign here] (not following \"parameter=value\" notation) in config file "
         "[FILE], line 2"},
        {"Unknown \n", 0, 0, 0,
         "invalid entry [Unknown] (not following \"parameter=value\" notation) in config file [FILE], line "
         "1"},
        {"#\n" + long_line + "\n", 0, 0, 0,
         "invalid entry [" + std::string(953, 'b') +
             "] (not following \"parameter=value\" notation) in config file [FILE], line 3"},
        {"ServerPort=10051 # port\n", 0, 0, 0, "wrong value of [ServerPort] in config file [FILE], line 1"},
        {"ServerPort=1023", 0, 0, 0, "wrong value of [ServerPort] in config file [FILE], line 1"},
        {"\nServerPort=65536", 0, 0, 0, "wrong value of [ServerPort] in config file [FILE], line 2"},
        {"ServerPort=1k", 0, 0, 0, "wrong value of [ServerPort] in config file [FILE], line 1"},
        {"ServerPort=", 0, 0, 0, "wrong value of [ServerPort] in config file [FILE], line 1"},
        {"ServerPort=-2000", 0, 0, 0, "wrong value of [ServerPort] in config file [FILE], line 1"},
        {"ServerPort=K", 0, 0, 0, "wrong value of [ServerPort] in config file [FILE], line 1"},
        /* digits times the suffix beyond 64 bits must not wrap into the range (here to 1024) */
        {"ServerPort=18014398509481985K", 0, 0, 0,
         "wrong value of [ServerPort] in config file [FILE], line 1"},
        /* beyond int without an upper bound: refused, not cut to the low 32 bits */
        {"Big=4294967297", 0, 0, 0, "wrong value of [Big] in config file [FILE], line 1"},
        {"Big=2147483648", 0, 0, 0, "wrong value of [Big] in config file [FILE], line 1"},
        {"Big=1T", 0, 0, 0, "wrong value of [Big] in config file [FILE], line 1"},
        {"Server=x\nUnknown=1\n", 1, 0, 0, "unknown parameter [Unknown] in config file [FILE], line 2"},
        {"include=x\n", 1, 0, 0, "unknown parameter [include] in config file [FILE], line 1"},
        {"ServerPort=2000\n", 0, 1, 0, "missing mandatory parameter [Server] in config file [FILE]"},
        {"Big=0\n", 0, 0, 1, "missing mandatory parameter [ServerPort] in config file [FILE]"},
    };

    for (const auto &c : cases) {
        Settings s;
        auto table = s.table(c.server_mandatory, c.port_mandatory);
        std::string file = dir.write("bad.conf", c.content);
        // parse_cfg_file ends the process on these errors, so each case needs a child.
        child_result res = run_in_child([&] { parse_cfg_file(file.c_str(), table.data(), 0, c.strict); });
        std::string expected = c.message;
        // Replaces the first FILE found. A message without that word would make replace throw, so
        // each new case has to contain it.
        expected.replace(expected.find("FILE"), 4, file);
        EXPECT_EQ(1, res.exit_status) << c.content.substr(0, 40);
        EXPECT_EQ(error_line(res.pid, expected), res.err) << c.content.substr(0, 40);
    }
}

TEST_F(CfgTest, TopFileThatCannotBeRead) {
    Settings s;
    // Both entries are mandatory and unset, so the optional call further down can succeed only if
    // the mandatory test is skipped.
    auto table = s.table(1, 1);
    std::string missing = dir.path("missing.conf");

    // The last two arguments are the optional flag and the strict flag. With both at 0 a missing
    // file is fatal.
    child_result res = run_in_child([&] { parse_cfg_file(missing.c_str(), table.data(), 0, 0); });
    EXPECT_EQ(1, res.exit_status);
    EXPECT_EQ(error_line(res.pid, "cannot open config file [" + missing + "]: " + err_text(ENOENT)), res.err);

    /* optional: nothing is read and nothing is tested, not even the mandatory entries */
    std::string err =
        capture_stderr([&] { EXPECT_EQ(SUCCEED, parse_cfg_file(missing.c_str(), table.data(), 1, 0)); });
    EXPECT_EQ("", err);

    /* a directory named as the file is an error, not an empty file */
    std::string sub = dir.mkdir("conf.d");
    res = run_in_child([&] { parse_cfg_file(sub.c_str(), table.data(), 0, 0); });
    EXPECT_EQ(1, res.exit_status);
    // Opening a directory for reading succeeds on Linux and the first read fails with EISDIR,
    // hence "cannot read" here where the missing file gave "cannot open".
    EXPECT_EQ(error_line(res.pid, "cannot read config file [" + sub + "]: " + err_text(EISDIR)), res.err);
}

TEST_F(CfgTest, WithoutFileOnlyTheMandatoryTestRuns) {
    Settings s;
    auto optional_table = s.table();
    // A null file name is allowed even in strict mode. With no mandatory entry there is nothing
    // left to fail.
    EXPECT_EQ(SUCCEED, parse_cfg_file(nullptr, optional_table.data(), 0, 1));

    auto table = s.table(1);
    child_result res = run_in_child([&] { parse_cfg_file(nullptr, table.data(), 0, 0); });
    EXPECT_EQ(1, res.exit_status);
    // With no file to name, the message shows "(none)" in its place.
    EXPECT_EQ(error_line(res.pid, "missing mandatory parameter [Server] in config file [(none)]"), res.err);

    // A value that was set before parsing satisfies the mandatory test. The table doesn't have to
    // be rebuilt, because its row holds the address of this pointer.
    s.server = kvn_strdup(s.server, "set before");
    EXPECT_EQ(SUCCEED, parse_cfg_file(nullptr, table.data(), 0, 0));
}

TEST_F(CfgTest, BadTablesAreProgrammingErrors) {
    EXPECT_DEATH(parse_cfg_file(nullptr, nullptr, 0, 0), "assertion failed: cfg");

    int number = 0;
    char **list = nullptr;
    // 7 is none of the known types. After the other types the parser takes an entry for an integer
    // and asserts it, so a wrong type stops there instead of writing through a pointer of the
    // wrong kind.
    kvn_cfg_param_t unknown_type[] = {{"Name", &number, 7, 0, 0, 0}, {nullptr, nullptr, 0, 0, 0, 0}};
    // A list can't be mandatory: the mandatory test handles strings and integers, and a list runs
    // into the same integer assertion.
    kvn_cfg_param_t mandatory_list[] = {{"List", &list, CFG_TYPE_MULTISTRING, 1, 0, 0},
                                        {nullptr, nullptr, 0, 0, 0, 0}};
    // The bad type is noticed only when a line matches its entry, so the file has to contain that
    // name.
    std::string file = dir.write("names.conf", "Name=1\n");
    EXPECT_DEATH(parse_cfg_file(file.c_str(), unknown_type, 0, 0),
                 "assertion failed: CFG_TYPE_INT == p->type");
    EXPECT_DEATH(parse_cfg_file(nullptr, mandatory_list, 0, 0), "assertion failed: CFG_TYPE_INT == p->type");
}

TEST_F(CfgTest, EveryMatchingEntryReceivesTheValue) {
    char *first = nullptr, *second = nullptr;
    // Starts at a value that differs from both 0 and the 5 in the file, so any store would show.
    int number = 7;
    kvn_cfg_param_t table[] = {
        {"Name", &first, CFG_TYPE_STRING, 0, 0, 0},
        {"Number", &number, CFG_TYPE_INT, 0, 0, 0},
        {"Name", &second, CFG_TYPE_STRING, 0, 0, 0},
        {nullptr, nullptr, 0, 0, 0, 0},
    };
    std::string file = dir.write("twice.conf", "Name=v\nnumber=5\n");
    EXPECT_EQ(SUCCEED, parse_cfg_file(file.c_str(), table, 0, 0));
    EXPECT_STREQ("v", first);
    EXPECT_STREQ("v", second);
    EXPECT_EQ(7, number); /* names are compared case-sensitively; the default stays */
    // No Settings object owns these two strings, so the test frees them. They are separate
    // allocations, one for each entry.
    std::free(first);
    std::free(second);
}

TEST_F(CfgTest, DebugLinesShowEveryParameter) {
    Settings s;
    auto table = s.table();
    std::string file = dir.write("debug.conf", "Server = x\nOther=y\n");
    ostrel_set_log_level(LOG_LVL_DEBUG);
    std::string err = capture_stderr([&] { parse_cfg_file(file.c_str(), table.data(), 0, 0); });
    // The level is global. It is put back before the comparisons, as debug lines would break the
    // exact output expected by later tests.
    ostrel_set_log_level(LOG_LVL_WARN);
    long pid = getpid();
    // A matched parameter gives two lines, one when it is read and one when it is accepted. Other
    // has no entry in the table and gives just the first. The names and values appear with their
    // surrounding blanks removed.
    EXPECT_EQ(error_line(pid, "DEBUG: cfg: para: [Server] val [x]") +
                  error_line(pid, "DEBUG: accepted configuration parameter: 'Server' = 'x'") +
                  error_line(pid, "DEBUG: cfg: para: [Other] val [y]"),
              err);
}

TEST_F(CfgTest, SelfInclusionStopsAtTheTenthLevel) {
    Settings s;
    auto table = s.table();
    // The name is needed before the file exists, because the content refers to it.
    std::string self = dir.path("self.conf");
    dir.write("self.conf", "Seen=1\nInclude = " + self + "\nServerPort=2000\n");

    int ret = 0;
    std::string err = capture_stderr([&] { ret = parse_cfg_file(self.c_str(), table.data(), 0, 0); });
    // Too deep an inclusion isn't fatal: the call returns FAIL, and the process goes on.
    EXPECT_EQ(FAIL, ret);
    EXPECT_EQ(error_line(getpid(), "Recursion detected! Skipped processing of '" + self + "'."), err);
    // The top file counts as level one. Ten levels store their "1" before reaching the Include
    // line, and the eleventh is refused before any of its lines is read.
    EXPECT_EQ(std::vector<std::string>(10, "1"), s.seen_list());
    EXPECT_EQ(0, s.port); /* every level stopped at its Include line */
}

TEST_F(CfgTest, MissingInclusionStopsEveryIncludingFile) {
    Settings s;
    auto table = s.table(1);
    std::string missing = dir.path("missing.conf");
    // The line behind the Include shows whether reading went on after the failure; neither "mid
    // after" nor "top after" may be stored.
    std::string mid = dir.write("mid.conf", "Seen=mid\nInclude=" + missing + "\nSeen=mid after\n");
    std::string top = dir.write("top.conf", "Server=x\nInclude=" + mid + "\nSeen=top after\n");

    int ret = 0;
    std::string err = capture_stderr([&] { ret = parse_cfg_file(top.c_str(), table.data(), 0, 0); });
    // The failure passes from the missing file through mid.conf to top.conf, and both stop at
    // their Include lines. What they had stored before stays.
    EXPECT_EQ(FAIL, ret);
    /* the error line printer adds its own line end to the message's, so an empty line follows */
    EXPECT_EQ(error_line(getpid(), missing + ": " + err_text(ENOENT) + "\n"), err);
    EXPECT_EQ(std::vector<std::string>{"mid"}, s.seen_list());
    EXPECT_STREQ("x", s.server);

    /* the mandatory test still runs after a failed inclusion */
    Settings unset;
    // A second, empty object is needed, since the first already has its Server value and would
    // pass the mandatory test.
    auto unset_table = unset.table(1);
    std::string no_server = dir.write("no_server.conf", "Include=" + missing + "\n");
    // Two messages are expected in this order: first the failed inclusion, which alone would give
    // FAIL, then the missing entry, which ends the process with status 1.
    child_result res = run_in_child([&] { parse_cfg_file(no_server.c_str(), unset_table.data(), 0, 0); });
    EXPECT_EQ(1, res.exit_status);
    EXPECT_EQ(
        error_line(res.pid, missing + ": " + err_text(ENOENT) + "\n") +
            error_line(res.pid, "missing mandatory parameter [Server] in config file [" + no_server + "]"),
        res.err);
}

TEST_F(CfgTest, MandatoryValueMayComeFromAnIncludedFile) {
    Settings s;
    auto table = s.table(1, 1);
    std::string inner = dir.write("inner.conf", "ServerPort=3000\n");
    std::string top = dir.write("top.conf", "Include=" + inner + "\nServer=x\n");
    // Mandatory entries are tested once the top file has been read, not after each inclusion:
    // Server is still unset when inner.conf ends. Strict mode accepts "Include" as a keyword,
    // whereas the lower-case "include" is refused there as unknown.
    EXPECT_EQ(SUCCEED, parse_cfg_file(top.c_str(), table.data(), 0, 1));
    EXPECT_EQ(3000, s.port);
    EXPECT_STREQ("x", s.server);
}

TEST_F(CfgTest, DirectoryInclusionReadsItsRegularFiles) {
    std::string conf_d = dir.mkdir("conf.d");
    dir.write("conf.d/a.conf", "Seen=a\n");
    dir.write("conf.d/.hidden", "Seen=hidden\n");
    dir.write("conf.d/b.conf", "Seen=b\nServerPort=4000\n");
    // Subdirectories aren't entered, neither directly nor through the symbolic link made below, so
    // "sub" must not turn up in the list.
    dir.mkdir("conf.d/sub");
    dir.write("conf.d/sub/c.conf", "Seen=sub\n");
    std::string outside = dir.write("outside.conf", "Seen=link\n");
    // A link to a regular file is read like the file itself.
    ASSERT_EQ(0, symlink(outside.c_str(), dir.path("conf.d/link.conf").c_str()));
    // A dangling link found in a directory is passed over in silence, unlike a missing file that
    // an Include line names.
    ASSERT_EQ(0, symlink(dir.path("nowhere").c_str(), dir.path("conf.d/dangling").c_str()));
    ASSERT_EQ(0, symlink(dir.path("conf.d/sub").c_str(), dir.path("conf.d/subdir_link").c_str()));
    // Opening a FIFO for reading blocks until a writer appears, so it has to be recognised by its
    // type. An attempt to read it would hang this test.
    ASSERT_EQ(0, mkfifo(dir.path("conf.d/fifo").c_str(), 0644));

    /* the files are read in the order the system lists them */
    const std::map<std::string, std::string> values = {
        {"a.conf", "a"}, {".hidden", "hidden"}, {"b.conf", "b"}, {"link.conf", "link"}};
    std::vector<std::string> expected;
    // Walks the directory, which is not changed in between, to learn the system's order. Entries
    // absent from the map are the ones the parser has to skip.
    for (const auto &entry : fs::directory_iterator(conf_d)) {
        auto it = values.find(entry.path().filename().string());
        if (it != values.end())
            expected.push_back(it->second);
    }

    Settings s;
    auto table = s.table();
    std::string top = dir.write("top.conf", "Include=" + conf_d + "\nServer=after\n");
    int ret = 0;
    // Strict mode and an empty error output together show that the skipped entries count neither
    // as errors nor as a failed inclusion.
    std::string err = capture_stderr([&] { ret = parse_cfg_file(top.c_str(), table.data(), 0, 1); });
    EXPECT_EQ(SUCCEED, ret);
    EXPECT_EQ("", err);
    EXPECT_EQ(expected, s.seen_list());
    EXPECT_EQ(4000, s.port);
    // The line behind the Include was read, so a directory that succeeds doesn't stop the
    // including file.
    EXPECT_STREQ("after", s.server);
}

TEST_F(CfgTest, DirectoryIncludingItselfEnds) {
    std::string conf_d = dir.mkdir("conf.d");
    // Both files include their own directory, so the walk would branch at each level if a refused
    // inclusion didn't stop it: 2 + 4 + ... + 512 = 1022 stored values instead of 9.
    dir.write("conf.d/a.conf", "Seen=a\nInclude=" + conf_d + "\n");
    dir.write("conf.d/b.conf", "Seen=b\nInclude=" + conf_d + "\n");

    Settings s;
    auto table = s.table();
    std::string top = dir.write("top.conf", "Include=" + conf_d + "\n");
    int ret = 0;
    std::string err = capture_stderr([&] { ret = parse_cfg_file(top.c_str(), table.data(), 0, 0); });
    EXPECT_EQ(FAIL, ret);
    /* the first file of each level goes one deeper; the eleventh level is refused and the walk stops */
    EXPECT_EQ(9u, s.seen_list().size());
    // The search text ends at the slash for the same reason: the name of the refused file depends
    // on the listing order.
    EXPECT_NE(std::string::npos, err.find("Recursion detected! Skipped processing of '" + conf_d + "/"));
}

TEST_F(CfgTest, FatalErrorInsideInclusionsClosesEverything) {
    std::string conf_d = dir.mkdir("conf.d");
    // Port 1 is below the lower bound of 1024. The error strikes inside inner.conf, reached from
    // top.conf by way of the directory and a.conf, so the including files have to be unwound as
    // well.
    std::string inner = dir.write("inner.conf", "Server=inner\nServerPort=1\n");
    dir.write("conf.d/a.conf", "Seen=a\nInclude=" + inner + "\n");
    std::string top = dir.write("top.conf", "Include=" + conf_d + "\nSeen=top\n");

    Settings s;
    auto table = s.table();
    // Taken before the call and compared after it. capture_stderr closes the descriptors it opens,
    // so a difference would come from the parser.
    int before = open_descriptors();
    int ret = 0;
    // kvn_cfg_parse reports a fatal error through its return value where parse_cfg_file exits.
    // That lets the test stay in this process and count its descriptors.
    std::string err = capture_stderr([&] { ret = kvn_cfg_parse(top.c_str(), table.data(), 0, 0); });
    EXPECT_EQ(KVN_CFG_FATAL, ret);
    EXPECT_EQ(before, open_descriptors());
    EXPECT_EQ(error_line(getpid(), "wrong value of [ServerPort] in config file [" + inner + "], line 2"),
              err);
    /* values read before the error stay stored */
    EXPECT_STREQ("inner", s.server);
    // "top" is missing because a fatal error also ends the reading of the including files.
    EXPECT_EQ(std::vector<std::string>{"a"}, s.seen_list());

    /* the same error through parse_cfg_file ends the process with status 1 */
    child_result res = run_in_child([&] { parse_cfg_file(top.c_str(), table.data(), 0, 0); });
    EXPECT_EQ(1, res.exit_status);
}

TEST_F(CfgTest, UnreadableInclusionTargets) {
    std::string locked_dir = dir.mkdir("locked.d");
    dir.write("locked.d/a.conf", "Seen=a\n");
    std::string readable_d = dir.mkdir("readable.d");
    std::string locked_file = dir.write("readable.d/locked.conf", "Seen=locked\n");
    // Mode 0 takes away reading and searching. This one is set on the directory, the next on a
    // file in a directory that itself stays readable, since the parser treats the two cases
    // differently.
    ASSERT_EQ(0, chmod(locked_dir.c_str(), 0));
    ASSERT_EQ(0, chmod(locked_file.c_str(), 0));
    std::string top_dir = dir.write("top_dir.conf", "Seen=top\nInclude=" + locked_dir + "\nSeen=after\n");
    std::string top_file = dir.write("top_file.conf", "Include=" + readable_d + "\n");

    /* permissions bind only an unprivileged process */
    auto unprivileged = [] {
        // Root passes permission checks, so a test run as root has to give up its rights first.
        // This happens in the child alone; the parent keeps its identity and can still clean up.
        if (geteuid() == 0) {
            const struct passwd *nobody = getpwnam("nobody");
            // The group has to change first, because after setuid the process may no longer be
            // allowed to change it. Exit status 98 marks a failed switch and can't be taken for a
            // parser result.
            if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
                _exit(98);
        }
    };
    Settings s;
    auto table = s.table();

    /* an unreadable directory is a failed inclusion: the including file stops, the call returns FAIL */
    child_result res = run_in_child([&] {
        unprivileged();
        int ret = parse_cfg_file(top_dir.c_str(), table.data(), 0, 0);
        // The stored values exist only in the child, so they are compared here and reported
        // through the exit status: 0 when FAIL was returned and just "top" was stored, 2
        // otherwise.
        _exit(ret == FAIL && s.seen_list() == std::vector<std::string>{"top"} ? 0 : 2);
    });
    EXPECT_EQ(0, res.exit_status);
    EXPECT_EQ(error_line(res.pid, locked_dir + ": " + err_text(EACCES) + "\n"), res.err);

    /* an included file that cannot be opened is fatal */
    res = run_in_child([&] {
        unprivileged();
        parse_cfg_file(top_file.c_str(), table.data(), 0, 0);
    });
    // Status 1 comes from the parser's fatal error. Had parse_cfg_file returned, the child would
    // have ended with 99.
    EXPECT_EQ(1, res.exit_status);
    EXPECT_EQ(error_line(res.pid, "cannot open config file [" + locked_file + "]: " + err_text(EACCES)),
              res.err);
    // Without read and search permission an unprivileged user couldn't empty the directory in
    // ~TempDir. The locked file can stay as it is, since removing a file needs rights on its
    // directory only.
    chmod(locked_dir.c_str(), 0755);
}

/* The sender's settings: only the gaps that the command line left are filled from the file. */
class SenderConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        progname = "cfg_test";
    }
    // The settings are globals that outlive the fixture, so strings left by one test would look
    // like command-line values to the next.
    void TearDown() override {
        kvn_free(CONFIG_FILE);
        kvn_free(SENDER_SERVER);
        kvn_free(SENDER_SOURCE_IP);
        kvn_free(SENDER_HOSTNAME);
    }
    TempDir dir;
};

TEST_F(SenderConfigTest, FillsWhatTheCommandLineLeftUnset) {
    struct {
        // A list from the file is cut at the first comma, so "a,b,c" gives "a" and ",b" gives an
        // empty string that still counts as set.
        const char *content;
        // A command-line value is kept whole, even "p,q" with its comma, and the file's value for
        // the same setting is ignored.
        const char *cli_server, *cli_source_ip, *cli_hostname; /* nullptr: not given */
        // 0 means that no port was given. Any file value then replaces it, while 20000 withstands
        // the file's 30000.
        int cli_port;
        // The expected results. In the last case they all stay null: names that the sender has no
        // use for, such as DBName, are accepted without a message.
        const char *server, *source_ip, *hostname;
        int port;
    } cases[] = {
        {"Server=a,b,c\n", nullptr, nullptr, nullptr, 0, "a", nullptr, nullptr, 0},
        {"Server=,b\n", nullptr, nullptr, nullptr, 0, "", nullptr, nullptr, 0},
        {"Server=\n", nullptr, nullptr, nullptr, 0, "", nullptr, nullptr, 0},
        {"Server=y\n", "x", nullptr, nullptr, 0, "x", nullptr, nullptr, 0},
        {"Server=y\n", "p,q", nullptr, nullptr, 0, "p,q", nullptr, nullptr, 0},
        {"ServerPort=30000\n", "x", nullptr, nullptr, 20000, "x", nullptr, nullptr, 20000},
        {"ServerPort=30000\n", "x", nullptr, nullptr, 0, "x", nullptr, nullptr, 30000},
        {"ServerPort=20K\n", "x", nullptr, nullptr, 0, "x", nullptr, nullptr, 20480},
        {"Hostname=web1\nSourceIP=127.0.0.2\n", "x", nullptr, nullptr, 0, "x", "127.0.0.2", "web1", 0},
        {"Hostname=web1\nSourceIP=127.0.0.2\n", "x", "127.0.0.3", "cli", 0, "x", "127.0.0.3", "cli", 0},
        {"LogFile=/tmp/x.log\nDBName=other\nStartPollers=5\n", nullptr, nullptr, nullptr, 0, nullptr, nullptr,
         nullptr, 0},
    };

    for (const auto &c : cases) {
        std::string file = dir.write("sender.conf", c.content);
        // Passing the old pointer lets each round replace the file name of the round before.
        CONFIG_FILE = kvn_strdup(CONFIG_FILE, file.c_str());
        // All three texts are set or cleared explicitly, since the sender takes null to mean that
        // the command line gave nothing.
        SENDER_SERVER = c.cli_server != nullptr ? kvn_strdup(SENDER_SERVER, c.cli_server) : nullptr;
        SENDER_SOURCE_IP =
            c.cli_source_ip != nullptr ? kvn_strdup(SENDER_SOURCE_IP, c.cli_source_ip) : nullptr;
        SENDER_HOSTNAME = c.cli_hostname != nullptr ? kvn_strdup(SENDER_HOSTNAME, c.cli_hostname) : nullptr;
        // The port is not a global like the texts; sender_read_config gets its address and changes
        // it in place.
        int port = c.cli_port;

        std::string err = capture_stderr([&] { sender_read_config(&port); });
        EXPECT_EQ("", err) << c.content;

        // Keeps "not set" apart from "set to an empty string", which the cases with an empty
        // server depend on.
        auto expect_text = [&](const char *expected, const char *actual, const char *what) {
            if (expected == nullptr)
                EXPECT_EQ(nullptr, actual) << what << " for " << c.content;
            else
                EXPECT_STREQ(expected, actual) << what << " for " << c.content;
        };
        expect_text(c.server, SENDER_SERVER, "server");
        expect_text(c.source_ip, SENDER_SOURCE_IP, "source address");
        expect_text(c.hostname, SENDER_HOSTNAME, "host name");
        EXPECT_EQ(c.port, port) << c.content;

        // Releases this round's strings before the next round assigns the pointers again, possibly
        // to null.
        kvn_free(SENDER_SERVER);
        kvn_free(SENDER_SOURCE_IP);
        kvn_free(SENDER_HOSTNAME);
    }
}

TEST_F(SenderConfigTest, ValuesBeforeAFailedInclusionAreUsed) {
    std::string missing = dir.path("missing.conf");
    // Hostname stands behind the failed inclusion and must stay unset, while Server in front of it
    // is kept.
    std::string file = dir.write("sender.conf", "Server=s\nInclude=" + missing + "\nHostname=h\n");
    CONFIG_FILE = kvn_strdup(CONFIG_FILE, file.c_str());
    int port = 0;
    // The failed inclusion is reported but doesn't end the process, so the call can run here
    // without a child.
    std::string err = capture_stderr([&] { sender_read_config(&port); });
    EXPECT_EQ(error_line(getpid(), missing + ": " + err_text(ENOENT) + "\n"), err);
    EXPECT_STREQ("s", SENDER_SERVER);
    EXPECT_EQ(nullptr, SENDER_HOSTNAME);
}

} // namespace
