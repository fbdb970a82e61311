#include "tolmir/verify/verify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace tolmir {

namespace {

constexpr std::size_t tiles_per_step = 4096;

bool starts_with(std::string_view data, std::size_t at, std::string_view magic) {
    return data.size() >= at + magic.size() && data.substr(at, magic.size()) == magic;
}

// The image formats a tile may be, by their first bytes.
bool image_magic(std::string_view head) {
    using namespace std::literals;
    return starts_with(head, 0, "\x89PNG\r\n\x1a\n"sv) || starts_with(head, 0, "\xff\xd8\xff"sv) ||
           starts_with(head, 0, "GIF87a"sv) || starts_with(head, 0, "GIF89a"sv) ||
           (starts_with(head, 0, "RIFF"sv) && starts_with(head, 8, "WEBP"sv));
}

// The names the atomic tile write gives its temporary files: hidden, ending in ".tmp".
bool temporary_name(std::string_view name) {
    return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
}

}  // namespace

Verifier::Verifier(const LayerState& layer, std::unique_ptr<RunCursor> runs, VerifyOptions options)
    : m_layer(layer),
      m_plan(layer, std::move(runs)),
      m_options(std::move(options)),
      m_now(now_epoch()) {}

bool Verifier::step() {
    if (m_done) return false;
    for (std::size_t n = 0; n < tiles_per_step; ++n) {
        if (!m_plan.advance()) {
            m_done = true;
            m_column_fd.reset();
            return false;
        }
        const TileId tile = m_plan.tile();
        if (!m_have_column || m_column_z != tile.z || m_column_x != tile.x) open_column(tile);
        check(tile);
    }
    return true;
}

// Runs of one column come one after another: its directory is opened and listed once, and
// not at all when the walk found it missing.
void Verifier::open_column(const TileId& tile) {
    m_have_column = true;
    m_column_z = tile.z;
    m_column_x = tile.x;
    m_column_fd.reset();
    if (m_plan.column_missing()) return;
    m_column_dir.clear();
    m_layer.append_column_dir(m_column_dir, tile.z, tile.x);
    int fd;
    do {
        fd = ::open(m_column_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    m_column_fd.reset(fd);
    if (m_column_fd) scan_temporary_files();
}

void Verifier::scan_temporary_files() {
    const int fd = ::openat(m_column_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (!temporary_name(entry->d_name)) continue;
        ++m_totals.temporary_files;
        if (m_options.on_temporary_file) {
            m_options.on_temporary_file(m_column_dir + '/' + entry->d_name);
        }
    }
    ::closedir(dir);
}

void Verifier::fault(const TileId& tile, TileFault fault, std::uint64_t size) {
    switch (fault) {
        case TileFault::row_without_file:
            ++m_totals.row_without_file;
            break;
        case TileFault::not_cached:
            ++m_totals.not_cached;
            break;
        case TileFault::file_without_row:
            ++m_totals.file_without_row;
            break;
        case TileFault::size_differs:
            ++m_totals.size_differs;
            break;
        case TileFault::not_an_image:
            ++m_totals.not_an_image;
            break;
    }
    if (m_options.on_fault) m_options.on_fault(tile, fault, size);
}

bool Verifier::looks_like_image_file(const char* name) {
    int fd;
    do {
        fd = ::openat(m_column_fd.get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    UniqueFd file(fd);
    std::array<char, 12> head{};
    ssize_t n;
    do {
        n = ::read(file.get(), head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    return n > 0 && image_magic(std::string_view(head.data(), static_cast<std::size_t>(n)));
}

// A file's own faults first (empty, not an image), then how it matches its row.
void Verifier::check(const TileId& tile) {
    const auto row = m_plan.row();
    struct stat st {};
    bool present = false;
    if (m_column_fd) {
        // "{y}.png" without a formatting call: this is the loop's every tile.
        std::array<char, 16> name{};
        auto end = std::to_chars(name.data(), name.data() + 10, tile.y).ptr;
        std::memcpy(end, ".png", 5);
        m_name.assign(name.data());
        present = ::fstatat(m_column_fd.get(), m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (!present) {
        if (!row) return fault(tile, TileFault::not_cached);
        if (m_layer.is_fresh(*row, m_options.ttl_secs, m_now)) ++m_totals.fresh_row_without_file;
        return fault(tile, TileFault::row_without_file);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || size == 0 ||
        (m_options.read_magic && !looks_like_image_file(m_name.c_str()))) {
        return fault(tile, TileFault::not_an_image, size);
    }
    if (!row) return fault(tile, TileFault::file_without_row, size);
    if (row->file_size != size) return fault(tile, TileFault::size_differs, size);
    ++m_totals.ok;
}

}  // namespace tolmir
