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
#include <limits>
#include <span>
#include <string_view>

#include "tolmir/core/files.hpp"
#include "tolmir/core/tile_body.hpp"

namespace tolmir {

namespace {

constexpr std::size_t tiles_per_step = 4096;
// The buffer of the files read is kept for the next one up to this size.
constexpr std::size_t kept_body_bytes = std::size_t{1} << 20;

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, CloseDir>;

// The names the atomic tile write gives its temporary files: hidden, ending in ".tmp".
bool temporary_name(std::string_view name) {
    return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
}

}  // namespace

Verifier::Verifier(const LayerState& layer, std::unique_ptr<RunCursor> runs, VerifyOptions options)
    : m_layer(layer),
      m_plan(layer, std::move(runs)),
      m_options(std::move(options)),
      m_now(now_epoch()),
      m_content(m_options.content ? *m_options.content
                                  : stored_layer_content(layer, m_options.max_file_bytes)
                                        .value_or(LayerContent::images)) {}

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
    // A column that cannot be opened (a link at its zoom or column among them) shows no file.
    auto opened = open_column_dir(m_layer.cache_dir, tile.z, tile.x);
    if (!opened) return;
    m_column_fd = std::move(*opened);
    scan_temporary_files();
}

void Verifier::scan_temporary_files() {
    // The listing gets a descriptor of its own, which closedir closes.
    auto listed = open_dir_at(m_column_fd.get(), ".");
    if (!listed) return;
    const UniqueDir dir(::fdopendir(listed->get()));
    if (!dir) return;
    listed->release();
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!temporary_name(entry->d_name)) continue;
        ++m_totals.temporary_files;
        if (m_options.on_temporary_file) {
            m_options.on_temporary_file(m_column_dir + '/' + entry->d_name);
        }
    }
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

// Every file is read whole, also one with a row, so that a body cut short or damaged inside
// (a PNG chunk whose CRC fails) is found; one buffer serves all, and a large one is given back.
bool Verifier::read_body(const char* name) {
    const auto max_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(m_options.max_file_bytes, std::numeric_limits<std::size_t>::max()));
    return read_regular_at(m_column_fd.get(), name, m_body, max_bytes).has_value();
}

// A file without a row is good only as a whole image: one cut short has lost its row, and a
// repair or a seed must fetch it again rather than record it. Its size as read, when good.
std::optional<std::uint64_t> Verifier::whole_image_size(const char* name) {
    std::optional<std::uint64_t> size;
    if (read_body(name) && fits(tile_body_kind(m_body)) && tile_body_is_whole(m_body)) {
        size = m_body.size();
    }
    if (m_body.capacity() > kept_body_bytes) m_body = TileBody();
    return size;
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
    if (!S_ISREG(st.st_mode) || size == 0) return fault(tile, TileFault::not_an_image, size);
    if (!row) {
        if (!m_options.read_magic) return fault(tile, TileFault::file_without_row, size);
        const auto whole = whole_image_size(m_name.c_str());
        if (!whole) return fault(tile, TileFault::not_an_image, size);
        return fault(tile, TileFault::file_without_row, *whole);
    }
    if (!m_options.read_magic) {
        if (row->file_size != size) return fault(tile, TileFault::size_differs, size);
        ++m_totals.ok;
        return;
    }
    // Not what the layer holds comes before a size that differs, and a body cut short after
    // it: a file cut short has its row's size no more.
    const bool read = read_body(m_name.c_str());
    const bool fitting = read && fits(tile_body_kind(m_body));
    const bool whole = fitting && tile_body_is_whole(m_body);
    if (m_body.capacity() > kept_body_bytes) m_body = TileBody();
    if (!fitting) return fault(tile, TileFault::not_an_image, size);
    if (row->file_size != size) return fault(tile, TileFault::size_differs, size);
    if (!whole) return fault(tile, TileFault::not_an_image, size);
    ++m_totals.ok;
}

}  // namespace tolmir
