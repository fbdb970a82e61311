/*
 * Turns errno values and std::error_code values into errors that name the path. Codes that carry
 * an errno go through the int overload, so both forms give the same text and sys_errno.
 */
#include "tolmir/core/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace tolmir {

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

tl::unexpected<Error> os_error(int err, const std::filesystem::path& path) {
    Error error(fmt::format("{}: {}", path.string(), os_error_text(err)));
    error.sys_errno = err;
    return tl::unexpected<Error>(std::move(error));
}

tl::unexpected<Error> os_error(const std::error_code& ec, const std::filesystem::path& path) {
    // Other categories number their errors in their own way, so their value appears in the text
    // but is not stored as an errno.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return os_error(ec.value(), path);
    }
    return fail(fmt::format("{}: {} (os error {})", path.string(), ec.message(), ec.value()));
}

bool is_no_space(int err) { return err == ENOSPC || err == EDQUOT; }

}  // namespace tolmir
