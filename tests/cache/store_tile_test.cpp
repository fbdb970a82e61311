#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/store/tile_store.hpp"

namespace tolmir {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TileBody bytes(const std::string& text) { return TileBody(text.begin(), text.end()); }

// Runs the reactor until `done` holds or the limit passes; false on the limit.
bool run_until(Runtime& runtime, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto poll = [&]() -> asio::awaitable<bool> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) co_return false;
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
        }
        co_return true;
    };
    return runtime.block_on(poll());
}

// One layer over a fresh directory, with a runtime and the storage thread that writes tiles.
class StoreTileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto rt = Runtime::create();
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
        make_store(default_busy_timeout, TileStore::Limits{});
        open_layer(default_busy_timeout);
    }

    // A store whose reports are collected in `reports`.
    void make_store(std::chrono::milliseconds busy_timeout, TileStore::Limits limits) {
        tile_store = std::make_unique<TileStore>(
            runtime->executor(), busy_timeout,
            [this](std::vector<StoreReport>& batch) {
                for (auto& r : batch) reports.push_back(std::move(r));
            },
            limits);
    }

    void open_layer(std::chrono::milliseconds busy_timeout) {
        layer.cache_dir = dir / "osm";
        layer.db.reset();
        auto db = open_db((layer.cache_dir / "meta.db").string(), busy_timeout);
        ASSERT_TRUE(db) << db.error().message;
        layer.db = std::make_shared<GuardedDb>(std::move(*db));
    }

    // Submits one tile and runs the reactor until its report comes back.
    Result<void> store(std::uint8_t z, std::uint32_t x, std::uint32_t y, TileBody body) {
        reports.clear();
        tile_store->submit_tile(layer, {z, x, y}, std::move(body), std::nullopt);
        if (!run_until(*runtime, [&] { return !reports.empty(); })) return fail("no report");
        return reports.front().result;
    }

    std::optional<TileMeta> row(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
        auto found = layer.db->with([&](Db& db) { return get_tile_meta(db, {z, x, y}); });
        EXPECT_TRUE(found) << found.error().message;
        return found ? *found : std::nullopt;
    }

    // Every name under the layer directory that starts with a dot: temporary files.
    std::vector<std::string> stray_files() {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(layer.cache_dir)) {
            const auto name = entry.path().filename().string();
            if (name.front() == '.') found.push_back(entry.path().string());
        }
        return found;
    }

    TempDir dir;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<TileStore> tile_store;
    std::vector<StoreReport> reports;
    LayerState layer;
};

TEST_F(StoreTileTest, FirstStoreCreatesDirectoriesFileAndRow) {
    const auto before = now_epoch();
    auto stored = store(12, 2148, 1433, bytes("png bytes"));
    ASSERT_TRUE(stored) << stored.error().message;
    const auto path = dir / "osm/12/2148/1433.png";
    EXPECT_EQ(testing::read_file(path), "png bytes");
    auto meta = row(12, 2148, 1433);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->fetched_at, meta->last_accessed_at);
    EXPECT_GE(meta->fetched_at, before);
    EXPECT_LE(meta->fetched_at, now_epoch());
    EXPECT_EQ(meta->file_size, 9u);
    EXPECT_EQ(stray_files(), std::vector<std::string>{});
}

TEST_F(StoreTileTest, StoringAgainReplacesFileAndRow) {
    ASSERT_TRUE(store(3, 1, 2, bytes("first, longer body")));
    ASSERT_TRUE(layer.db->with([](Db& db) { return upsert_tile(db, TileMeta{3, 1, 2, 5, 6, 7}); }));
    auto sibling = store(3, 1, 3, bytes("sibling"));  // its directories exist already
    ASSERT_TRUE(sibling) << sibling.error().message;
    ASSERT_TRUE(store(3, 1, 2, bytes("second")));

    const auto x_dir = dir / "osm/3/1";
    EXPECT_EQ(testing::read_file(x_dir / "2.png"), "second");
    EXPECT_EQ(testing::read_file(x_dir / "3.png"), "sibling");
    auto meta = row(3, 1, 2);
    ASSERT_TRUE(meta);
    EXPECT_GT(meta->fetched_at, 5);
    EXPECT_EQ(meta->fetched_at, meta->last_accessed_at);
    EXPECT_EQ(meta->file_size, 6u);
    EXPECT_EQ(layer.db->with([](Db& db) {
        return testing::query_int(db.get(),
                                  "SELECT count(*) FROM tiles WHERE z = 3 AND x = 1 AND y = 2");
    }),
              1);
    EXPECT_EQ(stray_files(), std::vector<std::string>{});
}

TEST_F(StoreTileTest, EmptyBodyGivesEmptyFileAndSizeZero) {
    ASSERT_TRUE(store(0, 0, 0, {}));
    EXPECT_TRUE(fs::is_regular_file(dir / "osm/0/0/0.png"));
    EXPECT_EQ(fs::file_size(dir / "osm/0/0/0.png"), 0u);
    auto meta = row(0, 0, 0);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->file_size, 0u);
}

