#include "tolmir/config/toml_map.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "tolmir/core/text.hpp"
#include "tolmir/core/utf8.hpp"

namespace tolmir::detail {

namespace {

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

}  // namespace

// ---- Describing a problem at its place in the file ------------------------------------------

tl::unexpected<Problem> problem(const toml::source_region& where, std::string what) {
    return tl::unexpected(Problem{where, std::move(what)});
}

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

tl::unexpected<Problem> wrong_kind(std::string_view key, const toml::node& node,
                                   std::string_view expected) {
    return problem(node.source(), fmt::format("invalid type for `{}`: found {}, expected {}", key,
                                              kind_name(node), expected));
}

Mapped<std::string> read_text(std::string_view key, const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return wrong_kind(key, node, "string");
}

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

// ---- Mapping tables -------------------------------------------------------------------------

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

}  // namespace tolmir::detail
