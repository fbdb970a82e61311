// The modes beside the seed: --clean, --verify and --repair, from the plan to the totals.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "bin/args.hpp"
#include "tolmir/core/error.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/seed/app_state.hpp"
#include "tolmir/seed/seeder.hpp"
#include "tolmir/store/layer.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolsow {

/// What a mode leaves for the end of the process besides its summary: the text of its
/// summary file, made with the exit status.
struct ModeReport {
    std::function<std::string(int exit_status)> summary_json;
};

/// True when the command line asks for a mode instead of a seed.
inline bool is_mode(const Args& args) { return args.clean || args.verify; }

/// Runs the mode of `args` over `plan`: prints the plan and the mode's totals on standard
/// output. The summary's `totals.failed` is above 0 when --strict is to exit with 3, and its
/// `failed_tiles` are the tiles for --failed-tiles. `options` are the seed's, which --repair
/// runs over the tiles it found.
asio::awaitable<tolmir::Result<tolmir::RunSummary>> run_mode(
    const Args& args, tolmir::AppState state, tolmir::SeedOptions options,
    std::shared_ptr<const tolmir::TileSet> plan, tolmir::StopSource& stop, ModeReport& report);

}  // namespace tolsow
