// The program from end to end against the scripted upstream: a real seed writes files and
// rows, and failed tiles leave the exit status at 0.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "support/config_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/tile_box.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {
namespace {

using testing::FakeUpstream;
using testing::Step;
using testing::TempDir;

// Zoom 12 over a tile corner of Zurich: columns 2143 and 2144, row 1434 (2 tiles).
testing::ConfigFixture fixture_for(const FakeUpstream& upstream) {
    testing::ConfigFixture fixture;
    fixture.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
    fixture.seed.min_zoom = 12;
    fixture.seed.max_zoom = 12;
    fixture.seed.min_lat = 47.37;
    fixture.seed.max_lat = 47.38;
    fixture.seed.min_lon = 8.35;
    fixture.seed.max_lon = 8.45;
    return fixture;
}

TEST(Program, SeedsThenSkipsAndFailedTilesKeepStatusZero) {
    TempDir dir;
    FakeUpstream upstream;
    testing::write_config(dir / "config.toml", fixture_for(upstream));
    const std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", "1"}};

    auto first = testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("Seed complete: 2 downloaded, 0 skipped, 0 failed\n"),
              std::string::npos)
        << first.out;
    auto db = open_db((dir / "cache/osm/meta.db").string());
    ASSERT_TRUE(db);
    for (std::uint32_t x : {2143u, 2144u}) {
        EXPECT_EQ(testing::read_file(dir / fmt::format("cache/osm/12/{}/1434.png", x)), "tile");
        auto row = get_tile_meta(*db, {12, x, 1434});
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->file_size, 4u);
    }

    auto second = testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path());
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.out.find("Seed complete: 0 downloaded, 2 skipped, 0 failed\n"),
              std::string::npos);
    EXPECT_EQ(upstream.request_count(), 2u);

    // Every answer is now a 500 and the cache is empty again: both tiles fail, the run does not.
    std::filesystem::remove_all(dir / "cache");
    upstream.set_default(testing::Step{500, "down", {}, {}, false});
    auto failing = testing::run_program({TOLSOW_BIN, "-l", "osm"}, env, dir.path());
    EXPECT_EQ(failing.status, 0) << failing.err;
    EXPECT_EQ(failing.err, "");
    EXPECT_NE(failing.out.find("Seed complete: 0 downloaded, 0 skipped, 2 failed\n"),
              std::string::npos)
        << failing.out;
    EXPECT_NE(failing.out.find("WARN tolmir::seeder: Failed to seed z=12 x=2143 y=1434: Upstream "
                               "500 Internal Server Error for "),
              std::string::npos)
        << failing.out;
}

// Every line on standard output is whole: a log line or one of the run's fixed lines, even
// with a warning per tile and progress lines interleaved, coloured or not.
TEST(Program, EveryStdoutLineIsWhole) {
    TempDir dir;
    FakeUpstream upstream;
    Step broken;
    broken.status = 500;
    broken.body = "no";
    upstream.set_default(broken);
    testing::ConfigFixture fixture;
    fixture.layers = {{"osm", upstream.url("/{z}/{x}/{y}.png")}};
    fixture.seed = testing::tile_box(14, 8000, 5000, 50, 50);  // 2500 tiles
    fixture.seed.parallelism = 16;
    testing::write_config(dir / "config.toml", fixture);
    const std::regex log_line(
        R"(^(\x1b\[[0-9;]*m)*\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (\x1b\[[0-9;]*m)* ?(INFO|WARN|ERROR)(\x1b\[m)* tolmir::(cache|seeder|upstream): .*$)");
    const std::regex fixed_line(
        R"(^(Layer   : .*|Upstream: .*|Region  : .*|Zoom    : .*|Tiles   : \d+|Est\. size: .*|Workers : \d+|Delay   : \d+ ms/worker|Queued \d+/\d+ \(\d+ skipped\)\.\.\.|All \d+ tasks queued \(\d+ skipped\), waiting for completion\.\.\.|Seed complete: \d+ downloaded, \d+ skipped, \d+ failed|)$)");
    for (const char* no_color : {"1", ""}) {
        SCOPED_TRACE(std::string("NO_COLOR=") + no_color);
        std::filesystem::remove_all(dir / "cache");
        auto run =
            testing::run_program({TOLSOW_BIN, "-l", "osm"}, {{"NO_COLOR", no_color}}, dir.path());
        ASSERT_EQ(run.status, 0) << run.err;
        std::istringstream lines(run.out);
        std::size_t warnings = 0, progress = 0;
        for (std::string line; std::getline(lines, line);) {
            const bool ok = std::regex_match(line, log_line) || std::regex_match(line, fixed_line);
            EXPECT_TRUE(ok) << "a broken line: " << line;
            if (line.find("Failed to seed") != std::string::npos) ++warnings;
            if (line.rfind("Queued ", 0) == 0) ++progress;
        }
        EXPECT_EQ(warnings, 2500u);
        EXPECT_EQ(progress, 2u);
    }
}

}  // namespace
}  // namespace tolmir
