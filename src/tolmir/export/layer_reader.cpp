#include "tolmir/export/layer_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "tolmir/core/os_error.hpp"
#include "tolmir/core/unique_fd.hpp"

namespace tolmir {

namespace {

tl::unexpected<Error> not_a_layer(const std::filesystem::path& dir, const std::string& why) {
    return fail(fmt::format("{} is not a tolsow layer directory: {}", dir.string(), why));
}

tl::unexpected<Error> sqlite_failure(sqlite3* db, const std::string& what) {
    return fail(fmt::format("{}: {} (sqlite error {})", what, sqlite3_errmsg(db),
                            sqlite3_extended_errcode(db)));
}

// The columns of the `tiles` table, in order, as the seeder creates them.
Result<bool> has_tiles_shape(sqlite3* db) {
    static const char* const expected[] = {"z",        "x", "y", "fetched_at", "last_accessed_at",
                                           "file_size"};
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(tiles)", -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return sqlite_failure(db, "reading the shape of the tiles table");
    }
    Db::Statement stmt(raw);
    std::size_t n = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        if (n >= std::size(expected) || name == nullptr || std::string(name) != expected[n]) {
            return false;
        }
        ++n;
    }
    if (rc != SQLITE_DONE) return sqlite_failure(db, "reading the shape of the tiles table");
    return n == std::size(expected);
}

// The URI of the database file: without a write-ahead log beside it, no connection is writing,
// and it is opened immutable, so that reading it creates no side file (-wal, -shm) in a
// directory that is only to be read.
std::string read_only_uri(const std::filesystem::path& db_path) {
    std::string uri = "file:";
    for (unsigned char c : db_path.string()) {
        const bool plain =
            std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~';
        uri += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    struct stat st {};
    const bool has_log = ::stat((db_path.string() + "-wal").c_str(), &st) == 0;
    return uri + (has_log ? "?mode=ro" : "?mode=ro&immutable=1");
}

}  // namespace

Result<bool> has_table(Db& db, const char* name) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
                           &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return sqlite_failure(db.get(), "reading the tables");
    }
    Db::Statement stmt(raw);
    sqlite3_bind_text(raw, 1, name, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return sqlite_failure(db.get(), "reading the tables");
    return rc == SQLITE_ROW;
}

Result<LayerReader> LayerReader::open(const std::filesystem::path& dir) {
    const auto db_path = dir / "meta.db";
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return not_a_layer(dir, "it has no meta.db");
    }
    auto db = open_read_only(db_path);
    if (!db) return tl::unexpected(std::move(db.error()));
    auto shaped = has_tiles_shape(db->get());
    if (!shaped) return not_a_layer(dir, shaped.error().message);
    if (!*shaped) return not_a_layer(dir, "its meta.db has no tiles table of tolsow's shape");
    auto validators = has_table(*db, "tile_validators");
    if (!validators) return tl::unexpected(std::move(validators.error()));
    return LayerReader(dir, std::move(*db), *validators);
}

Result<Db> open_read_only(const std::filesystem::path& db_path) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(read_only_uri(db_path).c_str(), &raw,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    Db db{Db::Handle(raw)};
    if (rc != SQLITE_OK) return sqlite_failure(raw, "opening " + db_path.string());
    sqlite3_busy_timeout(raw, static_cast<int>(default_busy_timeout.count()));
    return db;
}

Result<void> LayerReader::rows(const ColumnRun& run, std::vector<TileMeta>& rows) {
    return get_tile_rows(m_db, run.z, run.x, run.y_lo, run.y_hi, rows);
}

Result<std::uint64_t> LayerReader::row_count() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), "SELECT count(*) FROM tiles", -1, &raw, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        return sqlite_failure(m_db.get(), "counting the rows");
    }
    Db::Statement stmt(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return sqlite_failure(m_db.get(), "counting the rows");
    return static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0));
}

std::string LayerReader::tile_path(const TileId& tile) const {
    return fmt::format("{}/{}/{}/{}.png", m_dir.string(), tile.z, tile.x, tile.y);
}

Result<bool> LayerReader::read_tile(const TileId& tile, TileBody& body,
                                    std::optional<std::uint64_t> size_hint) const {
    return read_whole_file(tile_path(tile), body, size_hint);
}

Result<std::optional<TileValidators>> LayerReader::validators(const TileId& tile) {
    if (!m_has_validators) return std::optional<TileValidators>();
    return get_validators(m_db, tile);
}

Result<bool> read_whole_file(const std::string& path, TileBody& body,
                             std::optional<std::uint64_t> size_hint) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return os_error(errno, path);
    }
    if (!size_hint) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return os_error(errno, path);
        size_hint = static_cast<std::uint64_t>(st.st_size);
    }
    // One byte more than the file should hold: a read that does not fill the buffer has met
    // the end of the (regular) file, and no read more is needed to see it.
    body.resize(static_cast<std::size_t>(*size_hint) + 1);
    std::size_t done = 0;
    while (true) {
        const auto got = ::read(fd.get(), body.data() + done, body.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error(errno, path);
        }
        done += static_cast<std::size_t>(got);
        if (got == 0 || done < body.size()) break;
        body.resize(body.size() * 2);
    }
    body.resize(done);
    return true;
}

}  // namespace tolmir
