// Lookups and upserts per second on a layer database of 1,000,000 rows: the per-tile costs of
// a re-run over a cached region (one lookup per tile) and of a cold seed (one upsert per tile).
// Then autocommit upserts with and without the gathered write-ahead log writes, in pairs (the
// machine's timings are noisy): rows per second, write system calls per row, and the share of
// the writer's time that goes to the automatic checkpoints. Every phase stops at its count or
// its time budget, whichever comes first. --only=lookups runs the lookups and the single upsert
// phase, --only=upserts the pairs.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/store/wal_batch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t rows = 1'000'000;
constexpr std::uint32_t columns = 1000;  // row i is tile (18, i / columns, i % columns)
constexpr std::uint8_t zoom = 18;
constexpr auto phase_budget = std::chrono::seconds(8);

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fills the table in one explicit transaction through a connection of its own.
bool build(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
    sqlite3_stmt* insert = nullptr;
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4, ?4, ?5)", -1,
                                 &insert, nullptr) == SQLITE_OK;
    for (std::uint32_t i = 0; ok && i < rows; ++i) {
        sqlite3_bind_int64(insert, 1, zoom);
        sqlite3_bind_int64(insert, 2, i / columns);
        sqlite3_bind_int64(insert, 3, i % columns);
        sqlite3_bind_int64(insert, 4, 1'700'000'000 + i);
        sqlite3_bind_int64(insert, 5, 20'000 + i % 5000);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

struct Key {
    std::uint32_t x, y;
};

// Runs `lookup` over the keys until they or the budget run out; prints the rate.
template <class F>
bool measure(const char* name, const std::vector<Key>& keys, F&& op) {
    const auto start = Clock::now();
    std::size_t done = 0;
    for (const auto& key : keys) {
        if (!op(key)) {
            std::printf("%s: failed at call %zu\n", name, done);
            return false;
        }
        // Checking the clock every 1024 calls keeps its cost out of the figure.
        if ((++done & 1023) == 0 && Clock::now() - start > phase_budget) break;
    }
    const double secs = seconds_since(start);
    std::printf("%-22s %9zu calls in %6.2f s: %11.0f per second\n", name, done, secs,
                static_cast<double>(done) / secs);
    return true;
}

// Write system calls (write, pwrite64, pwritev, ...) this thread has made, from the kernel's
// I/O accounting; -1 without it.
long long thread_write_calls() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "syscw:") return value;
    }
    return -1;
}

// SQLite's automatic checkpoint as the default hook does it (a passive checkpoint once the log
// holds 1000 frames), timed.
struct CheckpointClock {
    int count = 0;
    Clock::duration spent{};
};

int timed_checkpoint(void* arg, sqlite3* db, const char* name, int frames) {
    auto* clock = static_cast<CheckpointClock*>(arg);
    if (frames >= 1000) {
        const auto start = Clock::now();
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        clock->spent += Clock::now() - start;
        ++clock->count;
    }
    return SQLITE_OK;
}

struct UpsertRun {
    double per_second = 0;
    double outside_checkpoints_us = 0;  // per row
};

