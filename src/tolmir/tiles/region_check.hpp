#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tolmir/tiles/region.hpp"

namespace tolmir::detail {

/// Why a polygon is not a valid area, and the ring at fault when it is one ring's own fault.
struct PolygonProblem {
    std::optional<std::size_t> ring;
    std::string what;
};

/// What makes an oriented polygon invalid as an area (a ring that crosses itself, a spike, a
/// hole outside the outer ring or inside another hole, ...), or nothing when it is valid.
std::optional<PolygonProblem> polygon_problem(const Polygon& polygon);

}  // namespace tolmir::detail
