/*
 * Runs load_config on many configuration texts and checks either the Config it fills or the
 * wording and position of its error. Cases cut and recombine one valid text with `with` and
 * `without`; the fixture writes the result into a temporary directory and loads it from there.
 * Expected positions are mostly worked out from the case's own text through `line_number`, but a
 * few tests spell them out, so a line added to a shared part moves those numbers. Tests of reading
 * itself hand load_config a path directly: an absent file, a directory, a device, a FIFO or a
 * pipe. The last test reads no file and checks the paths derived from a Config built by hand.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolmir/config/config.hpp"

namespace tolmir {
namespace {

using testing::TempDir;
using testing::write_file;

// A complete file: every key, the layers in two of TOML's table forms, built from parts that
// cases recombine.
const std::string top_part = R"(bind_addr = "127.0.0.1:8080"
cache_dir = "cache"
max_cache_size_gb = 10
tile_ttl_days = 30
user_agent = "tolsow-test/1.0"
eviction_interval_secs = 3600
)";
const std::string layers_part = R"(
[layers.osm]
upstream_url = "https://tile.example/{z}/{x}/{y}.png"

[layers.sat]
upstream_url = "https://sat.example/{z}/{x}/{y}.jpg"
fallback_upstream_url = "https://sat2.example/{z}/{x}/{y}.jpg"
)";
const std::string seed_part = R"(
[seed]
min_zoom = 3
max_zoom = 12
min_lat = 45
max_lat = 48.5
min_lon = 5.9
max_lon = 10.5
parallelism = 4
delay_ms = 100
)";
// Must stay below the three parts: globals of one source file are initialised from top to bottom,
// and joining them earlier would read strings that are not built yet.
const std::string complete = top_part + layers_part + seed_part;

// `text` with the first `from` replaced by `to` ("" removes it).
std::string with(std::string text, const std::string& from, const std::string& to) {
    // The search is not tied to line starts or whole keys, so `from` has to be long enough for its
    // first match to be the intended one. In nested calls the outer one searches the text the
    // inner one has already changed.
    const auto at = text.find(from);
    // Without this check, a case whose `from` no longer matches would quietly test the unchanged
    // file. ADD_FAILURE is used since the fatal ASSERT macros need a function that returns void.
    if (at == std::string::npos) {
        ADD_FAILURE() << "fixture has no " << from;
        return text;
    }
    return text.replace(at, from.size(), to);
}

// The newline goes too, so no empty line remains and later lines move up by one. `line` must run
// to the end of its line, or the newline added here keeps it from matching.
std::string without(const std::string& text, const std::string& line) {
    return with(text, line + "\n", "");
}

// GoogleTest builds a new fixture object for each test, so tests do not see one another's files.
class LoadConfig : public ::testing::Test {
  protected:
    // The path is the same on each call, so a loop over cases relies on write_file replacing the
    // text of the case before.
    Result<Config> load(const std::string& text) {
        const auto path = dir / "config.toml";
        write_file(path, text);
        return load_config(path);
    }

    // A member rather than a local of `load`, so the file and its path are still there when a test
    // compares a message that quotes them.
    TempDir dir;
};

TEST_F(LoadConfig, CompleteFileFillsEveryField) {
    const auto config = load(complete);
    // ASSERT leaves the test on failure, so the lines below never dereference a failed result. The
    // streamed part is evaluated on failure alone, so error() is not called on a result that holds
    // a Config.
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->bind_addr, "127.0.0.1:8080");
    EXPECT_EQ(config->cache_dir, "cache");
    EXPECT_EQ(config->max_cache_size_gb, 10.0);  // an integer taken as a float
    EXPECT_EQ(config->tile_ttl_days, 30u);
    EXPECT_EQ(config->user_agent, "tolsow-test/1.0");
    EXPECT_EQ(config->eviction_interval_secs, 3600u);
    ASSERT_EQ(config->layers.size(), 2u);
    EXPECT_EQ(config->layers.at("osm").upstream_url, "https://tile.example/{z}/{x}/{y}.png");
    EXPECT_FALSE(config->layers.at("osm").fallback_upstream_url.has_value());
    // Compares the optional with the text directly: an empty optional is unequal to any value, so
    // this checks both that the key was read and what it holds.
    EXPECT_EQ(config->layers.at("sat").fallback_upstream_url,
              "https://sat2.example/{z}/{x}/{y}.jpg");
    const auto& seed = config->seed;
    EXPECT_EQ(seed.min_zoom, 3);
    EXPECT_EQ(seed.max_zoom, 12);
    EXPECT_EQ(seed.min_lat, 45.0);
    EXPECT_EQ(seed.max_lat, 48.5);
    // 5.9 has no exact binary form. Exact equality holds because the reader and the compiler are
    // both expected to round it to the same nearest double.
    EXPECT_EQ(seed.min_lon, 5.9);
    EXPECT_EQ(seed.max_lon, 10.5);
    EXPECT_EQ(seed.parallelism, 4u);
    EXPECT_EQ(seed.delay_ms, 100u);
}

// Files that load: bounds of every range, unknown keys, unchecked values, other table forms.
TEST_F(LoadConfig, AcceptedVariants) {
    // One text that must load, with what to look for in the result.
    struct Case {
        const char* name;
        std::string text;
        // Runs after the load succeeded. An ASSERT in here leaves the lambda and not the test, so
        // the cases after it still run.
        std::function<void(const Config&)> check;
    };
    const Case cases[] = {
        {"upper bounds",
         with(with(with(with(complete, "max_zoom = 12", "max_zoom = 255"), "tile_ttl_days = 30",
                        "tile_ttl_days = 4294967295"),
                   "delay_ms = 100", "delay_ms = 9223372036854775807"),
              "eviction_interval_secs = 3600", "eviction_interval_secs = 9223372036854775807"),
         [](const Config& c) {
             // 255 is the top of the accepted zoom range; ParseErrors has 256 refused.
             EXPECT_EQ(c.seed.max_zoom, 255);
             EXPECT_EQ(c.tile_ttl_days, 4294967295u);
             // TOML integers are signed 64-bit, so 2^63 - 1 is the largest value a file can give
             // here, although the comparison is made with an unsigned number.
             EXPECT_EQ(c.seed.delay_ms, 9223372036854775807u);
             EXPECT_EQ(c.eviction_interval_secs, 9223372036854775807u);
         }},
        {"lower bounds",
         with(with(complete, "min_zoom = 3", "min_zoom = 0"), "parallelism = 4", "parallelism = 1"),
         [](const Config& c) {
             EXPECT_EQ(c.seed.min_zoom, 0);
             // The lower bound is 1 here and not 0 as for the zoom: ParseErrors has `parallelism =
             // 0` refused with a message of its own.
             EXPECT_EQ(c.seed.parallelism, 1u);
         }},
        {"unknown keys and tables ignored",
         with(with(with(complete, "[seed]", "[seed]\ncolour = \"red\""), "fallback_upstream_url",
                   "weight = 3\nfallback_upstream_url"),
              "bind_addr", "extra = [1, 2]\nbind_addr") +
             "\n[server]\nworkers = 8\n",
         [](const Config& c) { EXPECT_EQ(c.layers.size(), 2u); }},
        {"values are not checked beyond kind and range",
         with(
             with(with(complete, "min_zoom = 3", "min_zoom = 10"), "max_zoom = 12", "max_zoom = 4"),
             "min_lat = 45", "min_lat = 95"),
         [](const Config& c) {
             // A minimum zoom of 10 above a maximum of 4 and a latitude of 95 come through as
             // written, so code that uses a Config cannot take ordered zooms or real latitudes for
             // granted.
             EXPECT_EQ(c.seed.min_zoom, 10);
             EXPECT_EQ(c.seed.max_zoom, 4);
             EXPECT_EQ(c.seed.min_lat, 95.0);
         }},
        {"special floats",
         with(with(complete, "max_lat = 48.5", "max_lat = inf"), "min_lon = 5.9", "min_lon = nan"),
         [](const Config& c) {
             EXPECT_TRUE(std::isinf(c.seed.max_lat));
             // NaN is unequal to itself, so EXPECT_EQ could not check this field.
             EXPECT_TRUE(std::isnan(c.seed.min_lon));
         }},
        {"empty and literal strings",
         with(with(complete, "cache_dir = \"cache\"", "cache_dir = ''"),
              "user_agent = \"tolsow-test/1.0\"", "user_agent = '''\nmulti'''"),
         [](const Config& c) {
             EXPECT_EQ(c.cache_dir, "");
             // TOML drops a newline that directly follows the opening quotes of a multi-line
             // string, hence "multi" without a leading line break.
             EXPECT_EQ(c.user_agent, "multi");
         }},
        {"layers as dotted keys and an inline table",
         top_part + "layers.osm.upstream_url = \"u\"\nlayers.sat = { upstream_url = \"v\" }\n" +
             seed_part,
         [](const Config& c) {
             // The two layer lines stand before `[seed]` in the text; after that header they would
             // be keys of the seed table.
             ASSERT_EQ(c.layers.size(), 2u);
             EXPECT_EQ(c.layers.at("osm").upstream_url, "u");
             EXPECT_EQ(c.layers.at("sat").upstream_url, "v");
         }},
        {"seed table before the layers", top_part + seed_part + layers_part,
         [](const Config& c) {
             EXPECT_EQ(c.layers.size(), 2u);
             EXPECT_EQ(c.seed.delay_ms, 100u);
         }},
        {"layers differing in case are distinct",
         with(complete, "[layers.sat]", "[layers.OSM]\nupstream_url = \"u\"\n[layers.sat]"),
         [](const Config& c) {
             // The new header goes in front of `[layers.sat]`, so the file holds osm, OSM and sat.
             // Folding case would leave two layers or refuse the file as defining one twice.
             ASSERT_EQ(c.layers.size(), 3u);
             EXPECT_EQ(c.layers.at("OSM").upstream_url, "u");
             EXPECT_NE(c.layers.at("osm").upstream_url, "u");
         }},
        {"quoted layer key", with(complete, "[layers.sat]", "[layers.\"a.b\"]"),
         [](const Config& c) { EXPECT_EQ(c.layers.count("a.b"), 1u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = load(c.text);
        // A case that fails to load ends the whole test, since there is no Config to hand to
        // `check`; the cases after it are not run.
        ASSERT_TRUE(config) << config.error().message;
        c.check(*config);
    }
}

// The line number of the first line of `text` that is exactly `line` (0 when none is).
std::size_t line_number(const std::string& text, const std::string& line) {
    // Counted from 1, as error messages do, which leaves 0 free to mean "not found".
    std::size_t number = 1;
    // `<=` lets the loop look at the empty line after a final newline too. There `start` equals
    // the size, which find and compare both accept.
    for (std::size_t start = 0; start <= text.size(); ++number) {
        const auto end = std::min(text.find('\n', start), text.size());
        // Compares the full span of the line, so a line that merely starts with `line` does not
        // count.
        if (text.compare(start, end - start, line) == 0) return number;
        start = end + 1;
    }
    return 0;
}

// Each problem is reported with its position, the line shown with the spot underlined, and what
// is wrong; the first problem in the file wins, and a missing key only after its table was read.
TEST_F(LoadConfig, ParseErrors) {
    // A broken text with the place and the words its error must show. The position is not stored
    // but derived from `line` and `spot`.
    struct Case {
        const char* name;
        std::string text;
        std::string line;  // the line shown
        std::string spot;  // the part of it that is marked
        // Fragments that may stand anywhere in the message. The list is empty for invalid TOML,
        // where just the position and the line shown are checked.
        std::vector<std::string> says;
    };
    // The array-of-tables form, which the loader refuses: its error is expected at the
    // `[[layers]]` header, with "found array".
    const std::string layers_array = R"(
[[layers]]
upstream_url = "https://tile.example/{z}/{x}/{y}.png"
)";
    const std::string first_line = "bind_addr = \"127.0.0.1:8080\"";
    // The cases near the end hold two problems each, to pin which one is named. In the last,
    // `[seed]` lacks `delay_ms` and stands before a layer with `upstream_url = 1`; the missing key
    // is reported, since its table is finished before the layer is reached.
    const Case cases[] = {
        {"no seed table", top_part + layers_part, first_line, "b", {"missing field `seed`"}},
        {"seed without delay_ms",
         without(complete, "delay_ms = 100"),
         "[seed]",
         "[seed]",
         {"missing field `delay_ms`"}},
        {"first missing key in field order",
         without(top_part, "cache_dir = \"cache\"") + layers_part,
         first_line,
         "b",
         {"missing field `cache_dir`"}},
        {"layer without upstream_url",
         with(complete, "upstream_url = \"https://tile.example/{z}/{x}/{y}.png\"\n", ""),
         "[layers.osm]",
         "[layers.osm]",
         {"missing field `upstream_url`"}},
        {"layers as an array of tables",
         top_part + layers_array + seed_part,
         "[[layers]]",
         "[[layers]]",
         {"`layers`", "found array", "expected table"}},
        {"layers as a string",
         with(top_part, "bind_addr", "layers = \"osm\"\nbind_addr") + seed_part,
         "layers = \"osm\"",
         "\"osm\"",
         {"`layers`", "found string", "expected table"}},
        {"seed given positionally",
         top_part + "seed = [3, 12, 45, 48.5, 5.9, 10.5, 4, 100]\n" + layers_part,
         "seed = [3, 12, 45, 48.5, 5.9, 10.5, 4, 100]",
         "[3, 12, 45, 48.5, 5.9, 10.5, 4, 100]",
         {"`seed`", "found array", "expected table"}},
        {"min_zoom 256",
         with(complete, "min_zoom = 3", "min_zoom = 256"),
         "min_zoom = 256",
         "256",
         {"`min_zoom`", "256", "from 0 to 255"}},
        {"min_zoom -1",
         with(complete, "min_zoom = 3", "min_zoom = -1"),
         "min_zoom = -1",
         "-1",
         {"`min_zoom`", "-1", "from 0 to 255"}},
        {"tile_ttl_days above 2^32 - 1",
         with(complete, "tile_ttl_days = 30", "tile_ttl_days = 4294967296"),
         "tile_ttl_days = 4294967296",
         "4294967296",
         {"`tile_ttl_days`", "4294967296", "from 0 to 4294967295"}},
        {"negative delay_ms",
         with(complete, "delay_ms = 100", "delay_ms = -5"),
         "delay_ms = -5",
         "-5",
         {"`delay_ms`", "-5", "from 0 to 9223372036854775807"}},
        {"parallelism -1",
         with(complete, "parallelism = 4", "parallelism = -1"),
         "parallelism = -1",
         "-1",
         {"`parallelism`", "-1", "from 0 to 9223372036854775807"}},
        {"parallelism 0",
         with(complete, "parallelism = 4", "parallelism = 0"),
         "parallelism = 0",
         "0",
         {"`parallelism`", "at least 1"}},
        {"float for an unsigned field",
         with(complete, "max_zoom = 12", "max_zoom = 12.0"),
         "max_zoom = 12.0",
         "12.0",
         {"`max_zoom`", "found float", "expected integer"}},
        {"string for a float field",
         with(complete, "min_lat = 45", "min_lat = \"45\""),
         "min_lat = \"45\"",
         "\"45\"",
         {"`min_lat`", "found string", "expected float or integer"}},
        {"integer for a text field",
         with(complete, "user_agent = \"tolsow-test/1.0\"", "user_agent = 7"),
         "user_agent = 7",
         "7",
         {"`user_agent`", "found integer", "expected string"}},
        {"boolean for a float field",
         with(complete, "max_cache_size_gb = 10", "max_cache_size_gb = true"),
         "max_cache_size_gb = true",
         "true",
         {"`max_cache_size_gb`", "found boolean", "expected float or integer"}},
        {"a layer that is not a table",
         with(complete, "[layers.sat]", "[layers]\nplain = 3\n[layers.sat]"),
         "plain = 3",
         "3",
         {"`plain`", "found integer", "expected table"}},
        {"invalid TOML", with(complete, "min_zoom = 3", "min_zoom = @3"), "min_zoom = @3", "@", {}},
        // File order, not key order: `min_zoom` comes first in the file, `delay_ms` first by name.
        {"first bad value in the file",
         with(with(complete, "min_zoom = 3", "min_zoom = 300"), "delay_ms = 100", "delay_ms = -1"),
         "min_zoom = 300",
         "300",
         {"`min_zoom`"}},
        {"seed table read before a later layers table",
         top_part + with(seed_part, "min_lat = 45", "min_lat = \"x\"") +
             with(layers_part, "upstream_url = \"https://tile.example/{z}/{x}/{y}.png\"",
                  "upstream_url = 1"),
         "min_lat = \"x\"",
         "\"x\"",
         {"`min_lat`"}},
        {"a bad value before a missing key of the same table",
         with(without(top_part, "cache_dir = \"cache\""), "tile_ttl_days = 30",
              "tile_ttl_days = -1") +
             layers_part + seed_part,
         "tile_ttl_days = -1",
         "-1",
         {"`tile_ttl_days`"}},
        {"a table's missing key before a later table's bad value",
         top_part + without(seed_part, "delay_ms = 100") +
             with(layers_part, "upstream_url = \"https://tile.example/{z}/{x}/{y}.png\"",
                  "upstream_url = 1"),
         "[seed]",
         "[seed]",
         {"missing field `delay_ms`"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = load(c.text);
        ASSERT_FALSE(config);
        const auto& message = config.error().message;
        // The whole explanation has to be in `message`; parse errors carry no chain of causes.
        EXPECT_TRUE(config.error().causes.empty());
        const auto number = line_number(c.text, c.line);
        ASSERT_NE(number, 0u) << "fixture has no line " << c.line;
        // Columns count from 1, at the first occurrence of `spot`, which must be part of `line`.
        // In `min_zoom = 256` the spot `256` has index 11, so the column is 12.
        const auto column = c.line.find(c.spot) + 1;
        const std::string head = "Failed to parse config: TOML parse error at line " +
                                 std::to_string(number) + ", column " + std::to_string(column) +
                                 "\n";
        // Ending the compared prefix with the newline makes the column match in full, so 12 does
        // not pass for 120. substr shortens itself to a message that is too short, which then
        // fails as unequal instead of throwing.
        EXPECT_EQ(message.substr(0, head.size()), head) << message;
        const std::string num = std::to_string(number);
        // The gutter of the second line is padded to the width of the number, so the bars line up.
        // With column 12 and the spot `256` it is followed by 11 spaces and `^^^`.
        const std::string shown = num + " | " + c.line + "\n" + std::string(num.size(), ' ') +
                                  " | " + std::string(column - 1, ' ') +
                                  std::string(c.spot.size(), '^') + "\n";
        // Searched for rather than compared as a whole, since the wording after the underline
        // differs by case; ParseErrorLayout pins one full message.
        EXPECT_NE(message.find(shown), std::string::npos) << message;
        for (const auto& part : c.says) {
            EXPECT_NE(message.find(part), std::string::npos) << part << " not in:\n" << message;
        }
    }
}

// Spells out one complete message by hand, so the layout is also checked without the helpers that
// compute it elsewhere. This covers the empty gutter line above the shown line, which ParseErrors
// does not look for.
TEST_F(LoadConfig, ParseErrorLayout) {
    const auto config = load(with(complete, "min_zoom = 3", "min_zoom = 256"));
    ASSERT_FALSE(config);
    EXPECT_EQ(
        config.error().message,
        "Failed to parse config: TOML parse error at line 16, column 12\n"
        "   |\n"
        "16 | min_zoom = 256\n"
        "   |            ^^^\n"
        "invalid value for `min_zoom`: 256 is out of range: expected a whole number from 0 to 255");
}

// An inline empty table and a bare `[layers]` header both count as present but empty, which is a
// different error from a missing `layers` key.
TEST_F(LoadConfig, NoLayers) {
    // Compared as the full message: unlike a parse error it has no "Failed to parse config" in
    // front and names no position.
    const std::string expected = "Config must define at least one [[layers]] entry";
    for (const auto& text :
         {top_part + "layers = {}\n" + seed_part, top_part + "\n[layers]\n" + seed_part}) {
        SCOPED_TRACE(text);
        const auto config = load(text);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().message, expected);
    }
    // The document must map first: a missing table is reported before the empty layers.
    const auto config = load(top_part + "layers = {}\n");
    ASSERT_FALSE(config);
    // This text has both problems, an empty `layers` and no `[seed]`.
    EXPECT_NE(config.error().message.find("missing field `seed`"), std::string::npos);
}

// Calls load_config itself, as these cases are about the path and the bytes behind it. Each
// message must quote the path as it was given.
TEST_F(LoadConfig, ReadErrors) {
    const std::string dir_text = dir.path().string();
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string message;
    };
    // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and the quote after it
    // cannot continue one.
    write_file(dir / "latin1.toml", "bind_addr = \"caf\xE9\"\n");
    // In the escaped path the quote, the backslash and the tab become `\"`, `\\` and `\t`, and the
    // byte 0xFF, which is never valid UTF-8, becomes `\xFF`. The bytes 0xC3 0xA9 form a valid é
    // and stay as they are. The numbers 2 and 21 are Linux's ENOENT and EISDIR.
    const Case cases[] = {
        {"missing file", dir / "absent.toml",
         "Failed to read config \"" + dir_text +
             "/absent.toml\": No such file or directory (os "
             "error 2)"},
        {"a directory", dir.path(),
         "Failed to read config \"" + dir_text + "\": Is a directory (os error 21)"},
        {"not UTF-8", dir / "latin1.toml",
         "Failed to read config \"" + dir_text +
             "/latin1.toml\": stream did not contain valid UTF-8"},
        {"path quoted with escapes", dir / "a\"b\\c\td\xFF\xC3\xA9.toml",
         "Failed to read config \"" + dir_text +
             "/a\\\"b\\\\c\\td\\xFF\xC3\xA9.toml\": No such file or directory (os error 2)"},
        {"relative path as given", "no/such/config.toml",
         "Failed to read config \"no/such/config.toml\": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = load_config(c.path);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().message, c.message);
        EXPECT_TRUE(config.error().causes.empty());
    }
}

// Files that are not configuration files at all end as read errors, and neither hang nor take
// memory without bound.
TEST_F(LoadConfig, OversizedAndEndlessFiles) {
    // The size is written out here while the tests pad to max_config_bytes, so changing the
    // constant means changing these texts as well.
    const std::string limit = "is larger than 16 MiB";
    // Exactly at the limit: a complete file padded with a comment loads.
    std::string padded = complete + "# ";
    // The 1 taken off leaves room for the closing newline, so the total is exactly
    // max_config_bytes. The `x` run continues the comment begun by `# `, so the TOML content stays
    // that of `complete`.
    padded += std::string(max_config_bytes - padded.size() - 1, 'x') + "\n";
    ASSERT_EQ(padded.size(), max_config_bytes);
    const auto at_limit = load(padded);
    EXPECT_TRUE(at_limit) << at_limit.error().message.substr(0, 200);

    // One more newline is harmless TOML, so the size is the only reason left to refuse this text.
    const auto over = load(padded + "\n");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Failed to read config \"" + (dir / "config.toml").string() +
                                        "\": the file is larger than 16 MiB");

    // A device without end: read up to one byte past the limit, then refused.
    const auto zero = load_config("/dev/zero");
    // The device never reports an end, so getting here at all shows that reading stops by itself.
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "Failed to read config \"/dev/zero\": the file " + limit);

    // A FIFO that nobody writes to reads as empty instead of blocking the open.
    const auto fifo = dir / "fifo.toml";
    // Mode 0600 lets the owner read it, so a failure to open for lack of permission cannot stand
    // in for the result under test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A steady clock, so that setting the system time during the test cannot change the measured
    // span.
    const auto started = std::chrono::steady_clock::now();
    const auto empty = load_config(fifo);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().message.find("Failed to parse config: TOML parse error at line 1"),
              std::string::npos)
        << empty.error().message;
}

// A FIFO with a writer is read to its end, like a file (`-c <(generate-config)`).
TEST_F(LoadConfig, ReadsAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // `/dev/fd/N` names a descriptor of this very process, so the read end must stay open until
    // load_config has returned.
    const std::string path = "/dev/fd/" + std::to_string(fds[0]);
    // Nothing reads yet, so the whole text has to fit into the pipe's buffer. A few hundred bytes
    // do; a fixture larger than the buffer would block here forever.
    ASSERT_EQ(::write(fds[1], complete.data(), complete.size()),
              static_cast<ssize_t>(complete.size()));
    ::close(fds[1]);
    // The write end is closed by now. While it stayed open, a reader would wait for more after the
    // last byte instead of seeing the end.
    const auto config = load_config(path);
    ::close(fds[0]);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->layers.size(), 2u);
}

// Structures too deep for the TOML reader are refused before it sees them, at their place.
TEST_F(LoadConfig, RefusesDeepNesting) {
    std::string dotted = "a";
    // Starts at 1 because `dotted` already holds the first part: 1 + 49,999 gives 50,000 parts.
    for (int i = 1; i < 50000; ++i) dotted += ".a";
    struct Case {
        const char* name;
        std::string text;
        // Includes the newline after the column, so the column number is compared whole.
        std::string message_start;
    };
    // The positions follow from the text. The dotted key comes after the 6 lines of top_part, the
    // header after the 23 lines of `complete`. In the array case `x = ` takes 4 columns, so the
    // 65th bracket, the first beyond 64, stands in column 69.
    const Case cases[] = {
        {"a dotted key of 50,000 parts", top_part + dotted + " = 1\n",
         "Failed to parse config: TOML parse error at line 7, column 1\n"},
        {"a table header of 50,000 parts", complete + "[" + dotted + "]\n",
         "Failed to parse config: TOML parse error at line 24, column 1\n"},
        {"arrays 100,000 deep", "x = " + std::string(100000, '[') + "\n" + complete,
         "Failed to parse config: TOML parse error at line 1, column 69\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = load(c.text);
        ASSERT_FALSE(config);
        const auto& message = config.error().message;
        // The line shown is long: only its start is printed.
        EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start)
            << message.substr(0, 200);
        // Two wordings, one for the number of parts in a key or header and one for nested values;
        // either will do for any case here.
        EXPECT_TRUE(message.find("more than 64 parts") != std::string::npos ||
                    message.find("nest more than 64 deep") != std::string::npos)
            << message.substr(message.size() - std::min<std::size_t>(message.size(), 200));
    }
}

// A NUL would cut a path, a URL or a header short: the keys that reach one refuse it.
TEST_F(LoadConfig, RefusesNulWhereItWouldCutTextShort) {
    // The message is compared in full here, so `says` is its complete last line and not a
    // fragment.
    struct Case {
        std::string text;
        std::string line;  // the line shown
        std::string spot;  // the part of it that is marked
        std::string says;
    };
    const Case cases[] = {
        {with(complete, "cache_dir = \"cache\"", "cache_dir = \"ca\\u0000che\""),
         "cache_dir = \"ca\\u0000che\"", "\"ca\\u0000che\"",
         "invalid value for `cache_dir`: it holds a NUL character"},
        {with(complete, "user_agent = \"tolsow-test/1.0\"", "user_agent = \"\\u0000\""),
         "user_agent = \"\\u0000\"", "\"\\u0000\"",
         "invalid value for `user_agent`: it holds a NUL character"},
        {with(complete, "{y}.png\"", "{y}.png\\u0000evil\""),
         "upstream_url = \"https://tile.example/{z}/{x}/{y}.png\\u0000evil\"",
         "\"https://tile.example/{z}/{x}/{y}.png\\u0000evil\"",
         "invalid value for `upstream_url`: it holds a NUL character"},
        {with(complete, "\"https://sat2.example/", "\"\\u0000https://sat2.example/"),
         "fallback_upstream_url = \"\\u0000https://sat2.example/{z}/{x}/{y}.jpg\"",
         "\"\\u0000https://sat2.example/{z}/{x}/{y}.jpg\"",
         "invalid value for `fallback_upstream_url`: it holds a NUL character"},
        {with(complete, "[layers.sat]", "[layers.\"ca\\u0000che\"]"), "[layers.\"ca\\u0000che\"]",
         "\"ca\\u0000che\"", "invalid layer name `ca\\x00che`: it holds a NUL character"},
        {top_part + "layers.\"x\\u0000\".upstream_url = \"u\"\n" + seed_part,
         "layers.\"x\\u0000\".upstream_url = \"u\"", "\"x\\u0000\"",
         "invalid layer name `x\\x00`: it holds a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto config = load(c.text);
        ASSERT_FALSE(config);
        const auto& message = config.error().message;
        const auto number = std::to_string(line_number(c.text, c.line));
        // Compared as text because `number` was already turned into a string for its width in the
        // gutter.
        ASSERT_NE(number, "0") << "fixture has no line " << c.line;
        const auto column = c.line.find(c.spot) + 1;
        EXPECT_EQ(message, "Failed to parse config: TOML parse error at line " + number +
                               ", column " + std::to_string(column) + "\n" +
                               std::string(number.size(), ' ') + " |\n" + number + " | " + c.line +
                               "\n" + std::string(number.size(), ' ') + " | " +
                               std::string(column - 1, ' ') + std::string(c.spot.size(), '^') +
                               "\n" + c.says);
    }
    // Elsewhere a NUL is left alone: `bind_addr` is the tile server's.
    const auto config =
        load(with(complete, "bind_addr = \"127.0.0.1:8080\"", "bind_addr = \"a\\u0000\""));
    ASSERT_TRUE(config) << config.error().message;
    // The explicit length keeps the NUL; std::string("a\0") would stop at it and hold just "a".
    EXPECT_EQ(config->bind_addr, std::string("a\0", 2));
}

// A layer's name is one directory under `cache_dir`: a name that would put its meta.db and
// tiles elsewhere, or in the cache root itself, is refused where it stands.
TEST_F(LoadConfig, RefusesLayerNamesThatAreNoDirectoryOfTheirOwn) {
    struct Case {
        // Contains its own TOML quotes, which lets the empty name and names with dots be written
        // as a single key.
        std::string key;  // as the table's header writes it
        std::string says;
    };
    const std::string no_dir = "it names no directory of its own under `cache_dir`";
    // Takes precedence for `../../../escape`: a name with a slash gets this reason even when it
    // also climbs out with `..`.
    const std::string slash = "it holds `/`, and a layer's name is one directory under `cache_dir`";
    const Case cases[] = {
        {"\"..\"", "invalid layer name `..`: " + no_dir},
        {"\".\"", "invalid layer name `.`: " + no_dir},
        {"\"\"", "invalid layer name ``: " + no_dir},
        {"\"/abs\"", "invalid layer name `/abs`: " + slash},
        {"\"../../../escape\"", "invalid layer name `../../../escape`: " + slash},
        {"\"a/b\"", "invalid layer name `a/b`: " + slash},
        {"\"tab\\there\"", "invalid layer name `tab\\there`: it holds a control character"},
        {"\"bell\\u0007\"", "invalid layer name `bell\\x07`: it holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Renames the second layer and leaves `[layers.osm]` valid, so the refused name is the one
        // thing wrong with the file.
        const auto text = with(complete, "[layers.sat]", "[layers." + c.key + "]");
        const auto config = load(text);
        ASSERT_FALSE(config);
        const auto& message = config.error().message;
        // The newline after the bracket makes sure the shown line ends with the header. Line and
        // column are not checked here.
        EXPECT_NE(message.find("[layers." + c.key + "]\n"), std::string::npos) << message;
        // The leading newline makes `says` the entire last line, so extra words before it would
        // fail.
        EXPECT_TRUE(message.ends_with("\n" + c.says)) << message;
    }
    // Dots, spaces and other characters inside a name are a directory's like any other.
    for (const std::string key : {"\"osm.v2\"", "\"...\"", "\"my layer\"", "\"kärtchen\""}) {
        // `...` is accepted although `.` and `..` are refused: three dots have no special meaning
        // in a path.
        SCOPED_TRACE(key);
        const auto config = load(with(complete, "[layers.sat]", "[layers." + key + "]"));
        EXPECT_TRUE(config) << config.error().message;
    }
}

// An unknown key one or two edits from a known key of its table is reported; keys far from
// all of them (the tile server's own) are not.
TEST_F(LoadConfig, NearMissesOfKnownKeys) {
    struct Case {
        const char* name;
        std::string text;
        // The complete list in the expected order; an empty one demands that nothing is reported.
        std::vector<std::string> warnings;
    };
    // How many edits count as near depends on the key's length: `sd` is two edits from `seed` and
    // stays silent, while `sedd`, one edit away, is reported. For a tie, `min_lan` is one edit
    // from both `min_lat` and `min_lon`, and `min_lat` wins as the earlier field; `max_lax` is
    // simply closer to `max_lat` than to `max_lon`.
    const Case cases[] = {
        {"none", complete, {}},
        {"far from every key",
         with(with(complete, "[seed]", "[seed]\nworkers = 3\nzoom = 2\nmin = 1\nlat = 2"),
              "bind_addr",
              "port = 80\nlog_level = 1\nlayer_names = 2\nbind_address_v6 = 1\nbind_addr") +
             "\n[server]\nthreads = 8\n[sed_rules]\na = 1\n",
         {}},
        {"one edit",
         with(complete, "[seed]", "[seed]\nparalelism = 3"),
         {"unknown key `paralelism` in [seed]; did you mean `parallelism`?"}},
        {"two edits of a long key",
         with(complete, "bind_addr", "max_cache_size_mb = 1\nuser_agnet_ = 1\nbind_addr"),
         {"unknown key `max_cache_size_mb` in the top-level table; did you mean "
          "`max_cache_size_gb`?",
          "unknown key `user_agnet_` in the top-level table; did you mean `user_agent`?"}},
        {"two edits of a short key are noise",
         with(complete, "bind_addr", "sd = 1\nsedd = 1\nlayer = 2\nlyers = 3\nbind_addr"),
         {"unknown key `sedd` in the top-level table; did you mean `seed`?",
          "unknown key `layer` in the top-level table; did you mean `layers`?",
          "unknown key `lyers` in the top-level table; did you mean `layers`?"}},
        {"letter case and separators",
         with(with(complete, "bind_addr", "Cache_Dir = 1\ncache-dir = 2\nbind_addr"), "[seed]",
              "[seed]\nMIN_ZOOM = 1"),
         {"unknown key `Cache_Dir` in the top-level table; did you mean `cache_dir`?",
          "unknown key `cache-dir` in the top-level table; did you mean `cache_dir`?",
          "unknown key `MIN_ZOOM` in [seed]; did you mean `min_zoom`?"}},
        {"the closest key, the first in field order on a tie",
         with(complete, "[seed]", "[seed]\nmin_lan = 1\nmax_lax = 2"),
         {"unknown key `min_lan` in [seed]; did you mean `min_lat`?",
          "unknown key `max_lax` in [seed]; did you mean `max_lat`?"}},
        {"in a layer's table",
         with(with(complete, "fallback_upstream_url", "upstream_ulr = 1\nfallback_upstream_url"),
              "[layers.osm]\n", "[layers.osm]\nfalback_upstream_url = 1\n"),
         {"unknown key `falback_upstream_url` in [layers.osm]; did you mean "
          "`fallback_upstream_url`?",
          "unknown key `upstream_ulr` in [layers.sat]; did you mean `upstream_url`?"}},
        {"layer names and keys shown safely",
         with(complete, "[layers.sat]",
              "[layers.\"a \\\"b\\\"\"]\nupstream_url = \"u\"\n\"upstream_url\\r\" = "
              "1\n[layers.sat]"),
         {"unknown key `upstream_url\\r` in [layers.\"a \\\"b\\\"\"]; did you mean "
          "`upstream_url`?"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = load(c.text);
        // A near miss does not fail the load: as long as the real keys are present too, the file
        // loads and carries its warnings.
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(config->warnings, c.warnings);
    }
}

// Every key is required, so a misspelt one also leaves its field missing: the error names the
// near miss that was probably meant.
TEST_F(LoadConfig, MissingFieldNamesItsNearMiss) {
    // Renaming the key leaves no valid `parallelism` behind, unlike the cases above, which add the
    // misspelt key next to the right one. With no Config to hold warnings, the hint has to travel
    // in the error.
    const auto config = load(with(complete, "parallelism = 4", "paralelism = 4"));
    ASSERT_FALSE(config);
    const std::string end = "missing field `parallelism` (is `paralelism` a misspelling of it?)";
    const auto& message = config.error().message;
    // The minimum keeps the start at 0 when the message is shorter than `end`; a plain subtraction
    // would wrap around and make substr throw.
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), end.size())), end)
        << message;
}

// Joining follows std::filesystem: a trailing slash is not doubled, an empty `cache_dir` leaves
// the bare layer name, and an absolute layer replaces `cache_dir` altogether. Nothing is
// normalised, so `./c//d/..` stays as written. The names `a/b` and `/abs/osm` show that these
// methods do not check names themselves; load_config does that when it refuses a name with a
// slash.
TEST(ConfigPaths, LayerDirectoryAndDatabase) {
    struct Case {
        std::string cache_dir;
        std::string layer;
        std::string dir;
        std::string db;
    };
    const Case cases[] = {
        {"cache", "osm", "cache/osm", "cache/osm/meta.db"},
        {"cache/", "osm", "cache/osm", "cache/osm/meta.db"},
        {"", "osm", "osm", "osm/meta.db"},
        {"cache", "a/b", "cache/a/b", "cache/a/b/meta.db"},
        {"cache", "/abs/osm", "/abs/osm", "/abs/osm/meta.db"},
        {"./c//d/..", "osm", "./c//d/../osm", "./c//d/../osm/meta.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache_dir + " + " + c.layer);
        // No layer is added, so both methods must work from `cache_dir` and the name alone,
        // without looking the layer up.
        Config config;
        config.cache_dir = c.cache_dir;
        // Compared as text: as paths, `c//d` and `c/d` would be equal and a change in the
        // separators would go unnoticed.
        EXPECT_EQ(config.layer_cache_dir(c.layer).string(), c.dir);
        EXPECT_EQ(config.layer_db_path(c.layer), c.db);
    }
}

}  // namespace
}  // namespace tolmir
