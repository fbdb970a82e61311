#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/core/tile_body.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/export/extent.hpp"
#include "tolmir/export/vector_layers.hpp"

namespace tolmir {

/// The highest zoom a PMTiles archive can address: a TileID of zoom 32 passes 2^64.
inline constexpr std::uint8_t pmtiles_max_zoom = 31;

/// The position of a tile on the Hilbert curves of zooms 0, 1, 2, ... laid end to end; z at
/// most `pmtiles_max_zoom`.
std::uint64_t pmtiles_tile_id(const TileId& tile);
/// The tile at a position of the curves.
TileId pmtiles_tile(std::uint64_t tile_id);

/// The text fields of an archive's metadata, and the plan's area that its bounds keep to.
struct ArchiveNames {
    std::string name;
    std::string attribution;
    std::optional<GeoBounds> area;
};

/// What a PMTiles header says of its tiles: their type (0 unknown, 1 mvt, 2 png, 3 jpeg,
/// 4 webp, 5 avif) and their compression (0 unknown, 1 none, 2 gzip).
struct PmtilesTileType {
    std::uint8_t type = 0;
    std::uint8_t compression = 0;
};

/// The type and compression of tiles of these kinds. Tiles of one kind get its type (a GIF, a
/// gzip of something else than a vector tile and an unknown body get 0); a gzipped MVT is an
/// mvt compressed with gzip. Tiles of mixed kinds get type 0, and a compression only when all
/// of their kinds share it.
PmtilesTileType pmtiles_tile_type(const TileKindTally& kinds);

/// The warning for an archive whose tiles are of mixed kinds: "the tiles are of mixed kinds
/// (N PNG, N JPEG), {what}"; none when they are of one kind.
std::optional<std::string> mixed_kinds_warning(const TileKindTally& kinds, const std::string& what);

/// The warning for vector tiles whose layers could not be read, which `vector_layers` leaves
/// out, or for layers and fields left out at the bounds; none when there are none.
std::optional<std::string> vector_layers_warning(const VectorLayers& layers);

/// Writes a PMTiles archive into an open file, its tile type and compression those of the
/// bodies (`pmtiles_tile_type`), and for vector tiles the metadata's `vector_layers` read from
/// them (`VectorLayers`): every tile planned first (the
/// directories need them all), then the bodies in TileID order, each distinct body once,
/// then the directories and the header. Memory: 24 bytes per directory entry and 8 bytes per
/// slot of the content index (at most twice the distinct bodies); bodies pass one at a time.
class PmtilesWriter {
  public:
    /// Reads one tile's body, whose size is likely `size_hint`; false when the tile turns out
    /// to be absent.
    using ReadTile =
        std::function<Result<bool>(const TileId& tile, std::uint64_t size_hint, TileBody& body)>;

    /// `fd` is open for reading and writing; `path` names it in errors.
    PmtilesWriter(int fd, std::filesystem::path path);

    /// Makes room for `tiles` tiles at once (the directory entries, and the content index for as
    /// many distinct bodies), so that memory does not pass through a growth's two copies.
    void reserve(std::uint64_t tiles);
    /// Notes a tile to be written, in any order, with the size its body likely has; z at most
    /// `pmtiles_max_zoom`.
    void plan(const TileId& tile, std::uint64_t size_hint);
    std::uint64_t planned() const { return m_entries.size(); }

    /// Reads and writes the planned tiles in TileID order. `stop` is asked between tiles; a
    /// true answer ends the writing early (the archive is then not to be finished).
    [[nodiscard]] Result<void> write_tiles(const ReadTile& read, const std::function<bool()>& stop);

    /// Writes the metadata, the directories and the header.
    [[nodiscard]] Result<void> finish(const ArchiveNames& names);

    std::uint64_t tiles() const { return m_tiles; }
    std::uint64_t unique() const { return m_unique; }
    /// The kinds of the tiles written.
    const TileKindTally& kinds() const { return m_kinds; }
    /// The warning for tiles of mixed kinds, which make the archive's tile type unknown.
    std::optional<std::string> mixed_warning() const;
    /// Tiles planned that `read` found absent (or empty, which the format cannot hold).
    const std::vector<TileId>& absent() const { return m_absent; }
    /// The layers of the vector tiles written, for the metadata's `vector_layers`.
    const VectorLayers& layers() const { return m_layers; }

    struct Entry {
        std::uint64_t tile_id = 0;
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        std::uint32_t run_length = 0;
    };

  private:
    class ContentIndex;
    [[nodiscard]] Result<void> put_tile(std::uint64_t tile_id, const TileBody& body,
                                        ContentIndex& index, std::size_t& kept);
    [[nodiscard]] Result<bool> same_content(const Entry& entry, const TileBody& body);
    [[nodiscard]] Result<void> flush();
    [[nodiscard]] Result<std::string> write_directories(std::uint64_t leaf_offset,
                                                        std::uint64_t& leaf_length);
    [[nodiscard]] Result<void> write_header(const std::string& root, std::uint64_t metadata_offset,
                                            std::uint64_t metadata_length,
                                            std::uint64_t leaf_offset, std::uint64_t leaf_length,
                                            const ArchivePlace& place);

    int m_fd;
    std::filesystem::path m_path;
    std::vector<Entry> m_entries;
    std::uint64_t m_reserved = 0;
    std::vector<std::uint8_t> m_buffer;  // tile data not yet written, from m_buffer_at
    std::uint64_t m_buffer_at = 0;       // offset in the tile data section
    std::uint64_t m_data_length = 0;
    std::uint64_t m_tiles = 0;
    std::uint64_t m_unique = 0;
    std::vector<TileId> m_absent;
    ArchiveExtent m_extent;
    TileKindTally m_kinds;
    VectorLayers m_layers;
    TileBody m_scratch;
};

/// A directory in the PMTiles form before compression: the entry count, then the TileID
/// deltas, the run lengths, the lengths and the offsets (0 for one that follows the entry
/// before), each a varint.
std::string pmtiles_directory_bytes(const PmtilesWriter::Entry* entries, std::size_t count);

/// `data` gzip-compressed; errors are zlib's.
[[nodiscard]] Result<std::string> gzip_bytes(const std::string& data);

}  // namespace tolmir
