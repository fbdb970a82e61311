/*
 * Builds an SQLite tile archive in which equal bodies share one row of `images`, and a row of
 * `map` points each tile at its image by key. `open` creates the schema and leaves a transaction
 * open. `add` finds or stores the body through `image_key`, inserts the map row and feeds the
 * tallies of kinds, layers and extent. `finish` turns those tallies into metadata, builds the
 * remaining indexes and closes the database, so it comes once, after the last `add`, and nothing
 * can be added after it. An in-memory digest set and a small ring of recent bodies let `image_key`
 * skip look-ups in the database.
 */
#include "tolmir/export/mbtiles_writer.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>

#include "tolmir/export/archive_file.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {

namespace {

constexpr std::uint64_t tiles_per_transaction = 50000;
constexpr std::size_t recent_bodies = 16;
// Larger bodies are not kept, so the ring holds at most 16 x 64 KiB = 1 MiB of tile data.
constexpr std::size_t recent_body_bytes = 64 * 1024;

// No journal and no syncs: the file is a temporary until it is renamed, after a sync of its
// own.
constexpr const char* schema_sql =
    "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA page_size=4096;\n"
    "PRAGMA cache_size=-16384; PRAGMA locking_mode=EXCLUSIVE;\n"
    "CREATE TABLE metadata (name TEXT, value TEXT);\n"
    "CREATE TABLE images (tile_data BLOB, tile_id TEXT);\n"
    "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
    " tile_id TEXT);\n"
    "CREATE UNIQUE INDEX images_id ON images (tile_id);\n"
    "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column,"
    " map.tile_row AS tile_row, images.tile_data AS tile_data FROM map"
    " JOIN images ON images.tile_id = map.tile_id;\n"
    "BEGIN;";

// Built after the last row, so the inserts into `map` have no index to keep up. Being unique,
// `map_index` also makes `finish` fail when the same tile was added twice. The COMMIT ends the
// transaction begun by `schema_sql` or by the last batch in `add`.
constexpr const char* finish_sql =
    "CREATE UNIQUE INDEX map_index ON map (zoom_level, tile_column, tile_row);\n"
    "CREATE UNIQUE INDEX name ON metadata (name);\n"
    "COMMIT;";

}  // namespace

/// The keys of the images stored so far, as 64-bit digests in open addressing (0 marks a free
/// slot): a body whose digest is not there is new, and is stored without a look-up.
class MbtilesWriter::SeenKeys {
  public:
    // The slot count must stay a power of two, because `size - 1` is used as a bit mask; doubling
    // in `grow` keeps it so.
    SeenKeys() : m_slots(1024, 0) {}
    /// True when `digest` was there already; puts it there.
    bool check_and_add(std::uint64_t digest) {
        // Keeps a digest from being 0, the mark of a free slot. Two digests that differ only in
        // the lowest bit become one, which costs `image_key` a look-up but never a wrong match, as
        // it compares the bytes.
        digest |= 1;
        // Keeps the table at most 70% full, so that probing always meets a free slot and ends.
        // With 1024 slots, 716 digests fit and the next call doubles the table.
        if ((m_used + 1) * 10 > m_slots.size() * 7) grow();
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t at = (digest * 0x9e3779b97f4a7c15ull >> 20) & mask;;
             at = (at + 1) & mask) {
            if (m_slots[at] == digest) return true;
            if (m_slots[at] == 0) {
                m_slots[at] = digest;
                ++m_used;
                return false;
            }
        }
    }

  private:
    // The slots are placed anew because a digest's position depends on the mask. `m_used` starts
    // from 0 since `check_and_add` counts each one again; the doubled table is far below its
    // limit, so this does not recurse into another `grow`.
    void grow() {
        std::vector<std::uint64_t> old(m_slots.size() * 2, 0);
        old.swap(m_slots);
        m_used = 0;
        for (const auto slot : old) {
            if (slot != 0) check_and_add(slot);
        }
    }
    std::vector<std::uint64_t> m_slots;
    std::size_t m_used = 0;
};

// Members are destroyed in reverse order, so `db` stays first: the statements must go before their
// connection.
struct MbtilesWriter::Handles {
    Db::Handle db;
    Db::Statement find_image;
    Db::Statement put_image;
    Db::Statement put_map;
    Db::Statement put_metadata;
};

namespace {

// Reads the error kept in the connection, so call it before another call on `db` replaces that
// error.
tl::unexpected<Error> sqlite_failure(sqlite3* db, const std::filesystem::path& path) {
    Error error(fmt::format("{}: {} (sqlite error {})", path.string(), sqlite3_errmsg(db),
                            sqlite3_extended_errcode(db)));
    // The low byte of an extended code is its primary code: 778 (SQLITE_IOERR_WRITE) gives 10
    // (SQLITE_IOERR). A full disk may also show up as such an I/O error, hence the check of the
    // system's errno.
    const int code = sqlite3_extended_errcode(db) & 0xff;
    if (code == SQLITE_FULL || sqlite3_system_errno(db) == ENOSPC) error.sys_errno = ENOSPC;
    return tl::unexpected<Error>(std::move(error));
}

Result<void> prepare(sqlite3* db, const char* sql, Db::Statement& slot,
                     const std::filesystem::path& path) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return sqlite_failure(db, path);
    }
    slot.reset(stmt);
    return {};
}