TEST_F(StoreTileTest, ManyStoresIntoNewDirectoriesAtOnce) {
    // All 32 are queued before the first is written, so the storage thread takes them in
    // batches.
    for (std::uint32_t y = 0; y < 32; ++y) {
        tile_store->submit_tile(layer, {9, y % 2, y}, bytes(std::to_string(y)), std::nullopt);
    }
    ASSERT_TRUE(run_until(*runtime, [&] { return reports.size() == 32; }));
    for (const auto& report : reports) {
        ASSERT_TRUE(report.result) << report.y << ": " << report.result.error().message;
    }
    for (std::uint32_t y = 0; y < 32; ++y) {
        EXPECT_EQ(testing::read_file(dir / "osm/9" / std::to_string(y % 2) /
                                     (std::to_string(y) + ".png")),
                  std::to_string(y));
        EXPECT_TRUE(row(9, y % 2, y));
    }
    EXPECT_EQ(stray_files(), std::vector<std::string>{});
}

// Faults in the way of the file: the store fails with the OS's error and leaves no tile file,
// no temporary file and no row.
TEST_F(StoreTileTest, FailedWriteLeavesNoFileAndNoRow) {
    struct Case {
        const char* name;
        std::uint8_t z;
        void (*spoil)(const fs::path& layer_dir);
        fs::path tile;
    };
    const Case cases[] = {
        {"plain file at the zoom directory", 1,
         [](const fs::path& d) { testing::write_file(d / "1", "x"); }, "1/0/0.png"},
        {"plain file at the column directory", 2,
         [](const fs::path& d) { testing::write_file(d / "2/0", "x"); }, "2/0/0.png"},
        {"directory at the tile's path", 3,
         [](const fs::path& d) { fs::create_directories(d / "3/0/0.png"); }, "3/0/0.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil(layer.cache_dir);
        auto stored = store(c.z, 0, 0, bytes("tile"));
        ASSERT_FALSE(stored);
        EXPECT_NE(stored.error().message.find("(os error "), std::string::npos)
            << stored.error().message;
        EXPECT_FALSE(fs::is_regular_file(layer.cache_dir / c.tile));
        EXPECT_FALSE(row(c.z, 0, 0));
    }
    EXPECT_TRUE(fs::is_empty(layer.cache_dir / "3/0/0.png"));
    EXPECT_EQ(stray_files(), std::vector<std::string>{});
}

// Run as root, the storage threads act as nobody, who owns the layer: only the permission bits
// of the tile's directory stop them.
TEST_F(StoreTileTest, ReadOnlyDirectoryFails) {
    ASSERT_TRUE(store(4, 0, 0, bytes("old")));
    fs::permissions(dir.path(),
                    fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    ASSERT_TRUE(testing::give_to_nobody(layer.cache_dir));
    fs::permissions(layer.cache_dir / "4/0", fs::perms::owner_read | fs::perms::owner_exec);
    auto stored = [&] {
        testing::ActAsNobody nobody;
        EXPECT_TRUE(nobody.ok());
        return store(4, 0, 1, bytes("new"));
    }();
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().message.find("(os error 13)"), std::string::npos)
        << stored.error().message;
    EXPECT_FALSE(fs::exists(layer.cache_dir / "4/0/1.png"));
    EXPECT_FALSE(row(4, 0, 1));
}

// A write that fails halfway (here: the file size limit, which also stops root) leaves the
// previous complete file and its row as they were.
TEST_F(StoreTileTest, WriteFailingMidwayKeepsThePreviousFile) {
    ASSERT_TRUE(store(5, 0, 0, bytes("previous tile")));
    const auto before = row(5, 0, 0);
    ASSERT_TRUE(before);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto stored = store(5, 0, 0, TileBody(64 * 1024, 0xab));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().message.find("(os error 27)"), std::string::npos)
        << stored.error().message;
    EXPECT_EQ(testing::read_file(layer.cache_dir / "5/0/0.png"), "previous tile");
    auto after = row(5, 0, 0);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->file_size, before->file_size);
    EXPECT_EQ(stray_files(), std::vector<std::string>{});
}

