// --export and --merge-from: the cache's tiles go out to an archive or come in from another
// cache, without a download.
#include "bin/elsewhere.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tolmir/core/console.hpp"
#include "tolmir/core/text.hpp"
#include "tolmir/export/export_run.hpp"
#include "tolmir/export/merge_run.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/tiles/tile_list.hpp"

namespace tolsow {
namespace {

// Runs the two modes that move tiles without a download. export_mode and merge_mode open a layer
// for reading, hand the plan's tiles to the library's run and end in finish_mode, which commits
// the list of absent tiles, prints the report and picks the exit status. Errors are wrapped by
// failed_to and printed by report_error, whose result is the status to return. The modes share
// this flag: catch_stop_signals installs the handler that sets it, and the runs poll it through
// options.stop, so a signal is noticed only if the handler was installed beforehand.
volatile std::sig_atomic_t stop_signal = 0;

// Does nothing but touch a volatile sig_atomic_t, which is what a signal handler may do. The first
// signal is kept, so SIGTERM after SIGINT does not change the exit status.
void on_stop_signal(int signal) {
    if (stop_signal == 0) stop_signal = signal;
}

bool stop_asked() { return stop_signal != 0; }

// "Failed to ... : cause", the cause indented under it.
tolmir::Error failed_to(std::string what, tolmir::Error cause) {
    // The new error is built from texts alone, so the system error number has to be copied over by
    // hand.
    tolmir::Error error(std::move(what), {std::move(cause.message)});
    error.sys_errno = cause.sys_errno;
    return error;
}

// True when `file` would lie in the directory `dir` or below it.
bool lies_in(const std::filesystem::path& file, const std::filesystem::path& dir) {
    // weakly_canonical resolves links in the part of the path that exists and accepts a rest that
    // does not, as the archive is usually yet to be written.
    std::error_code ec;
    const auto parent = std::filesystem::weakly_canonical(std::filesystem::absolute(file), ec);
    const auto root = std::filesystem::weakly_canonical(std::filesystem::absolute(dir), ec);
    // Compares whole path steps, not characters: /c/osm2/a.pmtiles is not in /c/osm, though the
    // text begins alike. The file lies inside when every step of the directory has matched. A
    // directory ending in a slash has one last empty step, and stopping at that one counts as a
    // full match too.
    auto [left, right] = std::mismatch(root.begin(), root.end(), parent.begin(), parent.end());
    return left == root.end() || (std::next(left) == root.end() && left->empty());
}

// The end of an export or a merge: the failed tiles' file, the report, the exit status.
int finish_mode(Outputs& outputs, const std::vector<tolmir::TileId>& absent, bool interrupted,
                const std::string& report) {
    // Tested first, so an interrupted run leaves the failed tiles' file uncommitted. SIGINT is 2
    // and yields the 130 that the help lists.
    if (interrupted) {
        tolmir::write_console(stderr, "Interrupted: nothing more was written\n");
        return exit_signal_base + stop_signal;
    }
    // Tiles that were absent do not change the status; they are only listed. If the list cannot be
    // written, the run ends as an error and the report is not printed.
    if (outputs.failed_tiles) {
        if (auto written = outputs.failed_tiles->commit(tolmir::format_tile_list(absent));
            !written) {
            return report_error(of_option("--failed-tiles", std::move(written.error())));
        }
    }
    tolmir::write_console(stderr, report);
    return exit_success;
}

}  // namespace

// Returns the status so that callers can report and leave in one statement.
int report_error(const tolmir::Error& error) {
    tolmir::write_console(stderr, tolmir::format_error_report(error));
    return exit_error;
}

tolmir::Error of_option(const char* option, tolmir::Error error) {
    error.message = fmt::format("{} {}", option, error.message);
    return error;
}

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // The handler is dropped after its first call, so a second Ctrl-C has the default effect and
    // ends a process that is slow to stop.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int export_mode(const tolsow::Args& args, const ModePlan& plan, Outputs& outputs) {
    const auto layer_dir = plan.config.layer_cache_dir(args.layer);
    const auto what = fmt::format("Failed to export layer '{}' to {}",
                                  tolmir::escape_control(args.layer), args.export_file->string());
    // Checked before anything is opened, so that an archive is never written among the tiles it is
    // made from.
    if (lies_in(*args.export_file, layer_dir)) {
        return report_error(failed_to(
            what, tolmir::Error(fmt::format("{} lies in the layer's cache directory {}",
                                            args.export_file->string(), layer_dir.string()))));
    }
    auto layer = tolmir::LayerReader::open(layer_dir);
    if (!layer) return report_error(failed_to(what, std::move(layer.error())));
    tolmir::ExportOptions options;
    options.file = *args.export_file;
    options.name = args.layer;
    options.dry_run = args.dry_run;
    // The absent tiles are gathered only when --failed-tiles will list them; otherwise the run
    // need not hold them.
    options.collect_absent = outputs.failed_tiles.has_value();
    options.max_tile_bytes = args.max_tile_bytes;
    options.stop = stop_asked;
    options.area = plan.area;
    auto totals = tolmir::run_export(*layer, *plan.tiles, options);
    if (!totals) return report_error(failed_to(what, std::move(totals.error())));
    return finish_mode(outputs, totals->absent_tiles, totals->interrupted,
                       tolmir::export_report(*totals, options));
}

