/*
 * Exports a layer's cached tiles into one PMTiles or MBTiles archive, the format taken from the
 * file's extension. `run_export` checks the plan, then hands it to the dry run or to one of the
 * two format functions. All three go through `walk_plan_rows`, which pairs each column run of the
 * plan with the layer's rows, and gather what they meet in an `ExportTotals`. PMTiles takes two
 * passes, sizes first and bytes after, while MBTiles adds each tile as it is read. The temporary
 * is committed only when the export was not interrupted and wrote at least one tile.
 */
#include "tolmir/export/export_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "tolmir/core/os_error.hpp"
#include "tolmir/export/archive_file.hpp"
#include "tolmir/export/mbtiles_writer.hpp"
#include "tolmir/export/pmtiles_writer.hpp"

namespace tolmir {

namespace {

std::uint8_t max_zoom_of(ArchiveFormat format) {
    return format == ArchiveFormat::pmtiles ? pmtiles_max_zoom : mbtiles_max_zoom;
}

const char* format_name(ArchiveFormat format) {
    return format == ArchiveFormat::pmtiles ? "PMTiles" : "MBTiles";
}

Result<void> check_zooms(const TileSet& plan, ArchiveFormat format) {
    // Counting up from one above the limit makes the message name the lowest zoom that does not
    // fit. `z` is wider than a zoom because a `uint8_t` would wrap from 255 to 0 and the loop
    // would not end.
    for (unsigned z = max_zoom_of(format) + 1u; z <= 255; ++z) {
        if (plan.count_at(static_cast<std::uint8_t>(z)) > 0) {
            return fail(
                fmt::format("the plan reaches zoom {}, and an {} archive holds zooms up "
                            "to {}",
                            z, format_name(format), max_zoom_of(format)));
        }
    }
    return {};
}

// The archive's own errors, a full disk named as such.
Error archive_error(Error error) {
    // Only the message changes; `sys_errno` is kept, so a caller can still tell a full disk by its
    // code.
    if (is_no_space(error.sys_errno))
        error.message = "no space left for the archive: " + error.message;
    return error;
}

void note_absent(ExportTotals& totals, const ExportOptions& options, const ColumnRun& run,
                 const std::vector<TileMeta>& rows) {
    // The rows have to belong to this run, at most one to a tile: the subtraction is unsigned and
    // would wrap if there were more rows than tiles. A run of 10 tiles with 7 rows adds 3.
    totals.absent += run.size() - rows.size();
    if (options.collect_absent) tiles_without_rows(run, rows, totals.absent_tiles);
}

void note_absent(ExportTotals& totals, const ExportOptions& options, const TileId& tile) {
    ++totals.absent;
    if (options.collect_absent) totals.absent_tiles.push_back(tile);
}

// A tile whose file is not taken: counted, logged and, with the absent ones, listed.
void note_refused(ExportTotals& totals, const ExportOptions& options, const LayerReader& layer,
                  const TileId& tile, TileRead why) {
    totals.refused.add(layer.dir(), tile, why, "exported");
    // The list takes the tile although `absent` is not raised, so `absent_tiles` can be longer
    // than `absent` says.
    if (options.collect_absent) totals.absent_tiles.push_back(tile);
}

// Counts a tile that is not `found`; true when it was.
bool note_unless_found(ExportTotals& totals, const ExportOptions& options, const LayerReader& layer,
                       const TileId& tile, TileRead read) {
    if (read == TileRead::found) return true;
    if (read == TileRead::absent) {
        note_absent(totals, options, tile);
    } else {
        note_refused(totals, options, layer, tile, read);
    }
    return false;
}

// An empty `stop` means the export is never interrupted. The exports ask again after their walk to
// set `interrupted`, so a callback that has said true must go on saying it.
bool stop_asked(const ExportOptions& options) { return options.stop && options.stop(); }

// Judges each row's file by its status alone, with the checks `read_tile` makes before it opens a
// file, so no tile is read. `unique` and `bytes` stay 0, and `export_report` leaves them out for a
// dry run.
Result<ExportTotals> dry_run(LayerReader& layer, const TileSet& plan,
                             const ExportOptions& options) {
    ExportTotals totals;
    auto walked = walk_plan_rows(layer, plan, [&](const ColumnRun& run, const auto& rows) {
        note_absent(totals, options, run, rows);
        for (const auto& row : rows) {
            const TileId tile{row.z, row.x, row.y};
            auto probed = layer.probe_tile(tile, row.file_size, options.max_tile_bytes);
            // The lambda's return type is deduced, so each of its returns has to be spelled as the
            // same `Result<bool>`.
            if (!probed) return Result<bool>(tl::unexpected(std::move(probed.error())));
            if (note_unless_found(totals, options, layer, tile, *probed)) ++totals.tiles;
        }
        return Result<bool>(!stop_asked(options));
    });
    if (!walked) return tl::unexpected(std::move(walked.error()));
    // The walk succeeds both when it reaches the plan's end and when the visitor stops it, so the
    // question is put again to tell the two apart.
    totals.interrupted = stop_asked(options);
    return totals;
}

// The first pass plans tiles by the sizes in their rows, the second has the writer fetch the bytes
// through `read`. A planned tile's file is looked at only in the second pass, so tiles found
// missing or refused there are settled after the writing.
Result<ExportTotals> export_pmtiles(LayerReader& layer, const TileSet& plan,
                                    const ExportOptions& options, ArchiveFile& file) {
    ExportTotals totals;
    PmtilesWriter writer(file.fd(), file.target());
    auto rows_held = layer.row_count();
    if (!rows_held) return tl::unexpected(std::move(rows_held.error()));
    // Neither the rows nor the plan can give more tiles than the smaller of the two: a cache of
    // 1,000 rows under a plan of a million tiles reserves 1,000.
    writer.reserve(std::min(*rows_held, plan.count()));
    // The writer keeps a tile's size in 32 bits: a row past that, or past the bound, is sorted
    // out here, by the file's status, rather than planned with a size cut short.
    const std::uint64_t plannable = std::min<std::uint64_t>(options.max_tile_bytes, UINT32_MAX);
    auto walked = walk_plan_rows(layer, plan, [&](const ColumnRun& run, const auto& rows) {
        note_absent(totals, options, run, rows);
        for (const auto& row : rows) {
            const TileId tile{row.z, row.x, row.y};
            if (row.file_size <= plannable) {
                writer.plan(tile, row.file_size);
                continue;
            }
            auto probed = layer.probe_tile(tile, row.file_size, options.max_tile_bytes);
            if (!probed) return Result<bool>(tl::unexpected(std::move(probed.error())));
            // Found here means a size past 32 bits: had `max_tile_bytes` been the smaller bound, a
            // file matching its row would have come back as too large. The whole export fails,
            // since the user's bound admits the tile and the format does not.
            if (note_unless_found(totals, options, layer, tile, *probed)) {
                return Result<bool>(
                    fail(fmt::format("{}: tile {}/{}/{} is larger than 4 GiB, the format's limit",
                                     options.file.string(), tile.z, tile.x, tile.y)));
            }
        }
        return Result<bool>(!stop_asked(options));
    });
    if (!walked) return tl::unexpected(std::move(walked.error()));
    // The writer lists the tiles it could not read as absent, the refused ones among them.
    std::uint64_t refused_in_writing = 0;
    if (!stop_asked(options)) {
        auto read = [&](const TileId& tile, std::uint64_t row_size,
                        TileBody& body) -> Result<bool> {
            auto found = layer.read_tile(tile, row_size, options.max_tile_bytes, body);
            if (!found) return tl::unexpected(std::move(found.error()));
            if (*found != TileRead::found && *found != TileRead::absent) {
                // Counted directly and not through `note_refused`, which would also list the tile:
                // the writer's absent tiles are appended below and hold it already.
                totals.refused.add(layer.dir(), tile, *found, "exported");
                ++refused_in_writing;
            }
            return *found == TileRead::found;
        };
        auto wrote = writer.write_tiles(read, options.stop);
        if (!wrote) return tl::unexpected(archive_error(std::move(wrote.error())));
    }
    totals.interrupted = stop_asked(options);
    // With 5 tiles in the writer's list, 2 of them refused, `absent` grows by 3. The tiles without
    // rows were counted in the first pass.
    totals.absent += writer.absent().size() - refused_in_writing;
    if (options.collect_absent) {
        totals.absent_tiles.insert(totals.absent_tiles.end(), writer.absent().begin(),
                                   writer.absent().end());
    }
    totals.tiles = writer.tiles();
    totals.unique = writer.unique();
    totals.warning = writer.mixed_warning();
    totals.layers_warning = vector_layers_warning(writer.layers());
    // Finishing is skipped for an archive that `run_export` will not commit.
    if (totals.interrupted || totals.tiles == 0) return totals;
    if (auto done = writer.finish(ArchiveNames{options.name, "", options.area}); !done) {
        return tl::unexpected(archive_error(std::move(done.error())));
    }
    return totals;
}

// Works in a single pass, reading each tile and adding it at once. The writer is local, so it is
// destroyed before `run_export` commits the temporary.
Result<ExportTotals> export_mbtiles(LayerReader& layer, const TileSet& plan,
                                    const ExportOptions& options, ArchiveFile& file) {
    ExportTotals totals;
    // Has to come before the open below: an unnamed temporary has an empty `temp_path` until this
    // call gives it a name.
    file.close_fd();
    auto writer = MbtilesWriter::open(file.temp_path());
    if (!writer) return tl::unexpected(archive_error(std::move(writer.error())));
    // One buffer serves the whole walk; `read_tile` clears it before each tile.
    TileBody body;
    auto walked = walk_plan_rows(layer, plan, [&](const ColumnRun& run, const auto& rows) {
        note_absent(totals, options, run, rows);
        for (const auto& row : rows) {
            const TileId tile{row.z, row.x, row.y};
            auto found = layer.read_tile(tile, row.file_size, options.max_tile_bytes, body);
            if (!found) return Result<bool>(tl::unexpected(std::move(found.error())));
            if (!note_unless_found(totals, options, layer, tile, *found)) continue;
            if (auto added = writer->add(tile, body); !added) {
                // Only the writer's errors pass through `archive_error`; an error from reading the
                // layer is returned as it is, so it is not reported as the archive's.
                return Result<bool>(tl::unexpected(archive_error(std::move(added.error()))));
            }
        }
        return Result<bool>(!stop_asked(options));
    });
    if (!walked) return tl::unexpected(std::move(walked.error()));
    totals.interrupted = stop_asked(options);
    totals.tiles = writer->tiles();
    totals.unique = writer->unique();
    totals.warning = writer->mixed_warning();
    totals.layers_warning = vector_layers_warning(writer->layers());
    if (totals.interrupted || totals.tiles == 0) return totals;
    if (auto done = writer->finish(ArchiveNames{options.name, "", options.area}); !done) {
        return tl::unexpected(archive_error(std::move(done.error())));
    }
    return totals;
}

}  // namespace

// The comparison is exact, so ".PMTILES" gives none. Only the last extension counts, and a file
// named just ".pmtiles" has none, because a leading dot starts a name and not an extension.
std::optional<ArchiveFormat> archive_format(const std::filesystem::path& file) {
    const auto extension = file.extension();
    if (extension == ".pmtiles") return ArchiveFormat::pmtiles;
    if (extension == ".mbtiles") return ArchiveFormat::mbtiles;
    return std::nullopt;
}

Result<ExportTotals> run_export(LayerReader& layer, const TileSet& plan,
                                const ExportOptions& options) {
    const auto format = archive_format(options.file);
    if (!format) return fail(options.file.string() + ": neither .pmtiles nor .mbtiles");
    // The extension and the zooms are checked, and a dry run branches off, before the temporary is
    // created, so none of these touches the target's directory.
    if (auto zooms = check_zooms(plan, *format); !zooms) return tl::unexpected(zooms.error());
    if (options.dry_run) return dry_run(layer, plan, options);
    auto file = ArchiveFile::create(options.file);
    if (!file) return tl::unexpected(std::move(file.error()));
    auto totals = *format == ArchiveFormat::pmtiles ? export_pmtiles(layer, plan, options, *file)
                                                    : export_mbtiles(layer, plan, options, *file);
    // Leaving without a commit destroys `file`, which removes the temporary; the target keeps what
    // it held.
    if (!totals || totals->interrupted) return totals;
    // Asked before the plain case below, whose message would wrongly say that the tiles are not in
    // the cache when their files were there but refused.
    if (totals->tiles == 0 && totals->refused.total() > 0) {
        return fail(fmt::format(
            "nothing to export: none of the plan's tiles of {} can be exported ({} absent, {} "
            "links, special files, files too large or unlike their rows)",
            layer.dir().string(), totals->absent, totals->refused.total()));
    }
    if (totals->tiles == 0) {
        return fail(
            fmt::format("nothing to export: none of the plan's tiles is in the cache of "
                        "{} ({} absent)",
                        layer.dir().string(), totals->absent));
    }
    auto size = file->commit();
    if (!size) return tl::unexpected(archive_error(std::move(size.error())));
    totals->bytes = *size;
    return totals;
}

std::string export_report(const ExportTotals& totals, const ExportOptions& options) {
    std::string text;
    if (options.dry_run) {
        text = fmt::format("Dry run: {} tiles would be exported to {}\n", totals.tiles,
                           options.file.string());
    } else {
        // Megabytes are decimal: 12,345,678 bytes print as 12.3 MB. `interrupted` is not looked
        // at, so the caller has to handle an interrupted export before asking for this text.
        text = fmt::format("Export complete: {} tiles ({} unique) to {}, {:.1f} MB\n", totals.tiles,
                           totals.unique, options.file.string(),
                           static_cast<double>(totals.bytes) / 1e6);
    }
    if (totals.absent > 0) {
        text += fmt::format("Absent: {} tiles of the plan are not in the cache\n", totals.absent);
    }
    text += refused_report(totals.refused, "exported", options.max_tile_bytes);
    if (totals.warning) text += "Warning: " + *totals.warning + "\n";
    if (totals.layers_warning) text += "Warning: " + *totals.layers_warning + "\n";
    return text;
}

Result<void> walk_plan_rows(
    LayerReader& layer, const TileSet& plan,
    const std::function<Result<bool>(const ColumnRun& run, const std::vector<TileMeta>& rows)>&
        visit) {
    GridCursor cursor(plan.runs());
    ColumnRun run;
    std::vector<TileMeta> rows;
    while (cursor.next(run)) {
        // The vector is reused from run to run, so a visitor has to copy the rows it wants to
        // keep.
        rows.clear();
        if (auto read = layer.rows(run, rows); !read) return read;
        auto more = visit(run, rows);
        // An error from `visit` becomes the walk's error, while a false ends the walk as a
        // success.
        if (!more) return tl::unexpected(std::move(more.error()));
        if (!*more) break;
    }
    return {};
}

// Steps through the run and its rows side by side, which needs the rows in rising y. A run of y 4
// to 8 with rows at 5 and 7 gives 4, 6 and 8.
void tiles_without_rows(const ColumnRun& run, const std::vector<TileMeta>& rows,
                        std::vector<TileId>& out) {
    auto row = rows.begin();
    // `y` has 64 bits so that the loop also ends when `y_hi` is the largest 32-bit value.
    for (std::uint64_t y = run.y_lo; y <= run.y_hi; ++y) {
        while (row != rows.end() && row->y < y) ++row;
        // The matched row is not stepped over here; the inner loop passes it at the next y.
        if (row != rows.end() && row->y == y) continue;
        out.push_back(TileId{run.z, run.x, static_cast<std::uint32_t>(y)});
    }
}

}  // namespace tolmir
