// Vector tiles built by hand for the tests of the layers read from them: protobuf fields,
// Value messages, features and layers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolmir::testing {

/// A protobuf varint.
inline std::string varint(std::uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

/// A length-delimited field.
inline std::string field(unsigned number, const std::string& bytes) {
    return varint(number << 3 | 2) + varint(bytes.size()) + bytes;
}

/// A varint field.
inline std::string varint_field(unsigned number, std::uint64_t value) {
    return varint(number << 3) + varint(value);
}

/// Value messages: a string, a double, a uint, a sint (zigzag) and a bool.
inline std::string string_value(const std::string& s) { return field(1, s); }
inline std::string double_value() { return varint(3 << 3 | 1) + std::string(8, '\0'); }
inline std::string uint_value(std::uint64_t n) { return varint_field(5, n); }
inline std::string sint_value(std::int64_t n) {
    return varint_field(6, static_cast<std::uint64_t>((n << 1) ^ (n >> 63)));
}
inline std::string bool_value(bool b) { return varint_field(7, b ? 1 : 0); }

/// A Feature of these tags (pairs of key and value indexes), a point geometry.
inline std::string feature(const std::vector<std::uint32_t>& tags) {
    std::string packed;
    for (const auto tag : tags) packed += varint(tag);
    return field(2, packed) + varint_field(3, 1) + field(4, varint(9) + varint(2) + varint(2));
}

/// A Layer message: version 2, name, features, keys, values, extent 4096.
inline std::string layer(const std::string& name, const std::vector<std::string>& features,
                         const std::vector<std::string>& keys,
                         const std::vector<std::string>& values) {
    std::string out = varint_field(15, 2) + field(1, name);
    for (const auto& f : features) out += field(2, f);
    for (const auto& k : keys) out += field(3, k);
    for (const auto& v : values) out += field(4, v);
    return out + varint_field(5, 4096);
}

/// A Tile message of these layers.
inline std::string tile(const std::vector<std::string>& layers) {
    std::string out;
    for (const auto& l : layers) out += field(3, l);
    return out;
}

}  // namespace tolmir::testing