namespace {

// Merges one source into the layer, opening the layer's database in `dest` once a source has
// opened; a failure, reported, gives its exit status.
std::optional<int> merge_one(const tolsow::Args& args, const ModePlan& plan,
                             const std::filesystem::path& from, std::optional<tolmir::Db>& dest,
                             const tolmir::MergeOptions& options, tolmir::MergeTotals& totals) {
    const auto layer_dir = plan.config.layer_cache_dir(args.layer);
    const auto what = fmt::format("Failed to merge {} into layer '{}'", from.string(),
                                  tolmir::escape_control(args.layer));
    std::error_code ec;
    // Compares the directories themselves, so a link or another spelling of the layer's path is
    // caught as well. If either cannot be examined the answer is false, and a missing source is
    // left for LayerReader::open to report.
    if (std::filesystem::equivalent(from, layer_dir, ec)) {
        return report_error(failed_to(what, tolmir::Error("it is the layer's own directory")));
    }
    auto source = tolmir::LayerReader::open(from);
    if (!source) return report_error(failed_to(what, std::move(source.error())));
    // The database is opened for the first source that can be read and then reused for the rest. A
    // dry run gets a preview in its place.
    if (!dest) {
        auto opened = args.dry_run ? tolmir::open_merge_preview(layer_dir)
                                   : tolmir::open_db(plan.config.layer_db_path(args.layer));
        if (!opened) return report_error(failed_to(what, std::move(opened.error())));
        dest.emplace(std::move(*opened));
    }
    auto merged = tolmir::run_merge(*source, layer_dir, *dest, *plan.tiles, options);
    if (!merged) return report_error(failed_to(what, std::move(merged.error())));
    // A full disk or an interrupt arrives here as a success, marked in the totals, because the
    // tiles merged so far count.
    totals = std::move(*merged);
    return std::nullopt;
}

}  // namespace

int merge_mode(const tolsow::Args& args, const ModePlan& plan, Outputs& outputs) {
    tolmir::MergeOptions options;
    options.dry_run = args.dry_run;
    options.collect_absent = outputs.failed_tiles.has_value();
    options.max_tile_bytes = args.max_tile_bytes;
    options.stop = stop_asked;
    // The sources one after the other, each with its totals; with several, each line names its
    // source, and a line for all of them comes last.
    const bool several = args.merge_from.size() > 1;
    std::optional<tolmir::Db> dest;
    tolmir::MergeTotals all;
    std::string report;
    for (const auto& from : args.merge_from) {
        tolmir::MergeTotals totals;
        // A source that fails ends the whole merge. With several sources, the lines of the earlier
        // ones are already on the console.
        if (auto failed = merge_one(args, plan, from, dest, options, totals)) return *failed;
        report = tolmir::merge_report(totals, options, several ? from.string() : std::string());
        // Worked out before totals is moved from in the next statement.
        const bool cut = totals.stopped || totals.interrupted;
        tolmir::add_merge(all, std::move(totals));
        if (cut) break;
        // exchange leaves the report definitely empty, which the test after the loop depends on.
        // When the second of three sources is cut short, its report is still there and no total
        // line replaces it.
        if (several) tolmir::write_console(stderr, std::exchange(report, std::string()));
    }
    if (several && report.empty()) report = tolmir::merge_total_line(all, options);
    // What was merged before a full disk or an interrupt stays merged: its totals come first.
    if (all.stopped || all.interrupted) tolmir::write_console(stderr, report);
    // After a full disk this is the end. An interrupt goes on to finish_mode, which returns before
    // it prints a report, so no report appears twice.
    if (all.stopped) return report_error(*all.stopped);
    return finish_mode(outputs, all.absent_tiles, all.interrupted, report);
}

}  // namespace tolsow
