/*
 * Writes a PMTiles version 3 archive through an open file descriptor, storing bodies with the same
 * bytes once. Tiles are planned first; write_tiles then sorts them by id, reads each body through
 * a callback and sends new bodies through a buffer to the file from byte 16384 on. finish puts the
 * metadata and any leaf directories behind the tile data, then the root directory and the header
 * into the space kept at the front. The entry list begins as the plan and is turned in place into
 * the archive's directory, so planning must be over before write_tiles, and write_tiles before
 * finish.
 */
#include "tolmir/export/pmtiles_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "tolmir/core/os_error.hpp"
#include "tolmir/export/archive_file.hpp"

namespace tolmir {

namespace {

constexpr std::size_t header_size = 127;
// The header and the root directory must lie within the first 16 KiB; the tile data starts
// right after them, so that it can be written before the directories are known.
constexpr std::uint64_t first_bytes = 16384;
constexpr std::uint64_t data_offset = first_bytes;
// Bodies gather in memory up to this size before one write. The size is checked after a body is
// added, so the buffer can pass it by nearly one body.
constexpr std::size_t flush_bytes = 1 << 20;
// Entries per leaf directory on the first try; write_directories doubles it until the root fits.
constexpr std::size_t first_leaf_size = 4096;

// The Hilbert curve's turn of a quadrant; unsigned wrap-around keeps the low bits right.
void rotate(std::uint64_t n, std::uint64_t& x, std::uint64_t& y, std::uint64_t rx,
            std::uint64_t ry) {
    if (ry != 0) return;
    if (rx == 1) {
        x = n - 1 - x;
        y = n - 1 - y;
    }
    std::swap(x, y);
}

// Tiles of all zooms below z: (4^z - 1) / 3.
std::uint64_t tiles_below(std::uint8_t z) { return ((std::uint64_t{1} << (2 * z)) - 1) / 3; }

// Seven bits a byte, lowest first, with the high bit set on each byte but the last: 300 becomes ac
// 02.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Little-endian whatever the host's byte order. A negative value is sign-extended by the cast, so
// its low bytes are its two's complement form.
template <class T>
void put_le(std::uint8_t* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

// Degrees in units of 1e-7, rounded. Longitude 180 gives 1800000000, which still fits a signed
// 32-bit integer.
std::int32_t e7(double degrees) { return static_cast<std::int32_t>(std::lround(degrees * 1e7)); }

}  // namespace

// The tile's place on the Hilbert curve of its zoom, after all tiles of lower zooms. On zoom 1 the
// curve visits 0/0, 0/1, 1/1, 1/0 (x/y), so 1/1/0 adds 3 to the one tile below and gets id 4. The
// zoom must stay under 32, or the shift in tiles_below reaches the width of its type.
std::uint64_t pmtiles_tile_id(const TileId& tile) {
    std::uint64_t x = tile.x;
    std::uint64_t y = tile.y;
    std::uint64_t d = 0;
    const std::uint64_t n = std::uint64_t{1} << tile.z;
    for (std::uint64_t s = n >> 1; s > 0; s >>= 1) {
        const std::uint64_t rx = (x & s) != 0 ? 1 : 0;
        const std::uint64_t ry = (y & s) != 0 ? 1 : 0;
        d += s * s * ((3 * rx) ^ ry);
        // Turning with the full n also flips bits at and above s, which does no harm: the later
        // steps test only lower bits.
        rotate(n, x, y, rx, ry);
    }
    return tiles_below(tile.z) + d;
}

// The inverse of pmtiles_tile_id. It finds the zoom whose id range holds the id, then builds x and
// y from the smallest square up, two bits of the rest at a time. Id 4 leaves t = 3 on zoom 1,
// which gives rx = 1, ry = 0 and so tile 1/1/0.
TileId pmtiles_tile(std::uint64_t tile_id) {
    std::uint8_t z = 0;
    while (z < pmtiles_max_zoom && tile_id >= tiles_below(static_cast<std::uint8_t>(z + 1))) ++z;
    std::uint64_t t = tile_id - tiles_below(z);
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    for (std::uint64_t s = 1; s < (std::uint64_t{1} << z); s <<= 1) {
        const std::uint64_t rx = 1 & (t / 2);
        const std::uint64_t ry = 1 & (t ^ rx);
        // Here the turn covers only the square of side s built so far, and must come before this
        // step's quadrant is added.
        rotate(s, x, y, rx, ry);
        x += s * rx;
        y += s * ry;
        t /= 4;
    }
    return TileId{z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

// Serialises a directory column by column: the count, id differences, run lengths, lengths,
// offsets. Entries must be in ascending id order, since a difference below zero would wrap into a
// huge number.
std::string pmtiles_directory_bytes(const PmtilesWriter::Entry* entries, std::size_t count) {
    std::string out;
    out.reserve(count * 6 + 8);
    put_varint(out, count);
    std::uint64_t last_id = 0;
    for (std::size_t i = 0; i < count; ++i) {
        put_varint(out, entries[i].tile_id - last_id);
        last_id = entries[i].tile_id;
    }
    for (std::size_t i = 0; i < count; ++i) put_varint(out, entries[i].run_length);
    for (std::size_t i = 0; i < count; ++i) put_varint(out, entries[i].length);
    for (std::size_t i = 0; i < count; ++i) {
        // An offset is written plus one, which leaves 0 to mean "right after the previous entry's
        // bytes". Offsets 0, 100, 0 with lengths of 100 are written as 1, 0, 1.
        const bool follows =
            i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
        put_varint(out, follows ? 0 : entries[i].offset + 1);
    }
    return out;
}

Result<std::string> gzip_bytes(const std::string& data) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return fail("gzip: cannot start the compressor");
    }
    // The buffer is sized for the worst case, so that a single deflate call with Z_FINISH can
    // complete the stream.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // The size is taken before deflateEnd, which is reached on failure too, so the compressor's
    // memory is released either way.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return fail(fmt::format("gzip: compression failed ({})", rc));
    return out;
}

/// Which entries hold which content: open addressing over 8-byte slots, each a 32-bit digest of
/// the content's hash and the index of the first entry that holds it (plus one; 0 is free). A
/// digest that matches is only a candidate: the bytes decide.
class PmtilesWriter::ContentIndex {
  public:
    /// Room for `expected` distinct bodies before the first growth.
    explicit ContentIndex(std::uint64_t expected) {
        // A power of two, so that a mask can stand in for a modulo, with at most 70% in use: 1000
        // expected bodies take 2048 slots, as 1024 would hold only 716.
        std::size_t slots = 1024;
        while (slots * 7 < expected * 10) slots *= 2;
        m_slots.assign(slots, 0);
    }

