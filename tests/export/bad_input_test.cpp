// What an export or a merge must not do: write anything on bad input, on a dry run, on an
// interrupt or on a full disk.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "export/export_fixture.hpp"
#include "tolmir/export/export_run.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {
namespace {

using testing::ExportDir;

// One command line and what it must give: `options` follow the fixture's own arguments, `status`
// is the exit code, and `message` need only occur somewhere in stderr. Dry runs sit in the same
// table with status 0, since they too must write nothing.
struct BadCase {
    const char* name;
    std::vector<std::string> options;
    int status;
    const char* message;
};

TEST(ExportBadInput, ErrsAndWritesNothing) {
    const BadCase cases[] = {
        {"directory missing", {"--export", "missing/out.pmtiles"}, 1, "missing"},
        {"inside the cache",
         {"--export", "cache/osm/out.mbtiles"},
         1,
         "lies in the layer's cache directory"},
        {"another extension", {"--export", "out.zip"}, 2, "ends in neither .pmtiles nor .mbtiles"},
        {"both modes", {"--export", "out.pmtiles", "--merge-from", "other"}, 2, "excludes"},
        {"zoom past PMTiles",
         {"--export", "out.pmtiles", "--zoom-max", "32"},
         1,
         "the plan reaches zoom 32, and an PMTiles archive holds zooms up to 31"},
        {"no tile cached",
         {"--export", "out.mbtiles", "--tiles", "list.txt"},
         1,
         "nothing to export"},
        {"no meta.db",
         {"--merge-from", "other"},
         1,
         "other is not a tolsow layer directory: it has no meta.db"},
        {"tiles of another shape",
         {"--merge-from", "shaped"},
         1,
         "shaped is not a tolsow layer directory: its meta.db has no tiles table"},
        {"its own directory", {"--merge-from", "cache/osm"}, 1, "the layer's own directory"},
        {"export dry run",
         {"--export", "out.pmtiles", "--dry-run"},
         0,
         "Dry run: 20 tiles would be exported to out.pmtiles"},
        {"merge dry run",
         {"--merge-from", "cache/osm2", "--dry-run"},
         0,
         "Dry run: 0 would be copied, 20 kept, 1 absent"},
    };
    // Zooms 0 to 2 hold 1 + 4 + 16 = 21 tiles, and erasing 2/1/1 leaves the 20 that the export dry
    // run counts. osm2 gets the same 20 with the same fetched_at, so the merge dry run copies
    // none, keeps 20 and finds 1 absent. list.txt names just the erased tile, which leaves that
    // export nothing to take.
    ExportDir dir(2);
    auto tiles = testing::pyramid(2);
    tiles.erase("2/1/1");
    dir.put_tiles(tiles);
    dir.put_tiles(tiles, 1000, "cache/osm2");
    testing::write_file(dir.path("other/1/0/0.png"), "tile");
    testing::write_file(dir.path("list.txt"), "2/1/1\n");
    sqlite3* raw = nullptr;
    std::filesystem::create_directories(dir.path("shaped"));
    sqlite3_open(dir.path("shaped/meta.db").c_str(), &raw);
    // A table named tiles but with other columns than a layer's: the name alone must not pass for
    // a layer directory.
    sqlite3_exec(raw, "CREATE TABLE tiles (zoom_level, tile_column, tile_row, tile_data)", nullptr,
                 nullptr, nullptr);
    sqlite3_close(raw);
    // Taken once, after all the setup, and shared by the cases: something left behind by one case
    // also fails those after it.
    const auto before = dir.listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = dir.run(c.options);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(dir.listing(), before);
    }
}

// Calls run_export in this process instead of starting the program, so that the stop callback
// decides exactly when the interrupt comes.
TEST(ExportInterrupt, LeavesNoArchiveAndNoTemporary) {
    ExportDir dir(3);
    dir.put_tiles(testing::pyramid(3));
    auto layer = LayerReader::open(dir.layer());
    ASSERT_TRUE(layer) << layer.error().message;
    SeedConfig box = dir.config.seed;
    const auto plan = box_tiles(box);
    for (const char* name : {"out.pmtiles", "out.mbtiles"}) {
        SCOPED_TRACE(name);
        // Counted afresh for each archive: the callback answers false three times and true from
        // the fourth call on.
        int asked = 0;
        ExportOptions options;
        options.file = dir.path(name);
        options.name = "osm";
        // Stops once the walk (or, for PMTiles, the writing) is under way.
        options.stop = [&asked] { return ++asked > 3; };
        const auto before = dir.listing();
        auto totals = run_export(*layer, *plan, options);
        // An interrupt is not an error: the totals come back as a value with `interrupted` set.
        ASSERT_TRUE(totals) << totals.error().message;
        EXPECT_TRUE(totals->interrupted);
        EXPECT_EQ(dir.listing(), before);
    }
}

TEST(ExportFullDisk, LeavesNoArchiveAndSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ExportDir dir(6);
    // Zooms 0 to 6 give 5461 tiles with 4097 bodies of their own besides the shared sea one, far
    // more than the 64k mounted below can hold.
    dir.put_tiles(testing::pyramid(6));
    const auto small = dir.path("small");
    std::filesystem::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    // The checks in this loop are EXPECTs, not ASSERTs, so that a failed one still reaches the
    // unmount. Both archives use the same mount, which therefore has to be empty again after the
    // first.
    for (const char* name : {"small/out.pmtiles", "small/out.mbtiles"}) {
        SCOPED_TRACE(name);
        const auto run = dir.run({"--export", name});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("no space left for the archive"), std::string::npos) << run.err;
        EXPECT_TRUE(std::filesystem::is_empty(small));
    }
    ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace tolmir
