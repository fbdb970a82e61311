/*
 * Exercises the metadata database of a tile store against real SQLite files in temporary
 * directories: opening and reopening, writing and reading rows, moving the connection, lock waits,
 * and the conversion of times to epoch seconds. A test opens a database through `open_db`, writes
 * with `upsert_tile` and compares what `get_tile_meta` gives back. Where a lock or a value the
 * store would not write itself is needed, a second raw connection to the same file supplies it.
 * That connection does not create files, so `open_db` has to run first.
 */
#include "tolmir/store/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"

namespace tolmir {
namespace {

using testing::TempDir;

// A second connection of our own, as another program (the tile server) would have.
class OtherConnection {
  public:
    // Without SQLITE_OPEN_CREATE the file has to exist already. The 2000 ms timeout lets a
    // statement here wait out a short lock of the connection under test.
    explicit OtherConnection(const std::filesystem::path& path) {
        sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(m_db, 2000);
    }
    ~OtherConnection() { sqlite3_close_v2(m_db); }
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;

    // Returns SQLite's result code, so that a test can assert that a lock was really taken or
    // released before it relies on it.
    int exec(const std::string& sql) {
        return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    std::int64_t count(const std::string& sql) { return testing::query_int(m_db, sql); }
    // Static and given a raw handle so that it can ask the tested `Db`'s own connection:
    // `synchronous`, for one, is a setting of each connection, which another connection could not
    // tell. A failed prepare or a result of no rows gives an empty string.
    static std::string query_text(sqlite3* db, const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        // Finalizing a null statement does nothing, so this also serves when the prepare failed.
        sqlite3_finalize(stmt);
        return value;
    }

  private:
    sqlite3* m_db = nullptr;
};

// Fetch time comes before access time. Both have the same type, so swapped arguments would
// compile.
TileMeta meta(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::int64_t fetched,
              std::int64_t accessed, std::uint64_t size) {
    return TileMeta{z, x, y, fetched, accessed, size};
}

// Compares field by field without stopping at the first difference, so that a failure names each
// column that went wrong.
void expect_same(const TileMeta& got, const TileMeta& want) {
    EXPECT_EQ(got.z, want.z);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.fetched_at, want.fetched_at);
    EXPECT_EQ(got.last_accessed_at, want.last_accessed_at);
    EXPECT_EQ(got.file_size, want.file_size);
}

TEST(OpenDb, CreatesDirectoriesSchemaAndWalThenReopensKeepingRows) {
    TempDir dir;
    // None of the three directories exists yet, so opening has to create the whole chain.
    const auto path = dir / "a/b/layer/meta.db";
    {
        auto db = open_db(path.string());
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(OtherConnection::query_text(db->get(), "PRAGMA journal_mode"), "wal");
        // synchronous NORMAL is 1.
        EXPECT_EQ(testing::query_int(db->get(), "PRAGMA synchronous"), 1);
        // Three names are asked for, the table and its two indexes, so a count of 3 means that
        // none is missing.
        EXPECT_EQ(testing::query_int(db->get(),
                                     "SELECT count(*) FROM sqlite_master WHERE name IN "
                                     "('tiles', 'idx_tiles_lru', 'idx_tiles_fetched')"),
                  3);
        ASSERT_TRUE(upsert_tile(*db, meta(3, 4, 5, 100, 100, 7)));
    }
    // The first connection was closed at the end of its scope, so the row can only come from the
    // file. Opening a second time must accept the existing schema without emptying the table.
    auto again = open_db(path.string());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(OtherConnection::query_text(again->get(), "PRAGMA journal_mode"), "wal");
    auto row = get_tile_meta(*again, {3, 4, 5});
    ASSERT_TRUE(row && *row);
    expect_same(**row, meta(3, 4, 5, 100, 100, 7));
    EXPECT_EQ(testing::query_int(again->get(), "SELECT count(*) FROM tiles"), 1);
}

TEST(OpenDb, MovedConnectionKeepsWorking) {
    TempDir dir;
    auto opened = open_db((dir / "meta.db").string());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(upsert_tile(*opened, meta(1, 1, 1, 5, 5, 5)));
    ASSERT_TRUE(get_tile_meta(*opened, {1, 1, 1}));  // both statements are now prepared
    // Prepared statements belong to their connection, so the move has to carry both along. The
    // lookup and the upsert at the end use them in their new owner.
    Db moved(std::move(*opened));
    auto other = open_db((dir / "other.db").string());
    ASSERT_TRUE(other);
    *other = std::move(moved);  // closes other.db's connection, takes over meta.db's
    // Nothing was written to other.db, so finding this row shows that the assignment brought
    // meta.db's connection.
    auto row = get_tile_meta(*other, {1, 1, 1});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->file_size, 5u);
    EXPECT_TRUE(upsert_tile(*other, meta(1, 1, 2, 6, 6, 6)));
}

TEST(OpenDb, BadFilesAndPathsFailWithAnError) {
    TempDir dir;
    // Not a database: SQLite reads the header at the first statement, the pragma batch.
    const auto junk = dir / "junk/meta.db";
    const std::string junk_text(4096, 'j');
    testing::write_file(junk, junk_text);
    auto not_sqlite = open_db(junk.string());
    ASSERT_FALSE(not_sqlite);
    // 26 is SQLITE_NOTADB. The message is compared whole: path, SQLite's text and code.
    EXPECT_EQ(not_sqlite.error().message,
              junk.string() + ": file is not a database (sqlite error 26)");
    // A refused file must keep its bytes, since a mistaken path may point at somebody's data.
    EXPECT_EQ(testing::read_file(junk), junk_text);

    // A directory standing where the database file should be.
    std::filesystem::create_directories(dir / "dir/meta.db");
    auto is_dir = open_db((dir / "dir/meta.db").string());
    ASSERT_FALSE(is_dir);
    // 14 is SQLITE_CANTOPEN. The parent directory exists here, so the failure comes from SQLite
    // and not from creating directories.
    EXPECT_EQ(is_dir.error().message,
              (dir / "dir/meta.db").string() + ": unable to open database file (sqlite error 14)");

    // A plain file standing where the database's directory should be: the OS error.
    testing::write_file(dir / "file", "x");
    auto blocked = open_db((dir / "file/layer/meta.db").string());
    ASSERT_FALSE(blocked);
    // Only the marker is looked for, because the rest of the text depends on the operating system.
    EXPECT_NE(blocked.error().message.find("os error"), std::string::npos)
        << blocked.error().message;
    EXPECT_EQ(testing::read_file(dir / "file"), "x");
}

TEST(UpsertTile, InsertsThenReplacesTheValueColumns) {
    TempDir dir;
    auto db = open_db((dir / "meta.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_tile(*db, meta(10, 20, 30, 100, 100, 11)));
    ASSERT_TRUE(upsert_tile(*db, meta(10, 20, 31, 1, 1, 1)));  // neighbour stays as it is
    ASSERT_TRUE(upsert_tile(*db, meta(10, 20, 30, 200, 250, 22)));
    // The full key is counted: two rows here would mean that the second upsert added one instead
    // of replacing.
    EXPECT_EQ(
        testing::query_int(db->get(), "SELECT count(*) FROM tiles WHERE z=10 AND x=20 AND y=30"),
        1);
    auto row = get_tile_meta(*db, {10, 20, 30});
    ASSERT_TRUE(row && *row);
    expect_same(**row, meta(10, 20, 30, 200, 250, 22));
    auto neighbour = get_tile_meta(*db, {10, 20, 31});
    ASSERT_TRUE(neighbour && *neighbour);
    expect_same(**neighbour, meta(10, 20, 31, 1, 1, 1));
}

TEST(GetTileMeta, AbsentRowIsNotAnError) {
    TempDir dir;
    auto db = open_db((dir / "meta.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_tile(*db, meta(1, 2, 3, 4, 5, 6)));
    for (int i = 0; i < 3; ++i) {  // the reused statement gives the same answer every time
        // Two levels are checked: the outer result says that the lookup worked, the inner one that
        // there is no row. The stored key differs only in `y`, 3 against 4.
        auto row = get_tile_meta(*db, {1, 2, 4});
        ASSERT_TRUE(row) << row.error().message;
        EXPECT_FALSE(*row);
    }
}

TEST(GetTileMeta, ExtremeValuesRoundTrip) {
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    // SQLite integers are signed 64-bit, so sizes from 2^63 up do not fit as they are and have to
    // survive a conversion both ways.
    const TileMeta cases[] = {
        meta(255, u32_max, u32_max, 0, 0, 0),
        meta(0, 0, 0, i64_min, i64_max, std::numeric_limits<std::uint64_t>::max()),
        meta(7, 1, u32_max, -1, 1, std::uint64_t{1} << 63),  // above the signed range
    };
    TempDir dir;
    auto db = open_db((dir / "meta.db").string());
    ASSERT_TRUE(db);
    for (const auto& c : cases) {
        // Without the cast `z`, a `std::uint8_t`, would be printed as a character.
        SCOPED_TRACE(::testing::Message() << int(c.z) << "/" << c.x << "/" << c.y);
        ASSERT_TRUE(upsert_tile(*db, c));
        auto row = get_tile_meta(*db, {c.z, c.x, c.y});
        ASSERT_TRUE(row && *row);
        expect_same(**row, c);
    }
    // Keys are stored unsigned: x = 2^32 - 1 is the integer 4294967295, not -1.
    EXPECT_EQ(testing::query_int(db->get(),
                                 "SELECT count(*) FROM tiles WHERE x = "
                                 "4294967295 AND z = 255"),
              1);
}

TEST(GetTileMeta, ReadsTheSizeColumnAsUnsigned) {
    TempDir dir;
    const auto path = dir / "meta.db";
    auto db = open_db(path.string());
    ASSERT_TRUE(db);
    OtherConnection other(path);
    // The values stand for z, x, y, fetched_at, last_accessed_at and file_size. The same -1 that
    // must read as 2^64 - 1 in the size would stay negative in a time column, as the -10 does.
    ASSERT_EQ(other.exec("INSERT INTO tiles VALUES (3, 5, 9, -10, 20, -1)"), SQLITE_OK);
    auto row = get_tile_meta(*db, {3, 5, 9});
    ASSERT_TRUE(row && *row);
    expect_same(**row, meta(3, 5, 9, -10, 20, std::numeric_limits<std::uint64_t>::max()));
}

// The key columns need no case of their own: a key that is no integer never equals the bound
// integer, so the lookup cannot find such a row.
TEST(GetTileMeta, NonIntegerValueFailsAndLeavesRowAndConnection) {
    const char* columns[] = {"fetched_at", "last_accessed_at", "file_size"};
    // A real with a fraction, a text and a blob: no column affinity turns these into integers, so
    // they reach the reader with their own types.
    const char* values[] = {"1.5", "'soon'", "x'00ff'"};
    TempDir dir;
    const auto path = dir / "meta.db";
    auto db = open_db(path.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_tile(*db, meta(9, 9, 9, 1, 2, 3)));
    OtherConnection other(path);
    for (const char* column : columns) {
        for (const char* value : values) {
            SCOPED_TRACE(std::string(column) + " = " + value);
            // Each round starts from a row of integers only, so that just the column under test is
            // wrong and the error has to name that one.
            ASSERT_EQ(other.exec("INSERT OR REPLACE INTO tiles VALUES (1, 2, 3, 4, 5, 6)"),
                      SQLITE_OK);
            ASSERT_EQ(other.exec(std::string("UPDATE tiles SET ") + column + " = " + value +
                                 " WHERE z = 1"),
                      SQLITE_OK);
            auto row = get_tile_meta(*db, {1, 2, 3});
            ASSERT_FALSE(row) << "a row came back";
            EXPECT_NE(row.error().message.find(column), std::string::npos) << row.error().message;
            // A failed read must not remove the row it could not understand.
            EXPECT_EQ(other.count("SELECT count(*) FROM tiles WHERE z = 1"), 1);
            // The statement was reset: the next lookups run afresh.
            auto good = get_tile_meta(*db, {9, 9, 9});
            ASSERT_TRUE(good && *good) << (good ? "absent" : good.error().message);
            expect_same(**good, meta(9, 9, 9, 1, 2, 3));
            auto absent = get_tile_meta(*db, {9, 9, 10});
            ASSERT_TRUE(absent);
            EXPECT_FALSE(*absent);
        }
    }
}

TEST(UpsertTile, LockedDatabaseWaitsThenFailsAndLeavesTheRow) {
    TempDir dir;
    const auto path = dir / "meta.db";
    // A short timeout in place of the default keeps the expected refusal quick.
    auto db = open_db(path.string(), std::chrono::milliseconds(50));
    ASSERT_TRUE(db);
    ASSERT_TRUE(upsert_tile(*db, meta(1, 1, 1, 10, 10, 10)));
    OtherConnection other(path);
    // Takes the write lock at once, without waiting for a first write.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);

    auto blocked = upsert_tile(*db, meta(1, 1, 1, 20, 20, 20));
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message.find("locked"), std::string::npos) << blocked.error().message;
    // Write-ahead logging lets the reader through while the writer holds its lock.
    auto during = get_tile_meta(*db, {1, 1, 1});
    ASSERT_TRUE(during && *during) << (during ? "" : during.error().message);
    // Still 10: the refused upsert with 20 left nothing behind.
    EXPECT_EQ((*during)->fetched_at, 10);

    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    // The same call that was refused now succeeds, so the failure must not have left its statement
    // or the connection unusable.
    ASSERT_TRUE(upsert_tile(*db, meta(1, 1, 1, 30, 30, 30)));
    auto after = get_tile_meta(*db, {1, 1, 1});
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->fetched_at, 30);
}

// The handler replaces the 5 s busy timeout: it alone decides, attempt by attempt, and stays
// with the connection when the Db moves.
TEST(SetBusyHandler, DecidesWhetherALockedStatementWaits) {
    TempDir dir;
    const auto path = dir / "meta.db";
    auto opened = open_db(path.string());
    ASSERT_TRUE(opened);
    OtherConnection other(path);
    std::vector<int> attempts;

    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    // Attempts count from 0. This handler agrees to wait at 0 and 1 and refuses at 2, which makes
    // three calls in all.
    set_busy_handler(*opened, [&](int attempt) {
        attempts.push_back(attempt);
        return attempt < 2;
    });
    Db db(std::move(*opened));
    // Timed from the first refusal to the last: a single wait of the default 5 s would break the 2
    // s bound at the end.
    const auto start = std::chrono::steady_clock::now();
    auto refused = upsert_tile(db, meta(1, 1, 1, 10, 10, 10));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("locked"), std::string::npos) << refused.error().message;
    EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2}));

    // Waiting until the other connection lets go.
    attempts.clear();
    // Attempt 0 merely asks for another try. Attempt 1 releases the lock from inside the handler,
    // so the next try succeeds and there is no attempt 2.
    set_busy_handler(db, [&](int attempt) {
        attempts.push_back(attempt);
        if (attempt == 1) other.exec("COMMIT");
        return true;
    });
    ASSERT_TRUE(upsert_tile(db, meta(1, 1, 1, 20, 20, 20)));
    EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
    auto row = get_tile_meta(db, {1, 1, 1});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->fetched_at, 20);

    // An exception stops the waiting like false; so does an empty handler.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    int calls = 0;
    // The return type is spelled out because the body only throws, and it would otherwise be
    // deduced as void. The exception must not pass through SQLite's C code, and one call is enough
    // to end the wait.
    set_busy_handler(db, [&](int) -> bool {
        ++calls;
        throw std::runtime_error("stop");
    });
    EXPECT_FALSE(upsert_tile(db, meta(1, 1, 1, 30, 30, 30)));
    EXPECT_EQ(calls, 1);
    set_busy_handler(db, {});
    EXPECT_FALSE(upsert_tile(db, meta(1, 1, 1, 30, 30, 30)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
}

TEST(EpochSeconds, TruncatesAndClampsBeforeTheEpoch) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    using std::chrono::system_clock;
    struct Case {
        system_clock::duration since_epoch;
        std::int64_t want;
    };
    // Fractions are dropped, so 1999 ms gives 1. For -1 ms, rounding down would give -1, while
    // cutting towards zero gives 0 even without a clamp; the time a year before the epoch is the
    // case that needs the clamp.
    const Case cases[] = {
        {system_clock::duration::zero(), 0},
        {milliseconds(1999), 1},
        {seconds(1'700'000'000) + milliseconds(999), 1'700'000'000},
        {milliseconds(-1), 0},
        {seconds(-86400 * 365), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since_epoch.count());
        EXPECT_EQ(epoch_seconds(system_clock::time_point(c.since_epoch)), c.want);
    }
    const auto before = epoch_seconds(system_clock::now());
    // Bracketed by two readings of the clock, because an equality would fail whenever a second
    // ends between the calls.
    const auto now = now_epoch();
    EXPECT_GE(now, before);
    EXPECT_LE(now, epoch_seconds(system_clock::now()));
}

}  // namespace
}  // namespace tolmir
