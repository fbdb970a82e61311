#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolmir/config/config.hpp"

namespace tolmir::testing {

/// One layer of a test configuration.
struct FixtureLayer {
    std::string name;
    std::string upstream_url;
    std::optional<std::string> fallback_upstream_url = std::nullopt;
};

/// A complete configuration file for program tests: every key the loader requires, with the
/// values a test may change. Nothing listens on 127.0.0.1:9, so the default layers' upstreams
/// refuse every connection.
struct ConfigFixture {
    std::string cache_dir = "cache";
    std::string user_agent = "tolsow-test";
    std::uint32_t tile_ttl_days = 30;
    /// The tile server's limit, which the seeder warns about.
    double max_cache_size_gb = 1;
    std::vector<FixtureLayer> layers = {{"osm", "http://127.0.0.1:9/{z}/{x}/{y}.png"}};
    /// Zooms 0 to 2 over a box near Zurich, two tasks, no delay.
    SeedConfig seed = default_seed();
    /// TOML text appended to the file (more keys of the last table, or more tables).
    std::string extra;

    static SeedConfig default_seed();
    /// The file's text: the top-level keys, one [layers.NAME] table per layer, the [seed]
    /// table, then `extra`.
    std::string text() const;
};

/// Writes `fixture.text()` to `path`, creating its directory.
void write_config(const std::filesystem::path& path, const ConfigFixture& fixture);

/// `text` as a TOML basic string: quoted, with quotes, backslashes and control characters
/// escaped.
std::string toml_string(std::string_view text);

}  // namespace tolmir::testing
