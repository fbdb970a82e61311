// PMTiles archives read back by the pmtiles package of npm under Node, a reader of its own:
// every exported tile byte for byte, absent tiles absent, the header's numbers and the
// metadata; and the TileID of the Hilbert curves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "export/export_fixture.hpp"
#include "tolmir/export/pmtiles_writer.hpp"

namespace tolmir {
namespace {

using testing::ExportDir;
using testing::TileBodies;

// A zoom's first ID is the number of tiles in all lower zooms, (4^z - 1) / 3: 1 for zoom 1, 5 for
// zoom 2, 21 for zoom 3. The table covers zoom 1 whole, in curve order, and both ends of zoom 2:
// it starts at 5 and ends at 2/3/0 with 5 + 16 - 1 = 20. Each pair is checked in both directions.
TEST(PmtilesTileId, FollowsTheCurvesZoomAfterZoom) {
    const std::pair<TileId, std::uint64_t> cases[] = {
        {{0, 0, 0}, 0},  {{1, 0, 0}, 1},  {{1, 0, 1}, 2},
        {{1, 1, 1}, 3},  {{1, 1, 0}, 4},  {{2, 0, 0}, 5},
        {{2, 3, 0}, 20}, {{3, 0, 0}, 21}, {{31, 0, 0}, 1537228672809129301ull}};
    for (const auto& [tile, id] : cases) {
        SCOPED_TRACE(testing::tile_key(tile));
        EXPECT_EQ(pmtiles_tile_id(tile), id);
        EXPECT_EQ(pmtiles_tile(id), tile);
    }
    // Round trips at zooms 0, 5, up to 30; the step skips 31, which only the table above reaches.
    // At zoom 5 `last` is 31, so the tiles are 5/31/0 and 5/10/31; at zoom 0 both are 0/0/0.
    for (unsigned z = 0; z <= 31; z += 5) {
        const std::uint32_t last = static_cast<std::uint32_t>((std::uint64_t{1} << z) - 1);
        for (const TileId tile : {TileId{static_cast<std::uint8_t>(z), last, 0},
                                  TileId{static_cast<std::uint8_t>(z), last / 3, last}}) {
            EXPECT_EQ(pmtiles_tile(pmtiles_tile_id(tile)), tile) << testing::tile_key(tile);
        }
    }
}

// The pmtiles package and Node, or why the test cannot run.
struct NodeReader {
    std::filesystem::path node;
    std::filesystem::path tools;
    // Empty means the reader can run; `node` is set only in that case.
    std::string missing;
};

NodeReader find_node_reader() {
    NodeReader reader;
    const auto node = testing::find_in_path("node");
    const char* tools = std::getenv("TOLSOW_TEST_TOOLS");
    // The environment variable wins over the directory in the source tree.
    reader.tools = tools ? tools : TOLSOW_SOURCE_DIR "/.test-tools";
    if (!node) {
        reader.missing = "node is not in PATH";
    } else if (!std::filesystem::exists(reader.tools / "node_modules/pmtiles/package.json")) {
        reader.missing = "the npm package pmtiles is not under " + reader.tools.string();
    } else {
        reader.node = *node;
    }
    return reader;
}

// What the reader saw: the header and metadata, and each asked tile's bytes or "absent".
struct ReadBack {
    nlohmann::json info;
    std::map<std::string, std::string> tiles;
};

// Passes the asked keys through a file, one per line, and parses what the script prints: a line of
// JSON, then one line per tile.
ReadBack read_with_node(const NodeReader& reader, const ExportDir& dir, const std::string& archive,
                        const std::vector<std::string>& keys) {
    std::string list;
    for (const auto& key : keys) list += key + "\n";
    testing::write_file(dir.path("asked.txt"), list);
    const auto run = testing::run_program(
        {reader.node.string(), TOLSOW_SOURCE_DIR "/tests/export/read_pmtiles.mjs",
         reader.tools.string(), dir.path(archive).string(), dir.path("asked.txt").string()});
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function must
    // return one.
    EXPECT_EQ(run.status, 0) << run.err;
    ReadBack back;
    std::istringstream lines(run.out);
    std::string line;
    // With exceptions off, a malformed line gives a discarded value instead of throwing.
    if (std::getline(lines, line)) back.info = nlohmann::json::parse(line, nullptr, false);
    while (std::getline(lines, line)) {
        // Splits "z/x/y bytes" at the first space; the bytes are in hexadecimal, or the word
        // "absent".
        const auto space = line.find(' ');
        back.tiles[line.substr(0, space)] = line.substr(space + 1);
    }
    return back;
}

// A multiset ignores the order of the lines but still shows a tile that is listed twice.
std::multiset<std::string> absent_lines(const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

TEST(PmtilesExport, TheIndependentReaderGetsEveryTileBack) {
    const auto reader = find_node_reader();
    if (!reader.missing.empty()) {
        GTEST_SKIP() << "no independent PMTiles reader: " << reader.missing
                     << " (scripts/install-deps installs Node and the package)";
    }
    // Zoom 7 in full needs leaf directories; zoom 2 fits the root.
    for (const unsigned max_zoom : {7u, 2u}) {
        SCOPED_TRACE(max_zoom);
        ExportDir dir(static_cast<std::uint8_t>(max_zoom));
        TileBodies tiles = testing::pyramid(static_cast<std::uint8_t>(max_zoom));
        // A row without its file, and tiles without a row, are absent.
        tiles.erase("2/3/1");
        dir.put_tiles(tiles);
        // This tile was stored above, so its row stays while its file goes; 2/3/1 was dropped
        // before storing and has neither.
        std::filesystem::remove(dir.layer() / "1/1/0.png");
        tiles.erase("1/1/0");
        std::filesystem::remove(dir.layer() / "2/0/0.png");
        const auto run = dir.run({"--export", "out.pmtiles", "--failed-tiles", "absent.txt"});
        ASSERT_EQ(run.status, 0) << run.err;
        // `tiles` is from here on exactly what the archive must hold: at maximum zoom 2, 21 tiles
        // less three, so 18.
        tiles.erase("2/0/0");

        std::vector<std::string> keys;
        for (const auto& [key, body] : tiles) keys.push_back(key);
        // The absent tiles are asked for too, so that the reader has to answer for them.
        keys.insert(keys.end(), {"1/1/0", "2/3/1", "2/0/0"});
        const auto back = read_with_node(reader, dir, "out.pmtiles", keys);
        for (const auto& [key, body] : tiles) {
            ASSERT_EQ(back.tiles.at(key), testing::hex(body)) << key;
        }
        for (const auto* key : {"1/1/0", "2/3/1", "2/0/0"}) EXPECT_EQ(back.tiles.at(key), "absent");

        const auto& header = back.info["header"];
        // PMTiles codes: tile type 2 is PNG, compression 2 is gzip, for the directories, and 1 is
        // none, for the tiles.
        EXPECT_EQ(header["tileType"], 2);
        EXPECT_EQ(header["clustered"], true);
        EXPECT_EQ(header["internalCompression"], 2);
        EXPECT_EQ(header["tileCompression"], 1);
        EXPECT_EQ(header["minZoom"], 0);
        EXPECT_EQ(header["maxZoom"], max_zoom);
        EXPECT_EQ(header["numAddressedTiles"], tiles.size());
        // The format wants the header and root directory within the first 16 KiB, so that one read
        // fetches both.
        EXPECT_LE(header["rootDirectoryOffset"].get<std::uint64_t>() +
                      header["rootDirectoryLength"].get<std::uint64_t>(),
                  16384u);
        EXPECT_EQ(header["leafDirectoryLength"].get<std::uint64_t>() > 0, max_zoom == 7);
        // The sea is stored once, and its tiles consecutive on the curve share entries.
        EXPECT_LT(header["numTileContents"].get<std::uint64_t>(), tiles.size());
        EXPECT_LT(header["numTileEntries"].get<std::uint64_t>(), tiles.size());
        // The plan's box, inside the tiles of the deepest zoom.
        EXPECT_NEAR(header["minLon"].get<double>(), -179.9, 1e-6);
        EXPECT_NEAR(header["maxLat"].get<double>(), 85.0, 1e-6);
        EXPECT_NEAR(header["centerLon"].get<double>(), 0, 1e-6);
        // Compared whole, so any further metadata key would fail.
        EXPECT_EQ(back.info["metadata"], nlohmann::json({{"name", "osm"}, {"attribution", ""}}));

        // The reader's count of distinct bodies must match the one the export prints.
        const auto unique = header["numTileContents"].get<std::uint64_t>();
        const auto listed = testing::read_file(dir.path("absent.txt"));
        EXPECT_EQ(absent_lines(listed), (std::multiset<std::string>{"1/1/0", "2/0/0", "2/3/1"}));
        EXPECT_NE(run.err.find(fmt::format("Export complete: {} tiles ({} unique) to out.pmtiles, ",
                                           tiles.size(), unique)),
                  std::string::npos)
            << run.err;
    }
}

}  // namespace
}  // namespace tolmir
