#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolmir/seed/app_state.hpp"
#include "tolmir/seed/walk.hpp"

namespace tolmir {
namespace {

using testing::TempDir;

// Yields the runs it is given, in order.
class GivenRuns final : public RunCursor {
  public:
    explicit GivenRuns(std::vector<ColumnRun> runs) : m_runs(std::move(runs)) {}
    bool next(ColumnRun& run) override {
        if (m_at == m_runs.size()) return false;
        run = m_runs[m_at++];
        return true;
    }

  private:
    std::vector<ColumnRun> m_runs;
    std::size_t m_at = 0;
};

struct Walked {
    TileId tile;
    bool has_row = false;
    std::uint64_t row_size = 0;
    bool column_missing = false;
    std::string file;
};

class PlanRowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto config = std::make_shared<Config>();
        config->cache_dir = (dir / "cache").string();
        config->layers["osm"] = LayerConfig{"http://127.0.0.1:1/{z}/{x}/{y}.png", std::nullopt};
        auto made = AppState::create(config, nullptr);
        ASSERT_TRUE(made) << made.error().message;
        state.emplace(std::move(*made));
        layer = state->layers->at("osm");
    }

    void put_row(const TileId& tile, std::uint64_t size) {
        auto put = layer->db->with([&](Db& db) {
            return upsert_tile(db, TileMeta{tile.z, tile.x, tile.y, 1, 1, size});
        });
        ASSERT_TRUE(put) << put.error().message;
    }

    std::vector<Walked> walk(std::vector<ColumnRun> runs, std::uint64_t* off_grid) {
        PlanRows rows(*layer, std::make_unique<GivenRuns>(std::move(runs)));
        std::vector<Walked> walked;
        while (rows.advance()) {
            const auto row = rows.row();
            walked.push_back(Walked{rows.tile(), row.has_value(), row ? row->file_size : 0,
                                    rows.column_missing(), rows.file_path()});
        }
        *off_grid = rows.off_grid();
        return walked;
    }

    TempDir dir;
    std::optional<AppState> state;
    std::shared_ptr<const LayerState> layer;
};

// A column longer than one chunk of rows, rows at both ends of a chunk and past it, a run cut
// at the grid's edge and one wholly outside it: every tile of the grid comes once, in order,
// with its own row and nobody else's.
TEST_F(PlanRowsTest, WalksEveryGridTileInOrderWithItsRow) {
    const std::set<std::uint32_t> with_rows = {0, 255, 256, 257, 600, 699};
    for (const auto y : with_rows) put_row(TileId{10, 3, y}, 1000 + y);
    put_row(TileId{10, 4, 5}, 7);  // a neighbouring column's row is no row of column 3
    put_row(TileId{1, 1, 1}, 11);
    std::filesystem::create_directories(layer->cache_dir / "1" / "1");

    std::uint64_t off_grid = 0;
    const auto walked =
        walk({ColumnRun{1, 1, 0, 5}, ColumnRun{1, 2, 0, 1}, ColumnRun{10, 3, 0, 699}}, &off_grid);

    EXPECT_EQ(off_grid, 4u + 2u);  // rows 2..5 of column 1 and all of column 2 at zoom 1
    ASSERT_EQ(walked.size(), 2u + 700u);
    EXPECT_EQ(walked[0].tile, (TileId{1, 1, 0}));
    EXPECT_FALSE(walked[0].has_row);
    EXPECT_FALSE(walked[0].column_missing);
    EXPECT_EQ(walked[1].tile, (TileId{1, 1, 1}));
    EXPECT_TRUE(walked[1].has_row);
    EXPECT_EQ(walked[1].row_size, 11u);
    EXPECT_EQ(walked[1].file, (layer->cache_dir / "1" / "1" / "1.png").string());
    for (std::uint32_t y = 0; y < 700; ++y) {
        const auto& w = walked[2 + y];
        SCOPED_TRACE(y);
        ASSERT_EQ(w.tile, (TileId{10, 3, y}));
        ASSERT_EQ(w.has_row, with_rows.count(y) == 1);
        EXPECT_EQ(w.row_size, w.has_row ? 1000u + y : 0u);
        EXPECT_TRUE(w.column_missing);
    }
    EXPECT_EQ(walked.back().file, (layer->cache_dir / "10" / "3" / "699.png").string());
}

// A link at a zoom's or a column's name is never followed, to a directory holding the tile
// or not, and nor is anything else there that is not a directory: the column counts as missing,
// so no mode takes a file below it for the tile's.
TEST_F(PlanRowsTest, ColumnBehindALinkOrAnotherEntryIsMissing) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        void (*make)(const fs::path& layer, const fs::path& outside);
        bool missing;
    };
    const Case cases[] = {
        {"directory", [](const fs::path& l, const fs::path&) { fs::create_directories(l / "9/3"); },
         false},
        {"nothing", [](const fs::path&, const fs::path&) {}, true},
        {"link at the zoom",
         [](const fs::path& l, const fs::path& o) { fs::create_directory_symlink(o, l / "9"); },
         true},
        {"link at the column",
         [](const fs::path& l, const fs::path& o) {
             fs::create_directories(l / "9");
             fs::create_directory_symlink(o / "3", l / "9/3");
         },
         true},
        {"file at the column",
         [](const fs::path& l, const fs::path&) { testing::write_file(l / "9/3", "x"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outside = dir / c.name;
        testing::write_file(outside / "3/0.png", "planted");
        fs::remove_all(layer->cache_dir / "9");
        c.make(layer->cache_dir, outside);
        std::uint64_t off_grid = 0;
        const auto walked = walk({ColumnRun{9, 3, 0, 1}}, &off_grid);
        ASSERT_EQ(walked.size(), 2u);
        EXPECT_EQ(walked[0].column_missing, c.missing);
        EXPECT_EQ(walked[1].column_missing, c.missing);
    }
}

}  // namespace
}  // namespace tolmir
