#pragma once

// Maps a TOML document onto records: typed values with errors at their place in the file, and
// tables whose unknown keys that look like slips on known ones get a hint.

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tolmir::detail {

// A problem found while mapping the document: where it lies and what is wrong.
struct Problem {
    toml::source_region where;
    std::string what;
};

template <class T>
using Mapped = tl::expected<T, Problem>;

tl::unexpected<Problem> problem(const toml::source_region& where, std::string what);

/// The description of a problem: its line and column, the line with the spot underlined, and
/// what is wrong. Columns count code points, as the reader's positions do.
std::string describe(std::string_view text, const toml::source_region& where,
                     std::string_view what);

/// "invalid type for `{key}`: found {kind}, expected {expected}", at the node.
tl::unexpected<Problem> wrong_kind(std::string_view key, const toml::node& node,
                                   std::string_view expected);

Mapped<std::string> read_text(std::string_view key, const toml::node& node);
/// A text that reaches a path, a URL or a header, where a NUL would end it early.
Mapped<std::string> read_text_without_nul(std::string_view key, const toml::node& node);
/// A float, or an integer taken as one.
Mapped<double> read_float(std::string_view key, const toml::node& node);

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

/// One entry of a table: its key, its value, where it starts and where its key is.
struct Entry {
    std::string_view key;
    const toml::node* node;
    toml::source_position at;
    toml::source_region key_where;
};

/// The entries of a table in the order they appear in the file (the table itself keeps them
/// sorted by key).
std::vector<Entry> in_file_order(const toml::table& table);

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

/// Maps a table onto a record: its known keys in file order, unknown keys ignored (a near miss
/// of a known key gets a warning), then the first missing required field in field order, with
/// the near miss that was probably meant as that field.
Mapped<void> map_table(const toml::table& table, std::span<const Field> fields,
                       const TableContext& context);

}  // namespace tolmir::detail
