/*
 * Lowers only the effective ids, so the real and saved ids keep the way back to root, and hands
 * test files over with lchown while the process is still root.
 */
#include "support/unprivileged.hpp"

#include <unistd.h>

#include <system_error>

#include "support/child.hpp"

namespace tolmir::testing {

ActAsNobody::ActAsNobody() : m_was_root(::geteuid() == 0) {
    if (!m_was_root) return;
    // The group first, while the process may still change it. glibc applies both calls to
    // every thread.
    m_ok = ::setresgid(static_cast<gid_t>(-1), nobody, static_cast<gid_t>(-1)) == 0 &&
           ::setresuid(static_cast<uid_t>(-1), nobody, static_cast<uid_t>(-1)) == 0;
}

ActAsNobody::~ActAsNobody() {
    if (!m_was_root) return;
    // An unprivileged process may set its effective id to its real or saved one, and both are
    // still 0 here.
    [[maybe_unused]] const int uid = ::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
    [[maybe_unused]] const int gid = ::setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1));
}

bool give_to_nobody(const std::filesystem::path& path) {
    if (::geteuid() != 0) return true;
    if (::lchown(path.c_str(), nobody, nobody) != 0) return false;
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return true;
    // Links met on the way are re-owned themselves and not entered. An iteration error also ends
    // the loop, so ec is checked afterwards.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (::lchown(it->path().c_str(), nobody, nobody) != 0) return false;
    }
    return !ec;
}

}  // namespace tolmir::testing
