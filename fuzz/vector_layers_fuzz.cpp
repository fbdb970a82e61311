// Fuzzes the reader of vector tiles' layers with arbitrary bodies, as they are and gzipped.
// Beyond the sanitizers' checks, it holds the reader to its promises: a body it refuses is
// counted and leaves nothing behind, what it keeps stays within its bounds, and its list of
// layers is valid JSON with every type one of the three.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tolmir/export/vector_layers.hpp"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

std::string gzipped(const std::uint8_t* data, std::size_t size) {
    z_stream stream{};
    if (::deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    std::string out(::deflateBound(&stream, static_cast<uLong>(size)) + 32, '\0');
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = ::deflate(&stream, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? stream.total_out : 0);
    ::deflateEnd(&stream);
    return out;
}

void check_layers(const tolmir::VectorLayers& layers) {
    const auto json = layers.json();
    check(json.is_array() && json.size() <= tolmir::VectorLayers::max_layers);
    for (const auto& layer : json) {
        check(layer.at("minzoom") <= layer.at("maxzoom"));
        const auto& fields = layer.at("fields");
        check(fields.size() <= tolmir::VectorLayers::max_fields);
        for (const auto& [name, type] : fields.items()) {
            check(!name.empty() && name.size() <= tolmir::VectorLayers::max_name_bytes);
            check(type == "Number" || type == "Boolean" || type == "String");
        }
    }
    // Names were kept only when they are UTF-8: dumping them never throws.
    (void)json.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tolmir::VectorLayers layers;
    const std::span<const std::uint8_t> body(data, size);
    const bool read = layers.add(body, 3);
    check(layers.unreadable() == (read ? 0u : 1u));
    if (!read) check(layers.json().empty());
    const std::string packed = gzipped(data, size);
    if (!packed.empty()) {
        const std::span<const std::uint8_t> gz(reinterpret_cast<const std::uint8_t*>(packed.data()),
                                               packed.size());
        // The same bytes gzipped read alike, unless they are a gzip body themselves.
        const bool gz_read = layers.add(gz, 5);
        if (size < 2 || data[0] != 0x1f || data[1] != 0x8b) check(gz_read == read);
    }
    check_layers(layers);
    return 0;
}
