// The upstream of the seeding benchmark: nginx on 127.0.0.1 serving one PNG tile of about the
// size of a real map tile for every path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "bench/support/process.hpp"

namespace tolsow::bench {

/// The smallest 256x256 PNG of a gradient with a band of noise that reaches `target` bytes.
std::string upstream_tile(std::size_t target);

struct Nginx {
    Process child;
    int port = 0;         // every path: the tile; /404/...: 404
    int logged_port = 0;  // the tile, with an access log of statuses and body bytes
    int slow_port = 0;    // the tile after 50 ms, when the echo module is there
};

/// Writes nginx's configuration under `dir` and starts it (one process, no master) serving
/// `tile`; `port` is 0 when it did not come up.
Nginx start_nginx(const std::filesystem::path& dir, const std::string& tile);

}  // namespace tolsow::bench
