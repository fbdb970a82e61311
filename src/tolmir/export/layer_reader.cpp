/*
 * Reads a layer directory: the rows of its meta.db and the tile files they describe.
 * `LayerReader::open` accepts a directory only when its database has the expected tiles table.
 * `probe_tile` and `read_tile` share `status_of`, which finds the tile's column directory through
 * the small cache in `column_of` and compares the file with its row. A file that does not qualify
 * is an ordinary `TileRead` answer, which `RefusedTiles` counts and logs, while other system
 * failures are errors. The cache is changed by lookups and the connection is opened without
 * SQLite's mutex, so one reader must not serve two threads at once.
 */
#include "tolmir/export/layer_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "tolmir/core/files.hpp"
#include "tolmir/core/log.hpp"
#include "tolmir/core/os_error.hpp"
#include "tolmir/core/text.hpp"

namespace tolmir {

namespace {

tl::unexpected<Error> not_a_layer(const std::filesystem::path& dir, const std::string& why) {
    return fail(fmt::format("{} is not a tolsow layer directory: {}", dir.string(), why));
}

// The text and code are those of the connection's latest call, so this has to run before anything
// else uses `db`.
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
        // After a failed prepare `raw` is null, and finalizing null does nothing.
        sqlite3_finalize(raw);
        return sqlite_failure(db, "reading the shape of the tiles table");
    }
    Db::Statement stmt(raw);
    std::size_t n = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        // Column 1 of a `table_info` row is the column's name.
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        // The count is tested first, so a seventh column is turned down before `expected` is read
        // past its end.
        if (n >= std::size(expected) || name == nullptr || std::string(name) != expected[n]) {
            return false;
        }
        ++n;
    }
    if (rc != SQLITE_DONE) return sqlite_failure(db, "reading the shape of the tiles table");
    // A missing table yields no rows and so ends here with `n` at 0; a table with only the first
    // five columns ends with 5. Both are false, not errors.
    return n == std::size(expected);
}

