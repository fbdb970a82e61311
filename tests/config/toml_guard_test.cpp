#include "tolmir/config/toml_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolmir {
namespace {

std::string repeat(const std::string& part, std::size_t n, const std::string& separator = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : separator) + part;
    return out;
}

// `n` parts of a dotted key.
std::string dotted(std::size_t n) { return repeat("a", n, "."); }

// Brackets and dots inside strings and comments, and a float's point, count for nothing;
// documents right at each limit pass.
TEST(UnsafeToml, AcceptsWhatTheReaderParsesSafely) {
    const std::string brackets = repeat("[{", 200);
    const std::string dots = repeat(".", 200);
    const std::string texts[] = {
        "",
        "bind_addr = \"127.0.0.1:8080\"\n[layers.osm]\nupstream_url = \"x\"\n",
        "a = \"" + brackets + dots + "\"\n",
        "a = '" + brackets + "\\'\n",  // a literal string ends at the first quote
        "a = \"\\\"" + brackets + "\"\n",
        "a = \"\"\"\n" + brackets + "\\\"\"\"" + dots + "\n\"\"\"\n",
        "a = '''\n" + brackets + "''\n" + dots + "'''''\n",
        "a = \"\"\"x\"\"\"\"\"\nb = 1 # " + brackets + "\n",
        "# " + brackets + dots + "\n[t] # " + brackets + "\n",
        "x = [1.5, 2.5, 1979-05-27T07:32:00.999-07:00, 1979-05-27 07:32:00, +inf, 0x1F.a]\n",
        // Non-ASCII text where TOML allows it, and a byte order mark where the reader skips it.
        "\xEF\xBB\xBF\"\xC3\xBC\" = '\xC3\xBC' # \xC3\xBC\nx = \"\"\"\xC3\xBC\\\"\xC3\xBC\"\"\"\n",
        "a = \"\"\"x \\\n  y\xC3\xBC\"\"\"\nb = '''\\\n\xC3\xBC'''\n",
        "[\"" + dotted(200) + "\".'" + brackets + "']\n",
        "\"" + dotted(200) + "\" = { 'k" + dots + "' = 1 }\n",
        dotted(64) + " = 1\n",
        "[" + dotted(64) + "]\n",
        "[[" + dotted(64) + "]]\n",
        "x = " + repeat("[", 64) + repeat("]", 64) + "\n",
        "x = " + repeat("{a = ", 64) + "1" + repeat("}", 64) + "\n",
        // 2 levels per header part, 1 per key part and 1 per bracket: 127 to the last array,
        // 128 to its element.
        "[" + dotted(30) + "]\n" + dotted(60) + " = " + repeat("[", 8) + "1" + repeat("]", 8),
        "[" + dotted(30) + "]\n" + dotted(60) + " = [{b.c = [[[{d = 1}]]]}]\n",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        const auto problem = find_unsafe_toml(text);
        EXPECT_FALSE(problem) << problem->line << ":" << problem->column << " " << problem->what;
    }
}

