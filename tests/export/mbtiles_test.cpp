// MBTiles archives read back by Python's sqlite3: every tile under its TMS row, the metadata,
// and each distinct body stored once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "export/export_fixture.hpp"

namespace tolmir {
namespace {

using testing::ExportDir;
using testing::TileBodies;

TEST(MbtilesExport, PythonReadsEveryTileUnderItsTmsRow) {
    const auto python = testing::find_in_path("python3");
    if (!python) GTEST_SKIP() << "no independent MBTiles reader: python3 is not in PATH";
    ExportDir dir(4);
    // Zooms 0 to 4 hold 341 tiles. The one erased is a sea tile, so 340 remain: 257 with bodies of
    // their own and 83 that share the sea body, 258 distinct bodies in all.
    TileBodies tiles = testing::pyramid(4);
    tiles.erase("3/1/6");
    dir.put_tiles(tiles);
    const auto run = dir.run({"--export", "out.mbtiles", "--failed-tiles", "absent.txt"});
    ASSERT_EQ(run.status, 0) << run.err;

    const auto read =
        testing::run_program({python->string(), TOLSOW_SOURCE_DIR "/tests/export/read_mbtiles.py",
                              dir.path("out.mbtiles").string()});
    ASSERT_EQ(read.status, 0) << read.err;
    std::istringstream lines(read.out);
    std::string line;
    // The reader's first line is JSON with the metadata and the row counts; each later line is a
    // tile's key, a space and its body in hexadecimal.
    ASSERT_TRUE(std::getline(lines, line));
    const auto info = nlohmann::json::parse(line);
    TileBodies back;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        // At zoom 3 the archive's row 1 becomes 8 - 1 - 1 = 6.
        auto tile = testing::key_tile(line.substr(0, space));
        // TMS counts rows from the south.
        tile.y = (1u << tile.z) - 1 - tile.y;
        back[testing::tile_key(tile)] = line.substr(space + 1);
    }
    // Sizes first: back[key] below would quietly insert an empty body for a missing tile, and a
    // surplus tile would not show at all.
    ASSERT_EQ(back.size(), tiles.size());
    for (const auto& [key, body] : tiles) EXPECT_EQ(back[key], testing::hex(body)) << key;

    const nlohmann::json metadata = {{"name", "osm"},
                                     {"format", "png"},
                                     {"bounds", "-179.900000,-85.000000,179.900000,85.000000"},
                                     {"center", "0.000000,0.000000,0"},
                                     {"minzoom", "0"},
                                     {"maxzoom", "4"},
                                     {"type", "baselayer"}};
    EXPECT_EQ(info["metadata"], metadata);
    EXPECT_EQ(info["map"], tiles.size());
    // Fewer images than map entries shows that the sea body is shared.
    EXPECT_LT(info["images"].get<std::size_t>(), tiles.size());
    EXPECT_EQ(testing::read_file(dir.path("absent.txt")), "3/1/6\n");
    // The unique count comes from the reader, so the program's summary has to agree with what the
    // archive really holds.
    EXPECT_NE(run.err.find(fmt::format("Export complete: {} tiles ({} unique) to out.mbtiles, ",
                                       tiles.size(), info["images"].get<std::size_t>())),
              std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace tolmir
