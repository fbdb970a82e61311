#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "tolmir/core/error.hpp"

namespace tolmir {

/// The operating system's text for `err` in the form "Permission denied (os error 13)".
std::string os_error_text(int err);

/// "{path}: {os_error_text(err)}", with `err` kept as the error's `sys_errno`.
tl::unexpected<Error> os_error(int err, const std::filesystem::path& path);
tl::unexpected<Error> os_error(const std::error_code& ec, const std::filesystem::path& path);

/// True for the errors of a full file system or quota (ENOSPC, EDQUOT).
bool is_no_space(int err);

}  // namespace tolmir
