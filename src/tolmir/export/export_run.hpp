#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/export/layer_reader.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

enum class ArchiveFormat { pmtiles, mbtiles };

/// The format named by the file's extension, ".pmtiles" or ".mbtiles"; none for another.
std::optional<ArchiveFormat> archive_format(const std::filesystem::path& file);

struct ExportOptions {
    std::filesystem::path file;
    /// The archive's name in its metadata: the layer's.
    std::string name;
    /// Counts what would be exported and writes nothing.
    bool dry_run = false;
    /// Keeps the absent tiles, and the refused ones, in `ExportTotals::absent_tiles`.
    bool collect_absent = false;
    /// A file of more bytes is not exported (--max-tile-bytes).
    std::uint64_t max_tile_bytes = std::numeric_limits<std::uint64_t>::max();
    /// Asked between tiles; true ends the export without an archive.
    std::function<bool()> stop;
    /// The plan's box or region, which the archive's bounds keep to; none for a tile list.
    std::optional<GeoBounds> area;
};

struct ExportTotals {
    std::uint64_t tiles = 0;
    std::uint64_t unique = 0;
    /// Tiles of the plan (within the grid) that the cache lacks: no row, or no file.
    std::uint64_t absent = 0;
    /// Tiles not exported: links, special files, files past the bound or of another size
    /// than their row.
    RefusedTiles refused;
    /// The archive's size.
    std::uint64_t bytes = 0;
    std::vector<TileId> absent_tiles;
    bool interrupted = false;
    /// Of the tiles' kinds, when they are mixed.
    std::optional<std::string> warning;
    /// Of vector tiles whose layers could not be read, or of the layers' bounds.
    std::optional<std::string> layers_warning;
};

/// Writes the tiles of `plan` that `layer` holds to the archive `options.file`, through a
/// temporary in its directory renamed over it at the end: an error or an interrupt leaves no
/// archive under its name. Only a regular file of the size its row gives is exported
/// (`LayerReader::read_tile`); the others are counted in `refused`, and each is logged. Errors: a
/// zoom of the plan above the format's limit, a plan none of whose tiles is in the cache, the
/// archive's directory, a full disk ("no space left for the archive: ...").
[[nodiscard]] Result<ExportTotals> run_export(LayerReader& layer, const TileSet& plan,
                                              const ExportOptions& options);

/// "Export complete: N tiles (N unique) to FILE, N MB", and a line with the absent tiles when
/// there are some, then the lines of `refused_report` ("Not exported: ...") and "Warning: " and
/// the totals' warning; for a dry run what would be exported.
std::string export_report(const ExportTotals& totals, const ExportOptions& options);

/// Calls `visit(run, rows)` for each of the plan's runs within the grid with the layer's rows
/// of it, in walk order; false from `visit` ends the walk.
[[nodiscard]] Result<void> walk_plan_rows(
    LayerReader& layer, const TileSet& plan,
    const std::function<Result<bool>(const ColumnRun& run, const std::vector<TileMeta>& rows)>&
        visit);

/// The tiles of `run` that have no row among `rows` (those of the run, in y order).
void tiles_without_rows(const ColumnRun& run, const std::vector<TileMeta>& rows,
                        std::vector<TileId>& out);

}  // namespace tolmir
