#include "tolmir/export/vector_layers.hpp"

#include <zlib.h>

#include <algorithm>
#include <string_view>

#include "tolmir/core/utf8.hpp"

namespace tolmir {

namespace {

using Bytes = std::span<const std::uint8_t>;

// One field of a protobuf message: its number, its wire type, and its value (a varint) or its
// bytes (length-delimited). Fixed-width fields are skipped over.
struct Field {
    std::uint64_t number = 0;
    unsigned wire = 0;
    std::uint64_t value = 0;
    Bytes bytes;
};

// The fields of one message, each checked to lie within its bytes: a varint has at most 10
// bytes, a length at most what is left. `bad` once anything runs past the end.
class Reader {
  public:
    explicit Reader(Bytes data) : m_data(data) {}

    bool varint(std::uint64_t& value) {
        value = 0;
        for (unsigned shift = 0; shift < 64 && m_at < m_data.size(); shift += 7) {
            const std::uint8_t byte = m_data[m_at++];
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0) return true;
        }
        m_bad = true;
        return false;
    }

    // The next field; false at the end of the bytes or on a fault (see `bad`).
    bool next(Field& field) {
        if (m_bad || m_at == m_data.size()) return false;
        std::uint64_t key = 0;
        if (!varint(key)) return false;
        field.number = key >> 3;
        field.wire = static_cast<unsigned>(key & 7);
        if (field.number == 0) return fail();
        switch (field.wire) {
            case 0:
                return varint(field.value);
            case 1:
                return skip(8);
            case 2: {
                std::uint64_t length = 0;
                if (!varint(length) || length > m_data.size() - m_at) return fail();
                field.bytes = m_data.subspan(m_at, static_cast<std::size_t>(length));
                m_at += static_cast<std::size_t>(length);
                return true;
            }
            case 5:
                return skip(4);
            default:
                return fail();
        }
    }

    bool bad() const { return m_bad; }
    bool done() const { return m_at == m_data.size(); }

  private:
    bool fail() {
        m_bad = true;
        return false;
    }
    bool skip(std::size_t n) {
        if (m_data.size() - m_at < n) return fail();
        m_at += n;
        return true;
    }

