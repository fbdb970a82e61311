// The command line of tolsow: options, help and the rejection of anything else.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/version.hpp"
#include "tolmir/http/request_headers.hpp"
#include "tolmir/tiles/expand_zooms.hpp"
#include "tolmir/tiles/part.hpp"

namespace tolsow {

/// The parsed command line.
struct Args {
    /// Configuration file, relative to the working directory unless absolute.
    std::filesystem::path config = "config.toml";
    /// Layer to seed.
    std::string layer;
    /// Replaces the configured maximum zoom when present.
    std::optional<std::uint8_t> zoom_max;
    bool dry_run = false;

    /// What to seed instead of the configured box: a GeoJSON region or a list of tiles.
    std::optional<std::filesystem::path> region;
    std::optional<std::string> tiles;  // a path, or "-" for standard input
    /// With `tiles`: the zooms each listed tile is expanded to ("MIN-MAX").
    std::optional<tolmir::ZoomRange> expand_zooms;
    /// Part K of N of the plan, as given ("K/N", "auto" or "auto/N").
    std::optional<std::string> part;
    /// Where to write the failed tiles and the run's summary.
    std::optional<std::filesystem::path> failed_tiles;
    std::optional<std::filesystem::path> summary;
    /// Where to write the outlines of the plan's tiles (GeoJSON).
    std::optional<std::filesystem::path> plan_geojson;
    /// Write the plan's cached tiles to this archive (.pmtiles or .mbtiles) instead of seeding.
    std::optional<std::filesystem::path> export_file;
    /// Bring the plan's tiles of these other layer directories into the cache, one after the
    /// other, instead of seeding.
    std::vector<std::filesystem::path> merge_from;

    /// Request starts per second; 0 for no limit.
    double max_rate = 0;
    /// Longest Retry-After wait honoured, in seconds; 0 ignores the header.
    std::uint64_t retry_after_max = 0;
    bool retry_5xx = false;
    bool refresh = false;
    bool revalidate = false;
    bool require_image = false;
    /// Largest tile body accepted.
    std::uint64_t max_tile_bytes = std::uint64_t{64} * 1024 * 1024;
    /// Bytes of tile bodies held in memory at once.
    std::uint64_t max_body_memory = std::uint64_t{256} * 1024 * 1024;
    /// Header lines added to every request ("Name: value", checked and trimmed).
    std::vector<std::string> headers;
    /// CA bundle for HTTPS instead of the system's.
    std::optional<std::filesystem::path> cacert;
    /// Connections to an upstream host that multiplexes (HTTP/2); absent for the default.
    std::optional<std::uint64_t> max_connections;
    /// Threads that run the downloads; absent for the default (see `reactor_threads`).
    std::optional<std::uint64_t> threads;
    /// Stop after this many failed tiles in a row; 0 never stops.
    std::uint64_t give_up_after = 0;
    /// Stop after this many refused or unreachable tiles in a row; 0 only warns (after 50).
    std::uint64_t stop_on_refusal = 0;
    bool no_progress = false;
    /// A progress line on standard error this often; 0 for none.
    std::chrono::milliseconds log_progress{0};
    bool strict = false;
    /// Warnings about the command line for standard error, such as a --header @FILE that
    /// other users can read.
    std::vector<std::string> warnings;

    /// The modes beside the seed: fetch every tile of the plan; remove the plan's tiles (all,
    /// or those fetched before `older_than` or a stale row's age); check them; check and mend.
    bool force = false;
    bool clean = false;
    std::optional<std::string> older_than;
    bool stale = false;
    bool verify = false;
    bool repair = false;
};

/// The command line ends the process instead of reaching the run: after `--help` or `--version`
/// (status 0, the text on standard output) or when it was rejected (status 2, message and usage on
/// standard error).
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

namespace detail {

/// The line `--version` prints: "tolsow X.Y.Z", then the git description in parentheses when
/// there is one.
std::string version_text(std::string_view version, std::string_view description);

}  // namespace detail

/// Parses the whole command line, `argv[0]` included. Never prints and never exits: the caller
/// writes the texts of a `CliExit` and ends the process with its status.
std::variant<Args, CliExit> parse_args(const std::vector<std::string>& argv);

}  // namespace tolsow
