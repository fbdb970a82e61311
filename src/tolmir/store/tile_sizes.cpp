#include "tolmir/store/tile_sizes.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace tolmir {

namespace {

// Each in a subquery of its own, where SQLite finds the first and the last rowid by one
// descent each. The rows are not counted: COUNT(*) reads every page of an index, 15 ms for a
// million rows, as long as the sample itself.
constexpr const char* bounds_sql =
    "SELECT (SELECT MIN(rowid) FROM tiles), (SELECT MAX(rowid) FROM tiles)";

// ?1 the first rowid, ?2 the step between windows, ?3 their width, ?4 the last rowid. The
// windows drive the join, each a range lookup on the rowid.
constexpr const char* sample_sql =
    "WITH RECURSIVE w(lo) AS (SELECT ?1 UNION ALL SELECT lo + ?2 FROM w WHERE lo + ?2 <= ?4)\n"
    "SELECT t.z, COUNT(*), TOTAL(t.file_size) FROM w CROSS JOIN tiles AS t\n"
    "    ON t.rowid BETWEEN w.lo AND w.lo + ?3 - 1\n"
    "    WHERE t.z BETWEEN 0 AND 255 GROUP BY t.z ORDER BY t.z";

struct Finalize {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

tl::unexpected<Error> failed(sqlite3* db) {
    return fail(fmt::format("Failed to measure the sizes in tiles: {} (sqlite error {})",
                            sqlite3_errmsg(db), sqlite3_extended_errcode(db)));
}

Result<Statement> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return failed(db);
    }
    return Statement(stmt);
}

}  // namespace

double TileSizes::average() const {
    return measured.tiles > 0 ? measured.bytes / static_cast<double>(measured.tiles) : 0.0;
}

double TileSizes::average_at(std::uint8_t z) const {
    const auto it = std::find_if(per_zoom.begin(), per_zoom.end(),
                                 [z](const auto& entry) { return entry.first == z; });
    if (it == per_zoom.end() || it->second.tiles == 0) return average();
    return it->second.bytes / static_cast<double>(it->second.tiles);
}

Result<TileSizes> measure_tile_sizes(Db& db) {
    sqlite3* handle = db.get();
    TileSizes sizes;
    auto bounds = prepare(handle, bounds_sql);
    if (!bounds) return tl::unexpected(std::move(bounds.error()));
    if (sqlite3_step(bounds->get()) != SQLITE_ROW) return failed(handle);
    if (sqlite3_column_type(bounds->get(), 0) == SQLITE_NULL) return sizes;  // no rows
    const std::int64_t first = sqlite3_column_int64(bounds->get(), 0);
    const std::int64_t last = sqlite3_column_int64(bounds->get(), 1);

    // Rowids span last - first + 1 values (in unsigned arithmetic, which cannot overflow for
    // the span of a real table); the windows start a step apart and are at most a step wide,
    // so none overlaps another, and together they reach every rowid when the span is small.
    const std::uint64_t span =
        static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
    const std::uint64_t step =
        std::max<std::uint64_t>(1, (span + sample_windows - 1) / sample_windows);
    const std::uint64_t width = std::min(step, sample_width);
    auto sample = prepare(handle, sample_sql);
    if (!sample) return tl::unexpected(std::move(sample.error()));
    sqlite3_stmt* stmt = sample->get();
    sqlite3_bind_int64(stmt, 1, first);
    sqlite3_bind_int64(stmt, 2, static_cast<std::int64_t>(step));
    sqlite3_bind_int64(stmt, 3, static_cast<std::int64_t>(width));
    sqlite3_bind_int64(stmt, 4, last);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const SizeSum sum{static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 1)),
                          sqlite3_column_double(stmt, 2)};
        sizes.per_zoom.emplace_back(static_cast<std::uint8_t>(sqlite3_column_int(stmt, 0)), sum);
        sizes.measured.tiles += sum.tiles;
        sizes.measured.bytes += sum.bytes;
    }
    if (rc != SQLITE_DONE) return failed(handle);

    // The rowids the windows looked at; the table holds as many rows per rowid elsewhere as
    // in them (the gaps that deletions leave are spread over it, as the windows are).
    std::uint64_t looked_at = 0;
    for (std::uint64_t offset = 0; offset < span; offset += step) {
        looked_at += std::min(width, span - offset);
    }
    sizes.rows = looked_at >= span
                     ? sizes.measured.tiles
                     : static_cast<std::uint64_t>(std::llround(
                           static_cast<double>(sizes.measured.tiles) * static_cast<double>(span) /
                           static_cast<double>(looked_at)));
    return sizes;
}

}  // namespace tolmir
