#include "tolmir/tiles/tile_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "region/walk.hpp"
#include "support/temp_dir.hpp"
#include "upstream/alloc_failure.hpp"

namespace tolmir {
namespace {

using testing::walk;

Result<TileList> from_text(const std::string& text) {
    std::istringstream in(text);
    return load_tile_list("-", in);
}

TEST(TileList, Errors) {
    struct Case {
        const char* text;
        const char* message;  // after "Failed to read tile list from standard input: "
    };
    const Case cases[] = {
        {"3/1", "line 1: \"3/1\" is not a tile z/x/y"},
        {"# expired\n\n1/0/0\nabc\n", "line 4: \"abc\" is not a tile z/x/y"},
        {"1/0/0/0", "line 1: \"1/0/0/0\" is not a tile z/x/y"},
        {"1/0/0 x", "line 1: \"1/0/0 x\" is not a tile z/x/y"},
        {"1/ 0/0", "line 1: \"1/ 0/0\" is not a tile z/x/y"},
        {"-1/0/0", "line 1: \"-1/0/0\" is not a tile z/x/y"},
        {"1/+0/0", "line 1: \"1/+0/0\" is not a tile z/x/y"},
        {"1/0x1/0", "line 1: \"1/0x1/0\" is not a tile z/x/y"},
        {"99999999999999999999/0/0", "line 1: \"99999999999999999999/0/0\" is not a tile z/x/y"},
        {"1/0/\t\x01", "line 1: \"1/0/\\t\\x01\" is not a tile z/x/y"},
        {"2/0/0\r\n3/8/0\r\n", "line 2: tile 3/8/0 is outside zoom 3's grid (x and y below 8)"},
        {"3/0/8", "line 1: tile 3/0/8 is outside zoom 3's grid (x and y below 8)"},
        {"0/0/1", "line 1: tile 0/0/1 is outside zoom 0's grid (x and y below 1)"},
        {"33/0/0", "line 1: zoom 33 is above 32"},
        {"32/4294967296/0",
         "line 1: tile 32/4294967296/0 is outside zoom 32's grid (x and y below "
         "4294967296)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto list = from_text(c.text);
        ASSERT_FALSE(list.has_value());
        EXPECT_EQ(list.error().message,
                  std::string("Failed to read tile list from standard input: ") + c.message);
    }
}

TEST(TileList, LinesCommentsAndDuplicates) {
    // Duplicates, comments, blanks, CR LF, blanks around a tile, no newline at the end.
    const auto list = from_text(
        "# from the expiry log\n5/3/4\n\n 5/3/5\t\r\n  # indented\n"
        "5/3/4\n0/0/0\n32/4294967295/4294967295");
    ASSERT_TRUE(list.has_value()) << list.error().message;
    EXPECT_EQ(list->size(), 4u);
    const std::vector<TileId> want = {
        {0, 0, 0}, {5, 3, 4}, {5, 3, 5}, {32, 4294967295u, 4294967295u}};
    EXPECT_EQ(list->tiles(), want);
}

TEST(TileList, LongInputAcrossReadBlocks) {
    // Some 300 KB, so that lines are cut by the ends of the reader's blocks.
    std::string text;
    std::vector<TileId> want;
    for (std::uint32_t i = 0; i < 30000; ++i) {
        const TileId t{18, 100000 + i / 7, 200000 + i % 7 * 3};
        text += std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + "\n";
        want.push_back(t);
    }
    const auto list = from_text(text);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    EXPECT_EQ(list->tiles(), want);
}

TEST(TileList, RunsMergeConsecutiveRowsOfAColumn) {
    TileList list;
    for (const TileId& t : std::vector<TileId>{{5, 3, 6},
                                               {5, 3, 4},
                                               {5, 3, 5},
                                               {5, 3, 9},
                                               {5, 4, 0},
                                               {0, 0, 0},
                                               {32, 1, 0},
                                               {32, 0, 4294967295u},
                                               {5, 3, 5}}) {
        EXPECT_TRUE(list.add(t));
    }
    EXPECT_FALSE(list.add({2, 4, 0}));
    EXPECT_FALSE(list.add({33, 0, 0}));
    list.finish();
    const auto set = list_tiles(std::make_shared<const TileList>(std::move(list)));
    EXPECT_EQ(set->count(), 8u);
    EXPECT_EQ(set->count_at(5), 5u);
    EXPECT_EQ(set->count_at(32), 2u);
    EXPECT_EQ(set->count_at(40), 0u);
    struct Run {
        unsigned z, x, y_lo, y_hi;
        bool operator==(const Run&) const = default;
    };
    std::vector<Run> runs;
    auto cursor = set->runs();
    for (ColumnRun run; cursor->next(run);) runs.push_back({run.z, run.x, run.y_lo, run.y_hi});
    const std::vector<Run> want = {
        {0, 0, 0, 0}, {5, 3, 4, 6}, {5, 3, 9, 9}, {5, 4, 0, 0}, {32, 0, 4294967295u, 4294967295u},
        {32, 1, 0, 0}};
    EXPECT_EQ(runs, want);
}

TEST(TileList, WriteThenLoadGivesTheSameTiles) {
    tolmir::testing::TempDir dir;
    const auto file = dir / "failed.txt";
    tolmir::testing::write_file(file, "old content\n");
    const std::vector<TileId> tiles = {
        {12, 2145, 1434}, {0, 0, 0}, {12, 2145, 1433}, {32, 4294967295u, 0}, {3, 7, 7}};
    ASSERT_TRUE(write_tile_list_atomically(file, tiles).has_value());
    EXPECT_EQ(tolmir::testing::read_file(file),
              "12/2145/1434\n0/0/0\n12/2145/1433\n32/4294967295/0\n3/7/7\n");
    // Nothing but the list is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);

    std::istringstream unused;
    const auto loaded = load_tile_list(file, unused);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    std::vector<TileId> sorted = tiles;
    std::sort(sorted.begin(), sorted.end(), testing::walk_order);
    EXPECT_EQ(loaded->tiles(), sorted);

    // An empty list is an empty file, and loads as no tiles.
    ASSERT_TRUE(write_tile_list_atomically(file, {}).has_value());
    EXPECT_EQ(tolmir::testing::read_file(file), "");
    EXPECT_EQ(load_tile_list(file, unused)->size(), 0u);
}

TEST(TileList, FileErrors) {
    tolmir::testing::TempDir dir;
    std::istringstream unused;
    const auto missing = load_tile_list(dir / "none.txt", unused);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Failed to read tile list \"" + (dir / "none.txt").string() +
                                           "\": No such file or directory (os error 2)");
    tolmir::testing::write_file(dir / "bad.txt", "1/0/0\n\n1/2/0\n");
    const auto bad = load_tile_list(dir / "bad.txt", unused);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message,
              "Failed to read tile list \"" + (dir / "bad.txt").string() +
                  "\": line 3: tile 1/2/0 is outside zoom 1's grid (x and y below 2)");

    const auto unwritable = write_tile_list_atomically(dir / "no" / "such.txt", {});
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error().message,
              "Failed to write tile list \"" + (dir / "no" / "such.txt").string() +
                  "\": cannot create a temporary file: No such file or directory (os error 2)");
}

// A read that throws (here: out of memory while the list grows) closes the file it opened.
TEST(TileList, ReadThatThrowsClosesItsFile) {
    tolmir::testing::TempDir dir;
    std::string text;
    for (std::uint32_t i = 0; i < 200000; ++i) {
        text += "18/" + std::to_string(i % 262144) + "/" + std::to_string(i / 262144) + "\n";
    }
    tolmir::testing::write_file(dir / "list.txt", text);
    const auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    std::istringstream unused;
    const auto before = open_descriptors();
    {
        // The keys of one zoom outgrow a megabyte after 131,072 tiles.
        const tolmir::testing::FailAllocations fail(1 << 20);
        EXPECT_THROW((void)load_tile_list(dir / "list.txt", unused), std::bad_alloc);
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace tolmir