// `count` fresh rows from column `first_x` on, each its own autocommit upsert, through a
// connection of its own.
bool upsert_run(const std::string& path, bool batch, std::uint32_t first_x, std::uint32_t count,
                UpsertRun& run) {
    auto db = tolmir::open_db(path, tolmir::DbOptions{tolmir::default_busy_timeout, batch});
    if (!db) {
        std::printf("open_db failed: %s\n", db.error().message.c_str());
        return false;
    }
    CheckpointClock checkpoints;
    sqlite3_wal_hook(db->get(), timed_checkpoint, &checkpoints);
    const auto counts = tolmir::wal_batch_counts();
    const auto writes_before = thread_write_calls();
    const auto now = tolmir::now_epoch();
    const auto start = Clock::now();
    std::uint32_t done = 0;
    for (; done < count; ++done) {
        const tolmir::TileMeta meta{zoom, first_x + done / columns, done % columns, now, now,
                                    20000};
        if (!tolmir::upsert_tile(*db, meta)) {
            std::printf("upsert failed at row %u\n", done);
            return false;
        }
        if ((done & 1023) == 1023 && Clock::now() - start > phase_budget) break;
    }
    const double secs = seconds_since(start);
    const auto writes = thread_write_calls() - writes_before;
    const auto after = tolmir::wal_batch_counts();
    const double in_checkpoints = std::chrono::duration<double>(checkpoints.spent).count();
    run.per_second = done / secs;
    run.outside_checkpoints_us = 1e6 * (secs - in_checkpoints) / done;
    std::printf(
        "upsert, %-8s %6u rows in %5.2f s: %7.0f per second, %5.2f writes per row "
        "(log: %4.2f asked, %4.2f made), %3d checkpoints %5.3f s = %4.1f%% of the time, "
        "%5.1f us per row outside them\n",
        batch ? "batched" : "plain", done, secs, run.per_second, static_cast<double>(writes) / done,
        static_cast<double>(after.writes - counts.writes) / done,
        static_cast<double>(after.flushes - counts.flushes) / done, checkpoints.count,
        in_checkpoints, 100 * in_checkpoints / secs, run.outside_checkpoints_us);
    if (batch) {
        // The VFS sees every sync: those of the checkpoints and the one after each restart of
        // the log, in the commit that restarts it.
        const double in_syncs =
            static_cast<double>(after.sync_nanoseconds - counts.sync_nanoseconds) / 1e9;
        std::printf("                 %llu syncs %5.3f s = %4.1f%% of the time\n",
                    static_cast<unsigned long long>(after.syncs - counts.syncs), in_syncs,
                    100 * in_syncs / secs);
    }
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Plain and batched runs in turn, each pair over fresh columns; the medians of the ratios.
bool compare_upserts(const std::string& path) {
    constexpr int pairs = 4;
    constexpr std::uint32_t count = 21'000;  // about 90 automatic checkpoints
    std::vector<double> ratios, saved_us;
    std::uint32_t next_x = 3 * columns;
    for (int pair = 0; pair < pairs; ++pair) {
        UpsertRun plain, batched;
        // Alternate which goes first, so neither always meets a warmer cache.
        const bool batched_first = pair % 2 == 1;
        for (int i = 0; i < 2; ++i) {
            const bool batch = (i == 0) == batched_first;
            if (!upsert_run(path, batch, next_x, count, batch ? batched : plain)) return false;
            next_x += count / columns + 1;
        }
        ratios.push_back(batched.per_second / plain.per_second);
        saved_us.push_back(plain.outside_checkpoints_us - batched.outside_checkpoints_us);
    }
    std::printf(
        "batched / plain upserts per second: median %.2f of %d pairs; outside the "
        "checkpoints a row takes %.1f us less\n",
        median(ratios), pairs, median(saved_us));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const bool lookups = only.empty() || only == "--only=lookups";
    const bool upserts = only.empty() || only == "--only=upserts";
    if (!lookups && !upserts) {
        std::printf("usage: bench_db [--only=lookups|--only=upserts]\n");
        return 2;
    }
    tolmir::testing::TempDir dir;
    const auto path = (dir / "layer/meta.db").string();
    {
        auto created = tolmir::open_db(path);
        if (!created) {
            std::printf("open_db failed: %s\n", created.error().message.c_str());
            return 1;
        }
    }
    const auto build_start = Clock::now();
    if (!build(path)) {
        std::printf("building the table failed\n");
        return 1;
    }
    std::printf("%u rows built in %.2f s\n", rows, seconds_since(build_start));

    auto db = tolmir::open_db(path);
    if (!db) {
        std::printf("open_db failed: %s\n", db.error().message.c_str());
        return 1;
    }

    std::mt19937_64 random(42);
    std::vector<Key> hits(rows), misses(rows), walk(rows), fresh(200'000);
    for (std::uint32_t i = 0; i < rows; ++i) {
        const auto r = static_cast<std::uint32_t>(random() % rows);
        hits[i] = {r / columns, r % columns};
        misses[i] = {r / columns, columns + r % columns};
        walk[i] = {i / columns, i % columns};
    }
    for (std::uint32_t i = 0; i < fresh.size(); ++i) {
        fresh[i] = {i / columns, 2 * columns + i % columns};
    }

    bool ok = lookups;
    ok = ok && measure("lookup, random hit", hits, [&](const Key& k) {
             auto row = tolmir::get_tile_meta(*db, {zoom, k.x, k.y});
             return row && row->has_value();
         });
    ok = ok && measure("lookup, walk order hit", walk, [&](const Key& k) {
             auto row = tolmir::get_tile_meta(*db, {zoom, k.x, k.y});
             return row && row->has_value();
         });
    ok = ok && measure("lookup, random miss", misses, [&](const Key& k) {
             auto row = tolmir::get_tile_meta(*db, {zoom, k.x, k.y});
             return row && !row->has_value();
         });
    const auto now = tolmir::now_epoch();
    ok = ok && measure("upsert, autocommit", fresh, [&](const Key& k) {
             return tolmir::upsert_tile(*db, tolmir::TileMeta{zoom, k.x, k.y, now, now, 12345})
                 .has_value();
         });
    if (lookups && !ok) return 1;
    return !upserts || compare_upserts(path) ? 0 : 1;
}
