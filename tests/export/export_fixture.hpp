// An export test's world: a configuration and a layer directory written tile by tile (files
// and rows, no download), the program run on it, and the independent readers' helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/config_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "tolmir/core/types.hpp"

namespace tolmir::testing {

/// Tiles by "z/x/y", with their bodies.
using TileBodies = std::map<std::string, std::string>;

std::string tile_key(const TileId& tile);
TileId key_tile(const std::string& key);

/// Every tile of zooms 0 to `max_zoom`: a body of its own (a PNG signature, its key and up to
/// 200 bytes of noise), except that the southern quarter of each zoom from 2 on is "sea", one
/// body for all.
TileBodies pyramid(std::uint8_t max_zoom);

/// Bytes as lower-case hexadecimal.
std::string hex(const std::string& bytes);

/// A program in PATH, none when it is not there.
std::optional<std::filesystem::path> find_in_path(const std::string& name);

class ExportDir {
  public:
    /// Configuration for layer "osm" in cache/, its box the whole grid over zooms 0 to
    /// `max_zoom`.
    explicit ExportDir(std::uint8_t max_zoom = 2);

    /// Writes the tiles into the layer directory `layer` under the directory: files and rows,
    /// with fetched_at `fetched_at`.
    void put_tiles(const TileBodies& tiles, std::int64_t fetched_at = 1000,
                   const std::string& layer = "cache/osm") const;
    /// Runs `tolsow -c config.toml -l osm` with `options` in the directory, killed after
    /// `timeout`.
    RunResult run(const std::vector<std::string>& options,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    /// The names in the directory and below, with their sizes: what a run wrote. The side
    /// files that SQLite keeps beside a database it reads (meta.db-shm, an empty meta.db-wal)
    /// are left out.
    std::map<std::string, std::uintmax_t> listing() const;

    std::filesystem::path path(const std::string& name) const { return dir / name; }
    std::filesystem::path layer() const { return dir / "cache/osm"; }

    TempDir dir;
    ConfigFixture config;
};

}  // namespace tolmir::testing
