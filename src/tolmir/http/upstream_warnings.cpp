/*
 * Turns the layer settings into warning texts, in layer order with the user agent's last. The
 * checks on a layer are independent, so one layer can add several texts, and an empty result means
 * no check objected.
 */
#include "tolmir/http/upstream_warnings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tolmir/core/text.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/http/tile_url.hpp"
#include "tolmir/http/url_check.hpp"

namespace tolmir {

std::vector<std::string> upstream_warnings(
    const std::vector<std::pair<std::string, std::string>>& layers, std::string_view user_agent) {
    std::vector<std::string> warnings;
    for (const auto& [name, url_template] : layers) {
        const auto shown_name = escape_control(name);
        const auto shown_url = display_url(url_template);
        // The checks need a concrete URL, so a default tile stands in for the placeholders.
        const std::string url = render_tile_url(url_template, TileId{});
        // An empty user agent passes its check, so only the URL can fail here; the real one is
        // checked once, after the loop, not per layer.
        if (auto problem = request_problem(url, "")) {
            warnings.push_back(fmt::format("Layer '{}': upstream URL {} can never be fetched: {}",
                                           shown_name, shown_url, *problem));
        }
        std::vector<std::string_view> missing;
        for (std::string_view placeholder : {"{z}", "{x}", "{y}"}) {
            if (url_template.find(placeholder) == std::string::npos) missing.push_back(placeholder);
        }
        if (missing.size() == 3) {
            warnings.push_back(fmt::format(
                "Layer '{}': upstream URL {} has no {{z}}, {{x}} or {{y}}: every tile will fetch "
                "the same URL",
                shown_name, shown_url));
        } else if (!missing.empty()) {
            // A template with only {z} gives "lacks {x} and {y}".
            warnings.push_back(fmt::format(
                "Layer '{}': upstream URL {} lacks {}: tiles that differ only there will fetch "
                "the same URL",
                shown_name, shown_url, fmt::join(missing, " and ")));
        }
        const auto host = url_host(url);
        constexpr std::string_view osm = "tile.openstreetmap.org";
        // The dot test admits "a.tile.openstreetmap.org" but not "mytile.openstreetmap.org"; the
        // size test keeps the subtractions from wrapping. url_host lower-cases, so case doesn't
        // matter.
        if (host == osm || (host.size() > osm.size() &&
                            host.compare(host.size() - osm.size(), osm.size(), osm) == 0 &&
                            host[host.size() - osm.size() - 1] == '.')) {
            warnings.push_back(fmt::format(
                "Layer '{}': {} is OpenStreetMap's tile server, whose usage policy forbids bulk "
                "pre-seeding",
                shown_name, host));
        }
    }
    // This fixed URL passes the scheme check without libcurl, leaving only the user agent to fail.
    if (auto problem = request_problem("http://localhost/", user_agent)) {
        warnings.push_back(
            fmt::format("user_agent can never be sent, every tile will fail: {}", *problem));
    }
    return warnings;
}

}  // namespace tolmir
