#include "tolmir/tiles/plan_geojson.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolmir/core/files.hpp"

namespace tolmir {

namespace {

using Rows = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // y_lo, y_hi

// Tile edges in degrees: column x starts at x / 2^z * 360 - 180, and row y at the latitude
// atan(sinh(pi (1 - 2 y / 2^z))), the inverse of the grid's Mercator ordinate.
double edge_lon(std::uint64_t x, std::uint8_t z) {
    return std::ldexp(static_cast<double>(x), -z) * 360.0 - 180.0;
}

double edge_lat(std::uint64_t y, std::uint8_t z) {
    constexpr double pi = 3.141592653589793;
    const double t = pi * (1.0 - 2.0 * std::ldexp(static_cast<double>(y), -z));
    return std::atan(std::sinh(t)) * (180.0 / pi);
}

// A coordinate with 7 decimals, without trailing zeros.
void put_coord(std::string& out, double v) {
    char text[48];
    const auto end = fmt::format_to_n(text, sizeof text, "{:.7f}", v).out;
    std::string_view digits(text, static_cast<std::size_t>(end - text));
    while (digits.back() == '0') digits.remove_suffix(1);
    if (digits.back() == '.') digits.remove_suffix(1);
    if (digits == "-0") digits = "0";
    out += digits;
}

}  // namespace

// The rectangles of one zoom, written as MultiPolygon members. Columns arrive in walk order; a
// column joins the pending block when it is the next column and has the same runs. Only the
// pending block and the column being read are held.
class PlanGeojson::Outline {
  public:
    explicit Outline(std::uint8_t z) : m_z(z) {}

    /// Whether `run` would start a new column.
    bool starts_column(const ColumnRun& run) const { return !m_has_column || run.x != m_column_x; }

    /// Adds a run; a run that starts a column may write the rectangles of the last block.
    void add(const ColumnRun& run, std::string& out) {
        if (!starts_column(run)) {
            if (!m_column.empty() && m_column.back().second + 1 == run.y_lo) {
                m_column.back().second = run.y_hi;  // touching runs make one
            } else {
                m_column.emplace_back(run.y_lo, run.y_hi);
            }
            return;
        }
        end_column(out);
        m_has_column = true;
        m_column_x = run.x;
        m_column.assign(1, {run.y_lo, run.y_hi});
    }

    /// Writes what is still pending.
    void finish(std::string& out) {
        end_column(out);
        flush_block(out);
    }

  private:
    void end_column(std::string& out) {
        if (!m_has_column) return;
        const bool extends = m_block_open && m_column_x == m_block_x_hi + 1 && m_column == m_block;
        if (extends) {
            m_block_x_hi = m_column_x;
        } else {
            flush_block(out);
            m_block.swap(m_column);
            m_block_x_lo = m_block_x_hi = m_column_x;
            m_block_open = true;
        }
        m_has_column = false;
    }

    // Each rectangle as a polygon of one ring, anticlockwise: west-south, east-south,
    // east-north, west-north and back.
    void flush_block(std::string& out) {
        if (!m_block_open) return;
        const double w = edge_lon(m_block_x_lo, m_z);
        const double e = edge_lon(std::uint64_t{m_block_x_hi} + 1, m_z);
        for (const auto& [y_lo, y_hi] : m_block) {
            const double n = edge_lat(y_lo, m_z);
            const double s = edge_lat(std::uint64_t{y_hi} + 1, m_z);
            if (m_members > 0) out += ',';
            ++m_members;
            out += "[[";
            const std::pair<double, double> ring[] = {{w, s}, {e, s}, {e, n}, {w, n}, {w, s}};
            for (std::size_t i = 0; i < std::size(ring); ++i) {
                out += i == 0 ? "[" : ",[";
                put_coord(out, ring[i].first);
                out += ',';
                put_coord(out, ring[i].second);
                out += ']';
            }
            out += "]]";
        }
        m_block_open = false;
    }

    std::uint8_t m_z;
    std::uint64_t m_members = 0;
    bool m_has_column = false;
    std::uint32_t m_column_x = 0;
    Rows m_column;
    bool m_block_open = false;
    std::uint32_t m_block_x_lo = 0;
    std::uint32_t m_block_x_hi = 0;
    Rows m_block;
};

PlanGeojson::PlanGeojson(const TileSet& plan, std::uint64_t max_bytes)
    : m_plan(plan), m_max_bytes(max_bytes), m_cursor(plan.runs()) {}

PlanGeojson::~PlanGeojson() = default;

// A feature is opened at the first zoom with tiles (none of them need be in the grid), fed
// the cursor's runs of that zoom and closed when the cursor moves past it. A call returns at
// the end of a zoom, before a column past its slice, and once `out` holds `out_bytes`.
PlanGeojson::Step PlanGeojson::next(std::string& out, std::size_t columns, std::size_t out_bytes) {
    const auto before = out.size();
    // Ends the call, counting what it made.
    const auto step = [&](Step kind) {
        m_bytes += out.size() - before;
        return m_bytes > m_max_bytes ? Step::too_large : kind;
    };
    const auto too_large = [&] { return m_bytes + (out.size() - before) > m_max_bytes; };
    if (!m_started) {
        out += R"({"type":"FeatureCollection","features":[)";
        m_started = true;
    }
    if (!m_outline) {
        while (m_z <= 255 && m_plan.count_at(static_cast<std::uint8_t>(m_z)) == 0) ++m_z;
        if (m_z > 255) {
            out += "]}\n";
            return step(Step::done);
        }
        if (!m_first_feature) out += ",\n";
        m_first_feature = false;
        m_feature_zoom = m_z;
        fmt::format_to(std::back_inserter(out),
                       R"({{"type":"Feature","properties":{{"zoom":{},"tiles":{}}},)"
                       R"("geometry":{{"type":"MultiPolygon","coordinates":[)",
                       m_z, m_plan.count_at(static_cast<std::uint8_t>(m_z)));
        m_outline = std::make_unique<Outline>(static_cast<std::uint8_t>(m_z));
    }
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
