// Commits through the VFS that gathers write-ahead log frames: other connections and processes
// see every committed row while writes go on, the file stays intact through checkpoints, WAL
// restarts, spills and kills, and write errors reach the caller with their errno.
#include "tolmir/store/wal_batch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/sqlite_rows.hpp"
#include "support/temp_dir.hpp"
#include "tolmir/store/db.hpp"
#include "upstream/alloc_failure.hpp"

namespace tolmir {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

DbOptions batched() { return DbOptions{default_busy_timeout, true}; }

TileMeta row(std::uint32_t y) { return TileMeta{18, y / 256, y % 256, 1000 + y, 1000 + y, y}; }

// A connection of the default VFS, as the tile server has.
class Plain {
  public:
    explicit Plain(const std::filesystem::path& path) {
        sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~Plain() { sqlite3_close_v2(m_db); }
    Plain(const Plain&) = delete;
    Plain& operator=(const Plain&) = delete;
    sqlite3* get() const { return m_db; }
    int exec(const std::string& sql) {
        return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
    }

  private:
    sqlite3* m_db = nullptr;
};

std::string integrity(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    std::string result = "no answer";
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return result;
}

// What a reader found wrong, empty while all is well: the rows are tiles 0 .. n-1 in `row`
// order, and no fewer than the writer had reported committed before the read began.
std::string check_prefix(sqlite3* db, std::int64_t committed_before) {
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "SELECT count(*), coalesce(max(x * 256 + y), -1), coalesce(min(x * 256 + y), 0) "
        "FROM tiles";
    std::string problem;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        problem = std::string("prepare: ") + sqlite3_errmsg(db);
    } else if (const int rc = sqlite3_step(stmt); rc != SQLITE_ROW) {
        problem =
            "read failed: " + std::string(sqlite3_errmsg(db)) + " (" + std::to_string(rc) + ")";
    } else {
        const auto count = sqlite3_column_int64(stmt, 0);
        const auto max = sqlite3_column_int64(stmt, 1);
        const auto min = sqlite3_column_int64(stmt, 2);
        if (count < committed_before) {
            problem = "saw " + std::to_string(count) + " rows after " +
                      std::to_string(committed_before) + " were committed";
        } else if (max != count - 1 || min != 0) {
            problem = "rows are not a prefix: " + std::to_string(count) + " rows, " +
                      std::to_string(min) + " to " + std::to_string(max);
        }
    }
    sqlite3_finalize(stmt);
    return problem;
}

// State shared with a forked child through an anonymous shared mapping.
struct Shared {
    std::atomic<std::int64_t> committed{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> reads{0};
    char problem[256] = {};
};

class SharedMapping {
  public:
    SharedMapping() {
        void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) m_shared = new (p) Shared;
    }
    ~SharedMapping() {
        if (m_shared != nullptr) ::munmap(m_shared, sizeof(Shared));
    }
    SharedMapping(const SharedMapping&) = delete;
    SharedMapping& operator=(const SharedMapping&) = delete;
    Shared* get() const { return m_shared; }

