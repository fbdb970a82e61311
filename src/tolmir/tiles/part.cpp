/*
 * Cuts the walk of a tile plan into n back-to-back stretches and works out which stretch a run
 * should take. The text goes through auto_count first; what is not "auto" falls to parse_part,
 * while "auto" makes resolve_part look up environment variables and, for Slurm, rebase the index.
 * Either way the result has k < n, which part_of relies on. PartTiles turns k and n into two
 * positions in the plan's walk and derives its per-zoom counts from them, and PartCursor trims the
 * plan's own runs to the same two positions.
 */
#include "tolmir/tiles/part.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace tolmir {

namespace {

// k * T / n needs up to 128 bits before the division.
__extension__ using u128 = unsigned __int128;

// Part k ends where part k + 1 starts because both use this formula, so rounding leaves no gap or
// overlap. With 10 tiles in 4 parts the starts are 0, 2, 5 and 7, and k = n gives 10, the end of
// the last part. n must not be 0.
std::uint64_t share_start(std::uint64_t k, std::uint64_t total, std::uint64_t n) {
    return static_cast<std::uint64_t>(u128{k} * total / n);
}

// Yields the runs of the plan's walk that fall between two positions, cutting the runs at
// the ends.
class PartCursor final : public RunCursor {
  public:
    PartCursor(std::unique_ptr<RunCursor> plan, std::uint64_t begin, std::uint64_t end)
        : m_plan(std::move(plan)), m_begin(begin), m_end(end) {}

    bool next(ColumnRun& run) override {
        // Runs that lie wholly before the part are dropped by size. The `<=` also drops a run that
        // ends exactly at m_begin, so the trimmed run below keeps at least one tile. With m_begin
        // 5 and runs of 3 and 4 tiles, the first moves m_at to 3 and the second loses its first 2
        // rows.
        while (m_at < m_begin) {
            if (!m_plan->next(run)) return false;
            if (run.size() <= m_begin - m_at) {
                m_at += run.size();
                continue;
            }
            run.y_lo += static_cast<std::uint32_t>(m_begin - m_at);
            m_at = m_begin;
            return take(run);
        }
        // The end is tested before the plan's cursor is asked, so a finished part pulls no further
        // runs.
        if (m_at >= m_end || !m_plan->next(run)) return false;
        return take(run);
    }

    // The plan's cursor passes over what it can, and the part takes its share of that: none
    // before its start, and nothing past its end, where it ends anyway.
    std::uint64_t skip_off_grid() override {
        // Positions before m_begin advance m_at but are not reported. For a part from 5 to 9 with
        // m_at 0, a skip of 7 leaves m_at at 7 and returns 2; a skip of 20 stops at 9 and returns
        // 4.
        if (m_at >= m_end) return 0;
        const std::uint64_t skipped = m_plan->skip_off_grid();
        if (skipped == 0) return 0;
        const std::uint64_t from = std::max(m_at, m_begin);
        // Comparing with the distance left, not with a sum, keeps a huge skip count from wrapping.
        m_at = skipped >= m_end - m_at ? m_end : m_at + skipped;
        return m_at > from ? m_at - from : 0;
    }

  private:
    bool take(ColumnRun& run) {
        // Matters for an empty part (m_begin equal to m_end): next() can trim a run to its start
        // and still have nothing to hand out.
        if (m_at >= m_end) return false;
        if (run.size() > m_end - m_at) {
            // y_hi is inclusive, hence the - 1: with 3 tiles left and y_lo 10, the run ends at row
            // 12.
            run.y_hi = static_cast<std::uint32_t>(run.y_lo + (m_end - m_at) - 1);
        }
        m_at += run.size();
        return true;
    }

    std::unique_ptr<RunCursor> m_plan;
    // The part is the half-open range from m_begin up to, not including, m_end.
    std::uint64_t m_begin;
    std::uint64_t m_end;
    std::uint64_t m_at = 0;  // position in the plan's walk of the next tile
};

class PartTiles final : public TileSet {
  public:
    PartTiles(std::shared_ptr<const TileSet> plan, std::uint64_t k, std::uint64_t n)
        : m_plan(std::move(plan)) {
        const std::uint64_t total = m_plan->count();
        m_begin = share_start(k, total, n);
        m_end = share_start(k + 1, total, n);
        // Where each zoom's tiles start in the walk (a count that saturates makes later
        // zooms start at the end).
        std::uint64_t at = 0;
        // An int counter, since a std::uint8_t would wrap from 255 to 0 and the loop would not
        // end.
        for (int z = 0; z <= 255; ++z) {
            const std::uint64_t tiles = m_plan->count_at(static_cast<std::uint8_t>(z));
            // `at` never passes total, so total - at cannot wrap, and the test avoids overflow in
            // at + tiles.
            const std::uint64_t zoom_end = tiles > total - at ? total : at + tiles;
            m_starts[static_cast<std::size_t>(z)] = at;
            // The overlap of the zoom's stretch with the part's, compared before subtracting
            // because the values are unsigned. With zooms of 4 and 6 tiles, part 1/2 covers 5 to
            // 10: the first zoom gives 0, the second 10 - 5 = 5.
            m_counts[static_cast<std::size_t>(z)] =
                std::min(zoom_end, m_end) > std::max(at, m_begin)
                    ? std::min(zoom_end, m_end) - std::max(at, m_begin)
                    : 0;
            at = zoom_end;
        }
    }