    /// The first entry for which `same(entry)` says true among those with the digest.
    template <class Same>
    Result<std::optional<std::uint32_t>> find(std::uint32_t digest, Same&& same) const {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t at = spread(digest) & mask;; at = (at + 1) & mask) {
            const std::uint64_t slot = m_slots[at];
            // A free slot ends the search: place takes the first free one on the same path and
            // nothing is ever removed, so no match can lie beyond it. The load limit ensures that
            // there is one.
            if (slot == 0) return std::optional<std::uint32_t>();
            if (static_cast<std::uint32_t>(slot >> 32) != digest) continue;
            const auto entry = static_cast<std::uint32_t>(slot) - 1;
            auto equal = same(entry);
            // Comparing can mean reading the file, so a failed read ends the search as an error,
            // not as "no match".
            if (!equal) return tl::unexpected(std::move(equal.error()));
            if (*equal) return std::optional<std::uint32_t>(entry);
        }
    }

    void insert(std::uint32_t digest, std::uint32_t entry) {
        if ((m_used + 1) * 10 > m_slots.size() * 7) grow();
        // The plus one must not carry into the digest's half; put_tile's limit on the number of
        // entries sees to that.
        place(m_slots, (std::uint64_t{digest} << 32) | (std::uint64_t{entry} + 1));
        ++m_used;
    }

