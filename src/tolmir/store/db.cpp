#include "tolmir/store/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "tolmir/core/os_error.hpp"
#include "tolmir/store/wal_batch.hpp"

namespace tolmir {

namespace {

// The database file is shared with the tile server, which reads it through these very
// statements: keep the texts as they are, spaces and line breaks included.
constexpr const char* pragma_sql = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

constexpr const char* schema_sql =
    "CREATE TABLE IF NOT EXISTS tiles (\n"
    "            z                INTEGER NOT NULL,\n"
    "            x                INTEGER NOT NULL,\n"
    "            y                INTEGER NOT NULL,\n"
    "            fetched_at       INTEGER NOT NULL,\n"
    "            last_accessed_at INTEGER NOT NULL,\n"
    "            file_size        INTEGER NOT NULL,\n"
    "            PRIMARY KEY (z, x, y)\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_tiles_lru\n"
    "            ON tiles (last_accessed_at ASC);\n"
    "        CREATE INDEX IF NOT EXISTS idx_tiles_fetched\n"
    "            ON tiles (fetched_at ASC);";

constexpr const char* upsert_sql =
    "INSERT INTO tiles (z, x, y, fetched_at, last_accessed_at, file_size)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "         ON CONFLICT(z, x, y) DO UPDATE SET\n"
    "             fetched_at       = excluded.fetched_at,\n"
    "             last_accessed_at = excluded.last_accessed_at,\n"
    "             file_size        = excluded.file_size";

constexpr const char* lookup_sql =
    "SELECT z, x, y, fetched_at, last_accessed_at, file_size\n"
    "         FROM tiles WHERE z = ?1 AND x = ?2 AND y = ?3";

constexpr const char* range_sql =
    "SELECT z, x, y, fetched_at, last_accessed_at, file_size\n"
    "         FROM tiles WHERE z = ?1 AND x = ?2 AND y BETWEEN ?3 AND ?4 ORDER BY y";

// A side table of this program's: the tile server does not read it, and `tiles` stays exactly
// as it is.
constexpr const char* validators_schema_sql =
    "CREATE TABLE IF NOT EXISTS tile_validators (\n"
    "    z INTEGER NOT NULL,\n"
    "    x INTEGER NOT NULL,\n"
    "    y INTEGER NOT NULL,\n"
    "    etag TEXT,\n"
    "    last_modified TEXT,\n"
    "    PRIMARY KEY (z, x, y)\n"
    ")";
constexpr const char* get_validators_sql =
    "SELECT etag, last_modified FROM tile_validators WHERE z = ?1 AND x = ?2 AND y = ?3";
constexpr const char* put_validators_sql =
    "INSERT INTO tile_validators (z, x, y, etag, last_modified) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "    ON CONFLICT(z, x, y) DO UPDATE SET etag = excluded.etag,\n"
    "                                       last_modified = excluded.last_modified";
constexpr const char* drop_validators_sql =
    "DELETE FROM tile_validators WHERE z = ?1 AND x = ?2 AND y = ?3";

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX.
constexpr int open_flags = 0x8046;
static_assert(open_flags ==
              (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));

// SQLite's own message for the connection's last failure, with the extended result code.
// A full disk or quota shows as SQLITE_FULL, or as an I/O error whose system errno says so;
// either way the error carries ENOSPC (or EDQUOT) for the caller to tell it apart.
int space_errno(int code, int system_errno) {
    if ((code & 0xff) == SQLITE_FULL) return ENOSPC;
    if (system_errno == ENOSPC || system_errno == EDQUOT) return system_errno;
    return 0;
}

tl::unexpected<Error> sqlite_error(sqlite3* db) {
    const int code = sqlite3_extended_errcode(db);
    Error error(fmt::format("{} (sqlite error {})", sqlite3_errmsg(db), code));
    // SQLite records no errno for a write that fails at a commit; the gathering VFS does.
    const int write_errno = (code & 0xff) == SQLITE_IOERR ? batch_wal_write_errno(db) : 0;
    error.sys_errno = space_errno(code, write_errno != 0 ? write_errno : sqlite3_system_errno(db));
    return tl::unexpected<Error>(std::move(error));
}

tl::unexpected<Error> sqlite_error(int code) {
    Error error(fmt::format("{} (sqlite error {})", sqlite3_errstr(code), code));
    error.sys_errno = space_errno(code, 0);
    return tl::unexpected<Error>(std::move(error));
}

// Prepares `sql` into `slot` unless it already holds the compiled statement.
Result<sqlite3_stmt*> cached_statement(sqlite3* db, Db::Statement& slot, const char* sql) {
    if (!slot) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(stmt);
            return sqlite_error(db);
        }
        slot.reset(stmt);
    }
    return slot.get();
}

// Puts a cached statement back in its idle state, whatever happened to it.
class ResetOnExit {
  public:
    explicit ResetOnExit(sqlite3_stmt* stmt) : m_stmt(stmt) {}
    ~ResetOnExit() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

  private:
    sqlite3_stmt* m_stmt;
};

