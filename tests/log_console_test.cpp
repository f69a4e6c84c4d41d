// SPDX-License-Identifier: MIT
// The logging calls on the console: the level filter, the prefixes and the error-line head.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "log.h"

namespace {

// Captures what a single ostrel_log call writes to standard error. The text travels through "%s",
// so a percent sign in it is not read as a conversion. An empty result means the level filter
// dropped the message.
std::string logged(int level, const char *text) {
    testing::internal::CaptureStderr();
    ostrel_log(level, "%s", text);
    return testing::internal::GetCapturedStderr();
}

// Built at run time, as the process id differs from run to run. The name has to match the progname
// given in SetUp.
std::string head() {
    return "logtest [" + std::to_string(getpid()) + "]: ";
}

class ConsoleLog : public testing::Test {
protected:
    void SetUp() override {
        progname = "logtest";
    }
    void TearDown() override {
        // The level outlives a test, so the changes made by LevelFilter are put back here for
        // whichever test runs next.
        ostrel_set_log_level(LOG_LVL_WARN);
    }
};

TEST_F(ConsoleLog, PrefixesByLevel) {
    ostrel_open_log(LOG_DEST_CONSOLE, LOG_LVL_DEBUG, nullptr);
    EXPECT_EQ(logged(LOG_LVL_CRIT, "m"), head() + "ERROR: m\n");
    EXPECT_EQ(logged(LOG_LVL_ERR, "m"), head() + "Error: m\n");
    EXPECT_EQ(logged(LOG_LVL_WARN, "m"), head() + "Warning: m\n");
    EXPECT_EQ(logged(LOG_LVL_DEBUG, "m"), head() + "DEBUG: m\n");
    EXPECT_EQ(logged(LOG_LVL_INFO, "m"), head() + "m\n");
}

TEST_F(ConsoleLog, LevelFilter) {
    // A message passes when it is at least as severe as the current level: a warning log shows
    // CRIT, a critical one drops ERR. Two levels stand outside that order: INFO passes even at
    // EMPTY, and a message of level EMPTY is dropped even at DEBUG.
    struct {
        int current, level;
        bool shown;
    } cases[] = {
        {LOG_LVL_WARN, LOG_LVL_DEBUG, false},  {LOG_LVL_WARN, LOG_LVL_WARN, true},
        {LOG_LVL_WARN, LOG_LVL_CRIT, true},    {LOG_LVL_CRIT, LOG_LVL_ERR, false},
        {LOG_LVL_EMPTY, LOG_LVL_CRIT, false},  {LOG_LVL_EMPTY, LOG_LVL_INFO, true},
        {LOG_LVL_DEBUG, LOG_LVL_EMPTY, false}, {LOG_LVL_EMPTY, LOG_LVL_EMPTY, false},
    };
    for (const auto &c : cases) {
        ostrel_set_log_level(c.current);
        EXPECT_EQ(!logged(c.level, "x").empty(), c.shown) << c.current << " " << c.level;
    }
}

TEST_F(ConsoleLog, LongMessagesAreCut) {
    ostrel_set_log_level(LOG_LVL_WARN);
    std::string text(70000, 'a');
    std::string line = logged(LOG_LVL_WARN, text.c_str());
    // Of 70000 characters 65535 are kept. The head, the prefix and the line feed come on top of
    // that count.
    EXPECT_EQ(line, head() + "Warning: " + std::string(65535, 'a') + "\n");
}

/* Processes writing to one standard error (a pipe here) interleave whole lines only: each line leaves in
 * one write. */
TEST_F(ConsoleLog, LinesOfSeveralProcessesStayWhole) {
    constexpr int writers = 4, lines = 200;
    // With its head a line stays below 4096 bytes, the size up to which Linux keeps one write to a
    // pipe in one piece.
    constexpr size_t width = 3000;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::fflush(stderr);
    pid_t pids[writers];
    for (int w = 0; w < writers; w++) {
        pids[w] = fork();
        ASSERT_LE(0, pids[w]);
        if (0 == pids[w]) {
            close(fds[0]);
            dup2(fds[1], STDERR_FILENO);
            const std::string text(width, static_cast<char>('a' + w));
            for (int i = 0; i < lines; i++)
                kvn_error("%s", text.c_str());
            _exit(0);
        }
    }
    // While the parent holds a write end, fgetc would never report the end of the input.
    close(fds[1]);
    FILE *in = fdopen(fds[0], "r");
    ASSERT_NE(nullptr, in);
    std::string line;
    int count = 0, broken = 0;
    for (int c; EOF != (c = std::fgetc(in));) {
        if ('\n' != c) {
            line += static_cast<char>(c);
            continue;
        }
        const size_t colon = line.find("]: ");
        const std::string text = std::string::npos == colon ? line : line.substr(colon + 3);
        if (width != text.size() || std::string(width, text[0]) != text)
            broken++;
        count++;
        line.clear();
    }
    std::fclose(in);
    // Waiting comes after reading: about 2.4 MB does not fit in a pipe, so the writers would block
    // and never exit.
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    EXPECT_EQ(writers * lines, count);
    EXPECT_EQ(0, broken);
}

TEST_F(ConsoleLog, EmptyLevelOpensNothing) {
    char dir[] = "/tmp/ostrel-logtest-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/x.log";
    EXPECT_EQ(ostrel_open_log(LOG_DEST_FILE, LOG_LVL_EMPTY, file.c_str()), SUCCEED);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    ostrel_set_log_level(LOG_LVL_WARN);
    EXPECT_EQ(logged(LOG_LVL_WARN, "still here"), head() + "Warning: still here\n");
    rmdir(dir);
}

} // namespace