  private:
    // Mixes the digest's bits before the mask picks some of them. find and place must both start
    // here, or stored slots would not be found again.
    static std::size_t spread(std::uint32_t digest) {
        return static_cast<std::size_t>((std::uint64_t{digest} * 0x9e3779b97f4a7c15ull) >> 20);
    }
    static void place(std::vector<std::uint64_t>& slots, std::uint64_t slot) {
        const std::size_t mask = slots.size() - 1;
        std::size_t at = spread(static_cast<std::uint32_t>(slot >> 32)) & mask;
        while (slots[at] != 0) at = (at + 1) & mask;
        slots[at] = slot;
    }
    void grow() {
        // Slots are placed anew, not copied, because a wider mask changes where each search
        // starts. The digest in the slot is enough for that, so no body is read.
        std::vector<std::uint64_t> bigger(m_slots.size() * 2, 0);
        for (const auto slot : m_slots) {
            if (slot != 0) place(bigger, slot);
        }
        m_slots.swap(bigger);
    }

    std::vector<std::uint64_t> m_slots;
    std::size_t m_used = 0;
};

// The header's tile type and compression. One kind gives its own pair; mixed kinds give type 0 and
// keep the compression only when all of them share it: PNG with JPEG gives {0, 1}, PNG with gzip
// gives {0, 0}.
PmtilesTileType pmtiles_tile_type(const TileKindTally& kinds) {
    const auto compression = [](TileBodyKind kind) -> std::uint8_t {
        switch (kind) {
            case TileBodyKind::gzip:
            case TileBodyKind::gzip_mvt:
                return 2;
            case TileBodyKind::unknown:
                return 0;
            default:
                return 1;
        }
    };
    if (kinds.kinds() > 1) {
        std::optional<std::uint8_t> shared;
        for (std::size_t i = 0; i < tile_body_kinds; ++i) {
            const auto kind = static_cast<TileBodyKind>(i);
            if (kinds.count(kind) == 0) continue;
            if (shared && *shared != compression(kind)) return {0, 0};
            shared = compression(kind);
        }
        return {0, shared.value_or(0)};
    }
    const TileBodyKind kind = kinds.majority();
    switch (kind) {
        case TileBodyKind::mvt:
        case TileBodyKind::gzip_mvt:
            return {1, compression(kind)};
        case TileBodyKind::png:
            return {2, 1};
        case TileBodyKind::jpeg:
            return {3, 1};
        case TileBodyKind::webp:
            return {4, 1};
        case TileBodyKind::avif:
            return {5, 1};
        default:
            return {0, compression(kind)};
    }
}

std::optional<std::string> mixed_kinds_warning(const TileKindTally& kinds,
                                               const std::string& what) {
    if (kinds.kinds() < 2) return std::nullopt;
    return fmt::format("the tiles are of mixed kinds ({}), {}", kinds.text(), what);
}

// Joins up to two notes, on unreadable tiles and on a list cut at its limits, with "; " between
// them; nothing when neither applies.
std::optional<std::string> vector_layers_warning(const VectorLayers& layers) {
    std::string text;
    if (layers.unreadable() > 0) {
        text = fmt::format(
            "vector tiles whose layers could not be read (cut short or damaged): {}; they are "
            "exported, and the archive's list of layers (vector_layers) leaves them out",
            layers.unreadable());
    }
    if (layers.capped()) {
        if (!text.empty()) text += "; ";
        text += fmt::format(
            "the list of layers (vector_layers) keeps at most {} layers, {} fields in each and "
            "names of at most {} bytes of UTF-8, and left out what passed that",
            VectorLayers::max_layers, VectorLayers::max_fields, VectorLayers::max_name_bytes);
    }
    if (text.empty()) return std::nullopt;
    return text;
}

// Rests on the kinds that write_tiles tallies, so it says nothing useful before that has run.
std::optional<std::string> PmtilesWriter::mixed_warning() const {
    return mixed_kinds_warning(m_kinds, "so the archive's tile type is unknown (0)");
}

PmtilesWriter::PmtilesWriter(int fd, std::filesystem::path path)
    : m_fd(fd), m_path(std::move(path)) {}

// Sets aside room for the entries; the number also limits the first size of the content index,
// which grows if it must.
void PmtilesWriter::reserve(std::uint64_t tiles) {
    m_entries.reserve(static_cast<std::size_t>(tiles));
    m_reserved = tiles;
}

void PmtilesWriter::plan(const TileId& tile, std::uint64_t size_hint) {
    // The length holds the hint until the body is read.
    const auto hint = static_cast<std::uint32_t>(std::min<std::uint64_t>(size_hint, UINT32_MAX));
    // Tiles may be planned in any order, as write_tiles sorts them. Offset and run length stay 0
    // until then.
    m_entries.push_back(Entry{pmtiles_tile_id(tile), 0, hint, 0});
}

// Compacts the list while reading it: finished entries go to the front at `kept`, which never
// passes `i`, so no planned entry is overwritten before its turn.
Result<void> PmtilesWriter::write_tiles(const ReadTile& read, const std::function<bool()>& stop) {
    std::sort(m_entries.begin(), m_entries.end(),
              [](const Entry& a, const Entry& b) { return a.tile_id < b.tile_id; });
    ContentIndex index(std::min<std::uint64_t>(m_reserved, m_entries.size()));
    std::size_t kept = 0;
    TileBody body;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        // Stopping returns success, but with the list not yet compacted and the buffer perhaps
        // unwritten. The caller must ask `stop` itself, and not go on to finish.
        if (i % 256 == 0 && stop && stop()) return {};
        const std::uint64_t tile_id = m_entries[i].tile_id;
        const TileId tile = pmtiles_tile(tile_id);
        auto found = read(tile, m_entries[i].length, body);
        if (!found) return tl::unexpected(std::move(found.error()));
        // An empty body counts as absent, so each entry written has a length above zero. put_tile
        // relies on this to tell a new body's offset from the last one's.
        if (!*found || body.empty()) {
            m_absent.push_back(tile);
            continue;
        }
        // Checked before put_tile, which narrows the length to 32 bits.
        if (body.size() > UINT32_MAX) {
            return fail(fmt::format("{}: tile {}/{}/{} is larger than 4 GiB, the format's limit",
                                    m_path.string(), tile.z, tile.x, tile.y));
        }
        if (auto put = put_tile(tile_id, body, index, kept); !put) return put;
        // Kinds, layers and extent take in only tiles that were stored, so the header describes
        // what the archive holds, not what was planned.
        const auto kind = tile_body_kind(body);
        m_kinds.add(kind);
        if (is_vector(kind)) m_layers.add(body, tile.z);
        m_extent.add(tile);
    }
    // Drops what is left of the plan behind the finished entries; the directories are built from
    // the whole list.
    m_entries.resize(kept);
    return flush();
}