const char* type_name(int type) {
    switch (type) {
        case SQLITE_FLOAT:
            return "a real";
        case SQLITE_TEXT:
            return "a text";
        case SQLITE_BLOB:
            return "a blob";
        case SQLITE_NULL:
            return "a NULL";
        default:
            return "an unknown";
    }
}

// The six columns of a row of `tiles`. Another program may have stored anything in them; only
// integers are read. Narrowing keeps the low-order bits; the size is the signed column
// reinterpreted.
Result<TileMeta> read_row(sqlite3_stmt* s) {
    for (int i = 0; i < 6; ++i) {
        const int type = sqlite3_column_type(s, i);
        if (type != SQLITE_INTEGER) {
            return fail(fmt::format("column {} ({}) of tiles holds {} value, not an integer", i,
                                    sqlite3_column_name(s, i), type_name(type)));
        }
    }
    TileMeta meta;
    meta.z = static_cast<std::uint8_t>(sqlite3_column_int64(s, 0));
    meta.x = static_cast<std::uint32_t>(sqlite3_column_int64(s, 1));
    meta.y = static_cast<std::uint32_t>(sqlite3_column_int64(s, 2));
    meta.fetched_at = sqlite3_column_int64(s, 3);
    meta.last_accessed_at = sqlite3_column_int64(s, 4);
    meta.file_size = static_cast<std::uint64_t>(sqlite3_column_int64(s, 5));
    return meta;
}

// Runs `sql`, and again after a pause while another connection holds a lock it needs, for up
// to `budget`. Switching a new database to write-ahead logging takes the write lock from within
// a read; when another connection does the same (processes that create one database at once),
// SQLite fails one of them at once, without calling the busy handler: each holds a read lock
// the other waits for. Once the statement has failed, its read lock is gone and a later try
// goes through. Both batches run here are safe to repeat.
int exec_waiting(sqlite3* db, const char* sql, std::chrono::milliseconds budget) {
    const auto give_up = std::chrono::steady_clock::now() + budget;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) return rc;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace

void Db::CloseDb::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void Db::FinalizeStmt::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        // The old connection's statements go before the old connection does.
        m_statements = Statements{};
        m_db = std::move(other.m_db);
        m_busy_handler = std::move(other.m_busy_handler);
        m_statements = std::move(other.m_statements);
    }
    return *this;
}

Result<Db> open_db(const std::string& path) { return open_db(path, DbOptions{}); }

Result<Db> open_db(const std::string& path, std::chrono::milliseconds busy_timeout) {
    return open_db(path, DbOptions{busy_timeout});
}

Result<Db> open_db(const std::string& path, const DbOptions& options) {
    // No statistics of SQLite's memory use: they take a global mutex around every allocation,
    // on every thread. Only possible before SQLite is first used; later it stays as it is.
    static const bool no_memory_statistics [[maybe_unused]] =
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    const char* vfs = nullptr;  // SQLite's default
    if (options.batch_wal_writes) {
        auto batching = batch_wal_vfs();
        if (!batching) return tl::unexpected(std::move(batching.error()));
        vfs = *batching;
    }
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return os_error(ec, parent);
    }

    // Every error names the file: a layer's database is one of several.
    const auto with_path = [&](tl::unexpected<Error> error) {
        error.value().message = fmt::format("{}: {}", path, error.value().message);
        return error;
    };
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, open_flags, vfs);
    // Even a failed open usually hands back a handle carrying the message; it is closed here.
    Db::Handle handle(raw);
    if (rc != SQLITE_OK) return with_path(handle ? sqlite_error(handle.get()) : sqlite_error(rc));
    sqlite3_extended_result_codes(handle.get(), 1);
    // Before the first statement: creating the schema waits for a concurrent creator.
    sqlite3_busy_timeout(handle.get(), static_cast<int>(options.busy_timeout.count()));
    // SQLite falls back to reading a file it may not write, and says so only at the first
    // write, of the first tile, after its download.
    if (sqlite3_db_readonly(handle.get(), "main") == 1) {
        return fail(fmt::format(
            "{}: the database can only be read (no write permission, or a read-only file system)",
            path));
    }

    if (exec_waiting(handle.get(), pragma_sql, options.busy_timeout) != SQLITE_OK) {
        return with_path(sqlite_error(handle.get()));
    }
    if (exec_waiting(handle.get(), schema_sql, options.busy_timeout) != SQLITE_OK) {
        return with_path(sqlite_error(handle.get()));
    }
    return Db(std::move(handle));
}

