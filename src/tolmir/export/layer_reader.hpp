#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// A layer directory of tolsow's, `{cache_dir}/{layer}`, opened to be read and never written:
/// its meta.db read-only (no schema, no settings) and its tile files.
class LayerReader {
  public:
    /// Fails with "{dir} is not a tolsow layer directory: ..." when `dir` has no meta.db, or
    /// when its `tiles` table is missing or has other columns.
    [[nodiscard]] static Result<LayerReader> open(const std::filesystem::path& dir);

    /// Appends the rows of the run's column from y_lo to y_hi to `rows`, in y order.
    [[nodiscard]] Result<void> rows(const ColumnRun& run, std::vector<TileMeta>& rows);
    /// The number of rows of the `tiles` table.
    [[nodiscard]] Result<std::uint64_t> row_count();
    /// Reads the tile's file into `body`; false when there is no file. `size_hint`, the size
    /// its row gives, saves asking the file system (a wrong one costs a read more).
    [[nodiscard]] Result<bool> read_tile(const TileId& tile, TileBody& body,
                                         std::optional<std::uint64_t> size_hint = {}) const;
    /// The tile's validators; none when the layer keeps none for it (or keeps none at all).
    [[nodiscard]] Result<std::optional<TileValidators>> validators(const TileId& tile);

    const std::filesystem::path& dir() const { return m_dir; }
    /// {dir}/{z}/{x}/{y}.png.
    std::string tile_path(const TileId& tile) const;

  private:
    LayerReader(std::filesystem::path dir, Db db, bool has_validators)
        : m_dir(std::move(dir)), m_db(std::move(db)), m_has_validators(has_validators) {}

    std::filesystem::path m_dir;
    Db m_db;
    bool m_has_validators = false;
};

/// Reads the whole file at `path` into `body` (resized to fit); false when it does not exist.
/// Without `size_hint` the size comes from fstat.
[[nodiscard]] Result<bool> read_whole_file(const std::string& path, TileBody& body,
                                           std::optional<std::uint64_t> size_hint = {});

/// Opens the database file read-only, creating no side file: immutable when it has no
/// write-ahead log (no connection is writing it then). Errors name the file.
[[nodiscard]] Result<Db> open_read_only(const std::filesystem::path& db_path);

/// True when the database has a table of that name.
[[nodiscard]] Result<bool> has_table(Db& db, const char* name);

}  // namespace tolmir
