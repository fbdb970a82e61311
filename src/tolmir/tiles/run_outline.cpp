#include "tolmir/tiles/run_outline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolmir {

namespace {

using detail::Edges;
using detail::Sweep;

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

// The length of a coordinate's text.
std::size_t coord_bytes(double v) {
    std::string text;
    put_coord(text, v);
    return text.size();
}

// The boundary is traced with the tiles on its left (in longitude/latitude), so outer rings
// run anticlockwise and holes clockwise. Between two lines, each run of the front (the last
// column) has two open ends of boundary chains: the top edge, which runs west and is a chain's
// head, and the bottom edge, which runs east and is a chain's tail. At each point of a line
// where a run begins or ends in either column, the up to four boundary edges meeting there are
// paired into chains; a corner shared by two tiles on a diagonal keeps the tiles apart.
// Chains whose ends meet close into rings, filed under the group (edge-connected tiles) of the
// front's run they close at. A group with no run left in the front is complete: its rings are
// cut at the corners where they touch themselves (a hole that meets the outer ring, or two
// holes, at one point) and written as one polygon. Memory: the front, the open chains and the
// rings of groups that the front still touches.
template <class Coord>
class RingSweep final : public Sweep {
  public:
    explicit RingSweep(std::uint8_t z) : m_z(z) {}

    bool front_empty() const override { return m_front.empty(); }

    void line(std::uint64_t x, const Edges& column, std::string& out) override {
        // A column with the front's runs only carries the top and bottom edges on.
        if (column.size() == m_front.size() &&
            std::equal(
                column.begin(), column.end(), m_front.begin(),
                [](const auto& c, const Run& r) { return c.first == r.lo && c.second == r.end; })) {
            return;
        }
        m_next.clear();
        for (const auto& [lo, end] : column) m_next.push_back({lo, end, none, none, 0});
        m_line_lon_bytes = coord_bytes(edge_lon(x, m_z));
        join_groups();
        trace(static_cast<Coord>(x));
        for (const auto group : m_complete) write_group(group, out);
        m_front.swap(m_next);
        for (std::uint32_t i = 0; i < m_front.size(); ++i) {
            m_chains[m_front[i].head].head_at = {Loc::front, false, i};
            m_chains[m_front[i].tail].tail_at = {Loc::front, true, i};
        }
    }

  private:
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

    struct Vertex {
        Coord x;
        Coord y;
        bool operator==(const Vertex&) const = default;
        bool operator<(const Vertex& o) const { return std::pair(y, x) < std::pair(o.y, o.x); }
    };
    using Ring = std::deque<Vertex>;

    // Where a chain's end is held: a run of the front (top or bottom), a run of the column
    // being traced, or the vertical edge carried down the line.
    struct Loc {
        enum Kind : std::uint8_t { front, next, carry } kind = carry;
        bool bottom = false;
        std::uint32_t index = 0;
    };

    struct Chain {
        std::deque<Vertex> points;  // head to tail
        Loc head_at;
        Loc tail_at;
    };

    struct Run {
        std::uint64_t lo;
        std::uint64_t end;
        std::uint32_t head;   // chain whose head is the top edge
        std::uint32_t tail;   // chain whose tail is the bottom edge
        std::uint64_t group;  // of the front's runs; set in join_groups for the next ones
    };

    struct Group {
        std::vector<Ring> rings;
        std::vector<Vertex> corners;  // diagonal corners on its rings
    };

    // One boundary edge at a point: west, north, east or south of it.
    struct Edge {
        enum Side : std::uint8_t { west, north, east, south } side;
        bool in;              // the ring comes into the point along it
        std::uint32_t chain;  // its chain, for the west and north edges (traced already)
        Loc loc;              // its holder, for the east and south edges (new)
    };

    std::uint32_t& holder(const Loc& loc) {
        if (loc.kind == Loc::carry) return m_carry;
        auto& run = loc.kind == Loc::front ? m_front[loc.index] : m_next[loc.index];
        return loc.bottom ? run.tail : run.head;
    }

    std::uint32_t new_chain() {
        if (!m_free.empty()) {
            const auto id = m_free.back();
            m_free.pop_back();
            return id;
        }
        m_chains.emplace_back();
        return static_cast<std::uint32_t>(m_chains.size() - 1);
    }

    void drop_chain(std::uint32_t id) {
        std::deque<Vertex>().swap(m_chains[id].points);
        m_free.push_back(id);
    }

    std::size_t vertex_bytes(Coord y) const {
        return m_line_lon_bytes + coord_bytes(edge_lat(y, m_z)) + 4;  // "[,]" and a comma
    }

