#include "tolmir/tiles/plan_geojson.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tolmir/core/files.hpp"
#include "tolmir/tiles/run_outline.hpp"

namespace tolmir {

PlanGeojson::PlanGeojson(const TileSet& plan, std::uint64_t max_bytes)
    : m_plan(plan), m_max_bytes(max_bytes), m_cursor(plan.runs()) {}

PlanGeojson::~PlanGeojson() = default;

// Writes the head of the feature of the next zoom with tiles and opens its outline; with no
// zoom left, writes the collection's end instead and returns false.
bool PlanGeojson::open_feature(std::string& out) {
    while (m_z <= 255 && m_plan.count_at(static_cast<std::uint8_t>(m_z)) == 0) ++m_z;
    if (m_z > 255) {
        out += "]}\n";
        return false;
    }
    if (!m_first_feature) out += ",\n";
    m_first_feature = false;
    m_feature_zoom = m_z;
    fmt::format_to(std::back_inserter(out),
                   R"({{"type":"Feature","properties":{{"zoom":{},"tiles":{}}},)"
                   R"("geometry":{{"type":"MultiPolygon","coordinates":[)",
                   m_z, m_plan.count_at(static_cast<std::uint8_t>(m_z)));
    m_outline = std::make_unique<RunOutline>(static_cast<std::uint8_t>(m_z));
    return true;
}

// A feature is opened at the first zoom with tiles (none of them need be in the grid), fed
// the cursor's runs of that zoom and closed when the cursor moves past it. A call returns at
// the end of a zoom, before a column past its slice, and once `out` holds `out_bytes`.
PlanGeojson::Step PlanGeojson::next(std::string& out, std::size_t columns, std::size_t out_bytes) {
    const auto before = out.size();
    // Ends the call, counting what it made.
    // The rings held for polygons still open count as the text they will take.
    const auto held = [&] { return m_outline ? m_outline->held_bytes() : 0; };
    const auto step = [&](Step kind) {
        m_bytes += out.size() - before;
        return m_bytes + held() > m_max_bytes ? Step::too_large : kind;
    };
    const auto too_large = [&] { return m_bytes + (out.size() - before) + held() > m_max_bytes; };
    if (!m_started) {
        out += R"({"type":"FeatureCollection","features":[)";
        m_started = true;
    }
    if (!m_outline && !open_feature(out)) return step(Step::done);
    std::size_t started = 0;
    for (;;) {
        if (!m_pending && !m_cursor_done) {
            ColumnRun run;
            if (m_cursor.next(run)) {
                m_pending = run;
            } else {
                m_cursor_done = true;
            }
        }
        if (!m_pending || m_pending->z != m_z) break;
        if (m_outline->starts_column(*m_pending)) {
            if (started >= std::max<std::size_t>(columns, 1) || out.size() - before >= out_bytes) {
                return step(Step::more);
            }
            ++started;
        }
        m_outline->add(*m_pending, out);
        m_pending.reset();
        if (too_large()) return step(Step::too_large);
    }
    m_outline->finish(out);
    out += "]}}";
    if (too_large()) return step(Step::too_large);
    m_outline.reset();
    ++m_z;
    return step(Step::more);
}

std::string plan_geojson(const TileSet& plan) {
    PlanGeojson document(plan, std::numeric_limits<std::uint64_t>::max());
    std::string out;
    const auto all = std::numeric_limits<std::size_t>::max();
    while (document.next(out, all, all) == PlanGeojson::Step::more) {
    }
    return out;
}

namespace {

// "512 MiB", or the bytes of a bound that is no whole MiB.
std::string size_text(std::uint64_t bytes) {
    if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

// A slice of the walk between two looks at the stop: a few milliseconds of columns, or a piece
// of the file's text, whichever ends first.
constexpr std::size_t slice_columns = 1 << 16;
constexpr std::size_t piece_bytes = 256 << 10;

}  // namespace

asio::awaitable<Result<bool>> write_plan_geojson(std::filesystem::path path, const TileSet& plan,
                                                 StopSource& stop, std::uint64_t max_bytes) {
    auto file = PendingFile::create(path);
    if (!file) co_return tl::unexpected(std::move(file.error()));
    const auto executor = co_await asio::this_coro::executor;
    PlanGeojson document(plan, max_bytes);
    std::string piece;
    piece.reserve(piece_bytes + (piece_bytes >> 2));
    for (;;) {
        const auto step = document.next(piece, slice_columns, piece_bytes);
        if (step == PlanGeojson::Step::too_large) {
            co_return fail(fmt::format(
                "{}: the plan's outline would pass {} (at zoom {}); ask for fewer zooms "
                "(--zoom-max, a lower --expand-zooms) or for a region in place of a long tile list",
                path.string(), size_text(max_bytes), document.zoom()));
        }
        if (step == PlanGeojson::Step::done) break;
        if (piece.size() >= piece_bytes) {
            if (auto ok = file->append(piece); !ok) co_return tl::unexpected(std::move(ok.error()));
            piece.clear();
        }
        // A signal's handler runs on this thread: give it a turn.
        co_await asio::post(executor, asio::use_awaitable);
        if (stop.requested()) co_return false;
    }
    if (auto ok = file->commit(piece); !ok) co_return tl::unexpected(std::move(ok.error()));
    co_return true;
}

}  // namespace tolmir
