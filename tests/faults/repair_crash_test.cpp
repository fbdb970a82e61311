// A repair killed with SIGKILL at random moments, over a cache with tiles cut short, removed,
// and without rows (as an earlier kill may have left them): a kill never takes a faulty file's
// row and leaves the file, and a repair after it, with the upstream up, leaves every tile
// whole, none of the rowless files cut short taken as good.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "faults/cache_check.hpp"
#include "options/png_tile.hpp"
#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using testing::Tile;
namespace fs = std::filesystem;

// TOLSOW_FAULT_SEED replays a campaign; otherwise each run draws its own seed.
std::uint64_t campaign_seed() {
    if (const char* text = std::getenv("TOLSOW_FAULT_SEED"))
        return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

constexpr std::uint32_t columns = 16;
constexpr std::uint32_t rows = 10;

// Each tile of the box its own whole PNG, served after `delay`.
std::map<Tile, std::string> serve_pngs(testing::FakeUpstream& upstream,
                                       testing::ConfigFixture& fixture,
                                       std::chrono::milliseconds delay) {
    std::map<Tile, std::string> served;
    for (std::uint32_t x = 2140; x < 2140 + columns; ++x) {
        for (std::uint32_t y = 1430; y < 1430 + rows; ++y) {
            const Tile key{12, x, y};
            testing::Step step;
            step.body = served[key] = testing::png_tile(x * 4096 + y);
            step.delay = delay;
            upstream.script("/" + testing::key_text(key) + ".png", {step});
        }
    }
    fixture.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
    fixture.seed = testing::tile_box(12, 2140, 1430, columns, rows);
    fixture.seed.parallelism = 4;
    return served;
}

struct Campaign {
    testing::TempDir dir;
    fs::path layer_dir = dir / "cache/osm";
    std::map<Tile, std::string> served;
    std::mt19937_64 random;
    const std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};

    testing::RunResult run(const std::vector<std::string>& options,
                           std::chrono::milliseconds timeout = 30s) {
        std::vector<std::string> args{TOLSOW_BIN, "-l", "osm"};
        args.insert(args.end(), options.begin(), options.end());
        return testing::run_program(args, env, dir.path(), timeout);
    }
    fs::path file(const Tile& key) const {
        return layer_dir /
               fmt::format("{}/{}/{}.png", std::get<0>(key), std::get<1>(key), std::get<2>(key));
    }
    bool has_row(const Tile& key) const {
        return testing::query_text(
                   layer_dir / "meta.db",
                   fmt::format("SELECT count(*) FROM tiles WHERE z = {} AND x = "
                               "{} AND y = {}",
                               std::get<0>(key), std::get<1>(key), std::get<2>(key))) == "1";
    }
    void drop_row(const Tile& key) {
        testing::exec_sql(layer_dir / "meta.db",
                          fmt::format("DELETE FROM tiles WHERE z = {} AND x = {} AND y = {}",
                                      std::get<0>(key), std::get<1>(key), std::get<2>(key)));
    }

    // A quarter of the tiles damaged: cut short (some also without their row), with a broken
    // CRC and no row, or removed.
    void damage() {
        for (const auto& [key, body] : served) {
            const auto pick = random() % 16;
            if (pick >= 4) continue;
            const auto path = file(key);
            if (pick == 0 || pick == 1) {
                fs::resize_file(path, 8 + random() % (body.size() - 8));
                if (pick == 1) drop_row(key);
            } else if (pick == 2) {
                std::string broken = body;
                broken[body.size() / 2] ^= 0x55;
                testing::write_file(path, broken);
                drop_row(key);
            } else {
                fs::remove(path);
            }
        }
    }

    // The faulty files that have their rows.
    std::set<Tile> faulty_with_rows() const {
        std::set<Tile> faulty;
        for (const auto& [key, content] : testing::read_layer(layer_dir).tiles) {
            if (content != served.at(key) && has_row(key)) faulty.insert(key);
        }
        return faulty;
    }

    // What a kill may leave of `faulty`: a file still with its row, no file, or the file
    // served; never a faulty file that lost its row.
    std::vector<std::string> rows_lost(const std::set<Tile>& faulty) const {
        std::vector<std::string> problems;
        const auto files = testing::read_layer(layer_dir);
        for (const auto& key : faulty) {
            const auto file = files.tiles.find(key);
            if (file == files.tiles.end() || file->second == served.at(key) || has_row(key)) {
                continue;
            }
            problems.push_back(testing::key_text(key) + ": a faulty file that lost its row");
        }
        return problems;
    }
};

TEST(RepairCrash, KilledRepairsNeverLeaveAFaultyFileWithoutItsRow) {
    const std::uint64_t seed = campaign_seed();
    SCOPED_TRACE(fmt::format("TOLSOW_FAULT_SEED={}", seed));
    Campaign campaign;
    campaign.random.seed(seed);
    testing::FakeUpstream upstream;
    testing::ConfigFixture fixture;
    campaign.served = serve_pngs(upstream, fixture, 25ms);
    testing::write_config(campaign.dir / "config.toml", fixture);
    const auto seeded = campaign.run({});
    ASSERT_EQ(seeded.status, 0) << seeded.err;

    // A whole repair first: it gives the span over which the kills are drawn.
    campaign.damage();
    const auto start = std::chrono::steady_clock::now();
    const auto whole = campaign.run({"--repair"});
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_EQ(whole.status, 0) << whole.err;

    const std::string healthy =
        fmt::format("Verify complete: {} ok, 0 missing, 0 faulty", campaign.served.size());
    constexpr int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        campaign.damage();
        const int kills = 1 + static_cast<int>(campaign.random() % 2);
        for (int k = 0; k < kills; ++k) {
            const auto at = std::chrono::milliseconds(
                1 + static_cast<std::int64_t>(campaign.random() %
                                              static_cast<std::uint64_t>(span.count())));
            SCOPED_TRACE(fmt::format("round {}, kill {} at {} ms", round, k + 1, at.count()));
            const auto faulty = campaign.faulty_with_rows();
            const auto killed = campaign.run({"--repair"}, at);
            if (!killed.timed_out) {
                EXPECT_EQ(killed.status, 0) << killed.err;
            }
            const auto problems = campaign.rows_lost(faulty);
            EXPECT_TRUE(problems.empty()) << testing::joined(problems);
        }

        SCOPED_TRACE(fmt::format("round {}, repair and verify", round));
        const auto repaired = campaign.run({"--repair"});
        ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
        const auto verified = campaign.run({"--verify", "--strict"});
        EXPECT_EQ(verified.status, 0) << verified.out;
        EXPECT_NE(verified.out.find(healthy), std::string::npos) << verified.out;
        const auto files = testing::read_layer(campaign.layer_dir);
        EXPECT_EQ(files.tiles.size(), campaign.served.size());
        const auto problems = testing::file_problems(files, campaign.served);
        EXPECT_TRUE(problems.empty()) << testing::joined(problems);
        const auto row_problems = testing::row_problems(campaign.layer_dir, files);
        EXPECT_TRUE(row_problems.empty()) << testing::joined(row_problems);
    }
}

}  // namespace
}  // namespace tolmir
