#include "bin/modes.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "tolmir/clean/age.hpp"
#include "tolmir/clean/clean.hpp"
#include "tolmir/core/console.hpp"
#include "tolmir/seed/plan.hpp"
#include "tolmir/store/row_batch.hpp"
#include "tolmir/tiles/part.hpp"
#include "tolmir/tiles/tile_list.hpp"
#include "tolmir/verify/tile_removal.hpp"
#include "tolmir/verify/verify.hpp"

namespace tolsow {

namespace {

using json = nlohmann::ordered_json;
using tolmir::Result;

// The seed table of the plan line: a tile list's zooms are its lowest and highest.
tolmir::SeedConfig plan_seed(const tolmir::Config& config, const Args& args,
                             const tolmir::TileSet& plan) {
    auto seed = tolmir::seed_settings(config, args.zoom_max);
    if (!args.tiles) return seed;
    bool first = true;
    for (unsigned z = 0; z <= 255; ++z) {
        if (plan.count_at(static_cast<std::uint8_t>(z)) == 0) continue;
        if (first) seed.min_zoom = static_cast<std::uint8_t>(z);
        seed.max_zoom = static_cast<std::uint8_t>(z);
        first = false;
    }
    return seed;
}

void print_plan(const Args& args, const tolmir::LayerState& layer, const tolmir::Config& config,
                const tolmir::SeedOptions& options, const tolmir::TileSet& plan) {
    const std::string part_line =
        options.part
            ? tolmir::part_line(options.part->first, options.part->second, options.part_from)
            : std::string();
    tolmir::write_console(stdout, tolmir::plan_text(args.layer, layer.config.upstream_url,
                                                    plan_seed(config, args, plan), plan.count(),
                                                    options.region_line, part_line));
}

// Steps `worker` to its end, letting the reactor in between (a signal asks for a stop there);
// false when a stop cut it short.
template <class Worker>
asio::awaitable<bool> step_through(Worker& worker, tolmir::StopSource& stop) {
    auto executor = co_await asio::this_coro::executor;
    while (worker.step()) {
        co_await asio::post(executor, asio::use_awaitable);
        if (stop.requested()) co_return false;
    }
    co_return true;
}

json summary_head(const Args& args, const char* mode, const tolmir::TileSet& plan) {
    return json{{"layer", args.layer},
                {"mode", mode},
                {"dry_run", args.dry_run},
                {"planned", plan.count()}};
}

asio::awaitable<Result<tolmir::RunSummary>> clean(const Args& args, const tolmir::LayerState& layer,
                                                  const tolmir::Config& config,
                                                  const tolmir::TileSet& plan,
                                                  tolmir::StopSource& stop, ModeReport& report) {
    tolmir::CleanOptions options;
    options.dry_run = args.dry_run;
    const auto now = tolmir::now_epoch();
    if (args.older_than) options.fetched_before = *tolmir::age_cutoff(*args.older_than, now);
    // Stale is "not fresh": an age of tile_ttl_days or more.
    if (args.stale) options.fetched_before = now - std::int64_t{config.tile_ttl_days} * 86400 + 1;
    tolmir::Cleaner cleaner(layer, plan.runs(), options);
    tolmir::RunSummary summary;
    summary.interrupted = !co_await step_through(cleaner, stop);
    const auto& t = cleaner.totals();
    if (args.dry_run) {
        tolmir::write_console(
            stdout,
            fmt::format("\nDry run: {} tiles would be removed, {} absent\n", t.removed, t.absent));
    } else {
        tolmir::write_console(
            stdout, fmt::format("\nClean complete: {} removed, {} absent, {} failed\n", t.removed,
                                t.absent, t.failed));
    }
    if (options.fetched_before) {
        tolmir::write_console(stderr,
                              fmt::format("Kept: {} tiles not older than the limit\n", t.kept));
    }
    if (t.rewritten > 0 || t.late_rows > 0) {
        tolmir::write_console(
            stderr, fmt::format("Left to another writer: {} tiles stored again during the clean; "
                                "{} rows recorded after their file went were deleted\n",
                                t.rewritten, t.late_rows));
    }
    if (t.out_of_space) {
        // One line for a clean that cannot go on: deleting rows needs room in the database's log.
        summary.stopped = tolmir::Error(
            fmt::format("no space left to delete rows from {}: {}; free some space on its file "
                        "system, then run the clean again (no file went before its row)",
                        (layer.cache_dir / "meta.db").string(), t.first_error));
    } else if (!t.first_error.empty()) {
        tolmir::write_console(stderr, fmt::format("First failure: {}\n", t.first_error));
    }
    summary.totals.failed = t.failed;
    auto head = summary_head(args, "clean", plan);
    head.update(json{{"removed", t.removed},
                     {"absent", t.absent},
                     {"failed", t.failed},
                     {"kept", t.kept},
                     {"rewritten", t.rewritten},
                     {"interrupted", summary.interrupted}});
    report.summary_json = [head](int status) {
        auto out = head;
        out["exit_status"] = status;
        return out.dump(2) + "\n";
    };
    co_return summary;
}

// What a verify found, for the list of faulty tiles and for a repair; bounded by the faults.
struct Found {
    std::vector<tolmir::TileId> faults;  // missing and faulty
    // For a repair, one flag for each of `faults`: something is at its name, to be removed.
    std::vector<bool> with_file;
    std::vector<std::pair<tolmir::TileId, std::uint64_t>> unrecorded;  // whole images, no row
    std::vector<std::string> temporary_files;
};

std::string verify_text(const tolmir::VerifyTotals& t) {
    return fmt::format(
        "\nVerify complete: {} ok, {} missing, {} faulty\n"
        "Rows without a file: {} ({} fresh)\n"
        "Neither a row nor a file: {}\n"
        "Files without a row: {}\n"
        "Sizes that differ from the row: {}\n"
        "Empty or not an image: {}\n"
        "Leftover temporary files: {}\n",
        t.ok, t.missing(), t.faulty(), t.row_without_file, t.fresh_row_without_file, t.not_cached,
        t.file_without_row, t.size_differs, t.not_an_image, t.temporary_files);
}

json verify_json(const tolmir::VerifyTotals& t) {
    return json{{"ok", t.ok},
                {"missing", t.missing()},
                {"faulty", t.faulty()},
                {"row_without_file", t.row_without_file},
                {"fresh_row_without_file", t.fresh_row_without_file},
                {"not_cached", t.not_cached},
                {"file_without_row", t.file_without_row},
                {"size_differs", t.size_differs},
                {"not_an_image", t.not_an_image},
                {"temporary_files", t.temporary_files}};
}

// The faults are kept only for a list of them or a repair: memory stays flat otherwise.
tolmir::VerifyOptions verify_options(const tolmir::Config& config, const Args& args, Found& found) {
    const bool repair = args.repair;
    tolmir::VerifyOptions options;
    options.ttl_secs = std::int64_t{config.tile_ttl_days} * 86400;
    options.max_file_bytes = args.max_tile_bytes;
    if (!repair && !args.failed_tiles) return options;
    options.on_fault = [&found, repair](const tolmir::TileId& tile, tolmir::TileFault fault,
                                        std::uint64_t size) {
        // A whole image without a row only wants its row, as a seed would give it.
        if (repair && fault == tolmir::TileFault::file_without_row) {
            found.unrecorded.emplace_back(tile, size);
            return;
        }
        found.faults.push_back(tile);
        if (repair) {
            found.with_file.push_back(fault == tolmir::TileFault::size_differs ||
                                      fault == tolmir::TileFault::not_an_image);
        }
    };
    if (repair) {
        options.on_temporary_file = [&found](const std::string& path) {
            found.temporary_files.push_back(path);
        };
    }
    return options;
}

// The mends that need no download: temporary files removed, rows for whole files without one;
// then the faulty files removed and, after them, the rows of the tiles to fetch, batch by
// batch. A faulty file is never left without its row, or a later seed or repair would take
// it as it is: a kill between the two steps leaves rows without files, which count as missing,
// and a failed download leaves neither. A tile whose entry cannot be removed (a directory)
// keeps its row and stays faulty.
Result<void> mend_in_place(const tolmir::LayerState& layer, const Found& found) {
    for (const auto& path : found.temporary_files) ::unlink(path.c_str());
    const auto now = tolmir::now_epoch();
    for (const auto& [tile, size] : found.unrecorded) {
        const tolmir::TileMeta meta{tile.z, tile.x, tile.y, now, now, size};
        auto done = layer.db->with([&](tolmir::Db& db) { return tolmir::upsert_tile(db, meta); });
        if (!done) return done;
    }
    constexpr std::size_t batch = 4096;
    std::vector<tolmir::TileId> rows;
    rows.reserve(std::min(batch, found.faults.size()));
    const auto delete_rows = [&]() -> Result<void> {
        auto done =
            layer.db->with([&](tolmir::Db& db) { return tolmir::delete_tile_rows(db, rows); });
        rows.clear();
        return done;
    };
    tolmir::TileRemoval removal(layer);
    for (std::size_t i = 0; i < found.faults.size(); ++i) {
        if (found.with_file[i] && removal.remove(found.faults[i]) != 0) continue;
        rows.push_back(found.faults[i]);
        if (rows.size() < batch) continue;
        if (auto done = delete_rows(); !done) return done;
    }
    if (rows.empty()) return {};
    return delete_rows();
}

// The seed over the faulty and missing tiles, through the run's fetch and store.
asio::awaitable<Result<tolmir::RunSummary>> fetch_again(const Args& args, tolmir::AppState state,
                                                        tolmir::SeedOptions options,
                                                        const Found& found,
                                                        tolmir::StopSource& stop) {
    auto list = std::make_shared<tolmir::TileList>();
    for (const auto& tile : found.faults) list->add(tile);
    list->finish();
    options.tiles = tolmir::list_tiles(list);
    options.tile_list = true;
    options.region_line = "Region  : tiles found missing or faulty";
    options.part.reset();
    // Every listed tile, also one that kept its row because its entry could not be removed.
    options.force = true;
    tolmir::SeedContext ctx;
    ctx.stop = &stop;
    auto run = tolmir::run_seed(std::move(state), args.layer, std::move(options), ctx);
    co_return co_await std::move(run);
}

asio::awaitable<Result<tolmir::RunSummary>> repair(const Args& args, tolmir::AppState state,
                                                   tolmir::SeedOptions options,
                                                   const tolmir::LayerState& layer,
                                                   const Found& found, tolmir::StopSource& stop) {
    if (args.dry_run) {
        tolmir::write_console(
            stdout, fmt::format("Dry run: {} tiles would be downloaded again, {} rows recorded, "
                                "{} temporary files removed\n",
                                found.faults.size(), found.unrecorded.size(),
                                found.temporary_files.size()));
        co_return tolmir::RunSummary{};
    }
    if (auto mended = mend_in_place(layer, found); !mended) {
        co_return tl::unexpected(std::move(mended.error()));
    }
    if (found.faults.empty()) co_return tolmir::RunSummary{};
    tolmir::write_console(stdout, "\n");
    auto run = fetch_again(args, std::move(state), std::move(options), found, stop);
    co_return co_await std::move(run);
}

asio::awaitable<Result<tolmir::RunSummary>> verify(const Args& args, tolmir::AppState state,
                                                   tolmir::SeedOptions options,
                                                   const tolmir::LayerState& layer,
                                                   const tolmir::TileSet& plan,
                                                   tolmir::StopSource& stop, ModeReport& report) {
    Found found;
    tolmir::Verifier verifier(layer, plan.runs(), verify_options(*state.config, args, found));
    const bool whole = co_await step_through(verifier, stop);
    const auto& t = verifier.totals();
    tolmir::write_console(stdout, verify_text(t));
    auto head = summary_head(args, args.repair ? "repair" : "verify", plan);
    head.update(verify_json(t));
    tolmir::RunSummary summary;
    summary.interrupted = !whole;
    if (whole && args.repair) {
        head["rows_recorded"] = args.dry_run ? 0 : found.unrecorded.size();
        head["temporary_files_removed"] = args.dry_run ? 0 : found.temporary_files.size();
        auto fixed = repair(args, std::move(state), std::move(options), layer, found, stop);
        auto seeded = co_await std::move(fixed);
        if (!seeded) co_return tl::unexpected(std::move(seeded.error()));
        summary = std::move(*seeded);
        head.update(
            json{{"downloaded", summary.totals.downloaded}, {"failed", summary.totals.failed}});
    } else {
        // Anything found makes --strict exit with 3.
        summary.totals.failed = t.all_well() ? 0 : 1;
        summary.failed_tiles = std::move(found.faults);
    }
    head["interrupted"] = summary.interrupted;
    report.summary_json = [head](int status) {
        auto out = head;
        out["exit_status"] = status;
        return out.dump(2) + "\n";
    };
    co_return summary;
}

}  // namespace

asio::awaitable<Result<tolmir::RunSummary>> run_mode(const Args& args, tolmir::AppState state,
                                                     tolmir::SeedOptions options,
                                                     std::shared_ptr<const tolmir::TileSet> plan,
                                                     tolmir::StopSource& stop, ModeReport& report) {
    auto selected = tolmir::select_layer(state, args.layer);
    if (!selected) co_return tl::unexpected(selected.error());
    const std::shared_ptr<const tolmir::LayerState> layer = std::move(*selected);
    const auto config = state.config;
    print_plan(args, *layer, *config, options, *plan);
    if (args.clean) {
        auto run = clean(args, *layer, *config, *plan, stop, report);
        co_return co_await std::move(run);
    }
    auto run = verify(args, std::move(state), std::move(options), *layer, *plan, stop, report);
    co_return co_await std::move(run);
}

}  // namespace tolsow
