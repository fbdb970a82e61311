// The program with --tiles and --expand-zooms: an expiry list stands for the tiles above and
// below each line, and a bad range is refused before anything runs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "options/seed_dir.hpp"
#include "support/sqlite_rows.hpp"

namespace tolmir {
namespace {

using testing::SeedDir;
using testing::Tile;

// 3/4/2 stands for its ancestor 2/2/1 and its four children at zoom 4; 5/17/9 (above the
// range) for its ancestors 4/8/4 and 2/2/1 again, counted once.
TEST(ExpandZoomsOption, FetchesAncestorsAndDescendantsOnce) {
    SeedDir seed;
    testing::write_file(seed.path("expired.list"), "3/4/2\n5/17/9\n3/4/2\n");
    const auto run = seed.run({"--tiles", "expired.list", "--expand-zooms", "2-4"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::multiset<Tile> expected{{2, 2, 1}, {3, 4, 2}, {4, 8, 4},
                                       {4, 8, 5}, {4, 9, 4}, {4, 9, 5}};
    EXPECT_EQ(testing::requested_tiles(seed.upstream), expected);
    EXPECT_EQ(testing::line_starting(run.out, "Tiles   : "), "Tiles   : 6");
    EXPECT_EQ(testing::line_starting(run.out, "Zoom    : "), "Zoom    : 2–4");
    EXPECT_EQ(testing::line_starting(run.out, "Seed complete: "),
              "Seed complete: 6 downloaded, 0 skipped, 0 failed");
}

TEST(ExpandZoomsOption, BadRangeOrListIsRefusedBeforeAnyRequest) {
    SeedDir seed;
    testing::write_file(seed.path("list.txt"), "3/4/2\n");
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--tiles", "list.txt", "--expand-zooms", "12-3"}, 2, "MIN must not be above MAX"},
        {{"--tiles", "list.txt", "--expand-zooms", "10-31"}, 2, "is not a zoom from 0 to 30"},
        {{"--expand-zooms", "2-4"}, 2, "--expand-zooms requires --tiles"},
        {{"--tiles", "bad.txt", "--expand-zooms", "2-4"}, 1, "\"bad.txt\": line 2"},
    };
    testing::write_file(seed.path("bad.txt"), "3/4/2\n3/8/0\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto run = seed.run(c.options);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(seed.upstream.request_count(), 0u);
    EXPECT_EQ(testing::tile_rows(seed.db()), 0);
}

}  // namespace
}  // namespace tolmir
