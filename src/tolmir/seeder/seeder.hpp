#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "tolmir/cache.hpp"
#include "tolmir/error.hpp"
#include "tolmir/runtime.hpp"

namespace tolmir {

/// Where a seeding run does its work and writes its lines.
struct SeedContext {
    /// Tile tasks run here.
    Runtime::PoolExecutor workers;
    /// File jobs of storing run here.
    Runtime::PoolExecutor blocking;
    /// First back-off of a rate-limited or failed request; doubled for the second.
    std::chrono::milliseconds backoff_base{std::chrono::seconds(2)};
    /// Plan, progress and totals lines.
    std::FILE* out = stdout;
    /// Called by every tile task before it fetches; a fault-injection seam for tests (a throw
    /// here ends the task abnormally). Empty in the program.
    std::function<void(std::uint8_t z, std::uint32_t x, std::uint32_t y)> before_fetch{};
};

/// Seeds one layer: prints the plan, and unless `dry_run` walks every tile, skips fresh and
/// present ones, downloads the rest and prints the totals. Run it on the main thread's
/// context. Its only error is an unknown layer; failed tiles are counted, not returned.
asio::awaitable<Result<void>> run_seed(AppState state, std::string layer,
                                       std::optional<std::uint8_t> zoom_max, bool dry_run,
                                       SeedContext ctx);

}  // namespace tolmir
