/*
 * Checks how a tile address is filled into a URL template, through both the free function
 * render_tile_url and a TileUrlTemplate built from the same text. Hand-written cases pin the edges
 * first. Random templates are then compared with chained, a plain model that makes one pass per
 * placeholder, so both routes must agree with it and hence with each other.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tolmir/http/tile_url.hpp"

namespace tolmir {
namespace {

TEST(RenderTileUrl, ReplacesEachPlaceholderLiterally) {
    struct Case {
        const char* name;
        const char* url_template;
        std::uint8_t z;
        std::uint32_t x;
        std::uint32_t y;
        const char* url;
    };
    // Only an exact "{z}", "{x}" or "{y}" counts: in "{x/{y}}" the first brace opens nothing, so y
    // = 3 gives "{x/3}".
    const Case cases[] = {
        {"usual", "https://tile.example/{z}/{x}/{y}.png", 12, 2200, 1343,
         "https://tile.example/12/2200/1343.png"},
        {"no placeholder", "http://h/static.png", 3, 4, 5, "http://h/static.png"},
        {"every occurrence", "http://h/{z}/{z}-{x}{x}/{y}?y={y}", 7, 8, 9, "http://h/7/7-88/9?y=9"},
        {"other case and other words stay", "http://h/{Z}/{X}/{y}/{s}/{zoom}", 1, 2, 3,
         "http://h/{Z}/{X}/3/{s}/{zoom}"},
        {"braces around a placeholder", "http://h/{{z}}/{x/{y}}", 1, 2, 3, "http://h/{1}/{x/3}"},
        {"order in the template does not matter", "{y}{x}{z}", 1, 2, 3, "321"},
        {"extremes without sign, zeros or separators", "{z}/{x}/{y}", 255, 4294967295u, 0,
         "255/4294967295/0"},
        {"empty template", "", 1, 2, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_tile_url(c.url_template, {c.z, c.x, c.y}), c.url);
        EXPECT_EQ(TileUrlTemplate(c.url_template).render({c.z, c.x, c.y}), c.url);
    }
}

// Every "{z}" replaced, then every "{x}" in the result, then every "{y}" in that.
std::string chained(std::string text, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    // The order of the passes cannot matter: the values are digits only, so no replacement can
    // complete another placeholder.
    const std::pair<std::string, std::string> steps[] = {
        {"{z}", std::to_string(z)}, {"{x}", std::to_string(x)}, {"{y}", std::to_string(y)}};
    for (const auto& [placeholder, value] : steps) {
        // The search resumes behind the inserted value: "{z}{z}" with z = 12 becomes "12{z}" and
        // goes on from index 2.
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

TEST(RenderTileUrl, EqualsTheChainOfReplacementsForRandomTemplates) {
    std::mt19937 random(7);
    // Braces are listed twice to make whole placeholders likelier among the near misses.
    constexpr std::string_view alphabet = "{}{}zxyZ/1";
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 24);
    std::uniform_int_distribution<std::uint32_t> number(0, 4294967295u);
    for (int i = 0; i < 20000; ++i) {
        std::string url_template;
        for (std::size_t n = length(random); n > 0; --n) url_template += alphabet[letter(random)];
        // The cast keeps the low eight bits, so z covers 0 to 255.
        const auto z = static_cast<std::uint8_t>(number(random));
        // A shift of 0 to 31 varies the digit count; unshifted draws would nearly all have nine or
        // ten digits.
        const std::uint32_t x = number(random) >> (number(random) % 32);
        const std::uint32_t y = number(random) % 10;
        SCOPED_TRACE(url_template);
        const std::string expected = chained(url_template, z, x, y);
        ASSERT_EQ(render_tile_url(url_template, {z, x, y}), expected);
        ASSERT_EQ(TileUrlTemplate(url_template).render({z, x, y}), expected);
    }
}

}  // namespace
}  // namespace tolmir
