// Permission bits do not stop root, and the tests run as root in CI: a test that needs them to
// hold makes the whole process act as the user nobody for a while.
#pragma once

#include <filesystem>

namespace tolmir::testing {

/// While it lives, every thread of this process acts as the user and group nobody (its
/// effective and file-system ids, and without root's capabilities), when the process runs as
/// root; otherwise it changes nothing. The real and saved ids stay root, so that the destructor
/// can give root back.
class ActAsNobody {
  public:
    ActAsNobody();
    ~ActAsNobody();
    ActAsNobody(const ActAsNobody&) = delete;
    ActAsNobody& operator=(const ActAsNobody&) = delete;

    /// False when the process is root and could not become nobody.
    bool ok() const { return m_ok; }

  private:
    bool m_was_root = false;
    bool m_ok = true;
};

/// Makes `path` and everything under it nobody's when the process runs as root, so that its
/// permission bits, not the fact that root owns it, decide what nobody may do there. False
/// when it cannot.
bool give_to_nobody(const std::filesystem::path& path);

}  // namespace tolmir::testing
