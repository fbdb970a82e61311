// Lookups and upserts per second on a layer database of 1,000,000 rows: the per-tile costs of
// a re-run over a cached region (one lookup per tile) and of a cold seed (one upsert per tile).
// Every phase stops at its count or its time budget, whichever comes first.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolmir/db.hpp"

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

}  // namespace

int main() {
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

    bool ok = true;
    ok = ok && measure("lookup, random hit", hits, [&](const Key& k) {
             auto row = tolmir::get_tile_meta(*db, zoom, k.x, k.y);
             return row && row->has_value();
         });
    ok = ok && measure("lookup, walk order hit", walk, [&](const Key& k) {
             auto row = tolmir::get_tile_meta(*db, zoom, k.x, k.y);
             return row && row->has_value();
         });
    ok = ok && measure("lookup, random miss", misses, [&](const Key& k) {
             auto row = tolmir::get_tile_meta(*db, zoom, k.x, k.y);
             return row && !row->has_value();
         });
    const auto now = tolmir::now_epoch();
    ok = ok && measure("upsert, autocommit", fresh, [&](const Key& k) {
             return tolmir::upsert_tile(*db, tolmir::TileMeta{zoom, k.x, k.y, now, now, 12345})
                 .has_value();
         });
    return ok ? 0 : 1;
}
