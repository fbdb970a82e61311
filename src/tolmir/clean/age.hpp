#pragma once

#include <cstdint>
#include <string_view>

#include "tolmir/core/error.hpp"

namespace tolmir {

/// The moment before which a tile counts as older than `text`, in Unix seconds: `now` minus an
/// age given as a whole number with a unit ("30d", "12h", "90m", "3600s"), or a date in UTC
/// ("2024-05-01", "2024-05-01T06:30:00Z", seconds and the "Z" optional). The error's message
/// is the text for a command-line error.
[[nodiscard]] Result<std::int64_t> age_cutoff(std::string_view text, std::int64_t now);

}  // namespace tolmir