Result<void> PmtilesWriter::put_tile(std::uint64_t tile_id, const TileBody& body,
                                     ContentIndex& index, std::size_t& kept) {
    const std::uint64_t hash = content_hash(body.data(), body.size());
    // Folds both halves of the hash into 32 bits. A collision costs only a comparison, as
    // same_content decides.
    const auto digest = static_cast<std::uint32_t>(hash ^ (hash >> 32));
    auto found =
        index.find(digest, [&](std::uint32_t e) { return same_content(m_entries[e], body); });
    if (!found) return tl::unexpected(std::move(found.error()));
    // Where a new body will lie, counted from the start of the tile data and including bytes still
    // in the buffer.
    std::uint64_t offset = m_data_length;
    const auto length = static_cast<std::uint32_t>(body.size());
    if (*found) {
        offset = m_entries[**found].offset;
    } else {
        m_buffer.insert(m_buffer.end(), body.begin(), body.end());
        m_data_length += length;
        ++m_unique;
        if (m_buffer.size() >= flush_bytes) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
    }
    ++m_tiles;
    if (kept > 0) {
        auto& last = m_entries[kept - 1];
        // Neighbouring ids with the same body share an entry: tiles 10, 11 and 12 become id 10
        // with run length 3. If 13 is absent, 14 gets its own entry with the same offset. A new
        // body has a new offset, so it never ends up here and misses its insert below.
        if (last.offset == offset && last.length == length &&
            last.tile_id + last.run_length == tile_id && last.run_length < UINT32_MAX) {
            ++last.run_length;
            return {};
        }
    }
    if (kept > UINT32_MAX - 2)
        return fail(m_path.string() + ": more entries than the format holds");
    m_entries[kept] = Entry{tile_id, offset, length, 1};
    // Only the first entry of a content is indexed; later ones point at the same bytes.
    if (!*found) index.insert(digest, static_cast<std::uint32_t>(kept));
    ++kept;
    return {};
}

