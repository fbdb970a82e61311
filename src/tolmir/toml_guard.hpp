#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolmir {

/// The most parts a dotted key or a table header may have.
inline constexpr std::size_t max_toml_key_parts = 64;
/// The most arrays and inline tables that may be open inside one another.
inline constexpr std::size_t max_toml_value_nesting = 64;
/// The deepest a TOML document may nest. Each part of a dotted key is a level, each part of a
/// table header two (the part may name an array of tables and its element), and so is each
/// array and inline table.
inline constexpr std::size_t max_toml_depth = 128;

/// A structure of a TOML text that is too deep to hand to the TOML reader, which recurses
/// once per level while it parses, finishes and frees a document.
struct TomlNestingProblem {
    /// 1-based line, and column in code points, where the key, header or bracket begins.
    std::size_t line = 0;
    std::size_t column = 0;
    std::string what;
};

/// Scans a TOML text for dotted keys or table headers longer than `max_toml_key_parts`, for
/// arrays and inline tables nested beyond `max_toml_value_nesting` and for any nesting deeper
/// than `max_toml_depth`, reading strings and comments as TOML does, so
/// brackets and dots inside them do not count. The first problem, or nothing. For any text,
/// a document the reader builds from it nests no deeper than the scan allows.
std::optional<TomlNestingProblem> check_toml_nesting(std::string_view text);

}  // namespace tolmir
