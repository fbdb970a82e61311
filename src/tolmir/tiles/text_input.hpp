#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tolmir::detail {

/// The whole content of a file, or the reason it cannot be read as os_error_text gives it.
tl::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace tolmir::detail
