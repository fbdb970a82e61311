#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "tolmir/tiles/tile_set.hpp"

namespace tolmir::testing {

inline bool walk_order(const TileId& a, const TileId& b) {
    return std::tuple(a.z, a.x, a.y) < std::tuple(b.z, b.x, b.y);
}

/// Every tile a cursor yields, checking on the way that the runs come in walk order and that
/// two runs of a column neither overlap nor touch (touching runs should have been one).
inline std::vector<TileId> walk(const TileSet& set) {
    std::vector<TileId> tiles;
    auto cursor = set.runs();
    ColumnRun run;
    bool first = true;
    ColumnRun last;
    while (cursor->next(run)) {
        EXPECT_LE(run.y_lo, run.y_hi);
        if (!first) {
            const bool same_column = run.z == last.z && run.x == last.x;
            EXPECT_TRUE(std::tuple(last.z, last.x) < std::tuple(run.z, run.x) ||
                        (same_column && std::uint64_t{last.y_hi} + 1 < run.y_lo))
                << "run " << unsigned{run.z} << "/" << run.x << "/" << run.y_lo << "-" << run.y_hi
                << " after " << unsigned{last.z} << "/" << last.x << "/" << last.y_lo << "-"
                << last.y_hi;
        }
        for (std::uint64_t y = run.y_lo; y <= run.y_hi; ++y) {
            tiles.push_back(TileId{run.z, run.x, static_cast<std::uint32_t>(y)});
        }
        first = false;
        last = run;
    }
    return tiles;
}

}  // namespace tolmir::testing
