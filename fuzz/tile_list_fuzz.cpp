// Fuzzes the tile list reader with arbitrary text on its standard-input path. Beyond the
// sanitizers' checks, it holds the reader to its promises: an error names a line of the text,
// every tile read lies in its zoom's grid, the list written back reads as the same list, and
// the list's TileSet and its expansion count what their cursors visit.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "tolmir/tiles/expand_zooms.hpp"
#include "tolmir/tiles/tile_list.hpp"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The tiles a cursor visits, up to `limit` (which it stops at).
std::uint64_t walked(const tolmir::TileSet& set, std::uint64_t limit) {
    auto cursor = set.runs();
    tolmir::ColumnRun run;
    std::uint64_t tiles = 0;
    while (tiles < limit && cursor->next(run)) {
        check(run.y_lo <= run.y_hi);
        tiles += run.size();
    }
    return tiles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    const auto list = tolmir::load_tile_list("-", in);
    if (!list) {
        check(starts_with(list.error().message,
                          "Failed to read tile list from standard input: line "));
        return 0;
    }
    const auto tiles = list->tiles();
    check(tiles.size() == list->size());
    for (const auto& tile : tiles) {
        check(tile.z <= tolmir::TileList::max_zoom);
        check(tile.x < (std::uint64_t{1} << tile.z) && tile.y < (std::uint64_t{1} << tile.z));
    }

    std::istringstream again(tolmir::format_tile_list(tiles));
    const auto reread = tolmir::load_tile_list("-", again);
    check(reread && reread->tiles() == tiles);

    const auto set = tolmir::list_tiles(std::make_shared<const tolmir::TileList>(*list));
    check(set->count() == list->size());
    check(walked(*set, set->count() + 1) == set->count());

    // An expansion over a few zooms around the list's, walked where it is small.
    const std::uint8_t low = tiles.empty() ? 0 : static_cast<std::uint8_t>(tiles.front().z / 2);
    const auto expanded = tolmir::expanded_tiles(*list, {low, static_cast<std::uint8_t>(low + 3)});
    if (expanded->count() <= 100'000) {
        check(walked(*expanded, expanded->count() + 1) == expanded->count());
    }
    return 0;
}
