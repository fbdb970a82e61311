#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "tolmir/core/error.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// Part k (from 0) of a plan split into n.
struct Part {
    std::uint64_t k = 0;
    std::uint64_t n = 1;
};

/// "K/N" in decimal digits, with N >= 1 and K < N. The error's message is the text for a
/// command-line error, for example "\"4/4\": K must be below N (parts count from 0)".
[[nodiscard]] Result<Part> parse_part(std::string_view text);

/// Part k of n (k < n) of `plan`: the tiles at positions floor(k T / n) up to, not including,
/// floor((k + 1) T / n) of the plan's walk, T being plan->count(). The n parts are disjoint,
/// together they are the plan, and each holds T / n tiles rounded down or up. A part is one
/// stretch of the walk, so it covers whole columns in a row but for the two at its ends.
/// Its counts are exact and made without walking; its cursor skips the runs before its
/// start by their sizes.
std::unique_ptr<TileSet> part_of(std::shared_ptr<const TileSet> plan, std::uint64_t k,
                                 std::uint64_t n);

}  // namespace tolmir
