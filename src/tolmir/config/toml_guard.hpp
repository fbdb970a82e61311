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

/// A place in a TOML text that the TOML reader must not be given, and why.
struct UnsafeToml {
    /// 1-based line, and column in code points, where the key, header, bracket or character is.
    std::size_t line = 0;
    std::size_t column = 0;
    std::string what;
};

/// Scans a TOML text for what the TOML reader (toml++ 3.3) cannot take safely, reading strings
/// and comments as TOML does so that brackets and dots inside them do not count:
/// - nesting that would overflow the stack, since the reader recurses once per level while it
///   parses, finishes and frees a document: dotted keys or table headers of more than
///   `max_toml_key_parts` parts, arrays and inline tables nested beyond
///   `max_toml_value_nesting`, or any nesting deeper than `max_toml_depth`;
/// - characters that reach undefined behaviour in the reader's whitespace test: a non-ASCII
///   character outside strings and comments (which TOML forbids there anyway), and one that
///   follows a line-ending backslash in a multi-line string.
/// The first problem, or nothing. For any text that passes, a document the reader builds from
/// it nests no deeper than `max_toml_depth`.
std::optional<UnsafeToml> find_unsafe_toml(std::string_view text);

}  // namespace tolmir