    std::uint64_t find(std::uint32_t i) {
        while (m_parent[i] != i) i = m_parent[i] = m_parent[m_parent[i]];
        return i;
    }

    void unite(std::uint32_t a, std::uint32_t b) {
        const auto ra = find(a), rb = find(b);
        if (ra != rb) m_parent[std::max(ra, rb)] = static_cast<std::uint32_t>(std::min(ra, rb));
    }

    // Runs of the front and of the column that share an edge on the line are one group, as
    // are runs of the front filed under one group. Each set of these keeps the group of its
    // first front run, taking in the rings of the others; a set with front runs only is
    // complete after this line, and one with new runs only is a new group.
    void join_groups() {
        unite_runs();
        // A root is the set's smallest index, so a set with front runs has a front root.
        for (std::uint32_t i = 0; i < m_front.size(); ++i) {
            const auto root = static_cast<std::uint32_t>(find(i));
            const auto target = m_front[root].group;
            if (m_front[i].group != target) {
                move_group(m_front[i].group, target);
                m_front[i].group = target;
            }
        }
        file_next_runs();
    }

    // Puts the runs into sets (the front's runs by their index, the column's after them) by
    // the group of a front run and by the edges that runs of the front and of the column share.
    void unite_runs() {
        const auto n_front = static_cast<std::uint32_t>(m_front.size());
        const auto n = n_front + static_cast<std::uint32_t>(m_next.size());
        m_parent.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) m_parent[i] = i;
        m_by_group.clear();
        for (std::uint32_t i = 0; i < n_front; ++i) m_by_group.emplace_back(m_front[i].group, i);
        std::sort(m_by_group.begin(), m_by_group.end());
        for (std::size_t k = 1; k < m_by_group.size(); ++k) {
            if (m_by_group[k].first == m_by_group[k - 1].first) {
                unite(m_by_group[k - 1].second, m_by_group[k].second);
            }
        }
        for (std::uint32_t i = 0, j = 0; i < n_front && j < m_next.size();) {
            if (m_front[i].lo < m_next[j].end && m_next[j].lo < m_front[i].end) {
                unite(i, n_front + j);
            }
            if (m_front[i].end < m_next[j].end) {
                ++i;
            } else {
                ++j;
            }
        }
    }

    // Files the rings of group `source` under group `target`: the smaller group's rings move
    // into the larger's.
    void move_group(std::uint64_t source_id, std::uint64_t target) {
        auto source = m_groups.extract(source_id);
        if (source.empty()) return;
        auto& into = m_groups[target];
        auto& from = source.mapped();
        if (from.rings.size() + from.corners.size() > into.rings.size() + into.corners.size()) {
            std::swap(from, into);
        }
        std::move(from.rings.begin(), from.rings.end(), std::back_inserter(into.rings));
        into.corners.insert(into.corners.end(), from.corners.begin(), from.corners.end());
    }

    // Gives each run of the column the group of its set, or a new one, and lists the groups of
    // the front that no run of the column carries on.
    void file_next_runs() {
        const auto n_front = static_cast<std::uint32_t>(m_front.size());
        std::vector<bool>& continues = m_continues;
        continues.assign(n_front, false);
        for (std::uint32_t j = 0; j < m_next.size(); ++j) {
            const auto root = static_cast<std::uint32_t>(find(n_front + j));
            if (root < n_front) {
                m_next[j].group = m_front[root].group;
                continues[root] = true;
            } else if (root == n_front + j) {
                m_next[j].group = m_next_group++;
            } else {
                m_next[j].group = m_next[root - n_front].group;
            }
        }
        m_complete.clear();
        for (std::uint32_t i = 0; i < n_front; ++i) {
            if (find(i) == i && !continues[i]) m_complete.push_back(m_front[i].group);
        }
    }

    // Walks the line's points from north to south: rows where a run of the front or of the
    // column begins or ends. nw, sw are the front's tiles north-west and south-west of the
    // point, ne, se the column's.
    void trace(Coord x) {
        const auto n_front = m_front.size() * 2, n_next = m_next.size() * 2;
        const auto front_at = [&](std::size_t i) {
            return i % 2 == 0 ? m_front[i / 2].lo : m_front[i / 2].end;
        };
        const auto next_at = [&](std::size_t i) {
            return i % 2 == 0 ? m_next[i / 2].lo : m_next[i / 2].end;
        };
        m_carry = none;
        bool in_front = false, in_next = false;
        for (std::size_t i = 0, j = 0; i < n_front || j < n_next;) {
            const auto y =
                std::min(i < n_front ? front_at(i) : std::numeric_limits<std::uint64_t>::max(),
                         j < n_next ? next_at(j) : std::numeric_limits<std::uint64_t>::max());
            const bool at_front = i < n_front && front_at(i) == y;
            const bool at_next = j < n_next && next_at(j) == y;
            const bool nw = in_front, sw = at_front != in_front;
            const bool ne = in_next, se = at_next != in_next;
            point({x, static_cast<Coord>(y)}, nw, sw, ne, se, static_cast<std::uint32_t>(i / 2),
                  static_cast<std::uint32_t>(j / 2));
            in_front = sw;
            in_next = se;
            if (at_front) ++i;
            if (at_next) ++j;
        }
    }

