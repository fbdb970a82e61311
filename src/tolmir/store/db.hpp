#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tolmir {

/// One row of a layer's `tiles` table. Timestamps are Unix seconds.
struct TileMeta {
    std::uint8_t z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::int64_t fetched_at = 0;
    std::int64_t last_accessed_at = 0;
    std::uint64_t file_size = 0;
};

class Db;

/// How long a statement waits for a database that another connection holds locked.
inline constexpr std::chrono::milliseconds default_busy_timeout{5000};

/// Opens (creating if missing) the database at `path`, with its directory, settings and
/// schema; another process creating the same database at the same moment is waited for, up to
/// the busy timeout. Errors carry the operating system's or SQLite's message and name the file;
/// a database that this process may only read is an error too.
[[nodiscard]] Result<Db> open_db(const std::string& path);
/// As above, waiting up to `busy_timeout` for a database another connection holds locked.
[[nodiscard]] Result<Db> open_db(const std::string& path, std::chrono::milliseconds busy_timeout);

/// How `open_db` sets up a connection.
struct DbOptions {
    /// How long a statement waits for a database that another connection holds locked.
    std::chrono::milliseconds busy_timeout = default_busy_timeout;
    /// Writes the frames of each commit to the write-ahead log in one system call, through the
    /// VFS of wal_batch.hpp; the file, its rows and the other connections see no difference.
    bool batch_wal_writes = false;
};
/// As above with every setting of `options`.
[[nodiscard]] Result<Db> open_db(const std::string& path, const DbOptions& options);

/// Replaces the connection's busy timeout: while the database is locked, SQLite calls
/// `handler` with the number of earlier calls for the same statement (0 first); true waits
/// and tries again, false (or an exception) fails the statement with SQLite's busy error. Kept
/// by `db` for the connection's life; an empty handler fails a locked statement at once.
void set_busy_handler(Db& db, std::function<bool(int attempt)> handler);

/// Inserts the row of (meta.z, meta.x, meta.y) or replaces its three value columns; one
/// autocommit transaction. Errors carry SQLite's message.
[[nodiscard]] Result<void> upsert_tile(Db& db, const TileMeta& meta);

/// The row of a tile, absent when there is none. A non-integer column is an error.
[[nodiscard]] Result<std::optional<TileMeta>> get_tile_meta(Db& db, const TileId& tile);

/// Appends the rows of column (z, x) with y_lo <= y <= y_hi to `rows`, in y order; one range
/// query over the primary key. A non-integer column is an error.
[[nodiscard]] Result<void> get_tile_rows(Db& db, std::uint8_t z, std::uint32_t x,
                                         std::uint32_t y_lo, std::uint32_t y_hi,
                                         std::vector<TileMeta>& rows);

/// SQLite's `PRAGMA data_version` of the connection: a number that changes between two calls
/// when another connection committed a change to the database in between.
[[nodiscard]] Result<std::int64_t> data_version(Db& db);

/// A tile's HTTP validators, from the last 2xx answer that carried them.
struct TileValidators {
    std::string etag;
    std::string last_modified;
};

/// Creates the side table `tile_validators(z, x, y, etag, last_modified)` if it is missing. The
/// `tiles` table is not touched.
[[nodiscard]] Result<void> ensure_validators_table(Db& db);
/// The validators of a tile, absent when none are kept.
[[nodiscard]] Result<std::optional<TileValidators>> get_validators(Db& db, const TileId& tile);
/// Keeps a tile's validators, replacing earlier ones; both empty removes them.
[[nodiscard]] Result<void> put_validators(Db& db, const TileId& tile,
                                          const TileValidators& validators);

/// Wall-clock time in whole seconds since the Unix epoch, truncated; 0 before 1970.
std::int64_t now_epoch();
/// Whole seconds from the Unix epoch to `t`, truncated; 0 when `t` is before the epoch.
std::int64_t epoch_seconds(std::chrono::system_clock::time_point t);

/// An open metadata database connection with its prepared statements. Not thread-safe:
/// the owner serialises every use (the layer's lock). Movable; closed when destroyed, after
/// its statements are finalized.
class Db {
  public:
    struct CloseDb {
        void operator()(sqlite3* db) const noexcept;
    };
    struct FinalizeStmt {
        void operator()(sqlite3_stmt* stmt) const noexcept;
    };
    using Handle = std::unique_ptr<sqlite3, CloseDb>;
    using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

    /// The connection's statements, each prepared on its first use and kept for the
    /// connection's life; empty until then.
    struct Statements {
        Statement lookup;
        Statement upsert;
        Statement range;
        Statement get_validators;
        Statement put_validators;
        Statement drop_validators;
    };

    explicit Db(Handle handle) : m_db(std::move(handle)) {}
    Db(Db&&) noexcept = default;
    Db& operator=(Db&& other) noexcept;
    // Members go in reverse order: the statements are finalized before the handle closes.
    ~Db() = default;

    sqlite3* get() const { return m_db.get(); }
    Statements& statements() { return m_statements; }

    /// See the free function `set_busy_handler`.
    void set_busy_handler(std::function<bool(int attempt)> handler);

  private:
    // Before the handle: SQLite may call it until the connection is closed. Heap-held, so its
    // address stays when the Db moves.
    std::unique_ptr<std::function<bool(int)>> m_busy_handler;
    Handle m_db;
    Statements m_statements;
};

}  // namespace tolmir
