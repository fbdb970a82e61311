/*
 * Turns a TOML configuration file into a `Config`, or into one error text, and derives a layer's
 * cache paths from it. `load_config` reads the file and passes its text to `load_config_text`,
 * which screens it, parses it and hands the root table to `read_config`. From there each table has
 * its own reader, which lists its keys as `Field`s tied to members of a local struct and lets
 * `map_table` fill them. The first error ends the reading and travels up with its source position,
 * which `describe` sets against the text. Warnings do not stop anything: the readers share one
 * list, which leaves inside the finished `Config`.
 */
#include "tolmir/config/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tolmir/config/toml_guard.hpp"
#include "tolmir/config/toml_map.hpp"
#include "tolmir/core/files.hpp"
#include "tolmir/core/os_error.hpp"
#include "tolmir/core/text.hpp"
#include "tolmir/core/utf8.hpp"

// Without exceptions toml++ returns a result object from `toml::parse` instead of throwing, and
// the `try` block in `load_config_text` would no longer fit.
static_assert(TOML_EXCEPTIONS, "load_config turns toml::parse_error into an error value");

namespace tolmir {

// With `cache_dir` "/var/cache" and layer "osm" this gives "/var/cache/osm". Names that came
// through `read_layers` hold no `/`, so an absolute name can only come from a caller's own
// argument.
std::filesystem::path Config::layer_cache_dir(const std::string& layer) const {
    // std::filesystem's operator/ is the POSIX join: an absolute name replaces the root, and a
    // separator is added only when the root is non-empty and does not already end in one.
    return std::filesystem::path(cache_dir) / layer;
}

std::string Config::layer_db_path(const std::string& layer) const {
    return (layer_cache_dir(layer) / "meta.db").string();
}

namespace {

using detail::describe;
using detail::Field;
using detail::in_file_order;
using detail::into;
using detail::map_table;
using detail::Mapped;
using detail::problem;
using detail::read_float;
using detail::read_text;
using detail::read_text_without_nul;
using detail::read_unsigned;
using detail::wrong_kind;

// ---- Reading the file ----------------------------------------------------------------------

// The whole file, or the read error's description.
tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    // A FIFO without a writer reads as empty instead of holding up the start.
    auto text = read_whole_file(path, ReadOptions{max_config_bytes, /*no_wait_for_writer=*/true});
    // Tested ahead of the general case, as the limit is this reader's own rule and gets its own
    // text. The shift by 20 turns bytes into whole MiB.
    if (!text && text.error().too_large) {
        return tl::unexpected(
            fmt::format("the file is larger than {} MiB", max_config_bytes >> 20));
    }
    if (!text) return tl::unexpected(os_error_text(text.error().sys_errno));
    // Checked before parsing, so a file in another encoding gets this message and not a syntax
    // error at some odd position.
    if (!is_utf8(*text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    // `*text` is an lvalue inside another expected type, so without the move the whole file would
    // be copied.
    return std::move(*text);
}

// How warnings name a layer's table: its key as TOML writes it, quoted unless it is bare.
std::string layer_table_name(std::string_view layer) {
    // The ranges are spelled out because TOML's bare keys are ASCII only, whatever the locale
    // says. An empty key is not bare and comes out as `[layers.""]`.
    const bool bare = !layer.empty() && std::all_of(layer.begin(), layer.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    if (bare) return fmt::format("[layers.{}]", layer);
    std::string quoted;
    for (const char c : layer) {
        // Quotes and backslashes are escaped before `escape_control` runs, so that nothing it adds
        // is escaped a second time. A key `a"b` becomes `[layers."a\"b"]`.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return fmt::format("[layers.\"{}\"]", escape_control(quoted));
}

Mapped<LayerConfig> read_layer(std::string_view key, const toml::node& node,
                               std::vector<std::string>& warnings) {
    const auto* table = node.as_table();
    if (table == nullptr) return wrong_kind(key, node, "table");
    LayerConfig layer;
    // The fields write into `layer` while `map_table` runs, so `layer` has to be declared first
    // and stay in place until then.
    const Field fields[] = {
        {"upstream_url", false, into("upstream_url", layer.upstream_url, read_text_without_nul)},
        {"fallback_upstream_url", true,
         into("fallback_upstream_url", layer.fallback_upstream_url, read_text_without_nul)},
    };
    if (auto mapped = map_table(*table, fields, {layer_table_name(key), warnings}); !mapped) {
        return tl::unexpected(mapped.error());
    }
    return layer;
}

// The name becomes one directory under `cache_dir`, and the tile server's paths are made the
// same way: a name that is no plain directory name would put a layer's files elsewhere
// (`..`, `/abs`, `a/../../b`), or share the cache root itself (``, `.`). A NUL would cut the
// path short, and other control characters have no place in a directory's name. Why the name
// is refused, or null.
const char* layer_name_fault(std::string_view name) {
    // NUL is below 0x20 too, so this test must come before the next one to keep its own message.
    if (name.find('\0') != std::string_view::npos) return "it holds a NUL character";
    if (std::any_of(name.begin(), name.end(), [](char c) {
            // Where `char` is signed, the bytes of a non-ASCII letter are negative and would pass
            // for control characters: 0xC3, the first byte of `é`, would be -61.
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        })) {
        return "it holds a control character";
    }
    if (name.find('/') != std::string_view::npos) {
        return "it holds `/`, and a layer's name is one directory under `cache_dir`";
    }
    // With `/` ruled out, these are the only names left that do not make a directory of their own;
    // `.osm` and `...` are ordinary names and pass.
    if (name.empty() || name == "." || name == "..") {
        return "it names no directory of its own under `cache_dir`";
    }
    return nullptr;
}

Mapped<std::map<std::string, LayerConfig>> read_layers(std::string_view key, const toml::node& node,
                                                       std::vector<std::string>& warnings) {
    const auto* table = node.as_table();
    if (table == nullptr) return wrong_kind(key, node, "table of layers");
    std::map<std::string, LayerConfig> layers;
    // A TOML table iterates by key, so the entries are put in file order first: with several
    // faulty layers, the one reported is the one nearest the top of the file. The resulting map is
    // sorted by name again.
    for (const auto& entry : in_file_order(*table)) {
        // The name is judged before the layer's content, and the error points at the key and not
        // at its value.
        if (const char* why = layer_name_fault(entry.key)) {
            return problem(entry.key_where, fmt::format("invalid layer name `{}`: {}",
                                                        escape_control(entry.key), why));
        }
        auto layer = read_layer(entry.key, *entry.node, warnings);
        if (!layer) return tl::unexpected(std::move(layer.error()));
        // The key is copied into a string of its own because the map outlives the parsed document.
        // TOML refuses duplicate keys, so `emplace` finds no earlier entry.
        layers.emplace(std::string(entry.key), std::move(*layer));
    }
    return layers;
}

// The number of tile tasks alive at once; 0 would leave a run waiting for a slot forever.
Mapped<std::size_t> read_parallelism(std::string_view key, const toml::node& node) {
    auto value = read_unsigned<std::size_t>(key, node);
    // Only a value that was read is compared; a read error falls through and is returned as it is.
    if (value && *value == 0) {
        return problem(node.source(),
                       fmt::format("invalid value for `{}`: 0, it must be at least 1", key));
    }
    return value;
}

Mapped<SeedConfig> read_seed(std::string_view key, const toml::node& node,
                             std::vector<std::string>& warnings) {
    const auto* table = node.as_table();
    if (table == nullptr) return wrong_kind(key, node, "table");
    SeedConfig seed;
    // `read_unsigned` is a template, so the lambda settles its width and gives `into` a plain
    // reader of key and node.
    const auto u8 = [](std::string_view k, const toml::node& n) {
        return read_unsigned<std::uint8_t>(k, n);
    };
    const auto u64 = [](std::string_view k, const toml::node& n) {
        return read_unsigned<std::uint64_t>(k, n);
    };
    const Field fields[] = {
        {"min_zoom", false, into("min_zoom", seed.min_zoom, u8)},
        {"max_zoom", false, into("max_zoom", seed.max_zoom, u8)},
        {"min_lat", false, into("min_lat", seed.min_lat, read_float)},
        {"max_lat", false, into("max_lat", seed.max_lat, read_float)},
        {"min_lon", false, into("min_lon", seed.min_lon, read_float)},
        {"max_lon", false, into("max_lon", seed.max_lon, read_float)},
        {"parallelism", false, into("parallelism", seed.parallelism, read_parallelism)},
        {"delay_ms", false, into("delay_ms", seed.delay_ms, u64)},
    };
    if (auto mapped = map_table(*table, fields, {"[seed]", warnings}); !mapped) {
        return tl::unexpected(mapped.error());
    }
    return seed;
}

Mapped<Config> read_config(const toml::table& root) {
    Config config;
    // An alias into `config`, so that messages from nested tables leave with it. When reading
    // fails, only the error is returned and the warnings gathered so far are dropped.
    auto& warnings = config.warnings;
    const auto u32 = [](std::string_view k, const toml::node& n) {
        return read_unsigned<std::uint32_t>(k, n);
    };
    const auto u64 = [](std::string_view k, const toml::node& n) {
        return read_unsigned<std::uint64_t>(k, n);
    };
    // `read_layers` takes the warning list as a third argument; the capture brings it down to the
    // two that a field's reader receives.
    const auto layers = [&warnings](std::string_view k, const toml::node& n) {
        return read_layers(k, n, warnings);
    };
    const auto seed = [&warnings](std::string_view k, const toml::node& n) {
        return read_seed(k, n, warnings);
    };
    const Field fields[] = {
        {"bind_addr", false, into("bind_addr", config.bind_addr, read_text)},
        {"cache_dir", false, into("cache_dir", config.cache_dir, read_text_without_nul)},
        {"max_cache_size_gb", false,
         into("max_cache_size_gb", config.max_cache_size_gb, read_float)},
        {"tile_ttl_days", false, into("tile_ttl_days", config.tile_ttl_days, u32)},
        {"user_agent", false, into("user_agent", config.user_agent, read_text_without_nul)},
        {"eviction_interval_secs", false,
         into("eviction_interval_secs", config.eviction_interval_secs, u64)},
        {"layers", false, into("layers", config.layers, layers)},
        {"seed", false, into("seed", config.seed, seed)},
    };
    if (auto mapped = map_table(root, fields, {"the top-level table", warnings}); !mapped) {
        return tl::unexpected(mapped.error());
    }
    return config;
}

}  // namespace

// Quotes a path for a message. A POSIX path is any run of bytes, so the text is taken one UTF-8
// sequence at a time, and what is invalid or unprintable as a control character is escaped: the
// bytes `a`, 0xFF, newline give `"a\xFF\n"`.
std::string quote_path(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        const auto n = utf8_sequence(s);
        // Zero means that no valid sequence starts here. One byte is then written as hex and
        // skipped, so decoding picks up again at the very next byte.
        if (n == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s.front()));
            s.remove_prefix(1);
            continue;
        }
        const auto c = static_cast<unsigned char>(s.front());
        if (n == 1) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\0':
                    out += "\\0";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += fmt::format("\\u{{{:x}}}", c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0) {
            // C1 control characters U+0080..U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[1]));
        } else {
            // Other valid sequences are copied whole. U+00A0, encoded C2 A0, is the first to land
            // here after the C1 range, whose second byte equals the code point.
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    return out + "\"";
}

Result<Config> load_config(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) {
        // Only a read failure names the path; errors from the text itself give a position in it.
        return fail(
            fmt::format("Failed to read config {}: {}", quote_path(path.native()), text.error()));
    }
    return load_config_text(*text);
}

Result<Config> load_config_text(std::string_view text) {
    // The reader recurses once per level of the document, so a deep one would overflow the
    // stack before the reader could refuse it; a few characters reach undefined behaviour in it.
    if (const auto unsafe = find_unsafe_toml(text)) {
        // Start and end are the same point, which gives this finding the region form that
        // `describe` also takes for parser errors.
        const toml::source_position at{static_cast<toml::source_index>(unsafe->line),
                                       static_cast<toml::source_index>(unsafe->column)};
        return fail(fmt::format("Failed to parse config: {}",
                                describe(text, toml::source_region{at, at, {}}, unsafe->what)));
    }

    // Declared outside the `try` because `read_config` walks its nodes afterwards. Only
    // `parse_error` becomes an error value; other exceptions, such as a failed allocation, pass
    // through to the caller.
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return fail(
            fmt::format("Failed to parse config: {}", describe(text, e.source(), e.description())));
    }

    auto config = read_config(root);
    if (!config) {
        return fail(fmt::format("Failed to parse config: {}",
                                describe(text, config.error().where, config.error().what)));
    }
    // An empty `layers` table reads without error in `read_layers`, so the demand for at least one
    // layer is made here, on the finished result.
    if (config->layers.empty()) return fail("Config must define at least one [[layers]] entry");
    return std::move(*config);
}

}  // namespace tolmir
