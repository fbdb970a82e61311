// The clean's row delete: a row goes only while it holds the values it was read with, with its
// validators; and a write of another connection shows in the data version.
#include "tolmir/store/row_batch.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"

namespace tolmir {
namespace {

// One call meets a row that still matches, two that were stored again with different values, and a
// tile that was never stored. A mismatch or a missing row is not an error: the call succeeds, and
// only `gone` tells which rows went.
TEST(RowBatch, DeletesOnlyTheRowsStillAsRead) {
    testing::TempDir dir;
    const auto path = dir / "meta.db";
    auto db = open_db(path.string());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(ensure_validators_table(*db));
    const TileMeta kept_same{12, 1, 1, 100, 100, 10};
    const TileMeta renewed{12, 1, 2, 100, 100, 10};
    const TileMeta resized{12, 1, 3, 100, 100, 10};
    for (const auto& meta : {kept_same, renewed, resized}) {
        ASSERT_TRUE(upsert_tile(*db, meta));
        ASSERT_TRUE(put_validators(*db, {meta.z, meta.x, meta.y}, {"\"e\"", ""}));
    }
    // Another writer stores two of them again after they were read.
    ASSERT_TRUE(upsert_tile(*db, TileMeta{12, 1, 2, 101, 101, 10}));
    // Only the size differs here, 11 against 10, while the upsert above changes only the two
    // times. Together they show that neither the times nor the size alone may decide a match.
    ASSERT_TRUE(upsert_tile(*db, TileMeta{12, 1, 3, 100, 100, 11}));
    const TileMeta absent{12, 1, 4, 100, 100, 10};

    const std::vector<TileMeta> read{kept_same, renewed, resized, absent};
    std::vector<bool> gone;
    ASSERT_TRUE(delete_rows_as_read(*db, read, gone));
    // `gone` has one entry for each tile passed in, in the same order, so the caller can pair them
    // by index.
    EXPECT_EQ(gone, (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(testing::tile_rows(path), 2);
    EXPECT_EQ(testing::query_int(path, "SELECT count(*) FROM tile_validators"), 2);
    // Each of the three stored tiles got validators. Two are left and none at y = 1, so exactly
    // those of the deleted tile went with it.
    EXPECT_EQ(testing::query_int(path, "SELECT count(*) FROM tile_validators WHERE y = 1"), 0);
}

TEST(RowBatch, AFailedDeleteDeletesNothing) {
    testing::TempDir dir;
    const auto path = dir / "meta.db";
    auto db = open_db(path.string());
    ASSERT_TRUE(db) << db.error().message;
    const TileMeta first{12, 1, 1, 100, 100, 10};
    const TileMeta second{12, 1, 2, 100, 100, 10};
    ASSERT_TRUE(upsert_tile(*db, first));
    ASSERT_TRUE(upsert_tile(*db, second));
    // RAISE(ABORT) backs out only the statement that hit it. If the first row was already deleted
    // by a statement of its own, it comes back only when the whole batch is rolled back.
    ASSERT_EQ(sqlite3_exec(db->get(),
                           "CREATE TRIGGER keep BEFORE DELETE ON tiles WHEN old.y = 2 "
                           "BEGIN SELECT RAISE(ABORT, 'kept'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::vector<bool> gone;
    const auto deleted = delete_rows_as_read(*db, std::vector<TileMeta>{first, second}, gone);
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().message.find("kept"), std::string::npos);
    // The refusal comes from SQL and not from a system call, so there is no errno to carry.
    EXPECT_EQ(deleted.error().sys_errno, 0);
    // The first row must read false too, even if its delete had worked before the second failed: a
    // caller acting on a true here would treat a row that is still stored as deleted.
    EXPECT_EQ(gone, (std::vector<bool>{false, false}));
    EXPECT_EQ(testing::tile_rows(path), 2);
}

TEST(RowBatch, TheDataVersionChangesWithAnotherConnectionsWrite) {
    testing::TempDir dir;
    const auto path = dir / "meta.db";
    auto db = open_db(path.string());
    ASSERT_TRUE(db) << db.error().message;
    auto other = open_db(path.string());
    ASSERT_TRUE(other) << other.error().message;
    // All three readings go through `db`, because SQLite's data version can only be compared with
    // earlier values from the same connection.
    const auto before = data_version(*db);
    ASSERT_TRUE(before);
    ASSERT_TRUE(upsert_tile(*db, TileMeta{12, 1, 1, 100, 100, 10}));
    EXPECT_EQ(*data_version(*db), *before);  // its own write does not count
    ASSERT_TRUE(upsert_tile(*other, TileMeta{12, 1, 2, 100, 100, 10}));
    EXPECT_NE(*data_version(*db), *before);
}

}  // namespace
}  // namespace tolmir
