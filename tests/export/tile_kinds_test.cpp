// Archives of layers that are not PNG: JPEG, WebP and gzipped vector tiles, and a layer of
// mixed kinds, each exported to PMTiles and MBTiles and read back by the independent readers
// (the pmtiles package of npm, Python's sqlite3): the tile type, compression and format the
// archives declare, every body back, and the warning for mixed kinds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "export/export_fixture.hpp"
#include "export/mvt_bytes.hpp"
#include "support/deflate.hpp"

namespace tolmir {
namespace {

using testing::ExportDir;
using testing::TileBodies;

std::string big_endian(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

using testing::deflated;
using testing::gzip;

std::string png_chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc =
        ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return big_endian(static_cast<std::uint32_t>(data.size())) + body +
           big_endian(static_cast<std::uint32_t>(crc));
}

// A PNG of one grey pixel of level `grey`.
std::string png(std::uint8_t grey) {
    const std::string header = big_endian(1) + big_endian(1) + std::string("\x08\0\0\0\0", 5);
    const std::string row = std::string(1, '\0') + static_cast<char>(grey);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
           png_chunk("IDAT", deflated(row, MAX_WBITS)) + png_chunk("IEND", "");
}

// A baseline JPEG of one grey pixel, built by hand: quantisation table, SOF0, a DC and an AC
// Huffman table of one code each, and a scan whose one block is all zero (DC difference 0,
// then end of block: two bits "00", padded with ones). A comment segment makes each distinct.
std::string jpeg(const std::string& comment) {
    std::string out("\xff\xd8", 2);
    out += std::string("\xff\xfe", 2) + static_cast<char>(0) +
           static_cast<char>(comment.size() + 2) + comment;
    out += std::string("\xff\xdb\x00\x43\x00", 5) + std::string(64, '\x01');
    out += std::string("\xff\xc0\x00\x0b\x08\x00\x01\x00\x01\x01\x01\x11\x00", 13);
    for (const char table_class : {'\x00', '\x10'}) {
        out += std::string("\xff\xc4\x00\x14", 4) + table_class + '\x01' + std::string(15, '\0') +
               '\0';
    }
    out += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
    out += std::string("\x3f\xff\xd9", 3);
    return out;
}

// A lossless WebP of one pixel: RIFF, its size, WEBP, and a VP8L chunk of 13 bytes and a pad.
const std::string webp(
    "RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0\x2f\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0", 34);

// A vector tile of one layer named `name`: a Tile's layers field (3) holding a Layer with
// version 2, the name and extent 4096.
std::string mvt(const std::string& name) {
    std::string layer = std::string("\x78\x02\x0a", 3) + static_cast<char>(name.size()) + name +
                        std::string("\x28\x80\x20", 3);
    return std::string("\x1a", 1) + static_cast<char>(layer.size()) + layer;
}

struct Readers {
    std::optional<std::filesystem::path> node;
    std::filesystem::path tools;
    std::optional<std::filesystem::path> python;
    std::string missing;
};

Readers find_readers() {
    Readers readers;
    readers.node = testing::find_in_path("node");
    readers.python = testing::find_in_path("python3");
    const char* tools = std::getenv("TOLSOW_TEST_TOOLS");
    readers.tools = tools ? tools : TOLSOW_SOURCE_DIR "/.test-tools";
    if (!readers.node) readers.missing = "node is not in PATH";
    if (!std::filesystem::exists(readers.tools / "node_modules/pmtiles/package.json")) {
        readers.missing = "the npm package pmtiles is not under " + readers.tools.string();
    }
    if (!readers.python) readers.missing = "python3 is not in PATH";
    return readers;
}

// A reader's first line as JSON, and "z/x/y" -> hexadecimal bytes from the lines after it.
struct ReadBack {
    nlohmann::json info;
    std::map<std::string, std::string> tiles;
};

ReadBack parse(const std::string& out, bool tms_rows) {
    ReadBack back;
    std::istringstream lines(out);
    std::string line;
    if (std::getline(lines, line)) back.info = nlohmann::json::parse(line, nullptr, false);
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        auto tile = testing::key_tile(line.substr(0, space));
        if (tms_rows) tile.y = (1u << tile.z) - 1 - tile.y;
        back.tiles[testing::tile_key(tile)] = line.substr(space + 1);
    }
    return back;
}

ReadBack read_pmtiles(const Readers& readers, const ExportDir& dir, const TileBodies& tiles) {
    std::string list;
    for (const auto& [key, body] : tiles) list += key + "\n";
    testing::write_file(dir.path("asked.txt"), list);
    const auto run = testing::run_program(
        {readers.node->string(), TOLSOW_SOURCE_DIR "/tests/export/read_pmtiles.mjs",
         readers.tools.string(), dir.path("out.pmtiles").string(), dir.path("asked.txt").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    return parse(run.out, false);
}

ReadBack read_mbtiles(const Readers& readers, const ExportDir& dir) {
    const auto run = testing::run_program({readers.python->string(),
                                           TOLSOW_SOURCE_DIR "/tests/export/read_mbtiles.py",
                                           dir.path("out.mbtiles").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    return parse(run.out, true);
}

// The lines of `text` that start with "Warning: ".
std::vector<std::string> warnings(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Warning: ", 0) == 0) found.push_back(line);
    }
    return found;
}

TEST(ArchiveTileKinds, ArchivesSayWhatTheirBodiesAre) {
    const auto readers = find_readers();
    if (!readers.missing.empty()) {
        GTEST_SKIP() << "no independent archive readers: " << readers.missing
                     << " (scripts/install-deps installs them)";
    }
    const std::vector<std::string> keys = {"0/0/0", "1/0/0", "1/0/1", "1/1/0", "1/1/1"};
    const auto layer_of = [&](const auto& body_of) {
        TileBodies tiles;
        for (std::size_t i = 0; i < keys.size(); ++i) tiles[keys[i]] = body_of(i, keys[i]);
        return tiles;
    };
    struct Case {
        const char* what;
        TileBodies tiles;
        int tile_type;
        int tile_compression;
        const char* format;
        // The warnings of the two exports, PMTiles first; none when empty.
        std::vector<std::string> warned;
        // A gzipped MVT comes back from the PMTiles reader inflated, as the header says it is.
        bool inflated = false;
    };
    const Case cases[] = {
        {"JPEG",
         layer_of([](std::size_t, const std::string& key) { return jpeg(key); }),
         3,
         1,
         "jpg",
         {},
         false},
        {"WebP",
         layer_of([](std::size_t, const std::string&) { return webp; }),
         4,
         1,
         "webp",
         {},
         false},
        {"gzipped MVT",
         layer_of([](std::size_t, const std::string& key) { return gzip(mvt("roads " + key)); }),
         1,
         2,
         "pbf",
         {},
         true},
        {"mixed",
         layer_of([](std::size_t i, const std::string& key) {
             return i % 2 == 0 ? png(static_cast<std::uint8_t>(i)) : jpeg(key);
         }),
         0,
         1,
         "png",
         {"Warning: the tiles are of mixed kinds (3 PNG, 2 JPEG), so the archive's tile type is "
          "unknown (0)",
          "Warning: the tiles are of mixed kinds (3 PNG, 2 JPEG), so the archive's format is "
          "png, that of the most of them"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExportDir dir(1);
        dir.put_tiles(c.tiles);
        const auto pm = dir.run({"--export", "out.pmtiles"});
        ASSERT_EQ(pm.status, 0) << pm.err;
        const auto mb = dir.run({"--export", "out.mbtiles"});
        ASSERT_EQ(mb.status, 0) << mb.err;
        std::vector<std::string> warned = warnings(pm.err);
        for (auto& line : warnings(mb.err)) warned.push_back(line);
        EXPECT_EQ(warned, c.warned);

        const auto pmtiles = read_pmtiles(readers, dir, c.tiles);
        const auto& header = pmtiles.info["header"];
        EXPECT_EQ(header["tileType"], c.tile_type);
        EXPECT_EQ(header["tileCompression"], c.tile_compression);
        const auto mbtiles = read_mbtiles(readers, dir);
        EXPECT_EQ(mbtiles.info["metadata"]["format"], c.format);
        for (const auto& [key, body] : c.tiles) {
            const std::string plain = c.inflated ? mvt("roads " + key) : body;
            EXPECT_EQ(pmtiles.tiles.at(key), testing::hex(plain)) << key;
            EXPECT_EQ(mbtiles.tiles.at(key), testing::hex(body)) << key;
        }
    }
}

// Vector tiles of two layers with typed fields, plain or gzipped, and one body that is no whole
// vector tile: both archives list the layers with their zooms and fields' types, as the
// independent readers see them, the broken body is exported all the same, and it is named.
TEST(ArchiveTileKinds, VectorArchivesListTheirLayers) {
    const auto readers = find_readers();
    if (!readers.missing.empty()) {
        GTEST_SKIP() << "no independent archive readers: " << readers.missing
                     << " (scripts/install-deps installs them)";
    }
    using namespace testing;
    const std::string roads =
        layer("roads", {feature({0, 0, 1, 1, 2, 2}), feature({3, 3}), feature({3, 0})},
              {"name", "lanes", "oneway", "ref"},
              {string_value("A1"), uint_value(2), bool_value(true), double_value()});
    const std::string water = layer("water", {feature({0, 0})}, {"depth"}, {sint_value(-3)});
    const auto expected = nlohmann::json::parse(R"([
        {"id": "roads", "description": "", "minzoom": 0, "maxzoom": 2,
         "fields": {"lanes": "Number", "name": "String", "oneway": "Boolean", "ref": "String"}},
        {"id": "water", "description": "", "minzoom": 1, "maxzoom": 2,
         "fields": {"depth": "Number"}}])");
    // Its name's length runs past its layer: an MVT by its first bytes, not a whole one.
    const std::string broken = field(3, varint_field(15, 2) + "\x0a\x40" + "roads");
    for (const bool gzipped : {false, true}) {
        SCOPED_TRACE(gzipped ? "gzipped" : "plain");
        const auto body = [&](const std::string& b) { return gzipped ? gzip(b) : b; };
        const TileBodies tiles = {{"0/0/0", body(tile({roads}))},
                                  {"1/1/0", body(tile({water, roads}))},
                                  {"2/3/3", body(tile({roads, water}))},
                                  {"2/0/0", body(broken)}};
        ExportDir dir(2);
        dir.put_tiles(tiles);
        for (const char* file : {"out.pmtiles", "out.mbtiles"}) {
            SCOPED_TRACE(file);
            const auto run = dir.run({"--export", file});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.err.find("Warning: vector tiles whose layers could not be read (cut "
                                   "short or damaged): 1; they are exported"),
                      std::string::npos)
                << run.err;
            EXPECT_NE(run.err.find("Export complete: 4 tiles"), std::string::npos) << run.err;
        }
        const auto pmtiles = read_pmtiles(readers, dir, tiles);
        EXPECT_EQ(pmtiles.info["header"]["tileType"], 1);
        EXPECT_EQ(pmtiles.info["metadata"]["vector_layers"], expected) << pmtiles.info.dump();
        const auto mbtiles = read_mbtiles(readers, dir);
        const auto& metadata = mbtiles.info["metadata"];
        ASSERT_TRUE(metadata.contains("json")) << metadata.dump();
        const auto json = nlohmann::json::parse(metadata["json"].get<std::string>());
        EXPECT_EQ(json, nlohmann::json({{"vector_layers", expected}})) << json.dump();
        EXPECT_EQ(mbtiles.tiles.at("2/0/0"), hex(body(broken)));
    }
}

// Image archives carry no list of layers.
TEST(ArchiveTileKinds, ImageArchivesListNoLayers) {
    const auto readers = find_readers();
    if (!readers.missing.empty()) GTEST_SKIP() << readers.missing;
    const TileBodies tiles = {{"0/0/0", png(1)}, {"1/0/0", png(2)}};
    ExportDir dir(1);
    dir.put_tiles(tiles);
    ASSERT_EQ(dir.run({"--export", "out.pmtiles"}).status, 0);
    ASSERT_EQ(dir.run({"--export", "out.mbtiles"}).status, 0);
    EXPECT_FALSE(read_pmtiles(readers, dir, tiles).info["metadata"].contains("vector_layers"));
    EXPECT_FALSE(read_mbtiles(readers, dir).info["metadata"].contains("json"));
}

}  // namespace
}  // namespace tolmir
