// The program from end to end against the scripted upstream: a real seed writes files and
// rows, and failed tiles leave the exit status at 0.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "tolmir/db.hpp"

namespace tolmir {
namespace {

using testing::FakeUpstream;
using testing::TempDir;

std::string config_for(const FakeUpstream& upstream) {
    // Zoom 12 over a tile corner of Zurich: columns 2143 and 2144, row 1434 (2 tiles).
    return fmt::format(R"(bind_addr = "127.0.0.1:8080"
cache_dir = "cache"
max_cache_size_gb = 1
tile_ttl_days = 30
user_agent = "tolsow-test"
eviction_interval_secs = 3600

[layers.osm]
upstream_url = "{}"

[seed]
min_zoom = 12
max_zoom = 12
min_lat = 47.37
max_lat = 47.38
min_lon = 8.35
max_lon = 8.45
parallelism = 2
delay_ms = 0
)",
                       upstream.url("/{z}/{x}/{y}.png"));
}

TEST(Program, SeedsThenSkipsAndFailedTilesKeepStatusZero) {
    TempDir dir;
    FakeUpstream upstream;
    testing::write_file(dir / "config.toml", config_for(upstream));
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
        auto row = get_tile_meta(*db, 12, x, 1434);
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

}  // namespace
}  // namespace tolmir