Result<bool> PmtilesWriter::same_content(const Entry& entry, const TileBody& body) {
    if (entry.length != body.size()) return false;
    // Bodies enter the buffer whole and flush empties it whole, so a body lies either entirely in
    // memory or entirely in the file.
    if (entry.offset >= m_buffer_at) {
        const auto at = static_cast<std::size_t>(entry.offset - m_buffer_at);
        return std::memcmp(m_buffer.data() + at, body.data(), body.size()) == 0;
    }
    m_scratch.resize(body.size());
    std::size_t done = 0;
    while (done < body.size()) {
        const auto got = ::pread(m_fd, m_scratch.data() + done, body.size() - done,
                                 static_cast<off_t>(data_offset + entry.offset + done));
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 bytes means the file ends too soon; errno is not set then, so EIO stands in.
        if (got <= 0) return os_error(got < 0 ? errno : EIO, m_path);
        done += static_cast<std::size_t>(got);
    }
    return std::memcmp(m_scratch.data(), body.data(), body.size()) == 0;
}

Result<void> PmtilesWriter::flush() {
    if (m_buffer.empty()) return {};
    auto wrote =
        write_all_at(m_fd, m_buffer.data(), m_buffer.size(), data_offset + m_buffer_at, m_path);
    if (!wrote) return wrote;
    // Moves on only after the write succeeded; from here same_content looks for these bodies in
    // the file.
    m_buffer_at += m_buffer.size();
    m_buffer.clear();
    return {};
}

Result<void> PmtilesWriter::finish(const ArchiveNames& names) {
    nlohmann::json metadata = {{"name", names.name}, {"attribution", names.attribution}};
    // The layer list goes in only when the archive's type is vector tiles, not when vector tiles
    // are mixed with another kind.
    if (pmtiles_tile_type(m_kinds).type == 1) metadata["vector_layers"] = m_layers.json();
    // An archive name that is not UTF-8 is written with replacement characters.
    auto packed =
        gzip_bytes(metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!packed) return tl::unexpected(std::move(packed.error()));
    const std::uint64_t metadata_offset = data_offset + m_data_length;
    if (auto w = write_all_at(m_fd, packed->data(), packed->size(), metadata_offset, m_path); !w) {
        return w;
    }
    const std::uint64_t leaf_offset = metadata_offset + packed->size();
    std::uint64_t leaf_length = 0;
    // Must precede the truncation, which needs the leaf length; that stays 0 when the root holds
    // all entries.
    auto root = write_directories(leaf_offset, leaf_length);
    if (!root) return tl::unexpected(std::move(root.error()));
    // A try with smaller leaves may have written further than the final one; this cuts off its
    // remains.
    if (::ftruncate(m_fd, static_cast<off_t>(leaf_offset + leaf_length)) != 0) {
        return os_error(errno, m_path);
    }
    return write_header(*root, metadata_offset, packed->size(), leaf_offset, leaf_length,
                        m_extent.place(names.area));
}

