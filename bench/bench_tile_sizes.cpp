// The size plan's query on a layer database of 1,000,000 rows (zooms 10 to 18, in walk order,
// with the server's two indexes), through a fresh connection each time as a run opens it: the
// time of measure_tile_sizes, and for comparison the exact aggregate over every row that it
// avoids. Prints the median and spread of repeated runs, and the closing table against 20 ms.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/report.hpp"
#include "support/temp_dir.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/store/tile_sizes.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int rows = 1'000'000;
constexpr int repeats = 15;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool exec(tolmir::Db& db, const char* sql) {
    return sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The exact per-zoom aggregate of every row, as SQLite plans it (through the primary key).
double exact_ms(tolmir::Db& db) {
    const auto start = Clock::now();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT z, COUNT(*), SUM(file_size) FROM tiles GROUP BY z", -1,
                       &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    return ms_since(start);
}

}  // namespace

int main() {
    tolmir::testing::TempDir dir;
    const auto path = (dir / "meta.db").string();
    {
        auto db = tolmir::open_db(path);
        if (!db || !exec(*db, "BEGIN") ||
            !exec(*db,
                  "WITH RECURSIVE i(v) AS (SELECT 0 UNION ALL SELECT v + 1 FROM i WHERE v < 999999)"
                  " INSERT INTO tiles SELECT 10 + v / 111112, v % 111112 / 300, v % 300,"
                  " 1700000000 + v, 1700000000 + v, 2000 + (v * 7919) % 60000 FROM i") ||
            !exec(*db, "COMMIT")) {
            std::fprintf(stderr, "cannot build %s\n", path.c_str());
            return 1;
        }
    }
    std::vector<double> sampled, exact;
    std::uint64_t measured = 0;
    for (int i = 0; i < repeats; ++i) {
        auto db = tolmir::open_db(path);
        if (!db) return 1;
        const auto start = Clock::now();
        const auto sizes = tolmir::measure_tile_sizes(*db);
        sampled.push_back(ms_since(start));
        if (!sizes || sizes->rows != rows) return 1;
        measured = sizes->measured.tiles;
        if (i < 5) exact.push_back(exact_ms(*db));
    }
    using namespace tolsow::bench;
    std::printf("rows %d, measured %llu, file system %s\n", rows,
                static_cast<unsigned long long>(measured), filesystem_of(dir.path()).c_str());
    std::printf("measure_tile_sizes: %.2f ms%s\n", median(sampled),
                spread(sampled, " ms", 2).c_str());
    std::printf("exact GROUP BY z:   %.1f ms%s\n", median(exact), spread(exact, " ms", 1).c_str());
    Row row{"size plan query, 1M rows", std::to_string(median(sampled)) + " ms", "20 ms",
            median(sampled) / 20.0, Goal{Goal::at_most, 1.0}};
    print_table({row});
    return 0;
}
