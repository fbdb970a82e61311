/*
 * Supplies the deleters through which `Db`'s smart pointers release their SQLite connection and
 * statements.
 */
#include "tolmir/db.hpp"

#include <sqlite3.h>

namespace tolmir {

// With statements still open, sqlite3_close_v2 defers the close until the last is finalized, where
// sqlite3_close would refuse.
void Db::CloseDb::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void Db::FinalizeStmt::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Result<Db> open_db(const std::string&) { return fail("open_db: not built yet"); }
Result<void> upsert_tile(Db&, const TileMeta&) { return fail("upsert_tile: not built yet"); }
Result<std::optional<TileMeta>> get_tile_meta(Db&, std::uint8_t, std::uint32_t, std::uint32_t) {
    return fail("get_tile_meta: not built yet");
}
std::int64_t now_epoch() { return 0; }

}  // namespace tolmir
