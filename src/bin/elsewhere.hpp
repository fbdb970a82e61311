// Taking the cache elsewhere: --export and --merge-from, from the plan to the totals, and what
// they share with the seed's end: the reserved output files and the error report.
#pragma once

#include <memory>
#include <optional>

#include "bin/args.hpp"
#include "tolmir/config/config.hpp"
#include "tolmir/core/error.hpp"
#include "tolmir/core/files.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolsow {

// Exit statuses of the process.
inline constexpr int exit_success = 0;
inline constexpr int exit_error = 1;
inline constexpr int exit_strict = 3;
inline constexpr int exit_runtime = 101;
inline constexpr int exit_signal_base = 128;

/// Writes the error's report on standard error; returns the exit status of an error.
int report_error(const tolmir::Error& error);

/// The files the run writes at its end, reserved before it starts: a path that cannot be
/// written is a start-up error that names its option, not a surprise after the whole seed.
struct Outputs {
    std::optional<tolmir::PendingFile> failed_tiles;
    std::optional<tolmir::PendingFile> summary;
};

/// "--summary FILE: ...": the error of a file, with the option that named it first.
tolmir::Error of_option(const char* option, tolmir::Error error);

/// The plan of an export or a merge: the configuration's layer, box, region, list or part.
struct ModePlan {
    tolmir::Config config;
    std::shared_ptr<const tolmir::TileSet> tiles;
    /// The box or the region's outline the tiles were planned from; none for a tile list.
    std::optional<tolmir::GeoBounds> area;
};

/// SIGINT and SIGTERM during an export or a merge, which work on this thread without turning
/// the reactor: the first asks the work to stop between tiles, the second ends the process.
void catch_stop_signals();

/// --export FILE and --merge-from DIR over `plan`; each returns the exit status.
int export_mode(const Args& args, const ModePlan& plan, Outputs& outputs);
int merge_mode(const Args& args, const ModePlan& plan, Outputs& outputs);

}  // namespace tolsow
