#include "tolmir/export/merge_run.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>

#include "tolmir/core/os_error.hpp"
#include "tolmir/core/text.hpp"
#include "tolmir/export/export_run.hpp"
#include "tolmir/store/tile_file.hpp"

namespace tolmir {

namespace {

/// One merge: the destination's writer and state, and the column in hand.
class Merge {
  public:
    Merge(LayerReader& source, const std::filesystem::path& dest_dir, Db& dest,
          const MergeOptions& options, MergeTotals& totals)
        : m_source(source),
          m_dest_dir(dest_dir.string()),
          m_dest(dest),
          m_options(options),
          m_totals(totals) {}

    Result<void> start() {
        auto table = has_table(m_dest, "tile_validators");
        if (!table) return tl::unexpected(std::move(table.error()));
        m_dest_validators = *table;
        return {};
    }

    // Merges the source's rows of one run (in y order, all within it); a write error ends the
    // merge (in `stopped`), other errors are returned.
    Result<bool> column(const ColumnRun& run, const std::vector<TileMeta>& rows) {
        m_here.clear();
        if (auto read = get_tile_rows(m_dest, run.z, run.x, run.y_lo, run.y_hi, m_here); !read) {
            return tl::unexpected(std::move(read.error()));
        }
        auto here = m_here.begin();
        bool in_transaction = false;
        Result<void> result;
        for (const auto& row : rows) {
            while (here != m_here.end() && here->y < row.y) ++here;
            const TileMeta* mine = here != m_here.end() && here->y == row.y ? &*here : nullptr;
            result = tile(row, mine, in_transaction);
            if (!result) break;
        }
        if (in_transaction) {
            auto committed = exec("COMMIT");
            if (result && !committed) result = std::move(committed);
        }
        if (!result) {
            m_totals.stopped = write_error(std::move(result.error()));
            return false;
        }
        return !(m_options.stop && m_options.stop());
    }

  private:
    Result<void> tile(const TileMeta& row, const TileMeta* mine, bool& in_transaction) {
        const TileId id{row.z, row.x, row.y};
        const auto path = fmt::format("{}/{}/{}/{}.png", m_dest_dir, id.z, id.x, id.y);
        struct stat st {};
        if (mine && mine->fetched_at >= row.fetched_at && ::stat(path.c_str(), &st) == 0) {
            ++m_totals.kept;
            return {};
        }
        // A dry run looks at the file's status only; it reads nothing.
        auto found = m_options.dry_run
                         ? m_source.probe_tile(id, row.file_size, m_options.max_tile_bytes)
                         : m_source.read_tile(id, row.file_size, m_options.max_tile_bytes, m_body);
        if (!found) return tl::unexpected(std::move(found.error()));
        if (*found != TileRead::found) {
            if (*found == TileRead::absent) {
                ++m_totals.absent;
            } else {
                m_totals.refused.add(m_source.dir(), id, *found, "copied");
            }
            if (m_options.collect_absent) m_totals.absent_tiles.push_back(id);
            return {};
        }
        if (m_options.dry_run) {
            ++m_totals.copied;
            return {};
        }
        if (auto wrote = m_writer.write(path, m_body); !wrote) return wrote;
        if (!in_transaction) {
            if (auto begun = exec("BEGIN"); !begun) return begun;
            in_transaction = true;
        }
        TileMeta meta = row;
        meta.file_size = m_body.size();
        if (auto upserted = upsert_tile(m_dest, meta); !upserted) return upserted;
        if (auto moved = move_validators(id); !moved) return moved;
        ++m_totals.copied;
        return {};
    }

    // The source's validators go with its file; validators kept here for the old file go.
    Result<void> move_validators(const TileId& id) {
        auto validators = m_source.validators(id);
        if (!validators) return tl::unexpected(std::move(validators.error()));
        if (!*validators && !m_dest_validators) return {};
        if (!m_dest_validators) {
            if (auto made = ensure_validators_table(m_dest); !made) return made;
            m_dest_validators = true;
        }
        return put_validators(m_dest, id, validators->value_or(TileValidators{}));
    }

