#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tolmir {

/// An error value: a message with its context first, and optionally the chain of underlying
/// causes, outermost first and innermost last.
struct Error {
    std::string message;
    std::vector<std::string> causes;
    /// The operating system's error number behind the error (ENOSPC for a full database too),
    /// 0 when there is none.
    int sys_errno = 0;

    Error() = default;
    explicit Error(std::string msg, std::vector<std::string> why = {})
        : message(std::move(msg)), causes(std::move(why)) {}
};

/// The result of every fallible operation of the library.
template <class T>
using Result = tl::expected<T, Error>;

/// Shorthand for returning an error: `return fail("...")`.
inline tl::unexpected<Error> fail(std::string message, std::vector<std::string> causes = {}) {
    return tl::unexpected<Error>(Error(std::move(message), std::move(causes)));
}

/// The error report the program prints on standard error: "Error: " and the message, then the
/// causes under "Caused by:" (indented when there is one, numbered when there are several).
std::string format_error_report(const Error& error);

}  // namespace tolmir
