#include "tolmir/export/merge_run.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "tolmir/core/os_error.hpp"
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

    // Merges one run; a write error ends the merge (in `stopped`), other errors are returned.
    Result<bool> column(const ColumnRun& run, const std::vector<TileMeta>& rows) {
        m_totals.absent += run.size() - rows.size();
        if (m_options.collect_absent) tiles_without_rows(run, rows, m_totals.absent_tiles);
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

}  // namespace

Result<MergeTotals> run_merge(LayerReader& source, const std::filesystem::path& dest_dir, Db& dest,
                              const TileSet& plan, const MergeOptions& options) {
    MergeTotals totals;
    Merge merge(source, dest_dir, dest, options, totals);
    if (auto started = merge.start(); !started) return tl::unexpected(started.error());
    auto walked = walk_plan_rows(source, plan, [&](const ColumnRun& run, const auto& rows) {
        return merge.column(run, rows);
    });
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

std::string merge_report(const MergeTotals& totals, const MergeOptions& options) {
    const auto text = options.dry_run
                          ? fmt::format("Dry run: {} would be copied, {} kept, {} absent\n",
                                        totals.copied, totals.kept, totals.absent)
                          : fmt::format("Merge complete: {} copied, {} kept, {} absent\n",
                                        totals.copied, totals.kept, totals.absent);
    return text + refused_report(totals.refused, "copied", options.max_tile_bytes);
}

}  // namespace tolmir
