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
#include "tolmir/core/files.hpp"
#include "tolmir/core/os_error.hpp"
#include "tolmir/core/redact.hpp"
#include "tolmir/core/utf8.hpp"

static_assert(TOML_EXCEPTIONS, "load_config turns toml::parse_error into an error value");

namespace tolmir {

std::filesystem::path Config::layer_cache_dir(const std::string& layer) const {
    // std::filesystem's operator/ is the POSIX join: an absolute name replaces the root, and a
    // separator is added only when the root is non-empty and does not already end in one.
    return std::filesystem::path(cache_dir) / layer;
}

std::string Config::layer_db_path(const std::string& layer) const {
    return (layer_cache_dir(layer) / "meta.db").string();
}

namespace {

// ---- Reading the file ----------------------------------------------------------------------

// The whole file, or the read error's description.
tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    // A FIFO without a writer reads as empty instead of holding up the start.
    auto text = read_whole_file(path, ReadOptions{max_config_bytes, /*no_wait_for_writer=*/true});
    if (!text && text.error().too_large) {
        return tl::unexpected(
            fmt::format("the file is larger than {} MiB", max_config_bytes >> 20));
    }
    if (!text) return tl::unexpected(os_error_text(text.error().sys_errno));
    if (!is_utf8(*text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*text);
}

// ---- Describing a problem at its place in the file ------------------------------------------

// A problem found while mapping the document: where it lies and what is wrong.
struct Problem {
    toml::source_region where;
    std::string what;
};

template <class T>
using Mapped = tl::expected<T, Problem>;

tl::unexpected<Problem> problem(const toml::source_region& where, std::string what) {
    return tl::unexpected(Problem{where, std::move(what)});
}

// Line `number` (1-based) of `text`, without its line break; "" past the end.
std::string_view line_of(std::string_view text, std::size_t number) {
    for (std::size_t i = 1; i < number; ++i) {
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos) return {};
        text.remove_prefix(nl + 1);
    }
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

// The description of a problem: its line and column, the line with the spot underlined, and
// what is wrong. Columns count code points, as the reader's positions do.
std::string describe(std::string_view text, const toml::source_region& where,
                     std::string_view what) {
    const std::size_t line_no = std::max<std::size_t>(where.begin.line, 1);
    const std::size_t column = std::max<std::size_t>(where.begin.column, 1);
    const auto line = line_of(text, line_no);

    // The marker keeps the line's tabs so it stays under the spot.
    std::string marker;
    std::string_view rest = line;
    for (std::size_t i = 1; i < column && !rest.empty(); ++i) {
        marker += rest.front() == '\t' ? '\t' : ' ';
        rest.remove_prefix(std::max<std::size_t>(utf8_sequence(rest), 1));
    }
    // A spot within one line is underlined whole; one that spans lines (the whole document,
    // a multi-line array) gets a single mark where it starts.
    std::size_t width = 1;
    if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
        width = where.end.column - where.begin.column;
    }
    marker.append(width, '^');

    const std::string number = std::to_string(line_no);
    const std::string gutter(number.size(), ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}\n{}",
                       line_no, column, gutter, number, line, gutter, marker, what);
}

// ---- Mapping values -------------------------------------------------------------------------

std::string_view kind_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "local date";
        case toml::node_type::time:
            return "local time";
        case toml::node_type::date_time:
            return "datetime";
        default:
            return "nothing";
    }
}

tl::unexpected<Problem> wrong_kind(std::string_view key, const toml::node& node,
                                   std::string_view expected) {
    return problem(node.source(), fmt::format("invalid type for `{}`: found {}, expected {}", key,
                                              kind_name(node), expected));
}

Mapped<std::string> read_text(std::string_view key, const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return wrong_kind(key, node, "string");
}

// A text that reaches a path, a URL or a header, where a NUL would end it early.
Mapped<std::string> read_text_without_nul(std::string_view key, const toml::node& node) {
    auto text = read_text(key, node);
    if (text && text->find('\0') != std::string::npos) {
        return problem(node.source(),
                       fmt::format("invalid value for `{}`: it holds a NUL character", key));
    }
    return text;
}

