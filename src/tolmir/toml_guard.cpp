#include "tolmir/toml_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tolmir {

namespace {

// The scan follows TOML's lexical structure closely enough to find every key, header and
// bracket that the reader sees: strings and comments are skipped as TOML defines them, and
// everything else is read permissively (any other character may belong to a bare key or a
// value). Where the text is not valid TOML the reader stops at the first error, so whatever
// the scan makes of the rest can only count more levels, never fewer.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    std::optional<TomlNestingProblem> run() {
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\r') {
                advance();
            } else if (c == '\n') {
                advance();
                if (m_open.empty()) m_want = Want::key_or_header;
            } else if (c == '#') {
                m_pos = std::min(m_text.find('\n', m_pos), m_text.size());
            } else if (m_want == Want::key_or_header) {
                if (auto problem = c == '[' ? header() : key_value(m_table_depth)) return problem;
            } else if (m_want == Want::key) {
                // Inside an inline table; `}` here ends an empty one (or follows a trailing
                // comma).
                if (c == '}') {
                    close();
                } else if (auto problem =
                               key_value(m_open.empty() ? m_table_depth : m_open.back().depth)) {
                    return problem;
                }
            } else if (auto problem = value_part()) {
                return problem;
            }
        }
        return std::nullopt;
    }

  private:
    enum class Want { key_or_header, key, value };

    // An open array or inline table: its node's depth, and the depth its next value gets.
    struct Open {
        bool inline_table;
        std::size_t depth;
        std::size_t child;
    };

    bool at_end() const { return m_pos >= m_text.size(); }
    char peek(std::size_t ahead = 0) const {
        return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
    }
    bool looking_at(std::string_view s) const { return m_text.substr(m_pos, s.size()) == s; }

    void advance(std::size_t n = 1) {
        for (; n > 0 && !at_end(); --n, ++m_pos) {
            if (m_text[m_pos] == '\n') {
                ++m_line;
                m_line_start = m_pos + 1;
            }
        }
    }

    // A place in the text; its column is counted only when a problem is reported there.
    struct Mark {
        std::size_t pos;
        std::size_t line;
        std::size_t line_start;
    };
    Mark here() const { return Mark{m_pos, m_line, m_line_start}; }

    // The problem at `at`, placed as the reader counts: lines by '\n', columns in code points.
    TomlNestingProblem problem_at(const Mark& at, std::string what) const {
        std::size_t column = 1;
        for (std::size_t i = at.line_start; i < at.pos; ++i) {
            if ((static_cast<unsigned char>(m_text[i]) & 0xC0u) != 0x80u) ++column;
        }
        return TomlNestingProblem{at.line, column, std::move(what)};
    }

    static bool is_bare(char c) {
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
            case '\n':
            case '#':
            case '=':
            case '.':
            case ',':
            case '[':
            case ']':
            case '{':
            case '}':
            case '"':
            case '\'':
                return false;
            default:
                return true;
        }
    }

    // A string of any of TOML's four kinds, from its opening quote. An unterminated one runs
    // to the end of its line (single-line) or of the text (multi-line), where the reader
    // fails too.
    void skip_string() {
        const char quote = peek();
        const bool basic = quote == '"';
        const std::string_view triple = basic ? "\"\"\"" : "'''";
        if (looking_at(triple)) {
            advance(3);
            while (!at_end()) {
                if (basic && peek() == '\\') {
                    advance(2);
                } else if (looking_at(triple)) {
                    // Up to two quotes before the closing three belong to the string.
                    std::size_t quotes = 3;
                    while (quotes < 5 && peek(quotes) == quote) ++quotes;
                    advance(quotes);
                    return;
                } else {
                    advance();
                }
            }
            return;
        }
        advance();
        while (!at_end() && peek() != '\n') {
            const char c = peek();
            if (basic && c == '\\') {
                advance(peek(1) == '\n' ? 1 : 2);
            } else {
                advance();
                if (c == quote) return;
            }
        }
    }

    void skip_blanks() {
        while (peek() == ' ' || peek() == '\t') advance();
    }

    // The parts of a (possibly dotted) key, up to what follows it.
    std::size_t key_parts() {
        std::size_t parts = 0;
        while (true) {
            skip_blanks();
            if (peek() == '"' || peek() == '\'') {
                skip_string();
            } else if (!at_end() && is_bare(peek())) {
                while (!at_end() && is_bare(peek())) advance();
            } else {
                return parts;
            }
            ++parts;
            skip_blanks();
            if (peek() != '.') return parts;
            advance();
        }
    }

    TomlNestingProblem too_deep(const Mark& at) const {
        return problem_at(at, fmt::format("tables, arrays and dotted keys nest more than {} "
                                          "levels deep",
                                          max_toml_depth));
    }

    // `[a.b]` or `[[a.b]]`: the table of the key-values that follow.
    std::optional<TomlNestingProblem> header() {
        const auto start = here();
        advance(peek(1) == '[' ? 2 : 1);
        const auto parts = key_parts();
        if (parts > max_toml_key_parts) {
            return problem_at(
                start, fmt::format("table header with more than {} parts", max_toml_key_parts));
        }
        m_table_depth = 2 * parts;
        m_top_child = m_table_depth + 1;
        // The rest of the line is read as a value would be: only a comment belongs there.
        m_want = Want::value;
        return std::nullopt;
    }

    // `a.b.c = value` in a table whose node lies at `base`.
    std::optional<TomlNestingProblem> key_value(std::size_t base) {
        const auto start = here();
        const auto parts = key_parts();
        if (parts > max_toml_key_parts) {
            return problem_at(
                start, fmt::format("dotted key with more than {} parts", max_toml_key_parts));
        }
        // A missing key counts as one part, so that every bracket the scan keeps open lies
        // deeper than the one before and the stack of them stays within the limit.
        const auto depth = base + std::max<std::size_t>(parts, 1);
        if (depth > max_toml_depth) return too_deep(start);
        if (m_open.empty()) {
            m_top_child = depth;
        } else {
            m_open.back().child = depth;
        }
        if (peek() == '=') advance();
        m_want = Want::value;
        return std::nullopt;
    }

    void close() {
        if (!m_open.empty()) m_open.pop_back();
        m_want = Want::value;
        advance();
    }

    // One step through a value: a string, a bracket, a comma, or a run of other characters.
    std::optional<TomlNestingProblem> value_part() {
        const char c = peek();
        if (c == '"' || c == '\'') {
            skip_string();
        } else if (c == '[' || c == '{') {
            const auto depth = m_open.empty() ? m_top_child : m_open.back().child;
            if (m_open.size() >= max_toml_value_nesting) {
                return problem_at(here(), fmt::format("arrays and inline tables nest more than {} "
                                                      "deep",
                                                      max_toml_value_nesting));
            }
            const bool table = c == '{';
            // An array's elements lie a level below it, and a scalar one is not checked
            // when it is read.
            if (depth + (table ? 0 : 1) > max_toml_depth) return too_deep(here());
            // An inline table's values get their depth from their keys.
            m_open.push_back(Open{table, depth, depth + 1});
            m_want = table ? Want::key : Want::value;
            advance();
        } else if (c == ']' || c == '}') {
            close();
        } else if (c == ',') {
            m_want = !m_open.empty() && m_open.back().inline_table ? Want::key : Want::value;
            advance();
        } else {
            while (!at_end() && is_bare(peek())) advance();
            // A lone '.' or '=' in a value (a float's point is part of its run).
            if (!at_end() && (peek() == '.' || peek() == '=')) advance();
        }
        return std::nullopt;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
    std::size_t m_line_start = 0;
    Want m_want = Want::key_or_header;
    std::size_t m_table_depth = 0;
    std::size_t m_top_child = 0;
    std::vector<Open> m_open;
};

}  // namespace

std::optional<TomlNestingProblem> check_toml_nesting(std::string_view text) {
    return Scanner(text).run();
}

}  // namespace tolmir
