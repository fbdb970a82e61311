#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolmir/cache.hpp"
#include "tolmir/runtime.hpp"

namespace tolmir {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TileBody bytes(const std::string& text) { return TileBody(text.begin(), text.end()); }

// One layer over a fresh directory, with a runtime and the storage thread that writes tiles.
class StoreTileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto rt = Runtime::create();
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
        tile_store = std::make_unique<TileStore>(runtime->executor());
        open_layer(default_busy_timeout);
    }

    void open_layer(std::chrono::milliseconds busy_timeout) {
        layer.cache_dir = dir / "osm";
        layer.db.reset();
        auto db = open_db((layer.cache_dir / "meta.db").string(), busy_timeout);
        ASSERT_TRUE(db) << db.error().message;
        layer.db = std::make_shared<GuardedDb>(std::move(*db));
    }

    Result<void> store(std::uint8_t z, std::uint32_t x, std::uint32_t y, TileBody body) {
        return runtime->block_on(layer.store_tile(*tile_store, z, x, y, std::move(body)));
    }

    std::optional<TileMeta> row(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
        auto found = layer.db->with([&](Db& db) { return get_tile_meta(db, z, x, y); });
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
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM tiles WHERE z = 3 AND x = 1 AND y = 2",
                           -1, &stmt, nullptr);
        sqlite3_step(stmt);
        const auto n = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return n;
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
    auto all = [&]() -> asio::awaitable<std::vector<Result<void>>> {
        std::vector<Result<void>> results(32);
        std::size_t done = 0;
        auto executor = co_await asio::this_coro::executor;
        for (std::uint32_t y = 0; y < 32; ++y) {
            asio::co_spawn(executor,
                           layer.store_tile(*tile_store, 9, y % 2, y, bytes(std::to_string(y))),
                           [&results, &done, y](std::exception_ptr, Result<void> r) {
                               results[y] = std::move(r);
                               ++done;
                           });
        }
        asio::steady_timer tick(executor);
        while (done < 32) {
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
        }
        co_return results;
    };
    const auto results = runtime->block_on(all());
    for (std::uint32_t y = 0; y < 32; ++y) {
        ASSERT_TRUE(results[y]) << y << ": " << results[y].error().message;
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

TEST_F(StoreTileTest, ReadOnlyDirectoryFails) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
    ASSERT_TRUE(store(4, 0, 0, bytes("old")));
    fs::permissions(layer.cache_dir / "4/0", fs::perms::owner_read | fs::perms::owner_exec);
    auto stored = store(4, 0, 1, bytes("new"));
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
    tile_store = std::make_unique<TileStore>(runtime->executor(), std::chrono::milliseconds(50));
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

}  // namespace
}  // namespace tolmir