// The database file as a URI, with `query` ("?mode=ro").
std::string file_uri(const std::filesystem::path& db_path, const char* query) {
    std::string uri = "file:";
    // In a URI a "?" would start the query and a "#" the fragment, so bytes outside the plain set
    // are escaped: "a b?" becomes "a%20b%3F". The bytes are taken as unsigned because `isalnum` is
    // undefined for negative values and the escape needs two digits.
    for (unsigned char c : db_path.string()) {
        const bool plain =
            std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~';
        uri += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return uri + query;
}

// The handle is kept even when the open fails: SQLite usually returns one all the same, which must
// be closed and from which the caller reads the message. `raw` is null only when there was no
// memory for it.
Db open_uri(const std::string& uri, int& rc) {
    sqlite3* raw = nullptr;
    rc = sqlite3_open_v2(uri.c_str(), &raw,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (raw != nullptr) sqlite3_busy_timeout(raw, static_cast<int>(default_busy_timeout.count()));
    return Db{Db::Handle(raw)};
}

// SQLite opens lazily: a database in write-ahead mode whose -shm cannot be made or opened
// fails only at its first read, SQLITE_READONLY_DIRECTORY or SQLITE_CANTOPEN. True when the
// connection can read the schema, or fails for another reason (which the caller's own reads
// then report).
bool readable_at_all(sqlite3* db) {
    const int rc =
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    // The low byte of an extended code is its primary code: SQLITE_READONLY_DIRECTORY is 1544, and
    // 1544 & 0xff is 8, SQLITE_READONLY.
    const int primary = rc & 0xff;
    return primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN;
}

std::string tile_name(const TileId& tile) {
    // The longest name, "4294967295.png", has 14 characters and fits with its terminator.
    char name[16];
    *fmt::format_to_n(name, sizeof name - 1, "{}.png", tile.y).out = '\0';
    return name;
}

const char* refusal_text(TileRead why) {
    switch (why) {
        case TileRead::link:
            return "is a symbolic link or lies under one";
        case TileRead::not_regular:
            return "is not a regular file";
        case TileRead::too_large:
            return "is larger than --max-tile-bytes";
        case TileRead::size_mismatch:
            return "is not of the size its row gives";
        // `RefusedTiles::add` returns before asking for the text of these two. They are listed,
        // with no default, so that a compiler can warn when a new `TileRead` has no text.
        case TileRead::found:
        case TileRead::absent:
            break;
    }
    return "was found";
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
    // SQLITE_STATIC makes no copy, so `name` has to outlive the statement, which ends with this
    // function.
    sqlite3_bind_text(raw, 1, name, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(raw);
    // No row is the answer "no such table"; only other codes are failures.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return sqlite_failure(db.get(), "reading the tables");
    return rc == SQLITE_ROW;
}

Result<LayerReader> LayerReader::open(const std::filesystem::path& dir) {
    const auto db_path = dir / "meta.db";
    struct stat st {};
    // `stat` follows links, so a meta.db that links to a regular file is accepted. One that is
    // missing and one that is, say, a directory get the same answer.
    if (::stat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return not_a_layer(dir, "it has no meta.db");
    }
    auto db = open_read_only(db_path);
    if (!db) return tl::unexpected(std::move(db.error()));
    auto shaped = has_tiles_shape(db->get());
    // A failure while reading the shape, as with a file that is no database, is also reported as
    // not being a layer, with SQLite's message as the reason.
    if (!shaped) return not_a_layer(dir, shaped.error().message);
    if (!*shaped) return not_a_layer(dir, "its meta.db has no tiles table of tolsow's shape");
    // This table is optional: its absence does not fail the open and is only remembered for
    // `validators`.
    auto validators = has_table(*db, "tile_validators");
    if (!validators) return tl::unexpected(std::move(validators.error()));
    return LayerReader(dir, std::move(*db), *validators);
}

Result<Db> open_read_only(const std::filesystem::path& db_path) {
    // Immutable would read the file without a lock and cache its pages for good: a writer's
    // checkpoint during the run would rewrite pages under it (rows lost, or "database disk
    // image is malformed"). It is only the way in where the plain read-only open cannot read.
    int rc = SQLITE_OK;
    Db db = open_uri(file_uri(db_path, "?mode=ro"), rc);
    // The open alone proves little, so a first read has to succeed as well before this connection
    // is preferred.
    if (rc == SQLITE_OK && readable_at_all(db.get())) return db;
    int immutable_rc = SQLITE_OK;
    Db immutable = open_uri(file_uri(db_path, "?mode=ro&immutable=1"), immutable_rc);
    if (immutable_rc == SQLITE_OK && readable_at_all(immutable.get())) return immutable;
    if (rc != SQLITE_OK) return sqlite_failure(db.get(), "opening " + db_path.string());
    // Neither way could read, though the plain open itself succeeded: that connection is returned,
    // and the caller's first read reports the reason.
    return db;
}

Result<void> LayerReader::rows(const ColumnRun& run, std::vector<TileMeta>& rows) {
    return get_tile_rows(m_db, run.z, run.x, run.y_lo, run.y_hi, rows);
}

// Appends up to `limit` rows in key order without clearing `rows`. The row equal to `from` is
// included, so a caller reading in pieces has to go on from the tile after the last one it got.
Result<void> LayerReader::rows_from(const TileId& from, std::size_t limit,
                                    std::vector<TileMeta>& rows) {
    // The row value compares in the primary key's order, so the key's index answers it; the
    // bounds leave out what no TileId can hold (and text, which sorts after every number).
    static const char* const sql =
        "SELECT z, x, y, fetched_at, last_accessed_at, file_size FROM tiles "
        "WHERE (z, x, y) >= (?1, ?2, ?3) AND z <= 255 AND x BETWEEN 0 AND 4294967295 "
        "AND y BETWEEN 0 AND 4294967295 ORDER BY z, x, y LIMIT ?4";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return sqlite_failure(m_db.get(), "reading the rows");
    }
    Db::Statement stmt(raw);
    // `from.z` is never negative, so the row comparison already leaves out negative zooms and the
    // query needs only an upper bound for z.
    sqlite3_bind_int64(raw, 1, from.z);
    sqlite3_bind_int64(raw, 2, from.x);
    sqlite3_bind_int64(raw, 3, from.y);
    // SQLite takes a negative limit as none, so a `limit` of SIZE_MAX, which becomes -1 here,
    // reads all the remaining rows.
    sqlite3_bind_int64(raw, 4, static_cast<sqlite3_int64>(limit));
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return sqlite_failure(m_db.get(), "reading the rows");
        for (int i = 0; i < 6; ++i) {
            // SQLite can store text in an integer column, and `sqlite3_column_int64` would turn
            // "abc" into 0 without a word. Rows appended before the bad one stay in `rows`.
            if (sqlite3_column_type(raw, i) != SQLITE_INTEGER) {
                return fail(
                    fmt::format("column {} ({}) of tiles holds a value that is not an "
                                "integer",
                                i, sqlite3_column_name(raw, i)));
            }
        }
        TileMeta meta;
        // The casts of z, x and y lose nothing, since the query's bounds keep them within their
        // types.
        meta.z = static_cast<std::uint8_t>(sqlite3_column_int64(raw, 0));
        meta.x = static_cast<std::uint32_t>(sqlite3_column_int64(raw, 1));
        meta.y = static_cast<std::uint32_t>(sqlite3_column_int64(raw, 2));
        meta.fetched_at = sqlite3_column_int64(raw, 3);
        meta.last_accessed_at = sqlite3_column_int64(raw, 4);
        // A negative size turns into a number above any file's size, so its tile cannot be found
        // to match.
        meta.file_size = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 5));
        rows.push_back(meta);
    }
}