Mapped<double> read_float(std::string_view key, const toml::node& node) {
    if (const auto* f = node.as_floating_point()) return f->get();
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    return wrong_kind(key, node, "float or integer");
}

// An unsigned field: a TOML integer from 0 to the largest value of `U` (at most 2^63 - 1,
// the largest TOML integer).
template <class U>
Mapped<U> read_unsigned(std::string_view key, const toml::node& node) {
    const auto* i = node.as_integer();
    if (i == nullptr) return wrong_kind(key, node, "integer");
    const std::int64_t value = i->get();
    constexpr auto max = std::numeric_limits<U>::max();
    if (value < 0 || static_cast<std::uint64_t>(value) > max) {
        return problem(
            node.source(),
            fmt::format("invalid value for `{}`: {} is out of range: expected a whole number "
                        "from 0 to {}",
                        key, value,
                        std::min<std::uint64_t>(max, std::numeric_limits<std::int64_t>::max())));
    }
    return static_cast<U>(value);
}

// ---- Near misses of known keys --------------------------------------------------------------

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits between two keys, letter case aside: insertions, deletions, substitutions and swaps of
// neighbours (the optimal string alignment distance), each counting one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t n = b.size();
    std::vector<std::size_t> before(n + 1), previous(n + 1), current(n + 1);
    for (std::size_t j = 0; j <= n; ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= n; ++j) {
            const bool same = fold(a[i - 1]) == fold(b[j - 1]);
            current[j] =
                std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) &&
                fold(a[i - 2]) == fold(b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[n];
}

// Whether an unknown key looks like a slip on `known`. The companion server's own keys share
// the file, so only close calls count: one edit, or two when the known key is long enough
// (5 letters or more) that two edits still leave most of it; a difference in letter case alone
// counts as one edit.
std::optional<std::size_t> near_miss(std::string_view unknown, std::string_view known) {
    if (unknown.size() > known.size() + 2 || known.size() > unknown.size() + 2) {
        return std::nullopt;
    }
    const auto distance = std::max<std::size_t>(edit_distance(unknown, known), 1);
    if (distance > (known.size() >= 5 ? 2 : 1)) return std::nullopt;
    return distance;
}

// ---- Mapping tables -------------------------------------------------------------------------

struct Entry {
    std::string_view key;
    const toml::node* node;
    toml::source_position at;
    toml::source_region key_where;
};

// The entries of a table in the order they appear in the file (the table itself keeps them
// sorted by key).
std::vector<Entry> in_file_order(const toml::table& table) {
    std::vector<Entry> entries;
    for (const auto& [key, node] : table) {
        const auto& at = key.source().begin ? key.source().begin : node.source().begin;
        entries.push_back(Entry{key.str(), &node, at, key.source()});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::pair(a.at.line, a.at.column) < std::pair(b.at.line, b.at.column);
    });
    return entries;
}

// One field of a record: its key, and how its value is taken into the record.
struct Field {
    std::string_view key;
    bool optional = false;
    std::function<Mapped<void>(const toml::node&)> read;
};

// Reads `value` into `target` with `reader`, as a field's `read` step.
template <class T, class Reader>
std::function<Mapped<void>(const toml::node&)> into(std::string_view key, T& target,
                                                    Reader reader) {
    return [key, &target, reader](const toml::node& node) -> Mapped<void> {
        auto value = reader(key, node);
        if (!value) return tl::unexpected(std::move(value.error()));
        target = std::move(*value);
        return {};
    };
}

// A table being mapped: how warnings name it ("[seed]"), and where they go.
struct TableContext {
    std::string name;
    std::vector<std::string>& warnings;
};

