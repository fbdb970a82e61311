// Processes sharing one layer's meta.db: parts of one plan started at once into one cache,
// some killed with SIGKILL and started again while the others run, and a reader that opens the
// database, counts its rows and closes it every 10 ms while a seed runs, as the tile server
// does. Every tile on disk keeps its row, the database stays sound, and no seeding process is
// ever seen writing to a log that the others no longer see (its descriptor of meta.db-wal
// names a deleted file): that is how rows went missing when one process closed its last
// connection, believed itself the last one and deleted the log under the others.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "faults/cache_check.hpp"
#include "support/child.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/seed_output.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// TOLSOW_FAULT_SEED replays a campaign; otherwise each run draws its own seed.
std::uint64_t campaign_seed() {
    if (const char* text = std::getenv("TOLSOW_FAULT_SEED"))
        return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

// True once process `pid` has ended (a zombie not yet reaped counts: its files are closed).
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ||
           text[name_end + 2] == 'Z' || text[name_end + 2] == 'X';
}

// True when process `pid` holds a descriptor of a write-ahead log that has been deleted.
bool writes_deleted_log(pid_t pid) {
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        constexpr std::string_view deleted = "/meta.db-wal (deleted)";
        if (!link_ec && target.size() >= deleted.size() &&
            target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
            return true;
        }
    }
    return false;
}

// Built with a sanitizer, the program is several times slower: fewer rounds, each as thorough.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool slow_build = true;
#else
constexpr bool slow_build = false;
#endif

// One cache, one layer "osm" of 64 x 64 tiles at zoom 14, and an upstream that answers 200 to
// everything. Large enough that the write-ahead log is checkpointed several times in a run.
class SharedDb : public ::testing::Test {
  protected:
    static constexpr std::uint32_t side = 64;
    static constexpr unsigned tiles = side * side;

    void SetUp() override {
        fixture.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
        fixture.seed = testing::tile_box(14, 8580, 5730, side, side);
        fixture.seed.parallelism = 8;
        testing::write_config(dir / "config.toml", fixture);
    }

    std::unique_ptr<testing::Child> start(std::vector<std::string> extra = {}) {
        testing::ChildOptions options;
        options.args = {TOLSOW_BIN, "-l", "osm", "--no-progress"};
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        options.cwd = dir.path();
        return std::make_unique<testing::Child>(std::move(options));
    }

    // Files = rows, with matching sizes, a sound database, and every tile of the plan on disk.
    void expect_cache_complete() {
        const auto files = testing::read_layer(layer_dir);
        EXPECT_EQ(files.tiles.size(), tiles);
        const auto problems = testing::row_problems(layer_dir, files);
        EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n"
                                      << testing::joined(problems);
    }

    testing::FakeUpstream upstream;
    testing::TempDir dir;
    testing::ConfigFixture fixture;
    std::filesystem::path layer_dir = dir / "cache/osm";
};