// A locked database fails the row's statement: the new file stays, the row keeps its values.
TEST_F(StoreTileTest, FailedStatementKeepsTheNewFileAndTheOldRow) {
    open_layer(std::chrono::milliseconds(50));
    make_store(std::chrono::milliseconds(50), TileStore::Limits{});
    ASSERT_TRUE(layer.db->with([](Db& db) { return upsert_tile(db, TileMeta{6, 0, 0, 5, 5, 3}); }));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((layer.cache_dir / "meta.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto stored = store(6, 0, 0, bytes("new file"));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().message.find("locked"), std::string::npos) << stored.error().message;
    EXPECT_EQ(testing::read_file(layer.cache_dir / "6/0/0.png"), "new file");
    auto meta = row(6, 0, 0);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->fetched_at, 5);
    EXPECT_EQ(meta->file_size, 3u);
}

// A run's store: reports collected from the sink, and a second connection that can hold the
// database's write lock.
class RunStoreTest : public StoreTileTest {
  protected:
    void SetUp() override {
        StoreTileTest::SetUp();
        make_store(TileStore::Limits{});
    }
    void TearDown() override {
        unlock();
        tile_store.reset();
    }

    void make_store(TileStore::Limits limits) {
        StoreTileTest::make_store(std::chrono::milliseconds(5000), limits);
    }

    void lock() {
        ASSERT_EQ(sqlite3_open((layer.cache_dir / "meta.db").c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void unlock() {
        if (!other) return;
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        other = nullptr;
    }
    void submit(std::uint32_t y, const std::string& text) {
        tile_store->submit_tile(layer, {7, 1, y}, bytes(text), std::nullopt);
    }

    sqlite3* other = nullptr;
};

// While another connection holds the write lock, bodies that arrive are still written at
// once (a waiting row steps aside for them), the rows wait, and the limit on waiting rows
// says "no room"; once the lock goes, every row is written and there is room again.
TEST_F(RunStoreTest, ALockDelaysRowsButNotFilesAndFillsTheRoom) {
    make_store(TileStore::Limits{.bodies = 8, .rows = 3});
    lock();
    submit(0, "zero");
    // The first row is waiting for the lock by now; the next body must not wait behind it.
    ASSERT_TRUE(run_until(*runtime, [&] { return fs::exists(dir / "osm/7/1/0.png"); }));
    submit(1, "one");
    ASSERT_TRUE(run_until(*runtime, [&] { return fs::exists(dir / "osm/7/1/1.png"); }));
    EXPECT_TRUE(tile_store->has_room());
    submit(2, "two");
    EXPECT_FALSE(tile_store->has_room()) << "three rows wait, the limit";
    bool woken = false;
    tile_store->want_room([&] { woken = true; });
    ASSERT_TRUE(run_until(*runtime, [&] { return fs::exists(dir / "osm/7/1/2.png"); }));
    EXPECT_TRUE(reports.empty()) << "no row can be written while the lock is held";
    EXPECT_FALSE(row(7, 1, 0));

    unlock();
    ASSERT_TRUE(run_until(*runtime, [&] { return reports.size() == 3; }));
    EXPECT_TRUE(woken);
    EXPECT_TRUE(tile_store->has_room());
    for (std::uint32_t y = 0; y < 3; ++y) {
        EXPECT_EQ(reports[y].y, y) << "rows are written in the order of their tiles";
        EXPECT_EQ(reports[y].kind, StoreReport::Kind::stored);
        EXPECT_TRUE(reports[y].result);
        auto meta = row(7, 1, y);
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->file_size, reports[y].bytes);
    }
    EXPECT_EQ(reports[1].bytes, 3u);
}

// A row waits no longer than the busy timeout from its first try, even when it stepped aside
// for bodies in between; then it fails with SQLite's busy error and the file stays.
TEST_F(RunStoreTest, ARowGivesUpAfterTheBusyTimeout) {
    StoreTileTest::make_store(std::chrono::milliseconds(300), TileStore::Limits{});
    lock();
    const auto started = std::chrono::steady_clock::now();
    submit(0, "zero");
    for (std::uint32_t y = 1; y < 4; ++y) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        submit(y, "later");
    }
    ASSERT_TRUE(run_until(*runtime, [&] { return !reports.empty(); }));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    ASSERT_FALSE(reports[0].result);
    EXPECT_NE(reports[0].result.error().message.find("locked"), std::string::npos)
        << reports[0].result.error().message;
    EXPECT_EQ(testing::read_file(dir / "osm/7/1/0.png"), "zero");
    unlock();
    ASSERT_TRUE(run_until(*runtime, [&] { return reports.size() == 4; }));
}

// A drop fails what is still queued and the rows the thread holds, through the sink; rows
// alone (a 304's renewal, a tile found on disk) carry their kind and size.
TEST_F(RunStoreTest, DropFailsQueuedWorkAndReportsKinds) {
    tile_store->submit_renewal(layer, {8, 0, 0}, 11);
    tile_store->submit_record(layer, {8, 0, 1}, 12, 1234);
    ASSERT_TRUE(run_until(*runtime, [&] { return reports.size() == 2; }));
    EXPECT_EQ(reports[0].kind, StoreReport::Kind::renewed);
    EXPECT_EQ(reports[1].kind, StoreReport::Kind::recorded);
    auto recorded = row(8, 0, 1);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->fetched_at, 1234);
    EXPECT_EQ(recorded->file_size, 12u);
    auto renewed = row(8, 0, 0);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->file_size, 11u);

    reports.clear();
    lock();
    submit(0, "zero");  // its row will wait for the lock
    ASSERT_TRUE(run_until(*runtime, [&] { return fs::exists(dir / "osm/7/1/0.png"); }));
    tile_store->drop_queued("dropped by the test");
    ASSERT_TRUE(run_until(*runtime, [&] { return reports.size() == 1; }));
    ASSERT_FALSE(reports[0].result);
    EXPECT_EQ(reports[0].result.error().message, "dropped by the test");
    EXPECT_TRUE(tile_store->has_room());
}

}  // namespace
}  // namespace tolmir
