#pragma once

#include <filesystem>
#include <string_view>

#include "tolmir/error.hpp"

namespace tolmir {

/// Writes `text` to `path` through a temporary file in the same directory that is renamed into
/// place, so the path holds either its previous content or all of the new one. Errors name the
/// path and carry the operating system's message.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view text);

}  // namespace tolmir
