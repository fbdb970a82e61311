/*
 * Builds the text of a TOML configuration from a struct of test values and writes it to a file.
 * text() puts the pieces in the order TOML needs, passing strings through toml_string, layer names
 * through toml_key and the seed's coordinates through toml_float, so that quotes or odd characters
 * in a test's values still give valid TOML.
 */
#include "support/config_fixture.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/temp_dir.hpp"

namespace tolmir::testing {

namespace {

// A float that reads back as the same double: the shortest exact form, with a point so that
// TOML takes it as a float.
std::string toml_float(double value) {
    std::string text = fmt::format("{}", value);
    // 47.0 is formatted as "47" and becomes "47.0", while 8.5 already has its point. The letters
    // leave exponents such as "1e-07", and "inf" and "nan", as they are.
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

// A key as TOML writes it: bare when it can be, quoted otherwise.
std::string toml_key(std::string_view key) {
    // "osm" stays bare. A name such as "a.b" has to be quoted, or TOML would read it as table b
    // inside table a.
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    return bare ? std::string(key) : toml_string(key);
}

}  // namespace

SeedConfig ConfigFixture::default_seed() {
    SeedConfig seed;
    seed.min_zoom = 0;
    seed.max_zoom = 2;
    seed.min_lat = 47.0;
    seed.max_lat = 47.5;
    seed.min_lon = 8.0;
    seed.max_lon = 8.5;
    seed.parallelism = 2;
    seed.delay_ms = 0;
    return seed;
}

std::string ConfigFixture::text() const {
    // The top-level keys must come before the first table header, since a key after a header
    // belongs to that table.
    std::string text = fmt::format(
        "bind_addr = \"127.0.0.1:8080\"\n"
        "cache_dir = {}\n"
        "max_cache_size_gb = {}\n"
        "tile_ttl_days = {}\n"
        "user_agent = {}\n"
        "eviction_interval_secs = 3600\n",
        toml_string(cache_dir), max_cache_size_gb, tile_ttl_days, toml_string(user_agent));
    for (const auto& layer : layers) {
        text += fmt::format("\n[layers.{}]\nupstream_url = {}\n", toml_key(layer.name),
                            toml_string(layer.upstream_url));
        if (layer.fallback_upstream_url) {
            text += fmt::format("fallback_upstream_url = {}\n",
                                toml_string(*layer.fallback_upstream_url));
        }
    }
    text += fmt::format(
        "\n[seed]\n"
        "min_zoom = {}\n"
        "max_zoom = {}\n"
        "min_lat = {}\n"
        "max_lat = {}\n"
        "min_lon = {}\n"
        "max_lon = {}\n"
        "parallelism = {}\n"
        "delay_ms = {}\n",
        seed.min_zoom, seed.max_zoom, toml_float(seed.min_lat), toml_float(seed.max_lat),
        toml_float(seed.min_lon), toml_float(seed.max_lon), seed.parallelism, seed.delay_ms);
    return text + extra;
}

void write_config(const std::filesystem::path& path, const ConfigFixture& fixture) {
    write_file(path, fixture.text());
}

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{:04X}", byte);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace tolmir::testing
