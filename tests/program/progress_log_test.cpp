// Progress lines for a log: with --log-progress the run writes one plain line on standard error
// every interval and one at the end, in one fixed layout, whether standard error is a pipe or a
// terminal; standard output stays what it is without the option.
#include "tolmir/seed/progress_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/seed_output.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;

struct ProgressFields {
    std::uint64_t done, total, downloaded, not_found, skipped, failed;
    std::string pct, eta;
};

// The fields of every line of `text` that starts with "progress "; a line of another layout
// fails the test.
std::vector<ProgressFields> progress_lines(const std::string& text) {
    static const std::regex layout(
        R"(progress done=(\d+) total=(\d+) pct=(\d+\.\d) downloaded=(\d+) not_found=(\d+) )"
        R"(skipped=(\d+) failed=(\d+) tiles_per_s=\d+ mb_per_s=\d+\.\d elapsed_s=\d+ )"
        R"(eta_s=(\d+|unknown))");
    std::vector<ProgressFields> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("progress ", 0) != 0) continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, layout)) << line;
        if (m.empty()) continue;
        const auto n = [&](int i) { return std::stoull(m[i].str()); };
        lines.push_back({n(1), n(2), n(4), n(5), n(6), n(7), m[3].str(), m[8].str()});
    }
    return lines;
}

class ProgressLogRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // 16 tiles at zoom 12, one of them not found and one failing, each answered after a
        // pause, one at a time: a run of about half a second.
        testing::Step slow;
        slow.delay = 30ms;
        upstream.set_default(slow);
        testing::Step missing = slow;
        missing.status = 404;
        upstream.script("/12/2140/1431.png", {missing});
        testing::Step refused = slow;
        refused.status = 400;
        upstream.script("/12/2141/1431.png", {refused});
        seed = testing::tile_box(12, 2140, 1430, 4, 4);
    }

    void write_config(const testing::TempDir& dir) const {
        testing::write_seed_config(dir.path(), upstream.url("/{z}/{x}/{y}.png"), seed, 1);
    }

    testing::FakeUpstream upstream;
    SeedConfig seed;
};

TEST_F(ProgressLogRun, LinesEveryIntervalAndAtTheEndWithTheRunsCounts) {
    testing::TempDir plain_dir;
    write_config(plain_dir);
    const auto plain =
        testing::run_program({TOLSOW_BIN, "-l", "osm"}, {{"NO_COLOR", "1"}}, plain_dir.path(), 30s);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(progress_lines(plain.err).empty()) << plain.err;

    testing::TempDir dir;
    write_config(dir);
    const auto run = testing::run_program({TOLSOW_BIN, "-l", "osm", "--log-progress", "0.05"},
                                          {{"NO_COLOR", "1"}}, dir.path(), 30s);
    ASSERT_EQ(run.status, 0) << run.err;
    // Standard output is the same as without the option.
    EXPECT_EQ(testing::without_timestamps(run.out), testing::without_timestamps(plain.out));

    const auto lines = progress_lines(run.err);
    ASSERT_GE(lines.size(), 2u) << run.err;  // at least one on the way, and the last
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].done, lines[i - 1].done);
    const auto& last = lines.back();
    const auto totals = testing::totals_line(run.out);
    ASSERT_TRUE(totals) << run.out;
    EXPECT_EQ(last.total, 16u);
    EXPECT_EQ(last.done, 16u);
    EXPECT_EQ(last.pct, "100.0");
    EXPECT_EQ(last.eta, "0");
    // The status line's "downloaded" leaves out the tiles not found; the totals line does not.
    EXPECT_EQ(last.downloaded + last.not_found, totals->downloaded);
    EXPECT_EQ(last.not_found, 1u);
    EXPECT_EQ(last.failed, totals->failed);
    EXPECT_EQ(last.failed, 1u);
    EXPECT_EQ(last.skipped, totals->skipped);
    EXPECT_LT(lines.front().done, 16u) << "no line before the end";
}

// On a terminal the lines take the status line's place: no redraw ("\r") reaches it.
TEST_F(ProgressLogRun, OnATerminalTheLinesReplaceTheStatusLine) {
    testing::TempDir dir;
    write_config(dir);
    testing::Child child(testing::ChildOptions{{TOLSOW_BIN, "-l", "osm", "--log-progress", "0.05"},
                                               dir.path(),
                                               {},
                                               testing::Terminal::stderr_only,
                                               200});
    const auto ended = child.wait(30s);
    ASSERT_TRUE(ended.exited && ended.status == 0) << child.err();
    EXPECT_EQ(child.err().find('\r'), std::string::npos) << child.err();
    const auto lines = progress_lines(child.err());
    ASSERT_FALSE(lines.empty()) << child.err();
    EXPECT_EQ(lines.back().done, 16u);
}

TEST(ProgressLogOption, RejectsWhatIsNoNumberOfSeconds) {
    for (const char* value : {"0", "0.0001", "-1", "abc", "1e3", "", "2000000"}) {
        SCOPED_TRACE(value);
        const auto run = testing::run_program({TOLSOW_BIN, "-l", "osm", "--log-progress", value});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("--log-progress"), std::string::npos) << run.err;
    }
}

TEST(ProgressLogText, PercentAndTimeLeftAtTheEdges) {
    struct Case {
        std::uint64_t planned, downloaded;
        double rate;
        const char* expected;
    } cases[] = {
        {0, 0, 0, "done=0 total=0 pct=100.0 "},
        {10, 0, 0, "eta_s=unknown"},
        {10, 4, 2, "pct=40.0 downloaded=4 "},
        {10, 4, 4, "eta_s=2"},  // 1.5 s left, rounded up
        {10, 10, 0, "eta_s=0"},
    };
    for (const auto& c : cases) {
        RunTotals totals;
        totals.planned = c.planned;
        totals.queued = c.downloaded;
        totals.downloaded = c.downloaded;
        const auto line = ProgressLog::text(totals, std::chrono::seconds(3), c.rate, 2.5e6);
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
        EXPECT_NE(line.find(" mb_per_s=2.5 elapsed_s=3 "), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace tolmir