Result<std::string> PmtilesWriter::write_directories(std::uint64_t leaf_offset,
                                                     std::uint64_t& leaf_length) {
    auto root = gzip_bytes(pmtiles_directory_bytes(m_entries.data(), m_entries.size()));
    // With the 127 bytes of the header, the compressed root may take up to 16257 bytes. If all
    // entries fit, there are no leaves.
    if (!root || header_size + root->size() <= first_bytes) return root;
    // Each try writes over the last one from the same offset. A million entries make 245 leaves of
    // 4096, then 123 of 8192, so the root shrinks until it fits.
    for (std::size_t leaf_size = first_leaf_size;; leaf_size *= 2) {
        std::vector<Entry> leaves;
        std::uint64_t at = 0;
        for (std::size_t first = 0; first < m_entries.size(); first += leaf_size) {
            const std::size_t count = std::min(leaf_size, m_entries.size() - first);
            auto leaf = gzip_bytes(pmtiles_directory_bytes(&m_entries[first], count));
            if (!leaf) return leaf;
            if (auto w = write_all_at(m_fd, leaf->data(), leaf->size(), leaf_offset + at, m_path);
                !w) {
                return tl::unexpected(std::move(w.error()));
            }
            leaves.push_back(
                Entry{m_entries[first].tile_id, at, static_cast<std::uint32_t>(leaf->size()), 0});
            at += leaf->size();
        }
        root = gzip_bytes(pmtiles_directory_bytes(leaves.data(), leaves.size()));
        if (!root || header_size + root->size() <= first_bytes) {
            leaf_length = at;
            return root;
        }
    }
}

Result<void> PmtilesWriter::write_header(const std::string& root, std::uint64_t metadata_offset,
                                         std::uint64_t metadata_length, std::uint64_t leaf_offset,
                                         std::uint64_t leaf_length, const ArchivePlace& place) {
    std::uint8_t h[header_size] = {};
    std::memcpy(h, "PMTiles", 7);
    h[7] = 3;
    // Eleven 64-bit numbers in the format's fixed order fill bytes 8 to 95. The last three differ
    // when bodies repeat: three neighbouring tiles with one body count as 3 tiles, 1 entry and 1
    // content.
    const std::uint64_t fields[] = {header_size, root.size(),      metadata_offset, metadata_length,
                                    leaf_offset, leaf_length,      data_offset,     m_data_length,
                                    m_tiles,     m_entries.size(), m_unique};
    for (std::size_t i = 0; i < std::size(fields); ++i) put_le(h + 8 + 8 * i, fields[i]);
    h[96] = 1;  // clustered: the bodies lie in TileID order
    h[97] = 2;  // directories and metadata gzip-compressed
    const auto kind = pmtiles_tile_type(m_kinds);
    h[98] = kind.compression;
    h[99] = kind.type;
    h[100] = m_extent.min_zoom();
    h[101] = m_extent.max_zoom();
    put_le(h + 102, e7(place.bounds.west));
    put_le(h + 106, e7(place.bounds.south));
    put_le(h + 110, e7(place.bounds.east));
    put_le(h + 114, e7(place.bounds.north));
    // The zoom that goes with the centre point, here the lowest one stored.
    h[118] = m_extent.min_zoom();
    put_le(h + 119, e7(place.center_lon));
    put_le(h + 123, e7(place.center_lat));
    // The root follows the header directly. The header is written last, so a new file does not
    // start with the format's name until everything it points to has been written.
    if (auto w = write_all_at(m_fd, root.data(), root.size(), header_size, m_path); !w) return w;
    return write_all_at(m_fd, h, header_size, 0, m_path);
}

}  // namespace tolmir