// Steps a statement to its end and resets it.
Result<void> run(sqlite3* db, sqlite3_stmt* stmt, const std::filesystem::path& path) {
    const int rc = sqlite3_step(stmt);
    // Reset on failure too, since a statement still in mid-run refuses new bindings. The old
    // bindings survive the reset, so callers bind every parameter again before the next run.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return sqlite_failure(db, path);
    return {};
}

}  // namespace

MbtilesWriter::MbtilesWriter(std::unique_ptr<Handles> handles, std::filesystem::path path)
    : m_handles(std::move(handles)),
      m_seen(std::make_unique<SeenKeys>()),
      m_path(std::move(path)) {}
// Defined here, where `Handles` and `SeenKeys` are complete types; the header only declares them,
// and `unique_ptr` needs the full type to destroy them.
MbtilesWriter::MbtilesWriter(MbtilesWriter&&) noexcept = default;
MbtilesWriter::~MbtilesWriter() = default;

Result<MbtilesWriter> MbtilesWriter::open(const std::filesystem::path& path) {
    auto handles = std::make_unique<Handles>();
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Taken over before the check, because SQLite usually hands back a connection even when
    // opening fails, and it must be closed as well.
    handles->db.reset(raw);
    if (rc != SQLITE_OK) return sqlite_failure(raw, path);
    if (sqlite3_exec(raw, schema_sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return sqlite_failure(raw, path);
    }
    // Prepared only after the schema has run, as SQLite resolves table names when it prepares a
    // statement.
    const std::pair<const char*, Db::Statement*> statements[] = {
        {"SELECT tile_data FROM images WHERE tile_id = ?1", &handles->find_image},
        {"INSERT INTO images (tile_data, tile_id) VALUES (?1, ?2)", &handles->put_image},
        {"INSERT INTO map (zoom_level, tile_column, tile_row, tile_id) VALUES (?1, ?2, ?3, ?4)",
         &handles->put_map},
        {"INSERT INTO metadata (name, value) VALUES (?1, ?2)", &handles->put_metadata}};
    for (const auto& [sql, slot] : statements) {
        if (auto ok = prepare(raw, sql, *slot, path); !ok) return tl::unexpected(ok.error());
    }
    return MbtilesWriter(std::move(handles), path);
}

// The key of the body's image, which is stored under it first if it is new: the hash and the
// size, and a count after them for each earlier body of the same hash and size.
Result<std::string> MbtilesWriter::image_key(const TileBody& body) {
    sqlite3* db = m_handles->db.get();
    const auto hash = content_hash(body.data(), body.size());
    // The size is mixed in so that bodies of one hash but different sizes usually get different
    // digests. Equal bodies always get the same digest, so `seen` being false proves that no image
    // has this hash and size.
    const bool seen = m_seen->check_and_add(hash ^ (std::uint64_t{body.size()} << 40));
    // The same few bodies (sea, land) come again and again: compared in memory, not read back.
    if (seen) {
        for (const auto& [key, recent] : m_recent) {
            if (recent == body) return key;
        }
    }
    // Reached only for a body whose digest was seen before, so one-off bodies do not push out the
    // repeated ones. Once 16 are held, the oldest entry is overwritten in turn.
    auto remember = [&](const std::string& key) {
        if (body.size() > recent_body_bytes) return;
        if (m_recent.size() < recent_bodies) {
            m_recent.emplace_back(key, body);
        } else {
            m_recent[m_next_recent] = {key, body};
            m_next_recent = (m_next_recent + 1) % recent_bodies;
        }
    };
    // For hash 0xab and size 103 the keys tried are "00000000000000ab-103", then
    // "00000000000000ab-103-1", "-2" and so on, until one holds the same bytes or is free. Images
    // are never deleted, so the chain has no gaps and the first free key ends the search.
    for (unsigned n = 0;; ++n) {
        auto key = fmt::format("{:016x}-{}", hash, body.size());
        if (n > 0) key += fmt::format("-{}", n);
        auto* find = m_handles->find_image.get();
        sqlite3_bind_text(find, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        // A key never seen needs no look-up: it is not stored.
        const int rc = seen ? sqlite3_step(find) : SQLITE_DONE;
        bool same = false;
        if (rc == SQLITE_ROW) {
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(find, 0));
            const void* data = sqlite3_column_blob(find, 0);
            // SQLite returns a null pointer for an empty blob, so size 0 is settled before
            // `memcmp`. The comparison must come before the reset, which invalidates `data`.
            same = size == body.size() && (size == 0 || std::memcmp(data, body.data(), size) == 0);
        }
        sqlite3_reset(find);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return sqlite_failure(db, m_path);
        if (same) {
            remember(key);
            return key;
        }
        // The key belongs to a different body, so try the next count.
        if (rc == SQLITE_ROW) continue;
        auto* put = m_handles->put_image.get();
        sqlite3_bind_blob64(put, 1, body.data(), body.size(), SQLITE_STATIC);
        sqlite3_bind_text(put, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        if (auto ok = run(db, put, m_path); !ok) return tl::unexpected(ok.error());
        ++m_unique;
        if (seen) remember(key);
        return key;
    }
}

const char* mbtiles_format(TileBodyKind kind) {
    switch (kind) {
        case TileBodyKind::mvt:
        case TileBodyKind::gzip_mvt:
            return "pbf";
        case TileBodyKind::png:
            return "png";
        case TileBodyKind::jpeg:
            return "jpg";
        case TileBodyKind::webp:
            return "webp";
        case TileBodyKind::gif:
            return "image/gif";
        case TileBodyKind::avif:
            return "image/avif";
        case TileBodyKind::gzip:
            return "application/gzip";
        case TileBodyKind::unknown:
            break;
    }
    return "application/octet-stream";
}

std::optional<std::string> MbtilesWriter::mixed_warning() const {
    return mixed_kinds_warning(
        m_kinds, fmt::format("so the archive's format is {}, that of the most of them",
                             mbtiles_format(m_kinds.majority())));
}

Result<void> MbtilesWriter::add(const TileId& tile, const TileBody& body) {
    auto key = image_key(body);
    if (!key) return tl::unexpected(std::move(key.error()));
    auto* put = m_handles->put_map.get();
    // The last row of the zoom, from which y is flipped: at z = 3 it is 7, so y = 1 is stored as
    // 6. At z = 63 it is exactly the largest signed 64-bit value; a higher zoom would break the
    // shift.
    const auto rows = static_cast<std::int64_t>((std::uint64_t{1} << tile.z) - 1);
    sqlite3_bind_int64(put, 1, tile.z);
    sqlite3_bind_int64(put, 2, tile.x);
    sqlite3_bind_int64(put, 3, rows - static_cast<std::int64_t>(tile.y));
    sqlite3_bind_text(put, 4, key->data(), static_cast<int>(key->size()), SQLITE_STATIC);
    if (auto ok = run(m_handles->db.get(), put, m_path); !ok) return ok;
    ++m_tiles;
    const auto kind = tile_body_kind(body);
    m_kinds.add(kind);
    if (is_vector(kind)) m_layers.add(body, tile.z);
    m_extent.add(tile);
    // A new transaction is begun at once, so one is open whenever `add` or `finish` runs, even
    // right after a full batch.
    if (++m_in_transaction == tiles_per_transaction) {
        m_in_transaction = 0;
        return exec("COMMIT; BEGIN;");
    }
    return {};
}

Result<void> MbtilesWriter::exec(const char* sql) {
    if (sqlite3_exec(m_handles->db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return sqlite_failure(m_handles->db.get(), m_path);
    }
    return {};
}

Result<void> MbtilesWriter::put_metadata(const char* name, const std::string& value) {
    auto* put = m_handles->put_metadata.get();
    sqlite3_bind_text(put, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_text(put, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    return run(m_handles->db.get(), put, m_path);
}

Result<void> MbtilesWriter::finish(const ArchiveNames& names) {
    const auto place = m_extent.place(names.area);
    const auto& b = place.bounds;
    const std::pair<const char*, std::string> rows[] = {
        {"name", names.name},
        {"format", mbtiles_format(m_kinds.majority())},
        {"bounds", fmt::format("{:.6f},{:.6f},{:.6f},{:.6f}", b.west, b.south, b.east, b.north)},
        {"center",
         fmt::format("{:.6f},{:.6f},{}", place.center_lon, place.center_lat, m_extent.min_zoom())},
        {"minzoom", std::to_string(m_extent.min_zoom())},
        {"maxzoom", std::to_string(m_extent.max_zoom())},
        {"type", "baselayer"}};
    for (const auto& [name, value] : rows) {
        if (auto ok = put_metadata(name, value); !ok) return ok;
    }
    if (!names.attribution.empty()) {
        if (auto ok = put_metadata("attribution", names.attribution); !ok) return ok;
    }
    if (is_vector(m_kinds.majority())) {
        const nlohmann::json json = {{"vector_layers", m_layers.json()}};
        // Text read from tiles may not be valid UTF-8; `replace` substitutes the bad bytes, where
        // the default handler would throw.
        const auto text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (auto ok = put_metadata("json", text); !ok) return ok;
    }
    if (auto ok = exec(finish_sql); !ok) return ok;
    // `sqlite3_close` refuses with SQLITE_BUSY while a prepared statement remains, so all four go
    // first.
    m_handles->find_image.reset();
    m_handles->put_image.reset();
    m_handles->put_map.reset();
    m_handles->put_metadata.reset();
    // Closed by hand so that a failure can be reported. If it fails, the handle still owns the
    // connection; once it succeeds, ownership is released so that the connection is not closed
    // twice.
    if (sqlite3_close(m_handles->db.get()) != SQLITE_OK) {
        return sqlite_failure(m_handles->db.get(), m_path);
    }
    (void)m_handles->db.release();
    return {};
}

}  // namespace tolmir
