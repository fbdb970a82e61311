#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/core/unique_fd.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// What a source tile's path held. Only `found` is taken: the other kinds come with a tree
/// copied from elsewhere (`rsync -a` keeps links, FIFOs and devices) and are never read.
enum class TileRead {
    found,          ///< a regular file of the size its row gives, read whole
    absent,         ///< no file, or no directory for its column or zoom
    link,           ///< a symbolic link at the tile, its column or its zoom
    not_regular,    ///< a FIFO, a device, a socket or a directory
    too_large,      ///< a regular file of more bytes than the bound
    size_mismatch,  ///< a regular file of another size than its row gives
};

/// The source tiles left out, by kind, and the log line of each.
struct RefusedTiles {
    std::uint64_t links = 0;
    std::uint64_t not_regular = 0;
    std::uint64_t too_large = 0;
    std::uint64_t size_mismatch = 0;

    std::uint64_t total() const { return links + not_regular + too_large + size_mismatch; }
    /// Counts a tile of `dir` left out for `why` (a kind other than `found` and `absent`) and
    /// logs it at WARN: "Tile z/x/y of {dir} {why}: not {verb}".
    void add(const std::filesystem::path& dir, const TileId& tile, TileRead why,
             std::string_view verb);
};

/// One line per kind of `refused` that has tiles: "Not {verb}: N tiles that are symbolic
/// links or lie under one", "... that are not regular files (FIFOs, devices, sockets or
/// directories)", "... larger than --max-tile-bytes (M bytes)", "... whose file is not of the
/// size their row gives"; "" when none was left out.
std::string refused_report(const RefusedTiles& refused, std::string_view verb,
                           std::uint64_t max_bytes);

/// A layer directory of tolsow's, `{cache_dir}/{layer}`, opened to be read and never written:
/// its meta.db read-only (no schema, no settings) and its tile files.
class LayerReader {
  public:
    /// Fails with "{dir} is not a tolsow layer directory: ..." when `dir` has no meta.db, or
    /// when its `tiles` table is missing or has other columns.
    [[nodiscard]] static Result<LayerReader> open(const std::filesystem::path& dir);

    /// Appends the rows of the run's column from y_lo to y_hi to `rows`, in y order.
    [[nodiscard]] Result<void> rows(const ColumnRun& run, std::vector<TileMeta>& rows);
    /// Appends to `rows` up to `limit` rows of the `tiles` table at `from` or after it in
    /// (z, x, y) order, in that order; rows whose z, x or y lie outside a tile's range are passed
    /// over. Each call is one short read.
    [[nodiscard]] Result<void> rows_from(const TileId& from, std::size_t limit,
                                         std::vector<TileMeta>& rows);
    /// The number of rows of the `tiles` table.
    [[nodiscard]] Result<std::uint64_t> row_count();
    /// Reads the tile's file into `body` when it is a regular file of `row_size` bytes, at most
    /// `max_bytes`, reached through no symbolic link below the layer's directory; says what
    /// the path held otherwise (`body` empty then). The row's size is only compared: the
    /// file's own, from fstat, is what is allocated. The last columns' directories stay open
    /// for the next tiles of theirs. Errors: the OS's, other than ENOENT and ELOOP,
    /// naming the path.
    [[nodiscard]] Result<TileRead> read_tile(const TileId& tile, std::uint64_t row_size,
                                             std::uint64_t max_bytes, TileBody& body);
    /// What `read_tile` would find, from the file's status alone: nothing is read (a dry run).
    [[nodiscard]] Result<TileRead> probe_tile(const TileId& tile, std::uint64_t row_size,
                                              std::uint64_t max_bytes);
    /// The tile's validators; none when the layer keeps none for it (or keeps none at all).
    [[nodiscard]] Result<std::optional<TileValidators>> validators(const TileId& tile);

    const std::filesystem::path& dir() const { return m_dir; }
    /// {dir}/{z}/{x}/{y}.png.
    std::string tile_path(const TileId& tile) const;

  private:
    LayerReader(std::filesystem::path dir, Db db, bool has_validators)
        : m_dir(std::move(dir)), m_db(std::move(db)), m_has_validators(has_validators) {}

    /// The tile's column directory, opened unless it is among the last ones opened; `absent`
    /// or `link` when it cannot be, `found` with its descriptor in `fd`.
    Result<TileRead> column_of(const TileId& tile, int& fd);
    /// What `probe_tile` says, with the column's descriptor in `dir_fd` when it is `found`.
    Result<TileRead> status_of(const TileId& tile, std::uint64_t row_size, std::uint64_t max_bytes,
                               int& dir_fd);

    std::filesystem::path m_dir;
    Db m_db;
    bool m_has_validators = false;
    // The columns opened last. A walk column by column needs one; a PMTiles archive reads in
    // Hilbert order, which steps to another column every other tile but stays within a few of
    // them for long.
    struct Column {
        bool valid = false;
        std::uint8_t z = 0;
        std::uint32_t x = 0;
        TileRead state = TileRead::absent;
        UniqueFd fd;
        std::uint64_t used = 0;
    };
    std::array<Column, 16> m_columns;
    std::uint64_t m_uses = 0;
};

/// Opens the database file read-only, as a reader among the connections that may be writing
/// it (mode=ro: it sees their commits, and SQLite may leave an empty -wal and an -shm beside
/// it). Only where that cannot read the database (a directory this process may not write,
/// so no -shm can be made) is it opened immutable, without locks. Errors name the file.
[[nodiscard]] Result<Db> open_read_only(const std::filesystem::path& db_path);

/// True when the database has a table of that name.
[[nodiscard]] Result<bool> has_table(Db& db, const char* name);

}  // namespace tolmir