Result<std::uint64_t> LayerReader::row_count() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_db.get(), "SELECT count(*) FROM tiles", -1, &raw, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(raw);
        return sqlite_failure(m_db.get(), "counting the rows");
    }
    Db::Statement stmt(raw);
    // `count(*)` gives one row even for an empty table, so any other result is a failure.
    if (sqlite3_step(raw) != SQLITE_ROW) return sqlite_failure(m_db.get(), "counting the rows");
    return static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0));
}

std::string LayerReader::tile_path(const TileId& tile) const {
    // The reads below use this path only to name the tile in errors; the file itself is reached by
    // its name within the column directory's descriptor.
    return fmt::format("{}/{}/{}/{}.png", m_dir.string(), tile.z, tile.x, tile.y);
}

// Keeps recently used column directories open, so the tiles of one column do not each open it
// again. `fd` is lent: the cache still owns it, and a later call for another column may close it.
Result<TileRead> LayerReader::column_of(const TileId& tile, int& fd) {
    ++m_uses;
    Column* oldest = &m_columns[0];
    for (auto& column : m_columns) {
        if (column.valid && column.z == tile.z && column.x == tile.x) {
            column.used = m_uses;
            fd = column.fd.get();
            return column.state;
        }
        // Remembers the least recently used slot during the search, so a miss knows at once which
        // one to replace.
        if (column.used < oldest->used) oldest = &column;
    }
    Column& column = *oldest;
    // The slot is emptied before the open, so the early returns below leave it invalid and cannot
    // pair the old column's key with a closed descriptor.
    column.valid = false;
    column.fd.reset();
    auto opened = open_column_dir(m_dir, tile.z, tile.x);
    TileRead state = TileRead::found;
    if (opened) {
        column.fd = std::move(*opened);
    } else if (opened.error() == ENOENT || opened.error() == ENOTDIR) {
        // Not kept: a seed writing the source may make the column before its next tile.
        return TileRead::absent;
    } else if (opened.error() == ELOOP) {
        // Unlike a missing column, a linked one is kept in the cache, so its other tiles are
        // answered without another open. It has no descriptor, so callers must look at the state
        // before they use `fd`.
        state = TileRead::link;
    } else {
        return os_error(opened.error(), fmt::format("{}/{}/{}", m_dir.string(), tile.z, tile.x));
    }
    column.valid = true;
    column.z = tile.z;
    column.x = tile.x;
    column.state = state;
    column.used = m_uses;
    fd = column.fd.get();
    return state;
}

Result<TileRead> LayerReader::probe_tile(const TileId& tile, std::uint64_t row_size,
                                         std::uint64_t max_bytes) {
    int dir_fd = -1;
    // The descriptor is needed only by `read_tile` and is dropped here.
    return status_of(tile, row_size, max_bytes, dir_fd);
}