  private:
    Shared* m_shared = nullptr;
};

// Runs `body` in a forked child, whose exit status is what it returns. Forked before this
// process opens the database: SQLite's per-file lock bookkeeping must not be inherited.
std::unique_ptr<testing::Child> fork_child(std::function<int()> body) {
    testing::ChildOptions options;
    options.body = std::move(body);
    return std::make_unique<testing::Child>(std::move(options));
}

// The child's exit status (128 + the signal's number when a signal ended it), or -1 when it had
// to be killed after `limit`.
int wait_child(testing::Child& child, std::chrono::seconds limit) {
    const auto ended = child.wait(limit);
    return ended.timed_out ? -1 : ended.status;
}

// Reads until the writer is done (at most 60 s), checking every read; the reason of the first
// failure goes to `problem`.
void read_while_writing(const std::filesystem::path& path, Shared& shared, char* problem,
                        std::size_t problem_size) {
    Plain reader(path);
    const auto deadline = Clock::now() + 60s;
    while (!shared.done.load() && Clock::now() < deadline) {
        const auto before = shared.committed.load();
        const auto found = check_prefix(reader.get(), before);
        shared.reads.fetch_add(1);
        if (!found.empty()) {
            std::snprintf(problem, problem_size, "%s", found.c_str());
            return;
        }
    }
}

TEST(WalBatch, ReadersInThisAndAnotherProcessSeeEveryCommittedRow) {
    TempDir dir;
    const auto path = dir / "meta.db";
    SharedMapping mapping;
    Shared* shared = mapping.get();
    ASSERT_NE(shared, nullptr);
    const auto child = fork_child([&] {
        const auto deadline = Clock::now() + 30s;
        while (!shared->ready.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        read_while_writing(path, *shared, shared->problem, sizeof(shared->problem));
        return shared->problem[0] == '\0' ? 0 : 1;
    });
    ASSERT_TRUE(child->started());

    auto db = open_db(path.string(), batched());
    ASSERT_TRUE(db) << db.error().message;
    // Checkpoints every 50 frames, so the log also restarts while the readers read.
    sqlite3_exec(db->get(), "PRAGMA wal_autocheckpoint=50", nullptr, nullptr, nullptr);
    shared->ready = true;
    char thread_problem[256] = {};
    std::thread reader(
        [&] { read_while_writing(path, *shared, thread_problem, sizeof(thread_problem)); });
    const auto counts_before = wal_batch_counts();
    constexpr std::uint32_t rows = 3000;
    for (std::uint32_t y = 0; y < rows; ++y) {
        auto stored = upsert_tile(*db, row(y));
        if (!stored) {
            ADD_FAILURE() << "row " << y << ": " << stored.error().message;
            break;
        }
        shared->committed = y + 1;
    }
    shared->done = true;
    reader.join();
    EXPECT_EQ(wait_child(*child, 30s), 0) << shared->problem;
    EXPECT_STREQ(thread_problem, "");
    EXPECT_GT(shared->reads.load(), 10);
    EXPECT_EQ(check_prefix(db->get(), rows), "");

    // The frames of a commit went out together, never found pending at a barrier.
    const auto counts = wal_batch_counts();
    const auto writes = counts.writes - counts_before.writes;
    const auto flushes = counts.flushes - counts_before.flushes;
    EXPECT_GE(writes, 6u * rows);
    EXPECT_LE(flushes, writes / 4);
    EXPECT_EQ(counts.late_flushes, counts_before.late_flushes);
}

// Everything that writes the log another way: other connections' commits and restarts between
// ours, readers that hold the log back, checkpoints of every kind, and a large transaction
// whose pages spill into the log before the commit and are then overwritten there.
TEST(WalBatch, StaysIntactThroughCheckpointsRestartsAndSpills) {
    TempDir dir;
    const auto path = dir / "meta.db";
    std::uint32_t next = 0;
    {
        auto db = open_db(path.string(), batched());
        ASSERT_TRUE(db) << db.error().message;
        auto second = open_db(path.string(), batched());  // same file, process and VFS
        ASSERT_TRUE(second) << second.error().message;
        Plain plain(path);
        Plain reader(path);
        const auto counts_before = wal_batch_counts();

        const char* checkpoints[] = {
            "PRAGMA wal_checkpoint(PASSIVE)", "PRAGMA wal_checkpoint(FULL)",
            "PRAGMA wal_checkpoint(RESTART)", "PRAGMA wal_checkpoint(TRUNCATE)"};
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(round);
            // A reader's snapshot keeps the log from restarting during some rounds.
            const bool hold = round % 3 == 0;
            if (hold) {
                ASSERT_EQ(reader.exec("BEGIN; SELECT count(*) FROM tiles;"), SQLITE_OK);
            }
            for (int i = 0; i < 30; ++i) {
                const auto y = next++;
                Db& writer = i % 3 == 2 ? *second : *db;
                if (i % 5 == 4) {
                    const auto meta = row(y);
                    const std::string sql = "INSERT INTO tiles VALUES (18, " +
                                            std::to_string(meta.x) + ", " + std::to_string(meta.y) +
                                            ", " + std::to_string(meta.fetched_at) + ", " +
                                            std::to_string(meta.last_accessed_at) + ", " +
                                            std::to_string(meta.file_size) + ")";
                    ASSERT_EQ(plain.exec(sql), SQLITE_OK) << sqlite3_errmsg(plain.get());
                } else {
                    auto stored = upsert_tile(writer, row(y));
                    ASSERT_TRUE(stored) << stored.error().message;
                }
            }
            if (hold) {
                ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
            }
            ASSERT_EQ(sqlite3_exec(db->get(), checkpoints[round % 4], nullptr, nullptr, nullptr),
                      SQLITE_OK)
                << sqlite3_errmsg(db->get());
            ASSERT_EQ(check_prefix(plain.get(), next), "");
        }

        // A cache of 10 pages spills a transaction of thousands of rows into the log before its
        // commit; updating the first rows again overwrites frames it wrote, and the commit then
        // rewrites their checksums.
        ASSERT_EQ(sqlite3_exec(db->get(), "PRAGMA cache_size=10; BEGIN", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        const auto first = next;
        for (int i = 0; i < 4000; ++i) ASSERT_TRUE(upsert_tile(*db, row(next++)));
        for (auto y = first; y < first + 500; ++y) {
            auto meta = row(y);
            meta.file_size += 1;
            ASSERT_TRUE(upsert_tile(*db, meta));
        }
        ASSERT_EQ(sqlite3_exec(db->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db->get());
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(upsert_tile(*second, row(next++)));

        EXPECT_EQ(check_prefix(plain.get(), next), "");
        EXPECT_EQ(
            testing::query_int(plain.get(),
                               "SELECT sum(file_size) FROM tiles WHERE x * 256 + y "
                               "BETWEEN " +
                                   std::to_string(first) + " AND " + std::to_string(first + 499)),
            500 * (2 * static_cast<std::int64_t>(first) + 499) / 2 + 500);
        EXPECT_EQ(integrity(plain.get()), "ok");
        EXPECT_EQ(integrity(db->get()), "ok");
        EXPECT_EQ(wal_batch_counts().late_flushes, counts_before.late_flushes);
    }
    // With every connection closed, the last one checkpointed and removed the log.
    EXPECT_FALSE(std::filesystem::exists(dir / "meta.db-wal"));
    Plain fresh(path);
    EXPECT_EQ(check_prefix(fresh.get(), next), "");
    EXPECT_EQ(integrity(fresh.get()), "ok");
}

// A child commits row after row, reporting each through a pipe, and is killed: the rows on disk
// are a prefix holding every reported row and at most the one being committed.
TEST(WalBatch, KilledWriterLeavesAPrefixOfItsCommits) {
    const int kill_after[] = {150, 900, 2500};
    for (const int reports_wanted : kill_after) {
        SCOPED_TRACE(reports_wanted);
        TempDir dir;
        const auto path = dir / "meta.db";
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const auto child = fork_child([&] {
            ::close(fds[0]);
            auto db = open_db(path.string(), batched());
            if (!db) return 2;
            sqlite3_exec(db->get(), "PRAGMA wal_autocheckpoint=100", nullptr, nullptr, nullptr);
            for (std::uint32_t y = 0; y < 1'000'000; ++y) {
                if (!upsert_tile(*db, row(y))) return 3;
                if (::write(fds[1], &y, sizeof(y)) != sizeof(y)) return 4;
            }
            return 0;
        });
        ASSERT_TRUE(child->started());
        ::close(fds[1]);
        std::int64_t reported = 0;
        std::uint32_t y = 0;
        const auto deadline = Clock::now() + 60s;
        while (reported < reports_wanted && Clock::now() < deadline &&
               ::read(fds[0], &y, sizeof(y)) == sizeof(y)) {
            reported = static_cast<std::int64_t>(y) + 1;
        }
        child->signal(SIGKILL);
        EXPECT_EQ(wait_child(*child, 10s), 128 + SIGKILL);
        while (::read(fds[0], &y, sizeof(y)) == sizeof(y))
            reported = static_cast<std::int64_t>(y) + 1;
        ::close(fds[0]);
        ASSERT_GE(reported, reports_wanted);

        Plain after(path);
        EXPECT_EQ(integrity(after.get()), "ok");
        EXPECT_EQ(check_prefix(after.get(), reported), "");
        EXPECT_LE(testing::query_int(after.get(), "SELECT count(*) FROM tiles"), reported + 1);
    }
}

// Fills the file system (or the file size limit) with commits: the failing upsert carries
// SQLite's code and the write's errno, the rows before it stay, and once there is room again
// the same connection goes on.
struct Failure {
    int code = 0;
    int sys_errno = 0;    // of the Error
    int write_errno = 0;  // kept by the batching VFS
};
void fill_until_failure(const std::filesystem::path& path, bool batch, Failure& failure,
                        const std::function<void()>& limit, const std::function<void()>& unlimit) {
    auto db = open_db(path.string(), DbOptions{default_busy_timeout, batch});
    ASSERT_TRUE(db) << db.error().message;
    std::uint32_t y = 0;
    limit();
    Result<void> stored;
    const auto deadline = Clock::now() + 60s;
    for (; y < 2'000'000 && Clock::now() < deadline; ++y) {
        stored = upsert_tile(*db, row(y));
        if (!stored) break;
    }
    failure.code = sqlite3_extended_errcode(db->get());
    failure.write_errno = batch_wal_write_errno(db->get());
    unlimit();
    ASSERT_FALSE(stored) << "no error after " << y << " rows";
    failure.sys_errno = stored.error().sys_errno;
    ASSERT_TRUE(upsert_tile(*db, row(y)));
    EXPECT_EQ(batch_wal_write_errno(db->get()), 0);  // the last write went well
    Plain after(path);
    EXPECT_EQ(check_prefix(after.get(), y + 1), "");
    EXPECT_EQ(integrity(after.get()), "ok");
}

// The file size limit stops root as well: a write past it fails with EFBIG, an I/O error whose
// errno SQLite forgets and the batching VFS keeps.
TEST(WalBatch, FileSizeLimitFailsWithTheWritesErrno) {
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batched" : "plain");
        TempDir dir;
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        void (*old_handler)(int) = SIG_DFL;
        Failure failure;
        fill_until_failure(
            dir / "meta.db", batch, failure,
            [&] {
                old_handler = std::signal(SIGXFSZ, SIG_IGN);
                rlimit small = saved;
                small.rlim_cur = 2 * 1024 * 1024;  // below the first automatic checkpoint
                ::setrlimit(RLIMIT_FSIZE, &small);
            },
            [&] {
                ::setrlimit(RLIMIT_FSIZE, &saved);
                std::signal(SIGXFSZ, old_handler);
            });
        EXPECT_EQ(failure.code, SQLITE_IOERR_WRITE);
        EXPECT_EQ(failure.write_errno, batch ? EFBIG : 0);
        EXPECT_EQ(failure.sys_errno, 0);  // not a full disk
    }
}

TEST(WalBatch, FullDiskFailsWithNoSpace) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batched" : "plain");
        TempDir dir;
        const auto mount_point = dir / "small";
        std::filesystem::create_directories(mount_point);
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        }
        Failure failure;
        fill_until_failure(
            mount_point / "meta.db", batch, failure, [] {},
            [&] { ::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_REMOUNT, "size=8m"); });
        ::umount2(mount_point.c_str(), MNT_DETACH);
        // The unix VFS reports ENOSPC as SQLITE_FULL, which the Error carries as ENOSPC.
        EXPECT_EQ(failure.code, SQLITE_FULL);
        EXPECT_EQ(failure.sys_errno, ENOSPC);
        EXPECT_EQ(failure.write_errno, batch ? ENOSPC : 0);
    }
}

