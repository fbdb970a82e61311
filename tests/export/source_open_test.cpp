// How a merge's or an export's source database is opened: read-only, as one reader among
// the connections that write it, so that it sees what they commit after it opened; and, in
// a directory where it may not make SQLite's side files, immutable after all.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "export/export_fixture.hpp"
#include "support/unprivileged.hpp"
#include "tolmir/export/layer_reader.hpp"

namespace tolmir {
namespace {

using testing::ExportDir;

TEST(SourceOpen, SeesWhatAWriterCommitsAfterTheOpen) {
    ExportDir dir(2);
    dir.put_tiles(testing::pyramid(2), 1000, "source/osm");
    ASSERT_FALSE(std::filesystem::exists(dir.path("source/osm/meta.db-wal")));
    auto source = LayerReader::open(dir.path("source/osm"));
    ASSERT_TRUE(source) << source.error().message;
    ASSERT_EQ(source->row_count().value_or(0), 21u);

    // A seed's connection: its commits stay in the log until a checkpoint.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(dir.path("source/osm/meta.db").c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "PRAGMA wal_autocheckpoint = 0; INSERT INTO tiles VALUES (3, 0, 0, "
                           "1000, 1000, 5)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(writer);
    EXPECT_EQ(source->row_count().value_or(0), 22u);
    sqlite3_close(writer);
}

TEST(SourceOpen, ADirectoryItMayNotWriteIsReadImmutable) {
    ExportDir dir(2);
    dir.put_tiles(testing::pyramid(2), 1000, "source/osm");
    const auto layer = dir.path("source/osm");
    // Nobody may go through the test's directory and read the layer, and write none of it.
    ASSERT_EQ(::chmod(dir.path("").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(layer.c_str(), 0555), 0);
    const auto before = dir.listing();
    {
        testing::ActAsNobody nobody;
        ASSERT_TRUE(nobody.ok());
        auto source = LayerReader::open(layer);
        ASSERT_TRUE(source) << source.error().message;
        EXPECT_EQ(source->row_count().value_or(0), 21u);
        std::vector<TileMeta> rows;
        ASSERT_TRUE(source->rows(ColumnRun{2, 1, 0, 3}, rows));
        EXPECT_EQ(rows.size(), 4u);
    }
    EXPECT_FALSE(std::filesystem::exists(layer / "meta.db-shm"));
    EXPECT_EQ(dir.listing(), before);
    ::chmod(layer.c_str(), 0755);
}

}  // namespace
}  // namespace tolmir
