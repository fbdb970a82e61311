#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tolmir/core/error.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {

/// Rows of `tiles` and the sum of their `file_size`, of one zoom or of all.
struct SizeSum {
    std::uint64_t tiles = 0;
    double bytes = 0;
};

/// What the sizes in a layer's `tiles` table say, for estimating a plan.
struct TileSizes {
    /// Rows of the table: exact when every row was measured, else the measured rows scaled
    /// from the rowids looked at to all.
    std::uint64_t rows = 0;
    /// The rows measured: all of them in a table of up to `sample_windows * sample_width`
    /// rowids, else that many rows spread evenly over the rowids.
    SizeSum measured;
    /// The measured rows of each zoom that has any, in zoom order.
    std::vector<std::pair<std::uint8_t, SizeSum>> per_zoom;

    /// Average bytes of a measured tile of zoom `z`, else of any measured tile; 0 with none.
    double average_at(std::uint8_t z) const;
    /// Average bytes of any measured tile; 0 with none.
    double average() const;
};

inline constexpr std::uint64_t sample_windows = 64;
inline constexpr std::uint64_t sample_width = 64;

/// Reads the sizes in one aggregate query: the zooms and sizes of the rows in `sample_windows`
/// windows of `sample_width` consecutive rowids spread evenly over the table (every row when
/// the windows reach them all), after a lookup of the first and last rowid. Bounded by the
/// sample, not by the table: a few ms for a million rows. Errors carry SQLite's message.
[[nodiscard]] Result<TileSizes> measure_tile_sizes(Db& db);

}  // namespace tolmir