    Result<void> exec(const char* sql) {
        if (sqlite3_exec(m_dest.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            Error error(fmt::format("{}: {} (sqlite error {})", sql, sqlite3_errmsg(m_dest.get()),
                                    sqlite3_extended_errcode(m_dest.get())));
            if ((sqlite3_extended_errcode(m_dest.get()) & 0xff) == SQLITE_FULL) {
                error.sys_errno = ENOSPC;
            }
            return tl::unexpected(std::move(error));
        }
        return {};
    }

    static Error write_error(Error error) {
        if (is_no_space(error.sys_errno)) {
            error.message = "no space left for the cache: " + error.message;
        }
        return error;
    }

    LayerReader& m_source;
    std::string m_dest_dir;
    Db& m_dest;
    const MergeOptions& m_options;
    MergeTotals& m_totals;
    bool m_dest_validators = false;
    TileFileWriter m_writer;
    TileBody m_body;
    std::vector<TileMeta> m_here;
};

// Rows read from the source at a time: one short read each, memory bounded by it.
constexpr std::size_t batch_rows = 1024;

bool before(const TileId& a, const TileId& b) {
    return std::tuple(a.z, a.x, a.y) < std::tuple(b.z, b.x, b.y);
}

TileId first_of(const ColumnRun& run) { return TileId{run.z, run.x, run.y_lo}; }
TileId last_of(const ColumnRun& run) { return TileId{run.z, run.x, run.y_hi}; }
TileId id_of(const TileMeta& row) { return TileId{row.z, row.x, row.y}; }

// The tile after `tile` in walk order; none after the last one there can be.
std::optional<TileId> after(const TileId& tile) {
    constexpr auto last = std::numeric_limits<std::uint32_t>::max();
    if (tile.y < last) return TileId{tile.z, tile.x, tile.y + 1};
    if (tile.x < last) return TileId{tile.z, tile.x + 1, 0};
    if (tile.z < 255) return TileId{static_cast<std::uint8_t>(tile.z + 1), 0, 0};
    return std::nullopt;
}

using Visit = std::function<Result<bool>(const ColumnRun& run, const std::vector<TileMeta>& rows)>;

// Calls `visit(run, rows)` with the source's rows that lie in the plan (within the grid), the
// rows of one plan run at a time, `run` spanning them from the first to the last. Both are in
// walk order, so this is a join that moves whichever side is behind: the plan's cursor passes
// over the runs that end before the next row (no query), and the source is read in batches
// from where the plan's run begins, so its rows between two runs are leapt over by one read.
// Costs one read per batch of rows in the plan or per gap between them, never one per run.
Result<void> walk_source_rows(LayerReader& source, const TileSet& plan, MergeTotals& totals,
                              const Visit& visit) {
    GridCursor cursor(plan.runs());
    ColumnRun run;
    if (!cursor.next(run)) return {};
    std::vector<TileMeta> batch;
    std::vector<TileMeta> group;  // rows of `run`, not yet visited
    const auto flush = [&]() -> Result<bool> {
        if (group.empty()) return true;
        totals.held += group.size();
        ColumnRun span{run.z, run.x, group.front().y, group.back().y};
        auto more = visit(span, group);
        group.clear();
        return more;
    };
    std::optional<TileId> from = first_of(run);
    while (from) {
        batch.clear();
        if (auto read = source.rows_from(*from, batch_rows, batch); !read) return read;
        ++totals.reads;
        totals.rows_read += batch.size();
        if (batch.empty()) break;
        bool leap = false;
        for (const auto& row : batch) {
            const TileId tile = id_of(row);
            while (before(last_of(run), tile)) {
                auto more = flush();
                if (!more) return tl::unexpected(std::move(more.error()));
                if (!*more || !cursor.next(run)) return {};
            }
            if (before(tile, first_of(run))) {
                // Between two runs: leap when the rest of the batch is before this run too.
                if (before(id_of(batch.back()), first_of(run))) {
                    leap = true;
                    break;
                }
                continue;
            }
            group.push_back(row);
            if (group.size() >= batch_rows) {
                auto more = flush();
                if (!more) return tl::unexpected(std::move(more.error()));
                if (!*more) return {};
            }
        }
        if (!leap && batch.size() < batch_rows) break;
        from = leap ? std::optional(first_of(run)) : after(id_of(batch.back()));
    }
    auto more = flush();
    if (!more) return tl::unexpected(std::move(more.error()));
    return {};
}

}  // namespace

Result<MergeTotals> run_merge(LayerReader& source, const std::filesystem::path& dest_dir, Db& dest,
                              const TileSet& plan, const MergeOptions& options) {
    MergeTotals totals;
    const std::uint64_t in_grid = plan.count() - std::min(plan.count(), off_grid(plan).total());
    totals.plan_tiles = in_grid;
    Merge merge(source, dest_dir, dest, options, totals);
    if (auto started = merge.start(); !started) return tl::unexpected(started.error());
    Result<void> walked;
    if (options.collect_absent) {
        // The absent tiles are listed by name, which takes the plan's walk.
        walked = walk_plan_rows(source, plan, [&](const ColumnRun& run, const auto& rows) {
            ++totals.reads;
            totals.rows_read += rows.size();
            totals.held += rows.size();
            totals.absent += run.size() - rows.size();
            tiles_without_rows(run, rows, totals.absent_tiles);
            return merge.column(run, rows);
        });
    } else {
        walked = walk_source_rows(
            source, plan, totals,
            [&](const ColumnRun& run, const auto& rows) { return merge.column(run, rows); });
        // The plan's tiles with no row in the source, counted without walking the plan; an
        // interrupted merge counts only what it looked at.
        if (walked && !totals.stopped && !(options.stop && options.stop())) {
            totals.absent += in_grid - std::min(in_grid, totals.held);
        }
    }
    if (!walked) return tl::unexpected(std::move(walked.error()));
    totals.interrupted = !totals.stopped && options.stop && options.stop();
    return totals;
}

Result<Db> open_merge_preview(const std::filesystem::path& layer_dir) {
    const auto path = layer_dir / "meta.db";
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) return open_read_only(path);
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
    Db db{Db::Handle(raw)};
    if (rc != SQLITE_OK) return fail(fmt::format("{}: {}", path.string(), sqlite3_errmsg(raw)));
    if (sqlite3_exec(raw,
                     "CREATE TABLE tiles (z INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT "
                     "NULL, fetched_at INTEGER NOT NULL, last_accessed_at INTEGER NOT NULL, "
                     "file_size INTEGER NOT NULL, PRIMARY KEY (z, x, y))",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(fmt::format("an empty database: {}", sqlite3_errmsg(raw)));
    }
    return db;
}

void add_merge(MergeTotals& all, MergeTotals one) {
    all.copied += one.copied;
    all.kept += one.kept;
    all.plan_tiles = one.plan_tiles;
    // A source delivers the plan's tiles it holds a file for: those not absent from it.
    all.delivered += one.plan_tiles - std::min(one.plan_tiles, one.absent);
    all.absent = all.plan_tiles - std::min(all.plan_tiles, all.delivered);
    all.refused.links += one.refused.links;
    all.refused.not_regular += one.refused.not_regular;
    all.refused.too_large += one.refused.too_large;
    all.refused.size_mismatch += one.refused.size_mismatch;
    all.held += one.held;
    all.reads += one.reads;
    all.rows_read += one.rows_read;
    all.interrupted = one.interrupted;
    all.stopped = std::move(one.stopped);
    // A tile fails when every source failed it: keep those on both lists. The first list
    // stays in its order while it is the only one.
    if (all.sources == 0) {
        all.absent_tiles = std::move(one.absent_tiles);
    } else {
        std::sort(all.absent_tiles.begin(), all.absent_tiles.end(), before);
        std::sort(one.absent_tiles.begin(), one.absent_tiles.end(), before);
        std::vector<TileId> both;
        std::set_intersection(all.absent_tiles.begin(), all.absent_tiles.end(),
                              one.absent_tiles.begin(), one.absent_tiles.end(),
                              std::back_inserter(both), before);
        all.absent_tiles = std::move(both);
    }
    ++all.sources;
}

std::string merge_total_line(const MergeTotals& all, const MergeOptions& options) {
    return options.dry_run
               ? fmt::format("Dry run: {} would be copied, {} kept, {} absent from {} sources\n",
                             all.copied, all.kept, all.absent, all.sources)
               : fmt::format("Merge complete: {} copied, {} kept, {} absent from {} sources\n",
                             all.copied, all.kept, all.absent, all.sources);
}

std::string merge_report(const MergeTotals& totals, const MergeOptions& options,
                         const std::string& source) {
    const auto from = source.empty() ? std::string() : " from " + escape_control(source);
    const auto text = options.dry_run
                          ? fmt::format("Dry run: {} would be copied, {} kept, {} absent{}\n",
                                        totals.copied, totals.kept, totals.absent, from)
                          : fmt::format("Merge complete: {} copied, {} kept, {} absent{}\n",
                                        totals.copied, totals.kept, totals.absent, from);
    return text + refused_report(totals.refused, "copied", options.max_tile_bytes);
}

}  // namespace tolmir
