/*
 * Makes a PNG body by filling scanlines with pseudo-random RGB bytes and encoding them with
 * rgb_png; the same seed and side give the same pixels on each call.
 */
#include "options/png_tile.hpp"

#include <random>
#include <vector>

#include "tools/png.hpp"

namespace tolmir::testing {

std::string png_tile(std::uint32_t seed, std::uint32_t side) {
    std::mt19937 noise(seed);
    std::vector<std::uint8_t> raw;
    // A row takes 1 + side * 3 bytes, 49 for a side of 16.
    for (std::uint32_t y = 0; y < side; ++y) {
        raw.push_back(0);  // filter: none
        for (std::uint32_t i = 0; i < side * 3; ++i)
            raw.push_back(static_cast<std::uint8_t>(noise()));
    }
    const auto png = tolsow::tools::rgb_png(side, raw);
    return std::string(png.begin(), png.end());
}

}  // namespace tolmir::testing
