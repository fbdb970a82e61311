/*
 * Deletes batches of tile rows together with their rows in tile_validators, one transaction per
 * batch. Both public functions hand their work to in_transaction as a body, which is committed
 * only if it succeeded. A statement is prepared once per batch and bound again for each tile, and
 * it is finalized when the body returns, before COMMIT or ROLLBACK runs. One way deletes by key
 * alone, the other only where the row still matches what the caller read.
 */
#include "tolmir/store/row_batch.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <memory>

namespace tolmir {

namespace {

constexpr const char* delete_row_sql = "DELETE FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3";
constexpr const char* delete_row_as_read_sql =
    "DELETE FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3 AND fetched_at = ?4 AND file_size = ?5";
constexpr const char* delete_validators_sql =
    "DELETE FROM tile_validators WHERE z = ?1 AND x = ?2 AND y = ?3";

// A full disk or quota shows as SQLITE_FULL, or as an I/O error whose system errno says so.
tl::unexpected<Error> error_of(sqlite3* db) {
    // Must run before the next statement on the connection, ROLLBACK included, which would replace
    // the code and message.
    const int code = sqlite3_extended_errcode(db);
    Error error(fmt::format("{} (sqlite error {})", sqlite3_errmsg(db), code));
    const int system_errno = sqlite3_system_errno(db);
    // The low byte of an extended code is its primary code: 778, a failed write, gives 10
    // (SQLITE_IOERR), so there the system errno decides.
    if ((code & 0xff) == SQLITE_FULL) {
        error.sys_errno = ENOSPC;
    } else if (system_errno == ENOSPC || system_errno == EDQUOT) {
        error.sys_errno = system_errno;
    }
    return tl::unexpected(std::move(error));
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

// A lookup that fails for any reason counts as no table; preparing the validators' DELETE without
// the table would fail and roll back the whole batch.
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
        // The reset lets the statement be bound again for the next tile, and it leaves a failed
        // step's error on the connection for error_of.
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

// Binds a tile's key to ?1, ?2 and ?3 of `stmt`, steps it once; the rows it changed.
Result<int> step_for(sqlite3* db, sqlite3_stmt* stmt, const TileId& tile) {
    sqlite3_bind_int64(stmt, 1, tile.z);
    sqlite3_bind_int64(stmt, 2, tile.x);
    sqlite3_bind_int64(stmt, 3, tile.y);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return error_of(db);
    // A DELETE that matches nothing sets this to 0.
    return sqlite3_changes(db);
}

Result<void> delete_as_read(sqlite3* db, std::span<const TileMeta> rows, std::vector<bool>& gone) {
    auto guarded = prepare(db, delete_row_as_read_sql);
    if (!guarded) return tl::unexpected(std::move(guarded.error()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // Parameters 4 and 5 are bound here and the key in step_for, which also steps, so these
        // must come first.
        sqlite3_bind_int64(guarded->get(), 4, row.fetched_at);
        sqlite3_bind_int64(guarded->get(), 5, static_cast<sqlite3_int64>(row.file_size));
        auto changed = step_for(db, guarded->get(), TileId{row.z, row.x, row.y});
        if (!changed) return tl::unexpected(std::move(changed.error()));
        // If `rows` names a tile twice, the second delete finds nothing and only the first entry
        // is marked.
        gone[i] = *changed > 0;
    }
    if (!has_validators_table(db)) return {};
    auto validators = prepare(db, delete_validators_sql);
    if (!validators) return tl::unexpected(std::move(validators.error()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A row that stayed keeps its validators, which may belong to the renewed tile.
        if (!gone[i]) continue;
        auto changed = step_for(db, validators->get(), TileId{rows[i].z, rows[i].x, rows[i].y});
        if (!changed) return tl::unexpected(std::move(changed.error()));
    }
    return {};
}

// Runs `body` between BEGIN IMMEDIATE and COMMIT; a failure rolls back.
template <class Body>
Result<void> in_transaction(sqlite3* handle, Body&& body) {
    // IMMEDIATE takes the write lock at once, so no other connection can write between the two
    // deletes. Inside an open transaction BEGIN fails, and this returns without rolling that one
    // back.
    if (sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return error_of(handle);
    }
    Result<void> done = body();
    if (done && sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        done = error_of(handle);
    }
    // A failed COMMIT can leave the transaction open. The result of the rollback is ignored so
    // that the first error is the one returned.
    if (!done) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    return done;
}

}  // namespace

Result<void> delete_rows_as_read(Db& db, std::span<const TileMeta> rows, std::vector<bool>& gone) {
    gone.assign(rows.size(), false);
    if (rows.empty()) return {};
    auto done = in_transaction(db.get(), [&] { return delete_as_read(db.get(), rows, gone); });
    // Entries set before the failure describe deletes that were rolled back.
    if (!done) gone.assign(rows.size(), false);
    return done;
}

Result<void> delete_tile_rows(Db& db, std::span<const TileId> tiles) {
    sqlite3* handle = db.get();
    if (tiles.empty()) return {};
    return in_transaction(handle, [&] { return delete_in_transaction(handle, tiles); });
}

}  // namespace tolmir