// The VFS's methods run inside SQLite's C frames, where an exception cannot pass: an
// allocation that fails while a database is opened through it is SQLite's out-of-memory
// error, and the next open works. The VFS allocates when its list of open databases grows, so
// connections are kept open until one open needs that.
TEST(WalBatch, AnAllocationThatFailsInOpenIsOutOfMemory) {
    TempDir dir;
    auto vfs = batch_wal_vfs();
    ASSERT_TRUE(vfs) << vfs.error().message;
    std::vector<sqlite3*> open;
    const auto open_one = [&](const std::string& path) {
        sqlite3* db = nullptr;
        int rc =
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, *vfs);
        // The file is opened by the first statement.
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "PRAGMA user_version", nullptr, nullptr, nullptr);
        open.push_back(db);
        return rc;
    };
    std::vector<std::string> paths;
    for (int i = 0; i < 512; ++i) paths.push_back((dir / fmt::format("{}.db", i)).string());
    open.reserve(paths.size() + 1);
    int refused_at = -1;
    {
        testing::FailAllocations fail(1);
        for (int i = 0; i < static_cast<int>(paths.size()) && refused_at < 0; ++i) {
            const int rc = open_one(paths[static_cast<std::size_t>(i)]);
            if (rc == SQLITE_NOMEM) refused_at = i;
            ASSERT_TRUE(rc == SQLITE_OK || rc == SQLITE_NOMEM) << rc;
        }
    }
    EXPECT_GE(refused_at, 0) << "no open needed an allocation";
    for (sqlite3* db : open) sqlite3_close_v2(db);
    open.clear();
    EXPECT_EQ(open_one((dir / "after.db").string()), SQLITE_OK);
    for (sqlite3* db : open) sqlite3_close_v2(db);
}

}  // namespace
}  // namespace tolmir
