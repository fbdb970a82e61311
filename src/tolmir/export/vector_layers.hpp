#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolmir {

/// The layers of an archive's vector tiles, read from their bodies for its `vector_layers`:
/// each layer's name, the lowest and highest zoom it appears at, and the fields its features
/// carry with their types ("Number", "Boolean" or "String"; a field met with several types is
/// "String"). Memory is bounded whatever the tiles hold: at most `max_layers` layers,
/// `max_fields` fields in each and `max_all_fields` in all, names of at most `max_name_bytes`
/// bytes of valid UTF-8 (longer or invalid ones are left out), and one inflated body at a time,
/// the room of an unusually large one given back after it.
class VectorLayers {
  public:
    static constexpr std::size_t max_layers = 1000;
    static constexpr std::size_t max_fields = 1000;
    static constexpr std::size_t max_all_fields = 100000;
    static constexpr std::size_t max_name_bytes = 256;
    /// Keys of one tile kept while it is read (16 bytes each), over all of its layers; the
    /// features' tags that name keys past them are passed over.
    static constexpr std::size_t max_tile_keys = 65536;
    /// A gzipped body that inflates past this many bytes is not read.
    static constexpr std::size_t max_inflated_bytes = std::size_t{32} << 20;

    /// Reads the layers of one MVT body, gzipped or not, of zoom `z`. False, and nothing of it
    /// kept, when it is no whole vector tile: a varint or a length that runs past its message,
    /// a tag pointing past the layer's keys or values, a layer without a name, gzip that is
    /// corrupt, cut short or inflates past `max_inflated_bytes`.
    bool add(std::span<const std::uint8_t> body, std::uint8_t z);

    /// The bodies `add` could not read.
    std::uint64_t unreadable() const { return m_unreadable; }
    /// True when a layer or a field was left out for a bound.
    bool capped() const { return m_capped; }
    /// The `vector_layers` array: one object per layer, by name, with id, description (empty),
    /// minzoom, maxzoom and fields.
    nlohmann::json json() const;

    /// Type bits of a field; several bits set make a "String".
    enum : std::uint8_t { string_type = 1, number_type = 2, boolean_type = 4 };

    /// What one layer of the body being read holds: its name, its keys, the types of its
    /// values, and for each key the types of the values that features pair it with. The views
    /// point into the body.
    struct Scan {
        std::string_view name;
        std::vector<std::string_view> keys;
        std::vector<std::uint8_t> values;
        std::vector<std::uint8_t> key_types;
        std::uint64_t all_keys = 0;
    };

  private:
    struct Layer {
        std::uint8_t min_zoom = 0;
        std::uint8_t max_zoom = 0;
        std::map<std::string, std::uint8_t, std::less<>> fields;
    };
    bool read_tile(std::span<const std::uint8_t> data);
    bool inflate(std::span<const std::uint8_t> body);
    void keep(std::uint8_t z);
    void release_large_room();

    std::map<std::string, Layer, std::less<>> m_layers;
    std::size_t m_all_fields = 0;
    std::uint64_t m_unreadable = 0;
    bool m_capped = false;
    struct Inflater;
    struct InflaterEnd {
        void operator()(Inflater* inflater) const;
    };
    std::unique_ptr<Inflater, InflaterEnd> m_inflater;  // one zlib stream, reset per body
    std::vector<std::uint8_t> m_inflated;               // room for the body inflated
    std::size_t m_inflated_size = 0;
    std::vector<Scan> m_scans;
    std::size_t m_scans_used = 0;
};

}  // namespace tolmir
