#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolmir {

/// Owns one file descriptor, -1 for none, and closes it when it goes. Move-only.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    /// The descriptor, still owned; -1 for none.
    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

    /// Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(m_fd, -1); }

    /// Closes the descriptor held, if any, dropping close's error, and holds `fd`.
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

    /// Closes the descriptor now: 0, or the errno of a close that failed (the descriptor is
    /// gone either way). 0 when none is held.
    int close() noexcept {
        if (m_fd < 0) return 0;
        return ::close(release()) == 0 ? 0 : errno;
    }

  private:
    int m_fd = -1;
};

}  // namespace tolmir