    void point(Vertex v, bool nw, bool sw, bool ne, bool se, std::uint32_t front_run,
               std::uint32_t next_run) {
        Edge edges[4];
        std::size_t n = 0;
        if (nw != sw) {
            const auto& run = m_front[front_run];
            edges[n++] = {Edge::west, nw, nw ? run.tail : run.head, {}};
        }
        if (nw != ne) edges[n++] = {Edge::north, ne, m_carry, {}};
        if (ne != se) edges[n++] = {Edge::east, se, none, {Loc::next, ne, next_run}};
        if (sw != se) edges[n++] = {Edge::south, sw, none, {Loc::carry, false, 0}};
        const auto side = [&](Edge::Side s) -> Edge& {
            for (std::size_t k = 0; k < n; ++k) {
                if (edges[k].side == s) return edges[k];
            }
            return edges[0];
        };
        if (n == 2) {
            link(edges[0].in ? edges[0] : edges[1], edges[0].in ? edges[1] : edges[0], v,
                 front_run);
        } else if (n == 4) {
            // A diagonal corner: the ring turns around each tile's corner on its own.
            if (nw) {
                link(side(Edge::west), side(Edge::north), v, front_run);
                link(side(Edge::east), side(Edge::south), v, front_run);
            } else {
                link(side(Edge::north), side(Edge::east), v, front_run);
                link(side(Edge::south), side(Edge::west), v, front_run);
            }
            m_groups[m_front[front_run].group].corners.push_back(v);
        }
    }

    void push(std::uint32_t chain, Vertex v, bool back) {
        auto& points = m_chains[chain].points;
        if (back) {
            points.push_back(v);
        } else {
            points.push_front(v);
        }
        m_held_bytes += vertex_bytes(v.y);
    }

    // Carries the ring from edge `in` through point v to edge `out`.
    void link(const Edge& in, const Edge& out, Vertex v, std::uint32_t front_run) {
        const bool straight = (in.side ^ out.side) == 2;
        const bool in_old = in.side == Edge::west || in.side == Edge::north;
        const bool out_old = out.side == Edge::west || out.side == Edge::north;
        if (in_old && out_old) {
            const auto a = in.chain, b = out.chain;
            push(a, v, true);
            if (a == b) {
                auto& points = m_chains[a].points;
                m_groups[m_front[front_run].group].rings.push_back(std::move(points));
                drop_chain(a);
            } else if (m_chains[a].points.size() >= m_chains[b].points.size()) {
                auto& into = m_chains[a].points;
                into.insert(into.end(), m_chains[b].points.begin(), m_chains[b].points.end());
                m_chains[a].tail_at = m_chains[b].tail_at;
                holder(m_chains[a].tail_at) = a;
                drop_chain(b);
            } else {
                auto& into = m_chains[b].points;
                into.insert(into.begin(), m_chains[a].points.begin(), m_chains[a].points.end());
                m_chains[b].head_at = m_chains[a].head_at;
                holder(m_chains[b].head_at) = b;
                drop_chain(a);
            }
        } else if (in_old) {
            if (!straight) push(in.chain, v, true);
            m_chains[in.chain].tail_at = out.loc;
            holder(out.loc) = in.chain;
        } else if (out_old) {
            if (!straight) push(out.chain, v, false);
            m_chains[out.chain].head_at = in.loc;
            holder(in.loc) = out.chain;
        } else {
            const auto c = new_chain();
            push(c, v, true);
            m_chains[c].head_at = in.loc;
            m_chains[c].tail_at = out.loc;
            holder(in.loc) = c;
            holder(out.loc) = c;
        }
    }

