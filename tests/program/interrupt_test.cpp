// SIGINT and SIGTERM in the middle of a run against a slow upstream: the run stops queuing,
// prints its totals, says how much of the plan it left, exits 128 + the signal and leaves a
// cache of complete tiles that a second run completes. Also as PID 1 of a PID namespace.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/seed_output.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::FakeUpstream;
using testing::Step;
using testing::TempDir;

// 20 x 15 = 300 tiles at 200 ms each on 4 tasks: 15 s for the whole plan, so a signal after the
// first few requests lands in the middle.
constexpr std::uint64_t planned = 300;
const std::string body = "a complete tile body";

class Interrupt : public ::testing::Test {
  protected:
    void SetUp() override {
        upstream.set_default(Step{200, body, 200ms, {}, false});
        testing::write_seed_config(dir.path(), upstream.url("/{z}/{x}/{y}.png"),
                                   testing::tile_box(12, 2130, 1420, 20, 15), 4);
    }

    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> all{TOLSOW_BIN, "-l", "osm", "--summary",
                                     (dir / "summary.json").string()};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    // Waits until the upstream has seen `count` requests.
    bool requests_reach(Child& child, std::size_t count) {
        return child.read_until([&] { return upstream.request_count() >= count; }, 10s);
    }

    // What an interrupted run must leave: the fixed lines, the stderr line with the tiles never
    // queued, no temporary file, and tile files that are whole and each have their row.
    void check_interrupted(const Child& child, const testing::Ended& ended, int status,
                           bool all_finished) {
        ASSERT_FALSE(ended.timed_out) << child.out();
        EXPECT_TRUE(ended.exited) << "ended by a signal: " << ended.status;
        EXPECT_EQ(ended.status, status) << child.out() << child.err();
        const auto queued = testing::all_queued_line(child.out());
        const auto totals = testing::totals_line(child.out());
        ASSERT_TRUE(queued && totals) << child.out();
        EXPECT_LT(queued->queued, planned);
        EXPECT_EQ(totals->skipped, queued->skipped);
        EXPECT_EQ(totals->downloaded + totals->failed, queued->queued);
        if (all_finished) {
            EXPECT_EQ(totals->failed, 0u) << child.out();
        }
        const auto left = planned - queued->queued - queued->skipped;
        EXPECT_EQ(child.err(),
                  fmt::format("Interrupted: {} tiles of the plan were not queued\n", left));

        EXPECT_EQ(testing::temp_files(dir.path()), std::vector<std::filesystem::path>{});
        const auto tiles = testing::tile_files(dir / "cache/osm");
        EXPECT_EQ(tiles.size(), totals->downloaded);
        for (const auto& tile : tiles) EXPECT_EQ(testing::read_file(tile), body) << tile;
        EXPECT_EQ(testing::tile_rows(dir / "cache/osm/meta.db"),
                  static_cast<std::int64_t>(tiles.size()));

        // The summary says the same, and that the run was interrupted.
        const auto summary =
            nlohmann::json::parse(testing::read_file(dir / "summary.json"), nullptr, false);
        ASSERT_TRUE(summary.is_object());
        EXPECT_EQ(summary["interrupted"], true);
        EXPECT_EQ(summary["exit_status"], status);
        EXPECT_EQ(summary["planned"], planned);
        EXPECT_EQ(summary["queued"], queued->queued);
        EXPECT_EQ(summary["downloaded"], totals->downloaded);
        EXPECT_EQ(summary["skipped"], totals->skipped);
        EXPECT_EQ(summary["failed"], totals->failed);
    }

    // A run without a signal, against an upstream that now answers at once, completes the plan
    // from what the interrupted run left.
    void check_resume() {
        const auto stored = testing::tile_files(dir / "cache/osm").size();
        upstream.set_default(Step{200, body, 0ms, {}, false});
        auto r = testing::run_program(args(), {{"NO_COLOR", "1"}}, dir.path(), 30s);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(testing::totals_line(r.out), (testing::Totals{planned - stored, stored, 0}))
            << r.out;
        EXPECT_EQ(testing::tile_files(dir / "cache/osm").size(), planned);
        EXPECT_EQ(testing::tile_rows(dir / "cache/osm/meta.db"),
                  static_cast<std::int64_t>(planned));
        EXPECT_EQ(testing::temp_files(dir.path()), std::vector<std::filesystem::path>{});
    }