    Bytes m_data;
    std::size_t m_at = 0;
    bool m_bad = false;
};

std::string_view text_of(Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The type of a Value message by the field it sets: string_value (1) a String; float (2),
// double (3), int (4), uint (5) and sint (6) a Number; bool_value (7) a Boolean. 0 for none
// of them (an extension); false when the message is broken.
bool value_type(Bytes bytes, std::uint8_t& type) {
    Reader value(bytes);
    Field field;
    type = 0;
    while (value.next(field)) {
        if (field.number == 1) type = VectorLayers::string_type;
        if (field.number >= 2 && field.number <= 6) type = VectorLayers::number_type;
        if (field.number == 7) type = VectorLayers::boolean_type;
    }
    return !value.bad();
}

const char* type_name(std::uint8_t bits) {
    if (bits == VectorLayers::number_type) return "Number";
    if (bits == VectorLayers::boolean_type) return "Boolean";
    return "String";
}

bool fits_name(std::string_view name) {
    return !name.empty() && name.size() <= VectorLayers::max_name_bytes && is_utf8(name);
}

// A Layer message: name (1), features (2), keys (3), values (4). The features' tags (2, packed
// varints) are pairs of an index into the keys and one into the values, read in a second pass
// once the keys and values are known, since the fields may come in any order. Keys past
// `keys_left` (what the tile's bound leaves) are counted but not kept, and the tags that name
// them pass over.
bool read_layer(Bytes bytes, VectorLayers::Scan& scan, std::size_t& keys_left) {
    scan.name = {};
    scan.keys.clear();
    scan.values.clear();
    scan.all_keys = 0;
    bool named = false;
    Reader layer(bytes);
    Field field;
    while (layer.next(field)) {
        if (field.wire != 2) continue;
        if (field.number == 1) {
            scan.name = text_of(field.bytes);
            named = true;
        } else if (field.number == 3) {
            if (keys_left > 0) {
                scan.keys.push_back(text_of(field.bytes));
                --keys_left;
            }
            ++scan.all_keys;
        } else if (field.number == 4) {
            std::uint8_t type = 0;
            if (!value_type(field.bytes, type)) return false;
            scan.values.push_back(type);
        }
    }
    if (layer.bad() || !named) return false;
    scan.key_types.assign(scan.keys.size(), 0);
    Reader features(bytes);
    while (features.next(field)) {
        if (field.number != 2 || field.wire != 2) continue;
        Reader feature(field.bytes);
        Field tags_field;
        while (feature.next(tags_field)) {
            if (tags_field.number != 2 || tags_field.wire != 2) continue;
            Reader tags(tags_field.bytes);
            while (!tags.done()) {
                std::uint64_t key = 0;
                std::uint64_t value = 0;
                if (!tags.varint(key) || tags.done() || !tags.varint(value)) return false;
                if (key >= scan.all_keys || value >= scan.values.size()) return false;
                if (key >= scan.keys.size()) continue;
                scan.key_types[static_cast<std::size_t>(key)] |=
                    scan.values[static_cast<std::size_t>(value)];
            }
        }
        if (feature.bad()) return false;
    }
    return true;
}

}  // namespace

bool VectorLayers::add(Bytes body, std::uint8_t z) {
    const bool gzipped = body.size() >= 2 && body[0] == 0x1f && body[1] == 0x8b;
    if (gzipped && !inflate(body)) {
        ++m_unreadable;
        return false;
    }
    const bool read = read_tile(gzipped ? Bytes(m_inflated.data(), m_inflated_size) : body);
    if (read) keep(z);
    release_large_room();
    if (!read) ++m_unreadable;
    return read;
}

// What an unusually large body made room for is given back, so that one such body does not
// hold its peak for the rest of the run: the inflated bytes past 4 MiB, the scans past the
// first 64 and their lists past 4,096 entries.
void VectorLayers::release_large_room() {
    constexpr std::size_t large_bytes = std::size_t{4} << 20;
    constexpr std::size_t kept_scans = 64;
    constexpr std::size_t large_list = 4096;
    if (m_inflated.capacity() > large_bytes) {
        std::vector<std::uint8_t>().swap(m_inflated);
        m_inflated_size = 0;
    }
    if (m_scans.size() > kept_scans) m_scans.resize(kept_scans);
    for (auto& scan : m_scans) {
        if (scan.keys.capacity() > large_list) std::vector<std::string_view>().swap(scan.keys);
        if (scan.values.capacity() > large_list) std::vector<std::uint8_t>().swap(scan.values);
        if (scan.key_types.capacity() > large_list) {
            std::vector<std::uint8_t>().swap(scan.key_types);
        }
    }
}

// The Tile message's layers (field 3), each into a Scan; nothing is kept until all are read.
bool VectorLayers::read_tile(Bytes data) {
    m_scans_used = 0;
    std::size_t keys_left = max_tile_keys;
    Reader tile(data);
    Field field;
    while (tile.next(field)) {
        if (field.number != 3 || field.wire != 2) continue;
        // Layers past the bound are only framed: a tile of many tiny layers holds no more.
        if (m_scans_used == max_layers) {
            m_capped = true;
            continue;
        }
        if (m_scans_used == m_scans.size()) m_scans.emplace_back();
        if (!read_layer(field.bytes, m_scans[m_scans_used], keys_left)) return false;
        ++m_scans_used;
    }
    return !tile.bad();
}

void VectorLayers::keep(std::uint8_t z) {
    for (std::size_t i = 0; i < m_scans_used; ++i) {
        const Scan& scan = m_scans[i];
        if (scan.all_keys > scan.keys.size()) m_capped = true;
        auto found = m_layers.find(scan.name);
        if (found == m_layers.end()) {
            if (!fits_name(scan.name) || m_layers.size() == max_layers) {
                m_capped = true;
                continue;
            }
            found = m_layers.emplace(std::string(scan.name), Layer{z, z, {}}).first;
        }
        Layer& layer = found->second;
        layer.min_zoom = std::min(layer.min_zoom, z);
        layer.max_zoom = std::max(layer.max_zoom, z);
        for (std::size_t k = 0; k < scan.keys.size(); ++k) {
            if (scan.key_types[k] == 0) continue;
            auto field = layer.fields.find(scan.keys[k]);
            if (field == layer.fields.end()) {
                if (!fits_name(scan.keys[k]) || layer.fields.size() == max_fields ||
                    m_all_fields == max_all_fields) {
                    m_capped = true;
                    continue;
                }
                field = layer.fields.emplace(std::string(scan.keys[k]), 0).first;
                ++m_all_fields;
            }
            field->second |= scan.key_types[k];
        }
    }
}

struct VectorLayers::Inflater {
    z_stream stream{};
};

void VectorLayers::InflaterEnd::operator()(Inflater* inflater) const {
    ::inflateEnd(&inflater->stream);
    delete inflater;
}

// Every gzip member of the body inflated into m_inflated, which keeps its room from one body
// to the next, as the stream keeps its window (reset, not made anew: a body is small, the
// window 32 KiB); at most max_inflated_bytes.
bool VectorLayers::inflate(Bytes body) {
    if (body.size() > max_inflated_bytes) return false;
    if (!m_inflater) {
        auto made = std::unique_ptr<Inflater, InflaterEnd>(new Inflater);
        // A failed start leaves no state, which inflateEnd then passes over.
        if (::inflateInit2(&made->stream, 16 + MAX_WBITS) != Z_OK) return false;
        m_inflater = std::move(made);
    } else if (::inflateReset(&m_inflater->stream) != Z_OK) {
        return false;
    }
    z_stream& stream = m_inflater->stream;
    if (m_inflated.size() < 4 * body.size() + 4096) {
        m_inflated.resize(std::min(max_inflated_bytes, 4 * body.size() + 4096));
    }
    // zlib's next_in is not const, but inflate never writes through it.
    stream.next_in = const_cast<Bytef*>(body.data());
    stream.avail_in = static_cast<uInt>(body.size());
    std::size_t out = 0;
    while (true) {
        if (out == m_inflated.size()) {
            if (out == max_inflated_bytes) return false;
            m_inflated.resize(std::min(max_inflated_bytes, 2 * out));
        }
        stream.next_out = m_inflated.data() + out;
        stream.avail_out = static_cast<uInt>(m_inflated.size() - out);
        const int rc = ::inflate(&stream, Z_NO_FLUSH);
        out = m_inflated.size() - stream.avail_out;
        if (rc == Z_STREAM_END) {
            if (stream.avail_in == 0) break;
            if (::inflateReset(&stream) != Z_OK) return false;
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream.avail_out == 0)) {
            // The body ended inside a member, or it is corrupt.
            return false;
        }
    }
    m_inflated_size = out;
    return true;
}

nlohmann::json VectorLayers::json() const {
    auto layers = nlohmann::json::array();
    for (const auto& [name, layer] : m_layers) {
        auto fields = nlohmann::json::object();
        for (const auto& [field, bits] : layer.fields) fields[field] = type_name(bits);
        layers.push_back({{"id", name},
                          {"description", ""},
                          {"minzoom", layer.min_zoom},
                          {"maxzoom", layer.max_zoom},
                          {"fields", std::move(fields)}});
    }
    return layers;
}

}  // namespace tolmir
