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
#include "tolmir/store/db.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

struct MergeOptions {
    /// Counts what would be copied and writes nothing.
    bool dry_run = false;
    /// Keeps the absent tiles, and the refused ones, in `MergeTotals::absent_tiles`.
    bool collect_absent = false;
    /// A source file of more bytes is not copied (--max-tile-bytes).
    std::uint64_t max_tile_bytes = std::numeric_limits<std::uint64_t>::max();
    /// Asked between columns; true ends the merge after the column under way.
    std::function<bool()> stop;
};

struct MergeTotals {
    std::uint64_t copied = 0;
    /// Tiles in both caches whose row here is as new as the source's, or newer.
    std::uint64_t kept = 0;
    /// Tiles of the plan (within the grid) that the source lacks: no row, or no file. With
    /// several sources, those that none of them delivered (see `add_merge`).
    std::uint64_t absent = 0;
    /// Tiles of the plan within the grid.
    std::uint64_t plan_tiles = 0;
    /// The source's rows within the plan (and the grid) that the merge looked at.
    std::uint64_t held = 0;
    /// What the merge cost: reads of the source's database, and the rows they returned.
    std::uint64_t reads = 0;
    std::uint64_t rows_read = 0;
    /// For the totals of several sources: how many were added, and the tiles they delivered.
    std::uint64_t sources = 0;
    std::uint64_t delivered = 0;
    /// Tiles of the source that are not copied: links, special files, files past the bound
    /// or of another size than their row.
    RefusedTiles refused;
    std::vector<TileId> absent_tiles;
    bool interrupted = false;
    /// Why the merge stopped early: a write failed ("no space left for the cache: ..." on a
    /// full disk).
    std::optional<Error> stopped;
};

/// Brings the plan's tiles of `source` into the layer at `dest_dir` with its database `dest`.
/// It walks the source's rows, not the plan: its cost follows the source's rows within the
/// plan, and the plan's tiles it lacks are counted, not visited. Only `collect_absent`, which
/// names them, walks the plan's runs and reads the source's rows of each.
/// For each tile:
/// each tile that the source holds and this cache lacks, or holds with an older `fetched_at`,
/// has its file written (never partial at its path), then its row with the source's times, then
/// the source's validators (or none). The source is only read, and only a regular file of the
/// size its row gives is taken (`LayerReader::read_tile`); the others are counted in
/// `refused`, and each is logged.
[[nodiscard]] Result<MergeTotals> run_merge(LayerReader& source,
                                            const std::filesystem::path& dest_dir, Db& dest,
                                            const TileSet& plan, const MergeOptions& options);

/// The layer's database at `layer_dir` for a dry run, opened read-only; an empty one in memory
/// when the layer has none yet. Nothing is created.
[[nodiscard]] Result<Db> open_merge_preview(const std::filesystem::path& layer_dir);

/// Adds one source's totals to those of all: copied, kept and refused add up, `absent` becomes
/// the plan's tiles that no source delivered (exact when the sources hold disjoint tiles, as
/// parts of one plan do; a tile delivered by two sources is counted twice, which makes it a
/// lower bound otherwise), and `absent_tiles` those absent from every source, in walk order.
void add_merge(MergeTotals& all, MergeTotals one);

/// "Merge complete: N copied, N kept, N absent from N sources" (a dry run: "Dry run: N would
/// be copied, ...") for the totals of `add_merge`.
std::string merge_total_line(const MergeTotals& all, const MergeOptions& options);

/// "Merge complete: N copied, N kept, N absent", with " from SOURCE" before the line's end when
/// `source` is given; for a dry run what would be copied. Then the lines of `refused_report`
/// ("Not copied: ...") when tiles were refused.
std::string merge_report(const MergeTotals& totals, const MergeOptions& options,
                         const std::string& source = {});

}  // namespace tolmir