// Maps a table onto a record: its known keys in file order, unknown keys ignored (a near miss
// of a known key gets a warning), then the first missing required field in field order, with
// the near miss that was probably meant as that field.
Mapped<void> map_table(const toml::table& table, std::span<const Field> fields,
                       const TableContext& context) {
    std::vector<bool> seen(fields.size(), false);
    // For each field, the unknown key that came closest to it.
    std::vector<std::string_view> misses(fields.size());
    for (const auto& entry : in_file_order(table)) {
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&](const Field& f) { return f.key == entry.key; });
        if (field == fields.end()) {
            std::optional<std::size_t> best;
            std::size_t closest = 0;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const auto distance = near_miss(entry.key, fields[i].key);
                if (distance && (!best || *distance < *best)) best = distance, closest = i;
            }
            if (best) {
                context.warnings.push_back(fmt::format("unknown key `{}` in {}; did you mean `{}`?",
                                                       escape_control(entry.key), context.name,
                                                       fields[closest].key));
                if (misses[closest].empty()) misses[closest] = entry.key;
            }
            continue;
        }
        seen[static_cast<std::size_t>(field - fields.begin())] = true;
        if (auto read = field->read(*entry.node); !read) return read;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && !fields[i].optional) {
            std::string what = fmt::format("missing field `{}`", fields[i].key);
            if (!misses[i].empty()) {
                what += fmt::format(" (is `{}` a misspelling of it?)", escape_control(misses[i]));
            }
            return problem(table.source(), std::move(what));
        }
    }
    return {};
}

// How warnings name a layer's table: its key as TOML writes it, quoted unless it is bare.
std::string layer_table_name(std::string_view layer) {
    const bool bare = !layer.empty() && std::all_of(layer.begin(), layer.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    if (bare) return fmt::format("[layers.{}]", layer);
    std::string quoted;
    for (const char c : layer) {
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

Mapped<std::map<std::string, LayerConfig>> read_layers(std::string_view key, const toml::node& node,
                                                       std::vector<std::string>& warnings) {
    const auto* table = node.as_table();
    if (table == nullptr) return wrong_kind(key, node, "table of layers");
    std::map<std::string, LayerConfig> layers;
    for (const auto& entry : in_file_order(*table)) {
        // The name becomes a directory: a NUL would cut the path short.
        if (entry.key.find('\0') != std::string_view::npos) {
            return problem(entry.key_where,
                           fmt::format("invalid layer name `{}`: it holds a NUL character",
                                       escape_control(entry.key)));
        }
        auto layer = read_layer(entry.key, *entry.node, warnings);
        if (!layer) return tl::unexpected(std::move(layer.error()));
        layers.emplace(std::string(entry.key), std::move(*layer));
    }
    return layers;
}

// The number of tile tasks alive at once; 0 would leave a run waiting for a slot forever.
Mapped<std::size_t> read_parallelism(std::string_view key, const toml::node& node) {
    auto value = read_unsigned<std::size_t>(key, node);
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
    auto& warnings = config.warnings;
    const auto u32 = [](std::string_view k, const toml::node& n) {
        return read_unsigned<std::uint32_t>(k, n);
    };
    const auto u64 = [](std::string_view k, const toml::node& n) {
        return read_unsigned<std::uint64_t>(k, n);
    };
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

std::string quote_path(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        const auto n = utf8_sequence(s);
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
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    return out + "\"";
}

Result<Config> load_config(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) {
        return fail(
            fmt::format("Failed to read config {}: {}", quote_path(path.native()), text.error()));
    }
    return load_config_text(*text);
}

Result<Config> load_config_text(std::string_view text) {
    // The reader recurses once per level of the document, so a deep one would overflow the
    // stack before the reader could refuse it; a few characters reach undefined behaviour in it.
    if (const auto unsafe = find_unsafe_toml(text)) {
        const toml::source_position at{static_cast<toml::source_index>(unsafe->line),
                                       static_cast<toml::source_index>(unsafe->column)};
        return fail(fmt::format("Failed to parse config: {}",
                                describe(text, toml::source_region{at, at, {}}, unsafe->what)));
    }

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
    if (config->layers.empty()) return fail("Config must define at least one [[layers]] entry");
    return std::move(*config);
}

}  // namespace tolmir