    // Cuts a ring into simple rings at the corners it passes twice.
    static void cut(Ring ring, const std::vector<Vertex>& corners, std::vector<Ring>& loops) {
        if (corners.empty()) {
            loops.push_back(std::move(ring));
            return;
        }
        constexpr auto off = std::numeric_limits<std::size_t>::max();
        const auto corner = [&](const Vertex& v) {
            const auto it = std::lower_bound(corners.begin(), corners.end(), v);
            return it != corners.end() && *it == v ? static_cast<std::size_t>(it - corners.begin())
                                                   : off;
        };
        Ring stack;
        std::vector<std::size_t> at(corners.size(), off);  // a corner's place on the stack
        for (const auto& v : ring) {
            const auto k = corner(v);
            if (k == off || at[k] == off) {
                if (k != off) at[k] = stack.size();
                stack.push_back(v);
                continue;
            }
            const auto first = static_cast<std::ptrdiff_t>(at[k]);
            for (auto it = stack.begin() + first + 1; it != stack.end(); ++it) {
                if (const auto j = corner(*it); j != off) at[j] = off;
            }
            loops.emplace_back(stack.begin() + first, stack.end());
            stack.resize(at[k] + 1);
        }
        loops.push_back(std::move(stack));
    }

    // An outer ring turns south at its north-west vertex; a hole turns east.
    static bool outer(const Ring& ring) {
        const auto first = std::min_element(ring.begin(), ring.end());
        const auto next = std::next(first) == ring.end() ? ring.begin() : std::next(first);
        return next->x == first->x;
    }

    void write_ring(const Ring& ring, std::string& out) {
        out += '[';
        for (std::size_t i = 0; i <= ring.size(); ++i) {
            const auto& v = ring[i % ring.size()];
            if (i > 0) out += ',';
            const auto before = out.size();
            out += '[';
            put_coord(out, edge_lon(v.x, m_z));
            out += ',';
            put_coord(out, edge_lat(v.y, m_z));
            out += ']';
            if (i < ring.size()) m_held_bytes -= out.size() - before + 1;
        }
        out += ']';
    }

    void write_group(std::uint64_t id, std::string& out) {
        auto node = m_groups.extract(id);
        if (node.empty()) return;
        auto& group = node.mapped();
        std::sort(group.corners.begin(), group.corners.end());
        std::vector<Ring> loops;
        for (auto& ring : group.rings) cut(std::move(ring), group.corners, loops);
        auto shell = std::find_if(loops.begin(), loops.end(), outer);
        if (shell == loops.end()) shell = loops.begin();  // never: a group has one outer ring
        if (m_polygons > 0) out += ',';
        ++m_polygons;
        out += '[';
        write_ring(*shell, out);
        for (auto it = loops.begin(); it != loops.end(); ++it) {
            if (it == shell) continue;
            out += ',';
            write_ring(*it, out);
        }
        out += ']';
    }

    std::uint8_t m_z;
    std::size_t m_line_lon_bytes = 0;
    std::uint64_t m_polygons = 0;
    std::vector<Run> m_front;
    std::vector<Run> m_next;
    std::uint32_t m_carry = none;
    std::vector<Chain> m_chains;
    std::vector<std::uint32_t> m_free;
    std::unordered_map<std::uint64_t, Group> m_groups;
    std::uint64_t m_next_group = 0;
    // buffers of join_groups' steps
    std::vector<std::uint32_t> m_parent;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> m_by_group;
    std::vector<bool> m_continues;
    std::vector<std::uint64_t> m_complete;
};

}  // namespace

// Columns arrive in walk order; a column's runs are gathered (touching runs as one) and handed
// to the sweep when the next column starts, with the line east of the last column first when a
// column is skipped.
RunOutline::RunOutline(std::uint8_t z) {
    // Edges of zoom 32 reach 2^32.
    if (z < 32) {
        m_sweep = std::make_unique<RingSweep<std::uint32_t>>(z);
    } else {
        m_sweep = std::make_unique<RingSweep<std::uint64_t>>(z);
    }
}

void RunOutline::finish(std::string& out) {
    end_column(out);
    close_front(out);
}

void RunOutline::start_column(const ColumnRun& run, std::string& out) {
    end_column(out);
    m_has_column = true;
    m_column_x = run.x;
    m_column.assign(1, {run.y_lo, std::uint64_t{run.y_hi} + 1});
}

void RunOutline::close_front(std::string& out) {
    if (!m_sweep->front_empty()) m_sweep->line(m_front_x + 1, {}, out);
}

void RunOutline::end_column(std::string& out) {
    if (!m_has_column) return;
    if (m_front_x + 1 != m_column_x) close_front(out);
    m_sweep->line(m_column_x, m_column, out);
    m_front_x = m_column_x;
    m_has_column = false;
}

}  // namespace tolmir
