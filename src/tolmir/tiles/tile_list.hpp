#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// Distinct tiles of zooms 0 to 32, 8 bytes each: per zoom, the keys x << 32 | y ascending,
/// which is the walk's order.
class TileList {
  public:
    /// Zoom 32 is the last whose columns and rows all fit in 32 bits.
    static constexpr std::uint8_t max_zoom = 32;

    /// Adds a tile with z <= max_zoom and x, y < 2^z; false (and nothing added) otherwise.
    /// Call finish() after the last one.
    bool add(const TileId& tile);
    /// Sorts each zoom's tiles, drops duplicates and releases spare capacity.
    void finish();

    /// Number of distinct tiles (after finish()).
    std::uint64_t size() const;
    /// The keys x << 32 | y of zoom z, ascending (after finish()); empty above max_zoom.
    std::span<const std::uint64_t> keys_at(std::uint8_t z) const;
    /// Every tile in walk order.
    std::vector<TileId> tiles() const;

  private:
    std::array<std::vector<std::uint64_t>, max_zoom + 1> m_keys;
};

/// The tiles of a list file with one "z/x/y" per line (as tile expiry lists have them), or of
/// `stdin_stream` when `file` is "-". Blank lines and lines starting with '#' are skipped;
/// spaces and tabs around a tile and a CR before the line end are allowed. A line that is
/// not a tile of three decimal numbers, a zoom above 32, or a column or row outside its
/// zoom's grid is an error naming the line: "Failed to read tile list \"{file}\": line {n}:
/// ...".
[[nodiscard]] Result<TileList> load_tile_list(const std::filesystem::path& file,
                                              std::istream& stdin_stream);

/// A TileSet of the list: its count, per zoom, and its tiles in walk order, consecutive rows
/// of a column making one run.
std::unique_ptr<TileSet> list_tiles(std::shared_ptr<const TileList> list);

/// The tiles as "z/x/y\n" lines, in the order given.
std::string format_tile_list(std::span<const TileId> tiles);

/// Writes format_tile_list(tiles) to `file` through a PendingFile, so that readers see the old
/// content or the whole new one, never a part, and the new one lasts once written.
[[nodiscard]] Result<void> write_tile_list_atomically(const std::filesystem::path& file,
                                                      std::span<const TileId> tiles);

}  // namespace tolmir
