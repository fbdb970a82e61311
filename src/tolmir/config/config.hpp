#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolmir/core/error.hpp"

namespace tolmir {

/// One layer's table: where its tiles come from.
struct LayerConfig {
    /// URL template with the placeholders {z}, {x} and {y}.
    std::string upstream_url;
    /// A second upstream; carried along, unused by the seeder.
    std::optional<std::string> fallback_upstream_url;
};

/// The `seed` table: region (degrees), zoom range and pacing of a seeding run.
struct SeedConfig {
    std::uint8_t min_zoom = 0;
    std::uint8_t max_zoom = 0;
    double min_lat = 0;
    double max_lat = 0;
    double min_lon = 0;
    double max_lon = 0;
    /// Tile tasks alive at once; at least 1.
    std::size_t parallelism = 1;
    /// Pause after storing a tile, in milliseconds, while the task keeps its slot.
    std::uint64_t delay_ms = 0;
};

/// The configuration file, loaded once and then only read.
struct Config {
    std::string bind_addr;
    std::string cache_dir;
    double max_cache_size_gb = 0;
    std::uint32_t tile_ttl_days = 0;
    std::string user_agent;
    std::uint64_t eviction_interval_secs = 0;
    /// Layer name -> layer; nothing may rely on the iteration order.
    std::map<std::string, LayerConfig> layers;
    SeedConfig seed;
    /// Notes for the person who wrote the file, in file order: each unknown key that is a
    /// near miss of a known key of its table ("unknown key `paralelism` in [seed]; did you
    /// mean `parallelism`?"). The loader only collects them; logging them is the caller's.
    std::vector<std::string> warnings;

    /// The layer's cache directory: `cache_dir` joined with the name by POSIX path rules.
    std::filesystem::path layer_cache_dir(const std::string& layer) const;
    /// The layer's metadata database: `layer_cache_dir(layer)` joined with "meta.db".
    std::string layer_db_path(const std::string& layer) const;
};

/// The largest configuration file `load_config` reads.
inline constexpr std::size_t max_config_bytes = std::size_t{16} << 20;

/// `s` (a path) as a quoted string, as the read errors of input files show it: quotes,
/// backslashes and control characters backslash-escaped, bytes that are not UTF-8 as \xNN.
std::string quote_path(std::string_view s);

/// Reads and validates the configuration file. Errors: "Failed to read config {path}: {os}"
/// (also for content that is not UTF-8, and "... is larger than 16 MiB"), then those of
/// `load_config_text`. A FIFO without a writer reads as empty instead of blocking.
[[nodiscard]] Result<Config> load_config(const std::filesystem::path& path);

/// Parses and validates configuration text, as `load_config` does with the file's content.
/// Errors: "Failed to parse config: {description with line, column and the line shown}" (the
/// TOML reader's problems, text it cannot take safely (`find_unsafe_toml`), a kind or range
/// the key does not take, a NUL character in `cache_dir`, `user_agent`, a layer name or a layer's
/// URL), or "Config must define at least one [[layers]] entry".
[[nodiscard]] Result<Config> load_config_text(std::string_view text);

}  // namespace tolmir
