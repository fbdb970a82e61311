#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolmir {

/// Warnings about the configured layers that save a long run from failing tile by tile: an
/// upstream URL that can never be fetched, a user agent the client refuses, a template without
/// {z}, {x} or {y}, and a host whose usage policy forbids bulk pre-seeding. One text each.
std::vector<std::string> upstream_warnings(
    const std::vector<std::pair<std::string, std::string>>& layers, std::string_view user_agent);

}  // namespace tolmir
