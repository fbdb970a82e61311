#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tolmir/error.hpp"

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

/// An open metadata database connection with its prepared statements. Not thread-safe: the
/// owner serialises every use (the layer's lock). Closed when destroyed.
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

    explicit Db(Handle handle) : m_db(std::move(handle)) {}
    sqlite3* get() const { return m_db.get(); }

    // Declared before the connection's handle is released: statements finalize first.
    Statement m_lookup;
    Statement m_upsert;

private:
    Handle m_db;

public:
    ~Db() {
        m_lookup.reset();
        m_upsert.reset();
    }
    Db(Db&&) noexcept = default;
    Db& operator=(Db&&) noexcept = default;
};

/// Opens (creating if missing) the database at `path`, with its directory, settings and
/// schema. Errors carry the operating system's or SQLite's message.
[[nodiscard]] Result<Db> open_db(const std::string& path);

/// Inserts the row of (meta.z, meta.x, meta.y) or replaces its three value columns.
[[nodiscard]] Result<void> upsert_tile(Db& db, const TileMeta& meta);

/// The row of a tile, absent when there is none. A non-integer column is an error.
[[nodiscard]] Result<std::optional<TileMeta>> get_tile_meta(Db& db, std::uint8_t z, std::uint32_t x,
                                                            std::uint32_t y);

/// Wall-clock time in whole seconds since the Unix epoch; 0 before 1970.
std::int64_t now_epoch();

}  // namespace tolmir
