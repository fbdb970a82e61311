#include "tolmir/store/checkpointer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::int64_t count_rows(Db& db) {
    return testing::query_int(db.get(), "SELECT count(*) FROM tiles");
}

std::string integrity(Db& db) {
    sqlite3_stmt* stmt = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return result;
}

// Commits `rows` rows, one per transaction, as fast as it can, and as the storage thread does
// lets the checkpointer have the write lock when it asks for it.
void write_rows(Db& db, std::uint32_t rows, const WalCheckpointer* checkpointer) {
    for (std::uint32_t y = 0; y < rows; ++y) {
        while (checkpointer && checkpointer->writers_should_wait()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(upsert_tile(db, TileMeta{14, 7, y, 1, 1, y}));
    }
}

// The writer's commits hand the checkpoints over to the thread: the log stays near the
// checkpointer's size (it starts afresh instead of growing) and every row is there. The thread
// says when each checkpoint has ended, when writers need not wait any more.
TEST(WalCheckpointer, KeepsTheLogBoundedWithoutTheWriter) {
    TempDir dir;
    const auto path = (dir / "meta.db").string();
    auto writer = open_db(path, DbOptions{default_busy_timeout, /*batch_wal_writes=*/true});
    ASSERT_TRUE(writer) << writer.error().message;
    constexpr int frames = 200;
    std::atomic<std::uint64_t> ended{0};
    std::atomic<bool> waits_after_end{false};
    {
        WalCheckpointer checkpointer(path, frames, std::chrono::milliseconds(200));
        checkpointer.on_checkpointed([&] {
            ++ended;
            if (checkpointer.writers_should_wait()) waits_after_end = true;
        });
        checkpointer.take_over(*writer);
        write_rows(*writer, 3000, &checkpointer);  // about 10,000 frames without checkpoints
        EXPECT_GE(checkpointer.checkpoints(), 1u);
        // The last checkpoint may still be under way: its end comes before the count. Read in
        // this order, the three figures compare whatever the thread does meanwhile.
        const auto ended_before = ended.load();
        const auto counted = checkpointer.checkpoints();
        const auto ended_after = ended.load();
        EXPECT_GE(counted + 1, ended_before);
        EXPECT_LE(counted, ended_after);
        EXPECT_FALSE(waits_after_end.load());
        sqlite3_wal_hook(writer->get(), nullptr, nullptr);
    }
    const auto page = 4096 + 24;
    // The writer checkpoints itself at four times the size, while the thread starts up.
    EXPECT_LT(fs::file_size(path + "-wal"), static_cast<std::uintmax_t>(5 * frames * page));
    EXPECT_EQ(count_rows(*writer), 3000);
    EXPECT_EQ(integrity(*writer), "ok");
}

// Whether this process holds a POSIX lock on the file `path`, as /proc/locks lists them. The
// list is made a page at a time while other processes take and drop locks, so that a read may
// skip an entry: a few reads, and one that lists the lock is enough.
bool holds_lock_on(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                         static_cast<unsigned long long>(st.st_ino));
    for (int read = 0; read < 5; ++read) {
        std::ifstream list("/proc/locks");
        for (std::string line; std::getline(list, line);) {
            std::istringstream fields(line);
            std::string id, kind, advisory, mode, device;
            long pid = 0;
            if ((fields >> id >> kind >> advisory >> mode >> pid >> device) && kind == "POSIX" &&
                pid == ::getpid() && device == file) {
                return true;
            }
        }
    }
    return false;
}

// Each open connection in write-ahead-log mode holds a read lock on the database file; by
// them a closing connection elsewhere tells that it is not the last one, which would
// checkpoint and delete the log. The checkpoints must leave this process's lock in place.
TEST(WalCheckpointer, LeavesTheProcessItsLockOnTheDatabase) {
    TempDir dir;
    const auto path = (dir / "meta.db").string();
    auto writer = open_db(path, DbOptions{default_busy_timeout, /*batch_wal_writes=*/true});
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE(holds_lock_on(path));
    {
        WalCheckpointer checkpointer(path, 100, std::chrono::milliseconds(200));
        checkpointer.take_over(*writer);
        write_rows(*writer, 1000, &checkpointer);
        // Until the thread has done one, with its syncs.
        for (int i = 0; i < 2000 && checkpointer.checkpoints() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_GE(checkpointer.checkpoints(), 1u);
        EXPECT_TRUE(holds_lock_on(path));
        sqlite3_wal_hook(writer->get(), nullptr, nullptr);
    }
    EXPECT_TRUE(holds_lock_on(path));
}

// Without a thread that can checkpoint (its database cannot be opened), the writer does it
// itself at four times the size, so the log is bounded all the same.
TEST(WalCheckpointer, WriterCheckpointsWhenTheThreadCannot) {
    TempDir dir;
    const auto path = (dir / "meta.db").string();
    testing::write_file(dir / "plain-file", "x");
    auto writer = open_db(path);
    ASSERT_TRUE(writer) << writer.error().message;
    constexpr int frames = 100;
    {
        WalCheckpointer checkpointer((dir / "plain-file" / "meta.db").string(), frames);
        checkpointer.take_over(*writer);
        write_rows(*writer, 1500, nullptr);
        EXPECT_GE(checkpointer.writer_checkpoints(), 1u);
        EXPECT_EQ(checkpointer.checkpoints(), 0u);
        sqlite3_wal_hook(writer->get(), nullptr, nullptr);
    }
    EXPECT_LT(fs::file_size(path + "-wal"), static_cast<std::uintmax_t>(5 * frames * (4096 + 24)));
    EXPECT_EQ(count_rows(*writer), 1500);
}

}  // namespace
}  // namespace tolmir
