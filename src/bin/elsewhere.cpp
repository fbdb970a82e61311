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

volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal) {
    if (stop_signal == 0) stop_signal = signal;
}

bool stop_asked() { return stop_signal != 0; }

// "Failed to ... : cause", the cause indented under it.
tolmir::Error failed_to(std::string what, tolmir::Error cause) {
    tolmir::Error error(std::move(what), {std::move(cause.message)});
    error.sys_errno = cause.sys_errno;
    return error;
}

// True when `file` would lie in the directory `dir` or below it.
bool lies_in(const std::filesystem::path& file, const std::filesystem::path& dir) {
    std::error_code ec;
    const auto parent = std::filesystem::weakly_canonical(std::filesystem::absolute(file), ec);
    const auto root = std::filesystem::weakly_canonical(std::filesystem::absolute(dir), ec);
    auto [left, right] = std::mismatch(root.begin(), root.end(), parent.begin(), parent.end());
    return left == root.end() || (std::next(left) == root.end() && left->empty());
}

// The end of an export or a merge: the failed tiles' file, the report, the exit status.
int finish_mode(Outputs& outputs, const std::vector<tolmir::TileId>& absent, bool interrupted,
                const std::string& report) {
    if (interrupted) {
        tolmir::write_console(stderr, "Interrupted: nothing more was written\n");
        return exit_signal_base + stop_signal;
    }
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
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int export_mode(const tolsow::Args& args, const ModePlan& plan, Outputs& outputs) {
    const auto layer_dir = plan.config.layer_cache_dir(args.layer);
    const auto what = fmt::format("Failed to export layer '{}' to {}",
                                  tolmir::escape_control(args.layer), args.export_file->string());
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
    options.collect_absent = outputs.failed_tiles.has_value();
    options.max_tile_bytes = args.max_tile_bytes;
    options.stop = stop_asked;
    options.area = plan.area;
    auto totals = tolmir::run_export(*layer, *plan.tiles, options);
    if (!totals) return report_error(failed_to(what, std::move(totals.error())));
    return finish_mode(outputs, totals->absent_tiles, totals->interrupted,
                       tolmir::export_report(*totals, options));
}

int merge_mode(const tolsow::Args& args, const ModePlan& plan, Outputs& outputs) {
    const auto layer_dir = plan.config.layer_cache_dir(args.layer);
    const auto what = fmt::format("Failed to merge {} into layer '{}'", args.merge_from->string(),
                                  tolmir::escape_control(args.layer));
    std::error_code ec;
    if (std::filesystem::equivalent(*args.merge_from, layer_dir, ec)) {
        return report_error(failed_to(what, tolmir::Error("it is the layer's own directory")));
    }
    auto source = tolmir::LayerReader::open(*args.merge_from);
    if (!source) return report_error(failed_to(what, std::move(source.error())));
    auto dest = args.dry_run ? tolmir::open_merge_preview(layer_dir)
                             : tolmir::open_db(plan.config.layer_db_path(args.layer));
    if (!dest) return report_error(failed_to(what, std::move(dest.error())));
    tolmir::MergeOptions options;
    options.dry_run = args.dry_run;
    options.collect_absent = outputs.failed_tiles.has_value();
    options.max_tile_bytes = args.max_tile_bytes;
    options.stop = stop_asked;
    auto totals = tolmir::run_merge(*source, layer_dir, *dest, *plan.tiles, options);
    if (!totals) return report_error(failed_to(what, std::move(totals.error())));
    const auto report = tolmir::merge_report(*totals, options);
    // What was merged before a full disk or an interrupt stays merged: its totals come first.
    if (totals->stopped || totals->interrupted) tolmir::write_console(stderr, report);
    if (totals->stopped) return report_error(*totals->stopped);
    return finish_mode(outputs, totals->absent_tiles, totals->interrupted, report);
}

}  // namespace tolsow
