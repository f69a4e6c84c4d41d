// SPDX-License-Identifier: MIT
// The lines of the unsent file: every value that fits the reader's limits comes back from its line
// through the timestamped line rules unchanged, and the file is written whole, with mode 0600.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "log.h"
#include "sender.h"

namespace {

// Shared by the tests. Its fields are compared only after an ASSERT on the parse, so a failed
// parse cannot pass on an earlier result.
sender_line_t parsed;

struct Unsent : testing::Test {
    sender_unsent_t lines = {};
    // mkstemp replaces the X's in place, so this must be a writable array.
    char name[32] = "/tmp/unsent_test.XXXXXX";

    void SetUp() override {
        ostrel_open_log(LOG_DEST_CONSOLE, LOG_LVL_EMPTY, nullptr);
        int fd = mkstemp(name);
        ASSERT_NE(-1, fd);
        close(fd);
        SENDER_UNSENT_FILE = name;
        SENDER_HOSTNAME = nullptr;
    }
    void TearDown() override {
        sender_unsent_free(&lines);
        unlink(name);
        // The setting points into this fixture object, which is destroyed after the test.
        SENDER_UNSENT_FILE = nullptr;
    }

    // The one line of the record, without its line end.
    std::string line() const {
        std::string text(lines.text, lines.offset);
        EXPECT_EQ('\n', text.back());
        text.pop_back();
        EXPECT_EQ(std::string::npos, text.find('\n'));
        return text;
    }
    // the lines written, read back in place as the sender reads its input
    std::string held;
    int parse_line() {
        held = line();
        return sender_parse_line(held.data(), held.size(), 1, 1, &parsed);
    }
};

std::string random_text(std::mt19937 &random, size_t max_len) {
    static const std::string alphabet[] = {
        " ", "\t", "\"", "\\", "n", "\n", "\r", "x", "-", "\xc3\xa9", "\xf0\x9f\x98\x80"};
    std::string text;
    // The length counts bytes and is checked before each append, so a four-byte character can
    // overshoot: with n = 12, 11 bytes may grow to 15. The text is never empty.
    for (size_t n = 1 + random() % max_len; text.size() < n;)
        text += alphabet[random() % std::size(alphabet)];
    return text;
}

TEST_F(Unsent, LinesReadBackThroughTheLineRules) {
    std::mt19937 random(5);
    for (int i = 0; i < 5000; i++) {
        std::string host = random_text(random, 12), key = random_text(random, 12),
                    clock = std::to_string(random()), value = random_text(random, 40);
        if ("-" == host)
            continue;
        while (!value.empty() && ('\r' == value.back() || '\n' == value.back()))
            value.pop_back();
        if (value.empty())
            continue;
        SCOPED_TRACE(testing::PrintToString(host + "|" + key + "|" + clock + "|" + value));

        sender_unsent_clean(&lines);
        sender_unsent_add(&lines, host.c_str(), key.c_str(), clock.c_str(), value.c_str(), i + 1);
        EXPECT_EQ(0, lines.unreadable);
        ASSERT_EQ(SUCCEED, parse_line());
        EXPECT_EQ(host, parsed.host);
        EXPECT_EQ(key, parsed.key);
        EXPECT_EQ(clock, parsed.clock);
        EXPECT_EQ(value, parsed.value);
    }
}

TEST_F(Unsent, TheLimitsOfTheReader) {
    const std::string field(2047, 'k'), value(65535 - 2 * 2047 - 3 - 10, 'v'), ts = "1234567890";
    struct {
        const char *name;
        std::string host, key, clock, value;
        bool reads_back;
    } cases[] = {
        {"longest fields and line", field, field, ts, value, true},
        {"a host too long", field + "h", "k", ts, "v", false},
        {"a key too long", "h", field + "k", ts, "v", false},
        {"a line too long", field, field, ts, value + "v", false},
        {"a value of quotes that only fits plain", "h", "k", ts, std::string(65535 - 16, '"').insert(0, "v"),
         true},
        {"the longest timestamp", "h", "k", std::string(11, '0') + "18446744073709551615", "v", true},
        {"a timestamp too long", "h", "k", std::string(32, '1'), "v", false},
        {"an empty timestamp", "h", "k", "", "v", false},
        {"a timestamp that is not a number", "h", "k", "12abc", "v", false},
        {"the host -", "-", "k", ts, "v", false},
        {"an empty host", "", "k", ts, "v", false},
        {"an empty key", "h", "", ts, "v", false},
        {"an empty value", "h", "k", ts, "", false},
        {"a value ending in a carriage return", "h", "k", ts, "v\r", false},
        {"a value ending in a line feed", "h", "k", ts, "v\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sender_unsent_clean(&lines);
        sender_unsent_add(&lines, c.host.c_str(), c.key.c_str(), c.clock.c_str(), c.value.c_str(), 1);
        EXPECT_EQ(c.reads_back ? 0 : 1, lines.unreadable);
        if (c.reads_back) {
            ASSERT_EQ(SUCCEED, parse_line());
            EXPECT_EQ(c.value, parsed.value);
        }
    }
}

TEST_F(Unsent, ValuesWithoutTimestampGetTheTimeNow) {
    time_t before = time(nullptr);
    sender_unsent_add(&lines, "h", "k", nullptr, "v", 0);
    ASSERT_EQ(SUCCEED, parse_line());
    EXPECT_LE(before, std::stoll(parsed.clock));
    EXPECT_GE(time(nullptr), std::stoll(parsed.clock));
}

TEST_F(Unsent, TheFileIsCreatedPrivateAndAppended) {
    // mkstemp has already created the file with mode 0600; without removing it, the mode check
    // would not test what the open sets.
    unlink(name);
    sender_unsent_open();
    ASSERT_TRUE(sender_unsent_enabled());
    struct stat st;
    ASSERT_EQ(0, stat(name, &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    sender_unsent_add(&lines, "h", "k", "1", "a b", 1);
    // The spaces in the key and at the start of the value force quotes, while "a b" above stays
    // plain as the last field.
    sender_unsent_add(&lines, "h", "k k", "2", " c", 2);
    sender_unsent_write(&lines);
    EXPECT_EQ(0, lines.count);
    // A second batch shows that a write appends to the file and does not repeat the records
    // already written.
    sender_unsent_add(&lines, "h", "k", "3", "d", 3);
    sender_unsent_write(&lines);
    // The capture must start before the close, which reports the total over both writes: 2 + 1 =
    // 3.
    testing::internal::CaptureStderr();
    EXPECT_EQ(SUCCEED, sender_unsent_close());
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              errors.find("]: 3 values were not sent; written to [" + std::string(name) + "]\n"))
        << errors;
    EXPECT_FALSE(sender_unsent_enabled());

    std::ifstream in(name);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ("h k 1 a b\nh \"k k\" 2 \" c\"\nh k 3 d\n", content.str());
}

TEST_F(Unsent, AFileThatCannotTakeTheValuesEndsTheStart) {
    // A directory, a device that is not a regular file, and a path whose parent does not exist.
    const char *cases[] = {"/", "/dev/null", "/nonexistent-directory/unsent"};
    for (const char *path : cases) {
        SCOPED_TRACE(path);
        SENDER_UNSENT_FILE = const_cast<char *>(path);
        // The open runs in a child process, so its exit leaves the loop running. The brackets are
        // escaped because the message is matched as a regular expression.
        EXPECT_EXIT(sender_unsent_open(), testing::ExitedWithCode(1),
                    std::string("cannot use \\[") + path + "\\] for the values that are not sent: ");
    }
}

} // namespace
