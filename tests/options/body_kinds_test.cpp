// What a tile's body must be follows the layer: --verify and --require-image take vector tiles
// in a layer whose first stored tiles are vector tiles, and images in any other; verify reads
// each file whole, so a body cut short or damaged inside is found whatever its row says; and a
// run that stored HTML pages as tiles ends with one warning about them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "options/png_tile.hpp"
#include "options/seed_dir.hpp"
#include "support/deflate.hpp"
#include "support/sqlite_rows.hpp"

namespace tolmir {
namespace {

using testing::SeedDir;
namespace fs = std::filesystem;

using testing::gzip;

// A gzipped vector tile: a Tile whose one Layer has version 2, a name, extent 4096, and
// `filler` bytes of an unknown field, so that the body is long enough to be cut.
std::string gzipped_mvt(std::size_t filler = 300) {
    std::string layer = std::string("\x78\x02\x0a\x05roads\x28\x80\x20", 12);
    layer += std::string("\x42", 1) + static_cast<char>(0x80 | (filler & 0x7f)) +
             static_cast<char>(filler >> 7) + std::string(filler, 'f');
    return gzip(std::string("\x1a", 1) + static_cast<char>(0x80 | (layer.size() & 0x7f)) +
                static_cast<char>(layer.size() >> 7) + layer);
}

testing::Step answer(std::string body, std::string content_type = "") {
    testing::Step step;
    step.body = std::move(body);
    if (!content_type.empty()) step.headers = {{"Content-Type", std::move(content_type)}};
    return step;
}

// Four tiles of zoom 12 seeded by a plain run from an upstream answering `body`.
struct Layer : SeedDir {
    explicit Layer(const std::string& body) {
        config.seed = testing::tile_box(12, 2140, 1430, 2, 2);
        upstream.set_default(answer(body));
        const auto seeded = run({});
        EXPECT_EQ(seeded.status, 0) << seeded.err;
        upstream.clear_records();
    }
    fs::path file() const { return tile_file(12, 2141, 1431); }
    // Replaces the file of 12/2141/1431 with `body`, its row saying the new size.
    void replace(const std::string& body) {
        testing::write_file(file(), body);
        testing::exec_sql(db(), "UPDATE tiles SET file_size = " + std::to_string(body.size()) +
                                    " WHERE x = 2141 AND y = 1431");
    }
};

std::string zeroed_middle(std::string body) {
    std::fill(body.begin() + static_cast<std::ptrdiff_t>(body.size() / 2) - 20,
              body.begin() + static_cast<std::ptrdiff_t>(body.size() / 2) + 20, '\0');
    return body;
}

TEST(VerifyBodies, FindsBodiesCutShortOrDamagedWhateverTheirRowsSay) {
    const std::string png = testing::png_tile(3, 32);
    const std::string mvt = gzipped_mvt();
    static const char jpeg_bytes[] = "\xff\xd8\xff\xe0\0\x10JFIF\0 scan data \xff\xd9";
    const std::string jpeg(jpeg_bytes, sizeof jpeg_bytes - 1);
    struct Case {
        const char* what;
        const std::string& layer;  // what the layer was seeded with
        std::string damage;        // written over one tile, with its row's size; none if empty
        bool faulty;
    };
    const Case cases[] = {
        {"PNG layer", png, "", false},
        {"PNG with zeroed middle bytes", png, zeroed_middle(png), true},
        {"PNG without its IEND chunk", png, png.substr(0, png.size() - 12), true},
        {"JPEG without its end marker", png, jpeg.substr(0, jpeg.size() - 2), true},
        {"gzipped MVT in a PNG layer", png, mvt, true},
        {"gzipped MVT layer", mvt, "", false},
        {"gzipped MVT cut short", mvt, mvt.substr(0, mvt.size() - 6), true},
        {"gzipped MVT with zeroed middle bytes", mvt, zeroed_middle(mvt), true},
        {"HTML in a vector layer", mvt, "<html>quota</html>", true},
        {"PNG in a vector layer", mvt, png, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Layer layer(c.layer);
        if (!c.damage.empty()) layer.replace(c.damage);
        const auto run = layer.run({"--verify"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(testing::line_starting(run.out, "Verify complete: "),
                  c.faulty ? "Verify complete: 3 ok, 0 missing, 1 faulty"
                           : "Verify complete: 4 ok, 0 missing, 0 faulty");
        EXPECT_EQ(testing::line_starting(run.out, "Empty or not an image: "),
                  c.faulty ? "Empty or not an image: 1" : "Empty or not an image: 0");
    }
}

TEST(RequireImage, TakesWhatTheLayerHolds) {
    const std::string png = testing::png_tile(4);
    const std::string mvt = gzipped_mvt();
    struct Case {
        const char* what;
        std::string seeded;  // what a plain run stored first; none if empty
        std::string body;    // what the upstream answers the --require-image run
        bool stored;
    };
    const Case cases[] = {
        {"vector tiles into an empty layer", "", mvt, true},
        {"vector tiles into a vector layer", mvt, mvt, true},
        {"vector tiles into a PNG layer", png, mvt, false},
        {"a PNG into a vector layer", mvt, png, false},
        {"HTML into a vector layer", mvt, "<html>quota</html>", false},
        {"a PNG into a PNG layer", png, testing::png_tile(5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SeedDir seed;
        seed.config.seed = testing::tile_box(12, 2140, 1430, 2, 1);
        if (!c.seeded.empty()) {
            seed.upstream.set_default(answer(c.seeded));
            ASSERT_EQ(seed.run({}).status, 0);
        }
        seed.upstream.set_default(answer(c.body));
        const auto run = seed.run({"--require-image", "--force"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(testing::line_starting(run.out, "Seed complete: "),
                  c.stored ? "Seed complete: 2 downloaded, 0 skipped, 0 failed"
                           : "Seed complete: 0 downloaded, 0 skipped, 2 failed");
        if (c.stored) {
            EXPECT_EQ(testing::read_file(seed.tile_file(12, 2140, 1430)), c.body);
        }
    }
}

TEST(HtmlBodies, ARunThatStoredThemEndsWithOneWarning) {
    const std::string warning =
        "Warning: 3 tiles were stored with an HTML body, an error page most likely (the first "
        "one's Content-Type: text/html; charset=utf-8); --require-image refuses bodies that are "
        "not tiles\n";
    struct Case {
        const char* what;
        testing::Step answer;
        const char* warned;
    };
    const Case cases[] = {
        {"HTML by its type", answer("quota exceeded", "text/html; charset=utf-8"), warning.c_str()},
        {"HTML by its first bytes",
         answer("\n<!DOCTYPE html><html>quota</html>", "application/octet-stream"),
         "Warning: 3 tiles were stored with an HTML body, an error page most likely (the first "
         "one's Content-Type: application/octet-stream); --require-image refuses bodies that "
         "are not tiles\n"},
        {"PNG", answer(testing::png_tile(6), "image/png"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SeedDir seed;
        seed.config.seed = testing::tile_box(12, 2140, 1430, 3, 1);
        seed.upstream.set_default(c.answer);
        const auto run = seed.run({});
        ASSERT_EQ(run.status, 0) << run.err;
        // Stored as tiles all the same, and said on standard error only.
        EXPECT_EQ(testing::tile_rows(seed.db()), 3);
        EXPECT_EQ(run.out.find("Warning"), std::string::npos) << run.out;
        if (c.warned) {
            EXPECT_EQ(testing::from_line(run.err, "Warning: "), c.warned) << run.err;
        } else {
            EXPECT_EQ(run.err.find("Warning"), std::string::npos) << run.err;
        }
    }
}

}  // namespace
}  // namespace tolmir