Result<TileRead> LayerReader::status_of(const TileId& tile, std::uint64_t row_size,
                                        std::uint64_t max_bytes, int& dir_fd) {
    auto column = column_of(tile, dir_fd);
    // An error, a missing column and a linked one all hold for the tile as well and are passed on.
    // `dir_fd` is for use only when the answer is found.
    if (!column || *column != TileRead::found) return column;
    struct stat st {};
    // The link itself is examined and not its target, so a linked tile is recognized below.
    if (::fstatat(dir_fd, tile_name(tile).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return TileRead::absent;
        return os_error(errno, tile_path(tile));
    }
    if (S_ISLNK(st.st_mode)) return TileRead::link;
    if (!S_ISREG(st.st_mode)) return TileRead::not_regular;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The bound comes before the row's size, so a file that breaks both counts as too large. With
    // a bound of 1,000 and a row of 400 bytes, a file of 2,000 is too large and one of 500 a
    // mismatch.
    if (size > max_bytes) return TileRead::too_large;
    if (size != row_size) return TileRead::size_mismatch;
    return TileRead::found;
}

Result<TileRead> LayerReader::read_tile(const TileId& tile, std::uint64_t row_size,
                                        std::uint64_t max_bytes, TileBody& body) {
    body.clear();
    // The status first: a FIFO, a device or a socket is never even opened (opening some
    // devices does something), and a file of the wrong size is never read.
    int dir_fd = -1;
    auto status = status_of(tile, row_size, max_bytes, dir_fd);
    if (!status || *status != TileRead::found) return status;
    // The file may have been swapped since: read_regular_at checks it again on its descriptor.
    const auto bound = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX));
    // `dir_fd` is still open: no other column has been looked up since `status_of` lent it.
    auto read = read_regular_at(dir_fd, tile_name(tile).c_str(), body, bound);
    if (!read) {
        const auto& why = read.error();
        if (why.not_regular) return TileRead::not_regular;
        if (why.too_large) return TileRead::too_large;
        // A file removed or replaced after the status check shows up as one of these codes and
        // gets the answer the check would have given. Any other code is a real failure and is
        // returned as an error.
        switch (why.sys_errno) {
            case ENOENT:
                return TileRead::absent;
            case ELOOP:
                return TileRead::link;
            case ENXIO:   // a socket
            case ENODEV:  // a device without its driver
                return TileRead::not_regular;
            default:
                return os_error(why.sys_errno, tile_path(tile));
        }
    }
    // The bytes actually read are measured again, because the file may have grown or shrunk since
    // its status was taken. The body is cleared so that no content goes with a refusal.
    if (body.size() != row_size) {
        body.clear();
        return TileRead::size_mismatch;
    }
    return TileRead::found;
}

void RefusedTiles::add(const std::filesystem::path& dir, const TileId& tile, TileRead why,
                       std::string_view verb) {
    switch (why) {
        case TileRead::link:
            ++links;
            break;
        case TileRead::not_regular:
            ++not_regular;
            break;
        case TileRead::too_large:
            ++too_large;
            break;
        case TileRead::size_mismatch:
            ++size_mismatch;
            break;
        case TileRead::found:
        case TileRead::absent:
            // Neither is a refusal, so the function returns before the log line, and each line
            // logged goes with one raised counter.
            return;
    }
    // The directory's name is escaped because a file name may hold control characters, which would
    // otherwise reach the log.
    cache_log().warn("Tile {}/{}/{} of {} {}: not {}", tile.z, tile.x, tile.y,
                     escape_control(dir.string()), refusal_text(why), verb);
}

std::string refused_report(const RefusedTiles& refused, std::string_view verb,
                           std::uint64_t max_bytes) {
    std::string text;
    const auto line = [&](std::uint64_t count, const std::string& what) {
        // A kind with no tiles gets no line, so without refusals the text is empty and
        // `export_report` can append it unasked. With "exported" and 3 links the line begins "Not
        // exported: 3 tiles".
        if (count > 0) text += fmt::format("Not {}: {} tiles {}\n", verb, count, what);
    };
    line(refused.links, "that are symbolic links or lie under one");
    line(refused.not_regular,
         "that are not regular files (FIFOs, devices, sockets or directories)");
    line(refused.too_large, fmt::format("larger than --max-tile-bytes ({} bytes)", max_bytes));
    line(refused.size_mismatch, "whose file is not of the size their row gives");
    return text;
}

Result<std::optional<TileValidators>> LayerReader::validators(const TileId& tile) {
    // Without the table the query could only fail, so the tile is answered as having no
    // validators.
    if (!m_has_validators) return std::optional<TileValidators>();
    return get_validators(m_db, tile);
}

}  // namespace tolmir