TEST_F(SharedDb, PartsAtOnceKeepEveryRowAndNoneWritesToADeletedLog) {
    const std::uint64_t seed = campaign_seed();
    SCOPED_TRACE(fmt::format("TOLSOW_FAULT_SEED={}", seed));
    std::mt19937_64 random(seed);

    struct Round {
        int parts;
        int kills;
    };
    // The first round, without kills, gives the span the kills are drawn in.
    const Round rounds[] = {{4, 0}, {8, 0}, {4, 2}, {8, 3}, {4, 0}, {8, 0}, {4, 2}, {8, 3}};
    const std::size_t round_count = slow_build ? 4 : std::size(rounds);
    std::chrono::milliseconds span{0};
    for (std::size_t r = 0; r < round_count; ++r) {
        const auto [parts, kills] = rounds[r];
        SCOPED_TRACE(fmt::format("round {}: {} parts, {} killed and resumed", r, parts, kills));
        std::filesystem::remove_all(dir / "cache");

        struct Running {
            std::unique_ptr<testing::Child> child;
            std::optional<Clock::time_point> kill_at;
            bool resumed = false;
        };
        std::vector<Running> running(static_cast<std::size_t>(parts));
        const auto part_args = [&](int k) {
            return std::vector<std::string>{"--part", fmt::format("{}/{}", k, parts)};
        };
        const auto started = Clock::now();
        for (int k = 0; k < parts; ++k) {
            running[static_cast<std::size_t>(k)].child = start(part_args(k));
            ASSERT_TRUE(running[static_cast<std::size_t>(k)].child->started());
        }
        std::vector<int> order(static_cast<std::size_t>(parts));
        for (int k = 0; k < parts; ++k) order[static_cast<std::size_t>(k)] = k;
        std::shuffle(order.begin(), order.end(), random);
        for (int i = 0; i < kills; ++i) {
            // Between a fifth and three fifths of a whole run's time.
            const auto at =
                span / 5 + std::chrono::milliseconds(static_cast<std::int64_t>(
                               random() % static_cast<std::uint64_t>(
                                              std::max<std::int64_t>(1, span.count() * 2 / 5))));
            running[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])].kill_at =
                started + at;
        }

        // Watch the parts until all have ended: kill the ones due, start them again, and look
        // at the logs each one writes to.
        std::set<std::string> detached;
        const auto give_up = Clock::now() + 60s;
        for (bool all_ended = false; !all_ended && Clock::now() < give_up;) {
            all_ended = true;
            for (int k = 0; k < parts; ++k) {
                auto& part = running[static_cast<std::size_t>(k)];
                if (part.kill_at && Clock::now() >= *part.kill_at) {
                    part.kill_at.reset();
                    if (!has_ended(part.child->pid())) {
                        part.child->signal(SIGKILL);
                        part.child->wait(10s);
                        part.child = start(part_args(k));
                        ASSERT_TRUE(part.child->started());
                        part.resumed = true;
                    }
                }
                if (has_ended(part.child->pid())) continue;
                all_ended = false;
                if (writes_deleted_log(part.child->pid())) {
                    detached.insert(fmt::format("part {}{}", k, part.resumed ? " (resumed)" : ""));
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        if (r == 0)
            span = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

        unsigned planned = 0;
        for (int k = 0; k < parts; ++k) {
            SCOPED_TRACE(fmt::format("part {}", k));
            auto& part = running[static_cast<std::size_t>(k)];
            const auto ended = part.child->wait(30s);
            ASSERT_TRUE(ended.exited && ended.status == 0)
                << ended.status << "\n"
                << part.child->out() << part.child->err();
            const auto totals = testing::totals_line(part.child->out());
            ASSERT_TRUE(totals) << part.child->out();
            EXPECT_EQ(totals->failed, 0u);
            if (!part.resumed) {
                EXPECT_EQ(totals->skipped, 0u);
            }
            planned += totals->downloaded + totals->skipped;
        }
        EXPECT_EQ(planned, tiles);
        EXPECT_TRUE(detached.empty())
            << "writing to a deleted meta.db-wal: " << fmt::format("{}", fmt::join(detached, ", "));
        expect_cache_complete();
        if (HasFailure()) break;
    }
}

// The tile server's way with the database: open it, read a count, close it, every 10 ms, while
// one seed runs at parallelism 8.
TEST_F(SharedDb, AReaderOpeningAndClosingTheDatabaseLosesNoRowOfASeed) {
    const int rounds = slow_build ? 1 : 3;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        std::filesystem::remove_all(dir / "cache");
        auto seed = start();
        ASSERT_TRUE(seed->started());

        std::atomic<bool> stop{false};
        int opened = 0;
        std::thread reader([&] {
            const auto db_path = (layer_dir / "meta.db").string();
            // Bounded by count as well as by the seed's end.
            for (int i = 0; i < 6000 && !stop.load(); ++i) {
                sqlite3* db = nullptr;
                if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
                    SQLITE_OK) {
                    sqlite3_busy_timeout(db, 1000);
                    sqlite3_stmt* count = nullptr;
                    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM tiles", -1, &count, nullptr) ==
                            SQLITE_OK &&
                        sqlite3_step(count) == SQLITE_ROW) {
                        ++opened;
                    }
                    sqlite3_finalize(count);
                }
                sqlite3_close(db);
                std::this_thread::sleep_for(10ms);
            }
        });

        bool detached = false;
        const auto give_up = Clock::now() + 60s;
        while (!has_ended(seed->pid()) && Clock::now() < give_up) {
            detached = detached || writes_deleted_log(seed->pid());
            std::this_thread::sleep_for(2ms);
        }
        stop.store(true);
        reader.join();
        const auto ended = seed->wait(30s);
        ASSERT_TRUE(ended.exited && ended.status == 0) << ended.status << "\n"
                                                       << seed->out() << seed->err();
        const auto totals = testing::totals_line(seed->out());
        ASSERT_TRUE(totals) << seed->out();
        EXPECT_EQ(totals->downloaded, tiles);
        EXPECT_GT(opened, 5) << "the reader hardly ever read the database";
        EXPECT_FALSE(detached) << "the seed wrote to a deleted meta.db-wal";
        expect_cache_complete();
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace tolmir