    TempDir dir;
    FakeUpstream upstream;
};

TEST_F(Interrupt, FirstSignalLetsTransfersFinishAndAResumeCompletes) {
    struct Case {
        int signal;
        int status;
    };
    for (const auto c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
        SCOPED_TRACE(strsignal(c.signal));
        std::filesystem::remove_all(dir / "cache");
        upstream.set_default(Step{200, body, 200ms, {}, false});
        upstream.clear_records();
        Child child(ChildOptions{args(), dir.path(), {}, testing::Terminal::none});
        ASSERT_TRUE(requests_reach(child, 10)) << child.out();
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_TRUE(child.signal(c.signal));
        const auto ended = child.wait(10s);
        // The transfers in flight take 200 ms; nothing new starts.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
        check_interrupted(child, ended, c.status, true);
        EXPECT_EQ(upstream.request_count(), testing::tile_files(dir / "cache/osm").size());
        check_resume();
    }
}

TEST_F(Interrupt, SecondSignalAbandonsTheTransfersInFlight) {
    // Answers take 1.5 s: the second signal, 100 ms after the first, ends the run long before.
    upstream.set_default(Step{200, body, 1500ms, {}, false});
    Child child(ChildOptions{args(), dir.path(), {}, testing::Terminal::none});
    ASSERT_TRUE(requests_reach(child, 4)) << child.out();
    ASSERT_TRUE(child.signal(SIGINT));
    std::this_thread::sleep_for(100ms);
    const auto second = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.signal(SIGTERM));
    const auto ended = child.wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - second, 1s);
    // The status is the first signal's.
    check_interrupted(child, ended, 130, false);
    const auto totals = testing::totals_line(child.out());
    ASSERT_TRUE(totals);
    EXPECT_GT(totals->failed, 0u) << "the abandoned transfers count as failed";
    check_resume();
}

TEST_F(Interrupt, CutsABackOffWaitShort) {
    // Every answer is a 429: each tile waits 2 s before its second attempt.
    upstream.set_default(Step{429, "", 0ms, {}, false});
    Child child(ChildOptions{args(), dir.path(), {}, testing::Terminal::none});
    ASSERT_TRUE(requests_reach(child, 4)) << child.out();
    std::this_thread::sleep_for(100ms);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.signal(SIGINT));
    const auto ended = child.wait(10s);
    // Well before the 2 s wait would have ended.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1500ms);
    EXPECT_EQ(upstream.request_count(), 4u) << "no attempt starts after the signal";
    check_interrupted(child, ended, 130, false);
    check_resume();
}

// Under --max-rate the workers wait for their tiles' slots; a signal that cuts such a wait
// short leaves the tile unstarted, so it counts as not queued rather than failed, and warns of
// nothing.
TEST_F(Interrupt, CutsARateWaitShortWithoutFailingItsTile) {
    upstream.set_default(Step{200, body, 0ms, {}, false});
    Child child(ChildOptions{args({"--max-rate", "5"}), dir.path(), {}, testing::Terminal::none});
    ASSERT_TRUE(requests_reach(child, 3)) << child.out();
    ASSERT_TRUE(child.signal(SIGINT));
    const auto ended = child.wait(10s);
    check_interrupted(child, ended, 130, true);
    EXPECT_EQ(child.out().find("WARN"), std::string::npos) << child.out();
    EXPECT_EQ(upstream.request_count(), testing::tile_files(dir / "cache/osm").size());
    check_resume();
}

TEST_F(Interrupt, AsPidOneOfAPidNamespace) {
    // unshare(1) forks the program as PID 1 of a new PID namespace and exits with its status.
    // PID 1 gets only the signals it has a handler for.
    const auto probe = testing::run_program(
        {"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/bin/true"}, {}, {}, 10s);
    if (probe.status != 0) {
        GTEST_SKIP() << "unshare --pid --fork does not work here (status " << probe.status
                     << "): " << probe.err;
    }
    auto all = args();
    all.insert(all.begin(), {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"});
    Child child(ChildOptions{all, dir.path(), {}, testing::Terminal::none});
    ASSERT_TRUE(requests_reach(child, 10)) << child.out() << child.err();
    const pid_t program = testing::first_child_of(child.pid());
    ASSERT_GT(program, 0);
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    const auto ended = child.wait(10s);
    check_interrupted(child, ended, 143, true);
    check_resume();
}

}  // namespace
}  // namespace tolmir
