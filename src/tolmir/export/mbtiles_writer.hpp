#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/export/extent.hpp"
#include "tolmir/export/pmtiles_writer.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tolmir {

/// The highest zoom an MBTiles row can hold: its TMS row 2^z - 1 - y must fit SQLite's
/// signed 64-bit integer.
inline constexpr std::uint8_t mbtiles_max_zoom = 63;

/// The MBTiles `format` of a kind of tile: pbf (an MVT, gzipped or not), png, jpg, webp, or
/// for another kind its media type (image/gif, image/avif, application/gzip,
/// application/octet-stream).
const char* mbtiles_format(TileBodyKind kind);

/// Writes an MBTiles archive in its deduplicated form, its `format` that of the bodies (of
/// most of them, when they are of mixed kinds), and for pbf a `json` row holding the
/// `vector_layers` read from the bodies (`VectorLayers`): each distinct body once in
/// `images`, one row per tile in `map`, and the `tiles` view that joins them; rows in TMS order
/// (tile_row = 2^z - 1 - y), in transactions of many tiles. A body's key is its 64-bit hash and
/// its size; two bodies of one key are told apart by their bytes.
class MbtilesWriter {
  public:
    /// Creates the schema in the (empty) file at `path`.
    [[nodiscard]] static Result<MbtilesWriter> open(const std::filesystem::path& path);
    MbtilesWriter(MbtilesWriter&&) noexcept;
    MbtilesWriter& operator=(MbtilesWriter&&) = delete;
    ~MbtilesWriter();

    /// Adds one tile; z at most `mbtiles_max_zoom`.
    [[nodiscard]] Result<void> add(const TileId& tile, const TileBody& body);
    /// Writes the metadata and the index, commits and closes the database.
    [[nodiscard]] Result<void> finish(const ArchiveNames& names);

    std::uint64_t tiles() const { return m_tiles; }
    std::uint64_t unique() const { return m_unique; }
    /// The kinds of the tiles added.
    const TileKindTally& kinds() const { return m_kinds; }
    /// The layers of the vector tiles added, for the `json` metadata row.
    const VectorLayers& layers() const { return m_layers; }
    /// The warning for tiles of mixed kinds, which get the format of the most of them.
    std::optional<std::string> mixed_warning() const;

  private:
    struct Handles;
    class SeenKeys;
    explicit MbtilesWriter(std::unique_ptr<Handles> handles, std::filesystem::path path);
    [[nodiscard]] Result<std::string> image_key(const TileBody& body);
    [[nodiscard]] Result<void> exec(const char* sql);
    [[nodiscard]] Result<void> put_metadata(const char* name, const std::string& value);

    std::unique_ptr<Handles> m_handles;
    std::unique_ptr<SeenKeys> m_seen;
    // Bodies met more than once lately, with their keys.
    std::vector<std::pair<std::string, TileBody>> m_recent;
    std::size_t m_next_recent = 0;
    std::filesystem::path m_path;
    std::uint64_t m_tiles = 0;
    std::uint64_t m_unique = 0;
    std::uint64_t m_in_transaction = 0;
    ArchiveExtent m_extent;
    TileKindTally m_kinds;
    VectorLayers m_layers;
};

}  // namespace tolmir
