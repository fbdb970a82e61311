#include <gtest/gtest.h>

#include "tolmir/upstream.hpp"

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
        EXPECT_EQ(render_tile_url(c.url_template, c.z, c.x, c.y), c.url);
    }
}

}  // namespace
}  // namespace tolmir
