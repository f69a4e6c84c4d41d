// The logging calls on the console: the level filter, the prefixes and the error-line head.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "log.h"

namespace {

std::string logged(int level, const char *text) {
    testing::internal::CaptureStderr();
    ostrel_log(level, "%s", text);
    return testing::internal::GetCapturedStderr();
}

std::string head() {
    return "logtest [" + std::to_string(getpid()) + "]: ";
}

class ConsoleLog : public testing::Test {
protected:
    void SetUp() override {
        progname = "logtest";
    }
    void TearDown() override {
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
    EXPECT_EQ(line, head() + "Warning: " + std::string(65535, 'a') + "\n");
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