TEST(UnsafeToml, RefusesDeepDocumentsAtTheirPlace) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t line;
        std::size_t column;
        std::string what;
    };
    const std::string parts = "more than 64 parts";
    const std::string deep = "nest more than 128 levels deep";
    const std::string nested = "arrays and inline tables nest more than 64 deep";
    const Case cases[] = {
        {"dotted key", "x = 1\n" + dotted(65) + " = 1\n", 2, 1, "dotted key with " + parts},
        {"the fuzzed key", dotted(50000) + " = 1\n", 1, 1, "dotted key with " + parts},
        {"quoted parts count", "\"a\" . 'b' . " + dotted(63) + " = 1\n", 1, 1,
         "dotted key with " + parts},
        {"table header", "[" + dotted(65) + "]\n", 1, 1, "table header with " + parts},
        {"array of tables header", "  [[" + dotted(65) + "]]\n", 1, 3,
         "table header with " + parts},
        {"key of an inline table", "x = { y = 1, " + dotted(65) + " = 2 }\n", 1, 14,
         "dotted key with " + parts},
        {"arrays", "x = " + repeat("[", 65) + "\n", 1, 69, nested},
        {"inline tables", "x = " + repeat("{a=", 65) + "\n", 1, 5 + 64 * 3, nested},
        {"arrays across lines", "x = [\n" + repeat("[\n", 64), 65, 1, nested},
        {"header and key", "[" + dotted(33) + "]\n" + dotted(64) + " = 1\n", 2, 1, deep},
        {"header, key and brackets",
         "[" + dotted(32) + "]\n" + dotted(60) + " = " + repeat("[", 5) + "1" + repeat("]", 5), 2,
         127, deep},
        {"header, key and an inline table",
         "[" + dotted(30) + "]\n" + dotted(60) + " = [{b.c = [[[{d = {e = {f = 1}}}]]]}]\n", 2, 145,
         deep},
        {"dotted keys of nested inline tables",
         "x = " + repeat("{" + dotted(8) + " = ", 16) + "1\n", 1, 4 + 15 * 19 + 2, deep},
        // Positions count lines inside multi-line strings and columns in code points.
        {"after a multi-line string",
         "s = \"\"\"\n[[[\n\"\"\"\n\"\xC3\xA9\" = 1\n\"\xC3\xA9\xC3\xA9\"." + dotted(64) + " = 1\n",
         5, 1, "dotted key with " + parts},
        {"after a wide character", "k = \"\xE2\x80\x94\", " + repeat("[", 66), 1, 74, nested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = find_unsafe_toml(c.text);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->line, c.line);
        EXPECT_EQ(problem->column, c.column);
        EXPECT_NE(problem->what.find(c.what), std::string::npos) << problem->what;
    }
}

// Characters that reach undefined behaviour in the reader's whitespace test.
TEST(UnsafeToml, RefusesCharactersTheReaderMishandles) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t line;
        std::size_t column;
        std::string what;
    };
    const std::string outside = "outside strings and comments TOML allows only ASCII";
    const std::string continued = "cannot continue a multi-line string with U+00FC";
    const Case cases[] = {
        {"in a bare key", "k\xC3\xBC = 1\n", 1, 2, "U+00FC: " + outside},
        {"after a quoted key", "'k' \xD0\xBA = 1\n", 1, 5, "U+043A: " + outside},
        {"in a table header", "[a.\xC3\xBC]\n", 1, 4, "U+00FC: " + outside},
        {"after a value", "x = 1\ny = true\xE3\x81\x82\n", 2, 9, "U+3042: " + outside},
        {"as a value", "x = [1, \xC2\xA0]\n", 1, 9, "U+00A0: " + outside},
        // The reader looks ahead over a value up to a terminator, quotes and all (found by
        // the fuzzer).
        {"in a quote that follows a value", "x = 1979-05-27\"a\xCA\x84\"\n", 1, 17,
         "U+0284: " + outside},
        {"in a quote that follows a number", "x = [1'\xC3\xBC']\n", 1, 8, "U+00FC: " + outside},
        {"a byte order mark inside", "x = 1\n\xEF\xBB\xBF", 2, 1, "U+FEFF: " + outside},
        {"not UTF-8", "x = \xFF\n", 1, 5, "U+FFFD: " + outside},
        {"after a line-ending backslash",
         "a = 1\ns = \"\"\"one \\\n\n   \xC3\xBC"
         "ber\"\"\"\n",
         2, 12, continued},
        {"after a backslash and blanks", "s = \"\"\"\\ \t\xC3\xBC\"\"\"", 1, 8, continued},
        {"escaped", "s = \"\"\"\\\xC3\xBC\"\"\"", 1, 9, "invalid escape sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = find_unsafe_toml(c.text);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->line, c.line);
        EXPECT_EQ(problem->column, c.column);
        EXPECT_NE(problem->what.find(c.what), std::string::npos) << problem->what;
    }
}

}  // namespace
}  // namespace tolmir
