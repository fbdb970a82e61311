#include "tolmir/store/row_batch.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>

namespace tolmir {

namespace {

constexpr const char* delete_row_sql = "DELETE FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3";
constexpr const char* delete_validators_sql =
    "DELETE FROM tile_validators WHERE z = ?1 AND x = ?2 AND y = ?3";

tl::unexpected<Error> error_of(sqlite3* db) {
    return tl::unexpected(Error(
        fmt::format("{} (sqlite error {})", sqlite3_errmsg(db), sqlite3_extended_errcode(db))));
}

struct Finalize {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

Result<Statement> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return error_of(db);
    }
    return Statement(stmt);
}

bool has_validators_table(sqlite3* db) {
    return sqlite3_table_column_metadata(db, "main", "tile_validators", "z", nullptr, nullptr,
                                         nullptr, nullptr, nullptr) == SQLITE_OK;
}

Result<void> delete_each(sqlite3* db, sqlite3_stmt* stmt, std::span<const TileId> tiles) {
    for (const auto& tile : tiles) {
        sqlite3_bind_int64(stmt, 1, tile.z);
        sqlite3_bind_int64(stmt, 2, tile.x);
        sqlite3_bind_int64(stmt, 3, tile.y);
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) return error_of(db);
    }
    return {};
}

Result<void> delete_in_transaction(sqlite3* db, std::span<const TileId> tiles) {
    auto rows = prepare(db, delete_row_sql);
    if (!rows) return tl::unexpected(std::move(rows.error()));
    if (auto done = delete_each(db, rows->get(), tiles); !done) return done;
    if (!has_validators_table(db)) return {};
    auto validators = prepare(db, delete_validators_sql);
    if (!validators) return tl::unexpected(std::move(validators.error()));
    return delete_each(db, validators->get(), tiles);
}

}  // namespace

Result<void> delete_tile_rows(Db& db, std::span<const TileId> tiles) {
    sqlite3* handle = db.get();
    if (tiles.empty()) return {};
    if (sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return error_of(handle);
    }
    auto done = delete_in_transaction(handle, tiles);
    if (done && sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        done = error_of(handle);
    }
    if (!done) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    return done;
}

}  // namespace tolmir
