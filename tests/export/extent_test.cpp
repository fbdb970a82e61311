// Where an archive says it lies: its deepest zoom's tiles clipped to the plan's area, with a
// centre inside, so that a reader opens it over what was seeded and not over the lower zooms'
// far wider tiles.
#include "tolmir/export/extent.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "export/export_fixture.hpp"

namespace tolmir {
namespace {

TEST(ArchiveExtent, DeepestZoomClippedToThePlansArea) {
    ArchiveExtent extent;
    // Zurich at zooms 0 to 12: the deepest zoom's tiles span 8.437500–8.613281 east and
    // 47.279229–47.398349 north.
    for (const TileId tile : {TileId{0, 0, 0}, TileId{5, 16, 11}, TileId{12, 2144, 1434},
                              TileId{12, 2144, 1435}, TileId{12, 2145, 1434}}) {
        extent.add(tile);
    }
    struct Case {
        const char* name;
        std::optional<GeoBounds> area;
        GeoBounds bounds;
    };
    const Case cases[] = {
        {"no area (a tile list)", std::nullopt, {8.4375, 47.279229, 8.613281, 47.398349}},
        {"an area inside the tiles", GeoBounds{8.45, 47.35, 8.5, 47.39}, {8.45, 47.35, 8.5, 47.39}},
        {"edges in either order", GeoBounds{8.5, 47.39, 8.45, 47.35}, {8.45, 47.35, 8.5, 47.39}},
        {"an area wider than the tiles",
         GeoBounds{-180, -90, 180, 90},
         {8.4375, 47.279229, 8.613281, 47.398349}},
        {"an area beside the tiles",
         GeoBounds{100, 10, 101, 11},
         {8.4375, 47.279229, 8.613281, 47.398349}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto place = extent.place(c.area);
        EXPECT_NEAR(place.bounds.west, c.bounds.west, 1e-6);
        EXPECT_NEAR(place.bounds.south, c.bounds.south, 1e-6);
        EXPECT_NEAR(place.bounds.east, c.bounds.east, 1e-6);
        EXPECT_NEAR(place.bounds.north, c.bounds.north, 1e-6);
        EXPECT_GT(place.center_lon, place.bounds.west);
        EXPECT_LT(place.center_lon, place.bounds.east);
        EXPECT_GT(place.center_lat, place.bounds.south);
        EXPECT_LT(place.center_lat, place.bounds.north);
    }
    EXPECT_EQ(extent.min_zoom(), 0);
    EXPECT_EQ(extent.max_zoom(), 12);
}

// Through the program: an archive of a small box says the box, and a reader of our own
// making is not needed for that: the metadata table holds the text.
TEST(ArchiveExtent, AnExportedBoxSaysTheBox) {
    const auto python = testing::find_in_path("python3");
    if (!python) GTEST_SKIP() << "no independent MBTiles reader: python3 is not in PATH";
    testing::ExportDir dir(12);
    dir.config.seed.min_zoom = 5;
    dir.config.seed.min_lat = 47.35;
    dir.config.seed.max_lat = 47.39;
    dir.config.seed.min_lon = 8.45;
    dir.config.seed.max_lon = 8.5;
    testing::write_config(dir.path("config.toml"), dir.config);
    testing::TileBodies tiles;
    for (const auto& key : {"5/16/11", "12/2144/1434", "12/2144/1435", "12/2145/1434"}) {
        tiles[key] = std::string("\x89PNG\r\n\x1a\n", 8) + key;
    }
    dir.put_tiles(tiles);
    const auto run = dir.run({"--export", "out.mbtiles"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto read =
        testing::run_program({python->string(), TOLSOW_SOURCE_DIR "/tests/export/read_mbtiles.py",
                              dir.path("out.mbtiles").string()});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("\"bounds\": \"8.450000,47.350000,8.500000,47.390000\""),
              std::string::npos)
        << read.out;
    EXPECT_NE(read.out.find("\"center\": \"8.475000,47.370000,5\""), std::string::npos) << read.out;
}

}  // namespace
}  // namespace tolmir
