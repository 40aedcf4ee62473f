/*
 * Checks the velk logging calls by routing each emitted line into a global vector through a
 * console sink, then comparing it with expected text. The fixture clears the vector and enables
 * the sink and verbose mode before each test, then resets both, so each test sees only its own
 * lines.
 */
#include "velk_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_lines;

// Each log call delivers one complete line, trailing newline included.
void capture(const char* line) { g_lines.emplace_back(line); }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        velk::set_console_sink(capture);
        velk::set_verbose(true);
    }
    void TearDown() override {
        velk::set_console_sink(nullptr);
        velk::set_verbose(false);
    }
};

TEST_F(LogTest, TagPadding) {
    velk::log_tag("corvale", "x");
    velk::log_tag("sliding", "%d tiles", 27);
    velk::log_tag("abcdefgh", "y");
    velk::log_tag("abcdefghi", "z");
    velk::log_tag("", "e");
    velk::log_warn("w %s", "1");
    velk::log_hint("100%% sure");
    velk::log_cont("more");
    // Tags are bracketed and padded to eleven columns, with at least one space after longer tags;
    // continuation lines indent eleven spaces, and %% prints one percent sign.
    const std::vector<std::string> want = {
        "[corvale]  x\n", "[sliding]  27 tiles\n", "[abcdefgh] y\n", "[abcdefghi] z\n",
        "[]         e\n", "[warn]     w 1\n",     "[hint]     100% sure\n", "           more\n",
    };
    EXPECT_EQ(g_lines, want);
}

TEST_F(LogTest, ProgressBar) {
    velk::log_progress("sliding", 3, 8);
    velk::log_progress("sliding", 0, 8);
    velk::log_progress("sliding", 8, 8);
    velk::log_progress("sliding", 1, 0);
    velk::log_progress("sliding", 9, 8);
    // The bar has 20 cells: 3/8 fills 7 and shows 38%; a zero total prints nothing, and 9/8 keeps
    // the bar full while the percent exceeds 100.
    const std::vector<std::string> want = {
        "[sliding]  [#######-------------] 3/8 (38%)\n",
        "[sliding]  [--------------------] 0/8 (0%)\n",
        "[sliding]  [####################] 8/8 (100%)\n",
        "[sliding]  [####################] 9/8 (112%)\n",
    };
    EXPECT_EQ(g_lines, want);
}

TEST_F(LogTest, VerbosityGatesAllButWarningsAndHints) {
    velk::set_verbose(false);
    EXPECT_FALSE(velk::verbose());
    velk::log_tag("corvale", "x");
    velk::log_cont("x");
    velk::log_progress("sliding", 1, 2);
    velk::log_warn("w");
    velk::log_hint("h");
    // With verbose off, only warnings and hints reach the sink.
    const std::vector<std::string> want = {"[warn]     w\n", "[hint]     h\n"};
    EXPECT_EQ(g_lines, want);
}

TEST_F(LogTest, LongMessageIsCut) {
    const std::string big(5000, 'a');
    velk::log_tag("corvale", "%s", big.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    // The message is cut to 4095 characters, but the tag and newline are still added.
    EXPECT_EQ(g_lines[0], "[corvale]  " + std::string(4095, 'a') + "\n");
}

}  // namespace