namespace {

// SQLite's busy callback: 0 fails the statement with SQLITE_BUSY. No exception may cross into
// SQLite; one stops the waiting like false.
int call_busy_handler(void* handler, int attempt) noexcept {
    try {
        return (*static_cast<std::function<bool(int)>*>(handler))(attempt) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace

void Db::set_busy_handler(std::function<bool(int attempt)> handler) {
    if (!handler) {
        sqlite3_busy_handler(m_db.get(), nullptr, nullptr);
        m_busy_handler.reset();
        return;
    }
    // The new handler is in place before the old one goes.
    auto held = std::make_unique<std::function<bool(int)>>(std::move(handler));
    sqlite3_busy_handler(m_db.get(), call_busy_handler, held.get());
    m_busy_handler = std::move(held);
}

void set_busy_handler(Db& db, std::function<bool(int attempt)> handler) {
    db.set_busy_handler(std::move(handler));
}

Result<void> upsert_tile(Db& db, const TileMeta& meta) {
    // Kept prepared like the lookup: the same statement text, compiled once per connection.
    auto stmt = cached_statement(db.get(), db.statements().upsert, upsert_sql);
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    ResetOnExit reset(*stmt);
    sqlite3_bind_int64(*stmt, 1, static_cast<sqlite3_int64>(meta.z));
    sqlite3_bind_int64(*stmt, 2, static_cast<sqlite3_int64>(meta.x));
    sqlite3_bind_int64(*stmt, 3, static_cast<sqlite3_int64>(meta.y));
    sqlite3_bind_int64(*stmt, 4, meta.fetched_at);
    sqlite3_bind_int64(*stmt, 5, meta.last_accessed_at);
    // Same bit pattern: sizes above 2^63 - 1 come back unchanged through the reverse cast.
    sqlite3_bind_int64(*stmt, 6, static_cast<sqlite3_int64>(meta.file_size));
    if (sqlite3_step(*stmt) != SQLITE_DONE) return sqlite_error(db.get());
    return {};
}

namespace {

// Binds a tile's z, x and y to the statement's first three parameters.
void bind_tile(sqlite3_stmt* s, const TileId& tile) {
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(tile.z));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(tile.x));
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(tile.y));
}

}  // namespace

Result<std::optional<TileMeta>> get_tile_meta(Db& db, const TileId& tile) {
    auto stmt = cached_statement(db.get(), db.statements().lookup, lookup_sql);
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    sqlite3_stmt* s = *stmt;
    ResetOnExit reset(s);
    bind_tile(s, tile);

    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::optional<TileMeta>();
    if (rc != SQLITE_ROW) return sqlite_error(db.get());
    auto meta = read_row(s);
    if (!meta) return tl::unexpected(std::move(meta.error()));
    return std::optional<TileMeta>(*meta);
}

Result<std::int64_t> data_version(Db& db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA data_version", -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return sqlite_error(db.get());
    }
    const Db::Statement stmt(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return sqlite_error(db.get());
    return sqlite3_column_int64(raw, 0);
}

Result<void> get_tile_rows(Db& db, std::uint8_t z, std::uint32_t x, std::uint32_t y_lo,
                           std::uint32_t y_hi, std::vector<TileMeta>& rows) {
    auto stmt = cached_statement(db.get(), db.statements().range, range_sql);
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    sqlite3_stmt* s = *stmt;
    ResetOnExit reset(s);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(z));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(x));
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(y_lo));
    sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(y_hi));
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return sqlite_error(db.get());
        auto meta = read_row(s);
        if (!meta) return tl::unexpected(std::move(meta.error()));
        rows.push_back(*meta);
    }
}

Result<void> ensure_validators_table(Db& db) {
    if (sqlite3_exec(db.get(), validators_schema_sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return sqlite_error(db.get());
    }
    return {};
}

namespace {

std::string text_column(sqlite3_stmt* s, int i) {
    const auto* text = sqlite3_column_text(s, i);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
                : std::string();
}

}  // namespace

Result<std::optional<TileValidators>> get_validators(Db& db, const TileId& tile) {
    auto stmt = cached_statement(db.get(), db.statements().get_validators, get_validators_sql);
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    ResetOnExit reset(*stmt);
    bind_tile(*stmt, tile);
    const int rc = sqlite3_step(*stmt);
    if (rc == SQLITE_DONE) return std::optional<TileValidators>();
    if (rc != SQLITE_ROW) return sqlite_error(db.get());
    return std::optional<TileValidators>(
        TileValidators{text_column(*stmt, 0), text_column(*stmt, 1)});
}

Result<void> put_validators(Db& db, const TileId& tile, const TileValidators& validators) {
    const bool drop = validators.etag.empty() && validators.last_modified.empty();
    auto stmt =
        drop ? cached_statement(db.get(), db.statements().drop_validators, drop_validators_sql)
             : cached_statement(db.get(), db.statements().put_validators, put_validators_sql);
    if (!stmt) return tl::unexpected(std::move(stmt.error()));
    ResetOnExit reset(*stmt);
    bind_tile(*stmt, tile);
    if (!drop) {
        const auto bind_text = [&](int i, const std::string& text) {
            if (text.empty()) {
                sqlite3_bind_null(*stmt, i);
            } else {
                sqlite3_bind_text(*stmt, i, text.data(), static_cast<int>(text.size()),
                                  SQLITE_TRANSIENT);
            }
        };
        bind_text(4, validators.etag);
        bind_text(5, validators.last_modified);
    }
    if (sqlite3_step(*stmt) != SQLITE_DONE) return sqlite_error(db.get());
    return {};
}

std::int64_t epoch_seconds(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t now_epoch() { return epoch_seconds(std::chrono::system_clock::now()); }

}  // namespace tolmir
