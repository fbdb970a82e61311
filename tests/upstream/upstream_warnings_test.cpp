// Start-up warnings about layers that can never be fetched, or must not be bulk-seeded.
#include "tolmir/http/upstream_warnings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tolmir {
namespace {

TEST(UpstreamWarnings, OnlyForLayersThatCannotWorkOrMustNotBeSeeded) {
    struct Case {
        const char* name;
        std::string url_template;
        std::string user_agent;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"a plain template", "http://127.0.0.1:8080/{z}/{x}/{y}.png", "ua", {}},
        {"https with a port and a query",
         "https://tiles.example:8443/{z}/{x}/{y}.png?v=2",
         "ua",
         {}},
        {"no scheme",
         "tiles.example/{z}/{x}/{y}.png",
         "ua",
         {"Layer 'a': upstream URL tiles.example/{z}/{x}/{y}.png can never be fetched: "
          "Invalid URL \"tiles.example/0/0/0.png\": Bad scheme"}},
        {"ftp",
         "ftp://tiles.example/{z}/{x}/{y}.png",
         "ua",
         {"Layer 'a': upstream URL ftp://tiles.example/{z}/{x}/{y}.png can never be fetched: "
          "Invalid URL \"ftp://tiles.example/0/0/0.png\": scheme \"ftp\" is not http or https"}},
        {"no placeholder",
         "http://tiles.example/static.png",
         "ua",
         {"Layer 'a': upstream URL http://tiles.example/static.png has no {z}, {x} or {y}: "
          "every tile will fetch the same URL"}},
        {"one placeholder missing",
         "http://tiles.example/{z}/{x}.png",
         "ua",
         {"Layer 'a': upstream URL http://tiles.example/{z}/{x}.png lacks {y}: tiles that "
          "differ only there will fetch the same URL"}},
        {"OpenStreetMap's server",
         "https://tile.openstreetmap.org/{z}/{x}/{y}.png",
         "ua",
         {"Layer 'a': tile.openstreetmap.org is OpenStreetMap's tile server, whose usage policy "
          "forbids bulk pre-seeding"}},
        {"a subdomain of it, in capitals",
         "https://A.Tile.OpenStreetMap.org/{z}/{x}/{y}.png",
         "ua",
         {"Layer 'a': a.tile.openstreetmap.org is OpenStreetMap's tile server, whose usage "
          "policy forbids bulk pre-seeding"}},
        {"a look-alike host",
         "https://notatile.openstreetmap.org.example/{z}/{x}/{y}.png",
         "ua",
         {}},
        {"a secret in the URL stays hidden",
         "http://user:hunter2@tiles.example/static.png",
         "ua",
         {"Layer 'a': upstream URL http://user:***@tiles.example/static.png has no {z}, {x} or "
          "{y}: every tile will fetch the same URL"}},
        {"a user agent with a line break",
         "http://tiles.example/{z}/{x}/{y}.png",
         "ua\r\nX-Forged: 1",
         {"user_agent can never be sent, every tile will fail: Invalid user-agent header value: "
          "control character 0x0D at offset 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upstream_warnings({{"a", c.url_template}}, c.user_agent), c.warnings);
    }
}

}  // namespace
}  // namespace tolmir
