#include "tolmir/config/toml_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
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
    explicit Scanner(std::string_view text) : m_text(text) {
        // The reader skips a byte order mark at the start.
        if (m_text.substr(0, 3) == "\xEF\xBB\xBF") m_pos = m_line_start = 3;
    }

    std::optional<UnsafeToml> run() {
        while (!at_end() && !m_problem) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\r') {
                advance();
            } else if (c == '\n') {
                advance();
                if (m_open.empty()) m_want = Want::key_or_header;
            } else if (c == '#') {
                m_pos = std::min(m_text.find('\n', m_pos), m_text.size());
            } else if (m_want == Want::key_or_header) {
                c == '[' ? header() : key_value(m_table_depth);
            } else if (m_want == Want::key && c == '}') {
                // An empty inline table, or one after a trailing comma.
                close();
            } else if (m_want == Want::key) {
                key_value(m_open.empty() ? m_table_depth : m_open.back().depth);
            } else {
                value_part();
            }
        }
        return std::move(m_problem);
    }

  private:
    enum class Want { key_or_header, key, value };

    // An open array or inline table: its node's depth, and the depth its next value gets.
    struct Open {
        bool inline_table;
        std::size_t depth;
        std::size_t child;
    };

    // A place in the text; its column is counted only when a problem is reported there.
    struct Mark {
        std::size_t pos;
        std::size_t line;
        std::size_t line_start;
    };

    bool at_end() const { return m_pos >= m_text.size(); }
    char peek(std::size_t ahead = 0) const {
        return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
    }
    bool looking_at(std::string_view s) const { return m_text.substr(m_pos, s.size()) == s; }
    static bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

    void advance(std::size_t n = 1) {
        for (; n > 0 && !at_end(); --n, ++m_pos) {
            if (m_text[m_pos] == '\n') {
                ++m_line;
                m_line_start = m_pos + 1;
            }
        }
    }

    Mark here() const { return Mark{m_pos, m_line, m_line_start}; }

    // Records the first problem, placed as the reader counts: lines by '\n', columns in code
    // points.
    void fail(const Mark& at, std::string what) {
        if (m_problem) return;
        std::size_t column = 1;
        for (std::size_t i = at.line_start; i < at.pos; ++i) {
            if ((static_cast<unsigned char>(m_text[i]) & 0xC0u) != 0x80u) ++column;
        }
        m_problem = UnsafeToml{at.line, column, std::move(what)};
    }

    // The code point that starts here, for a message (U+FFFD when it is not valid UTF-8).
    char32_t code_point() const {
        const auto lead = static_cast<unsigned char>(peek());
        const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (size == 0) return 0xFFFD;
        char32_t cp = lead & (0x7Fu >> size);
        for (std::size_t i = 1; i < size; ++i) {
            const auto next = static_cast<unsigned char>(peek(i));
            if ((next & 0xC0u) != 0x80u) return 0xFFFD;
            cp = (cp << 6) | (next & 0x3Fu);
        }
        return cp;
    }

    // The reader's test for whitespace reaches undefined behaviour for many non-ASCII code
    // points (toml++ 3.3's is_non_ascii_horizontal_whitespace), and it applies that test to
    // every character outside strings and comments.
    void outside_strings_must_be_ascii() {
        fail(here(), fmt::format("unexpected character U+{:04X}: outside strings and comments "
                                 "TOML allows only ASCII",
                                 static_cast<std::uint32_t>(code_point())));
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

    // A run of characters that may form a bare key.
    void skip_bare_run() {
        while (!at_end() && is_bare(peek())) {
            if (!is_ascii(peek())) return outside_strings_must_be_ascii();
            advance();
        }
    }

    // After a backslash in a multi-line basic string. A line-ending backslash trims the
    // whitespace and line breaks after it, testing each character with the reader's
    // whitespace test, up to the first that is not whitespace; another backslash escapes one
    // character.
    void skip_escape_in_multi_line_string() {
        const auto backslash = here();
        advance();
        const char next = peek();
        if (next != ' ' && next != '\t' && next != '\r' && next != '\n') {
            if (!is_ascii(next)) {
                fail(here(), "invalid escape sequence in a multi-line string");
            }
            advance();
            return;
        }
        while (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n') advance();
        if (!at_end() && !is_ascii(peek())) {
            fail(backslash, fmt::format("the TOML reader cannot continue a multi-line string "
                                        "with U+{:04X} after a line-ending backslash; write "
                                        "the character as an escape or on the backslash's line",
                                        static_cast<std::uint32_t>(code_point())));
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
            while (!at_end() && !m_problem) {
                if (basic && peek() == '\\') {
                    skip_escape_in_multi_line_string();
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
        while (!m_problem) {
            skip_blanks();
            if (peek() == '"' || peek() == '\'') {
                skip_string();
            } else if (!at_end() && is_bare(peek())) {
                skip_bare_run();
            } else {
                break;
            }
            ++parts;
            skip_blanks();
            if (peek() != '.') break;
            advance();
        }
        return parts;
    }

    void too_deep(const Mark& at) {
        fail(at, fmt::format("tables, arrays and dotted keys nest more than {} levels deep",
                             max_toml_depth));
    }

    // `[a.b]` or `[[a.b]]`: the table of the key-values that follow.
    void header() {
        const auto start = here();
        advance(peek(1) == '[' ? 2 : 1);
        const auto parts = key_parts();
        if (parts > max_toml_key_parts) {
            return fail(start,
                        fmt::format("table header with more than {} parts", max_toml_key_parts));
        }
        m_table_depth = 2 * parts;
        m_top_child = m_table_depth + 1;
        // The rest of the line is read as a value would be: only a comment belongs there.
        m_want = Want::value;
    }

    // `a.b.c = value` in a table whose node lies at `base`.
    void key_value(std::size_t base) {
        const auto start = here();
        const auto parts = key_parts();
        if (parts > max_toml_key_parts) {
            return fail(start,
                        fmt::format("dotted key with more than {} parts", max_toml_key_parts));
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
    }

    void close() {
        if (!m_open.empty()) m_open.pop_back();
        m_want = Want::value;
        advance();
    }

    // One step through a value: a string, a bracket, a comma, or a run of other characters.
    void value_part() {
        const char c = peek();
        if (c == '"' || c == '\'') {
            skip_string();
        } else if (c == '[' || c == '{') {
            if (m_open.size() >= max_toml_value_nesting) {
                return fail(here(), fmt::format("arrays and inline tables nest more than {} deep",
                                                max_toml_value_nesting));
            }
            const auto depth = m_open.empty() ? m_top_child : m_open.back().child;
            const bool table = c == '{';
            // An array's elements lie a level below it, and a scalar one is not checked
            // when it is read; an inline table's values get their depth from their keys.
            if (depth + (table ? 0 : 1) > max_toml_depth) return too_deep(here());
            m_open.push_back(Open{table, depth, depth + 1});
            m_want = table ? Want::key : Want::value;
            advance();
        } else if (c == ']' || c == '}') {
            close();
        } else if (c == ',') {
            m_want = !m_open.empty() && m_open.back().inline_table ? Want::key : Want::value;
            advance();
        } else {
            skip_value_token();
        }
    }

    // A value that is not a string, an array or an inline table: a number, a date, a boolean.
    // The reader looks ahead over its characters up to a value terminator, testing each one
    // with its whitespace test, and only then finds what is wrong with them (a quote, a
    // bracket, an '='): the token runs that far here too, and its brackets do not count since
    // the reader refuses the value.
    void skip_value_token() {
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' ||
                c == ',' || c == '#') {
                return;
            }
            if (!is_ascii(c)) return outside_strings_must_be_ascii();
            advance();
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
    std::size_t m_line_start = 0;
    Want m_want = Want::key_or_header;
    std::size_t m_table_depth = 0;
    std::size_t m_top_child = 0;
    std::vector<Open> m_open;
    std::optional<UnsafeToml> m_problem;
};

}  // namespace

std::optional<UnsafeToml> find_unsafe_toml(std::string_view text) { return Scanner(text).run(); }

}  // namespace tolmir
