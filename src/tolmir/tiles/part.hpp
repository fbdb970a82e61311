#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tolmir/core/error.hpp"
#include "tolmir/tiles/tile_set.hpp"

namespace tolmir {

/// Part k (from 0) of a plan split into n.
struct Part {
    std::uint64_t k = 0;
    std::uint64_t n = 1;
    /// For `auto`: the environment variables K and N came from, joined by ", ".
    std::string from;
};

/// An environment variable's value, or null when it is not set (std::getenv's shape).
using EnvLookup = std::function<const char*(const char*)>;

/// "K/N" in decimal digits, with N >= 1 and K < N. The error's message is the text for a
/// command-line error, for example "\"4/4\": K must be below N (parts count from 0)".
[[nodiscard]] Result<Part> parse_part(std::string_view text);

/// Checks the text of --part: "K/N" as `parse_part` takes it, "auto", or "auto/N" with N >= 1.
[[nodiscard]] Result<void> check_part_text(std::string_view text);

/// The part that --part's text names. "K/N" is `parse_part`'s. "auto" and "auto/N" take K and
/// N from the first of these pairs whose index variable is set: SLURM_ARRAY_TASK_ID with
/// SLURM_ARRAY_TASK_COUNT (K less SLURM_ARRAY_TASK_MIN, over SLURM_ARRAY_TASK_STEP, when those
/// are set, so --array=1-8 gives parts 0 to 7), AWS_BATCH_JOB_ARRAY_INDEX with
/// AWS_BATCH_JOB_ARRAY_SIZE, BATCH_TASK_INDEX with BATCH_TASK_COUNT, CLOUD_RUN_TASK_INDEX with
/// CLOUD_RUN_TASK_COUNT, and JOB_COMPLETION_INDEX, whose count only "auto/N" gives. N, when
/// given, must equal a count that is set, and stands in for one that is not. `from` names the
/// variables used. Errors, each naming the variables: none is set, a value that is not a
/// whole number, no count, a count other than N, an index out of range.
[[nodiscard]] Result<Part> resolve_part(std::string_view text, const EnvLookup& env);

/// "Part    : K/N", and " (VARIABLES)" after it when `from` names some.
std::string part_line(std::uint64_t k, std::uint64_t n, const std::string& from);

/// Part k of n (k < n) of `plan`: the tiles at positions floor(k T / n) up to, not including,
/// floor((k + 1) T / n) of the plan's walk, T being plan->count(). The n parts are disjoint,
/// together they are the plan, and each holds T / n tiles rounded down or up. A part is one
/// stretch of the walk, so it covers whole columns in a row but for the two at its ends.
/// Its counts are exact and made without walking; its cursor skips the runs before its
/// start by their sizes.
std::unique_ptr<TileSet> part_of(std::shared_ptr<const TileSet> plan, std::uint64_t k,
                                 std::uint64_t n);

}  // namespace tolmir