    std::uint64_t count() const override { return m_end - m_begin; }
    std::uint64_t count_at(std::uint8_t z) const override { return m_counts[z]; }
    std::unique_ptr<RunCursor> runs() const override {
        return std::make_unique<PartCursor>(m_plan->runs(), m_begin, m_end);
    }
    // The part's tiles of zoom z are those of the plan's zoom from an offset on.
    OffGrid off_grid_at(std::uint8_t z, std::uint64_t first) const override {
        if (m_counts[z] == 0) return {};
        // The plan is asked for two counts from the zoom's start, and their difference is the
        // part's. If the zoom starts at 4 and the part at 5, the offset is 1, and first = 3
        // subtracts the count for 1 tile from that for 4. Capping `first` keeps the next part's
        // tiles out.
        const std::uint64_t offset = std::max(m_starts[z], m_begin) - m_starts[z];
        const OffGrid before = m_plan->off_grid_at(z, offset);
        const OffGrid through = m_plan->off_grid_at(z, offset + std::min(first, m_counts[z]));
        return OffGrid{through.east - before.east, through.south - before.south};
    }

  private:
    std::shared_ptr<const TileSet> m_plan;
    std::uint64_t m_begin = 0;
    std::uint64_t m_end = 0;
    std::uint64_t m_counts[256] = {};
    std::uint64_t m_starts[256] = {};  // where each zoom's tiles start in the plan's walk
};

// Digits alone are accepted, so signs, spaces and an empty string give nullopt. too_large is set
// but never cleared, which lets one flag serve several calls.
std::optional<std::uint64_t> whole_number(std::string_view s, bool& too_large) {
    if (s.empty() ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) too_large = true;
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<Part> parse_part(std::string_view text) {
    const std::size_t slash = text.find('/');
    bool too_large = false;
    std::optional<std::uint64_t> k;
    std::optional<std::uint64_t> n;
    if (slash != std::string_view::npos) {
        k = whole_number(text.substr(0, slash), too_large);
        n = whole_number(text.substr(slash + 1), too_large);
    }
    // Tested first, because a number that is too large also leaves its optional empty and would
    // get the K/N message instead.
    if (too_large) return fail(fmt::format("{:?}: a number is too large", text));
    if (!k || !n) {
        return fail(fmt::format("{:?} is not K/N, two whole numbers such as 0/4", text));
    }
    if (*n == 0) return fail(fmt::format("{:?}: N must be at least 1", text));
    if (*k >= *n) return fail(fmt::format("{:?}: K must be below N (parts count from 0)", text));
    return Part{*k, *n, {}};
}

namespace {

struct EnvPair {
    const char* index;
    const char* count;  // null when the environment does not give it
};

// Batch systems' array jobs, in the order they are looked for; each index counts from 0 but
// Slurm's, which counts from the array's first index.
constexpr EnvPair env_pairs[] = {
    {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT"},
    {"AWS_BATCH_JOB_ARRAY_INDEX", "AWS_BATCH_JOB_ARRAY_SIZE"},
    {"BATCH_TASK_INDEX", "BATCH_TASK_COUNT"},
    {"CLOUD_RUN_TASK_INDEX", "CLOUD_RUN_TASK_COUNT"},
    {"JOB_COMPLETION_INDEX", nullptr},
};

constexpr const char* slurm_min = "SLURM_ARRAY_TASK_MIN";
constexpr const char* slurm_step = "SLURM_ARRAY_TASK_STEP";

// "auto" gives no N; "auto/N" gives N; anything else is not auto (nullopt with `is_auto` false).
Result<std::optional<std::uint64_t>> auto_count(std::string_view text, bool& is_auto) {
    is_auto = text == "auto" || text.substr(0, 5) == "auto/";
    // This is a success holding an empty optional, distinct from an error; callers tell it from
    // "not auto" by is_auto.
    if (!is_auto || text == "auto") return std::nullopt;
    bool too_large = false;
    const auto n = whole_number(text.substr(5), too_large);
    if (too_large) return fail(fmt::format("{:?}: a number is too large", text));
    if (!n) return fail(fmt::format("{:?} is not auto/N with N a whole number such as 4", text));
    if (*n == 0) return fail(fmt::format("{:?}: N must be at least 1", text));
    return n;
}

// The whole number in variable `name`, or an error that names it.
Result<std::uint64_t> env_number(std::string_view text, const EnvLookup& env, const char* name) {
    const char* value = env(name);
    bool too_large = false;
    // An unset variable is read as empty text, so it ends in the same error as a malformed or too
    // large value.
    const auto n = whole_number(value ? std::string_view(value) : std::string_view(), too_large);
    if (!n) {
        return fail(fmt::format("--part {}: {} is {:?}, not a whole number", text, name,
                                value ? value : ""));
    }
    return *n;
}

std::string env_names() {
    std::string names;
    for (const auto& pair : env_pairs) {
        names += names.empty() ? "" : ", ";
        names += pair.index;
    }
    return names;
}

// Slurm's index less the array's first, over its step: --array=1-8 and --array=0-14:2 both
// give 0 to 7. Names the variables used in `from`.
Result<std::uint64_t> slurm_index(std::string_view text, const EnvLookup& env, std::uint64_t id,
                                  std::string& from) {
    std::uint64_t min = 0;
    std::uint64_t step = 1;
    if (env(slurm_min)) {
        auto value = env_number(text, env, slurm_min);
        if (!value) return value;
        min = *value;
    }
    if (env(slurm_step)) {
        auto value = env_number(text, env, slurm_step);
        if (!value) return value;
        // A step of 0 is taken as 1, which keeps the remainder and the division below defined.
        step = *value == 0 ? 1 : *value;
    }
    // id < min is tested first so that id - min cannot wrap. With min 1 and step 2, id 5 gives
    // part 2, while id 4 is refused.
    if (id < min || (id - min) % step != 0) {
        return fail(fmt::format(
            "--part {}: SLURM_ARRAY_TASK_ID {} is not {} plus a multiple of {} (from {} and {})",
            text, id, min, step, slurm_min, slurm_step));
    }
    if (min != 0) from += std::string(", ") + slurm_min;
    if (step != 1) from += std::string(", ") + slurm_step;
    return (id - min) / step;
}

}  // namespace

// Reads no environment, so "auto" passes here and can still fail in resolve_part.
Result<void> check_part_text(std::string_view text) {
    bool is_auto = false;
    auto n = auto_count(text, is_auto);
    if (!n) return tl::unexpected(std::move(n.error()));
    if (is_auto) return {};
    auto part = parse_part(text);
    if (!part) return tl::unexpected(std::move(part.error()));
    return {};
}

Result<Part> resolve_part(std::string_view text, const EnvLookup& env) {
    bool is_auto = false;
    auto given = auto_count(text, is_auto);
    if (!given) return tl::unexpected(std::move(given.error()));
    if (!is_auto) return parse_part(text);
    // The first index variable that is set decides, even if its value turns out to be no number;
    // later pairs are not tried as a fallback.
    const EnvPair* pair = nullptr;
    for (const auto& candidate : env_pairs) {
        if (env(candidate.index)) {
            pair = &candidate;
            break;
        }
    }
    if (!pair) {
        return fail(fmt::format("--part {}: none of {} is set, so there is no part to take", text,
                                env_names()));
    }
    auto index = env_number(text, env, pair->index);
    if (!index) return tl::unexpected(std::move(index.error()));
    Part part;
    part.from = pair->index;
    if (pair->count && env(pair->count)) {
        auto count = env_number(text, env, pair->count);
        if (!count) return tl::unexpected(std::move(count.error()));
        if (*count == 0) return fail(fmt::format("--part {}: {} is 0", text, pair->count));
        // `*given` is the optional inside the Result, and `**given` the N from "auto/N".
        if (*given && **given != *count) {
            return fail(
                fmt::format("--part {}: {} is {}, not {}", text, pair->count, *count, **given));
        }
        part.n = *count;
        part.from += std::string(", ") + pair->count;
    } else if (*given) {
        part.n = **given;
    } else {
        return fail(fmt::format("--part {}: {} is set but {}: give the count as --part auto/N",
                                text, pair->index,
                                pair->count ? fmt::format("{} is not", pair->count)
                                            : std::string("its count is not in the environment")));
    }
    part.k = *index;
    // Compares the text, since equal string literals need not share an address.
    if (std::string_view(pair->index) == "SLURM_ARRAY_TASK_ID") {
        auto k = slurm_index(text, env, *index, part.from);
        if (!k) return tl::unexpected(std::move(k.error()));
        part.k = *k;
    }
    // Both sources of n have refused 0 by now, so n - 1 cannot wrap. An index of 4 with "auto/4"
    // fails here, as the parts are 0 to 3.
    if (part.k >= part.n) {
        return fail(
            fmt::format("--part {}: {} gives part {}, but there are {} parts, 0 to {} (from {})",
                        text, pair->index, part.k, part.n, part.n - 1, part.from));
    }
    return part;
}

std::string part_line(std::uint64_t k, std::uint64_t n, const std::string& from) {
    auto line = fmt::format("Part    : {}/{}", k, n);
    if (!from.empty()) line += fmt::format(" ({})", from);
    return line;
}

// Does not check k < n or n >= 1 itself. The returned set shares ownership of the plan.
std::unique_ptr<TileSet> part_of(std::shared_ptr<const TileSet> plan, std::uint64_t k,
                                 std::uint64_t n) {
    return std::make_unique<PartTiles>(std::move(plan), k, n);
}

}  // namespace tolmir
