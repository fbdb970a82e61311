/*
 * Turns "z/x/y" text into sorted, duplicate-free keys per zoom and serves them as column runs.
 * load_tile_list wraps a file or stream as a block reader, read_lines cuts its blocks into lines,
 * parse_line checks each line and TileList::add files the tile under its zoom. finish() has to
 * follow the last add, because ListCursor joins rows into runs by relying on ascending, distinct
 * keys. From then on ListTiles and its cursors share one const list. The way back to text goes
 * through format_tile_list and a PendingFile.
 */
#include "tolmir/tiles/tile_list.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "tolmir/config/config.hpp"
#include "tolmir/core/files.hpp"
#include "tolmir/core/os_error.hpp"
#include "tolmir/core/unique_fd.hpp"

namespace tolmir {

namespace {

// With the column in the high half, plain numeric order is column first, then row: x = 3, y = 5
// gives 3 * 2^32 + 5 = 12884901893. x is widened before the shift, as shifting a 32-bit value by
// 32 is undefined.
constexpr std::uint64_t key_of(std::uint32_t x, std::uint32_t y) {
    return std::uint64_t{x} << 32 | y;
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// One decimal number of `s` up to the next '/' or the end, digits only.
std::optional<std::uint64_t> number(std::string_view& s) {
    std::uint64_t value = 0;
    // For an unsigned type from_chars takes no sign and no leading blank, but does take leading
    // zeros. A number above 2^64 - 1 comes back as an error and so makes the line "not a tile".
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end == s.data()) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return value;
}

// The tile of one line, or what is wrong with it; nullopt for a blank or comment line.
tl::expected<std::optional<TileId>, std::string> parse_line(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    std::string_view rest = line;
    // Each part is tried only if the one before it succeeded, so the test of y and rest below
    // covers every malformed shape: "3/4" never gets a y, and "3/4/5/6" leaves "/6" in rest.
    const auto z = number(rest);
    const bool slash1 = z && !rest.empty() && rest.front() == '/';
    if (slash1) rest.remove_prefix(1);
    const auto x = slash1 ? number(rest) : std::nullopt;
    const bool slash2 = x && !rest.empty() && rest.front() == '/';
    if (slash2) rest.remove_prefix(1);
    const auto y = slash2 ? number(rest) : std::nullopt;
    if (!y || !rest.empty()) {
        const std::string_view shown = line.substr(0, 60);
        return tl::unexpected(fmt::format("{:?}{} is not a tile z/x/y", shown,
                                          shown.size() < line.size() ? "..." : ""));
    }
    // Has to come before the shift below, which is undefined for 64 or more.
    if (*z > TileList::max_zoom) {
        return tl::unexpected(fmt::format("zoom {} is above {}", *z, TileList::max_zoom));
    }
    // At zoom 3, n is 8 and columns and rows run from 0 to 7. At zoom 32, n is 2^32, so the casts
    // to 32 bits below lose nothing.
    const std::uint64_t n = std::uint64_t{1} << *z;
    if (*x >= n || *y >= n) {
        return tl::unexpected(fmt::format(
            "tile {}/{}/{} is outside zoom {}'s grid (x and y below {})", *z, *x, *y, *z, n));
    }
    return TileId{static_cast<std::uint8_t>(*z), static_cast<std::uint32_t>(*x),
                  static_cast<std::uint32_t>(*y)};
}

// Splits what `read` delivers (up to the given size per call; 0 at the end, -1 after an
// error, with `errno` set) into lines and adds their tiles to `list`.
template <class Read>
tl::expected<void, std::string> read_lines(Read read, TileList& list) {
    std::vector<char> buffer(1 << 16);
    std::string carry;  // the start of a line cut by the end of a block
    std::uint64_t line_number = 0;
    const auto take = [&](std::string_view line) -> tl::expected<void, std::string> {
        // Blank and comment lines count too, so the number in an error matches the line in the
        // file.
        ++line_number;
        auto tile = parse_line(line);
        if (!tile) return tl::unexpected(fmt::format("line {}: {}", line_number, tile.error()));
        // The result of add can be ignored, since parse_line has already applied the same limits.
        if (*tile) list.add(**tile);
        return {};
    };
    for (;;) {
        const long got = read(buffer.data(), buffer.size());
        if (got < 0) return tl::unexpected(os_error_text(errno));
        if (got == 0) break;
        std::string_view block(buffer.data(), static_cast<std::size_t>(got));
        // With the blocks "3/1/" and "2\n3/1/3\n", the first goes to carry whole, the second
        // completes it to "3/1/2", and "3/1/3" is then taken straight from the block without a
        // copy.
        for (std::size_t newline; (newline = block.find('\n')) != std::string_view::npos;) {
            tl::expected<void, std::string> step;
            if (carry.empty()) {
                step = take(block.substr(0, newline));
            } else {
                carry.append(block.substr(0, newline));
                step = take(carry);
                carry.clear();
            }
            if (!step) return step;
            block.remove_prefix(newline + 1);
        }
        carry.append(block);
    }
    // A last line without a newline is still in carry; a file that ends in a newline leaves
    // nothing here.
    if (!carry.empty()) return take(carry);
    return {};
}

}  // namespace

// The zoom is checked first because it is both the shift count and the index into m_keys. Keys are
// appended unsorted, duplicates included, until finish().
bool TileList::add(const TileId& tile) {
    if (tile.z > max_zoom) return false;
    const std::uint64_t n = std::uint64_t{1} << tile.z;
    if (tile.x >= n || tile.y >= n) return false;
    m_keys[tile.z].push_back(key_of(tile.x, tile.y));
    return true;
}

void TileList::finish() {
    for (auto& keys : m_keys) {
        // std::unique drops only equal neighbours, so the sort has to come first.
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        keys.shrink_to_fit();
    }
}

std::uint64_t TileList::size() const {
    std::uint64_t n = 0;
    for (const auto& keys : m_keys) n += keys.size();
    return n;
}

// The span views the vector itself, so a later add() or finish() can invalidate it.
std::span<const std::uint64_t> TileList::keys_at(std::uint8_t z) const {
    if (z > max_zoom) return {};
    return m_keys[z];
}

std::vector<TileId> TileList::tiles() const {
    std::vector<TileId> out;
    out.reserve(size());
    for (std::uint8_t z = 0; z <= max_zoom; ++z) {
        for (const std::uint64_t key : m_keys[z]) {
            out.push_back(
                TileId{z, static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key)});
        }
    }
    return out;
}

Result<TileList> load_tile_list(const std::filesystem::path& file, std::istream& stdin_stream) {
    TileList list;
    tl::expected<void, std::string> read;
    std::string name;
    if (file == "-") {
        name = "from standard input";
        read = read_lines(
            [&](char* data, std::size_t size) -> long {
                // A read that meets the end sets failbit but still reports its bytes through
                // gcount, so only bad() counts as an error. The call after it gets 0 bytes, which
                // ends read_lines.
                stdin_stream.read(data, static_cast<std::streamsize>(size));
                if (stdin_stream.bad()) {
                    // read_lines takes the reason from errno, which a stream need not set.
                    errno = EIO;
                    return -1;
                }
                return static_cast<long>(stdin_stream.gcount());
            },
            list);
    } else {
        name = quote_path(file.native());
        const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            return fail(fmt::format("Failed to read tile list {}: {}", name, os_error_text(errno)));
        }
        read = read_lines(
            [&](char* data, std::size_t size) -> long {
                for (;;) {
                    const ssize_t got = ::read(fd.get(), data, size);
                    // errno means something only after a negative result, hence the order of the
                    // two tests.
                    if (got >= 0 || errno != EINTR) return got;
                }
            },
            list);
    }
    if (!read) return fail(fmt::format("Failed to read tile list {}: {}", name, read.error()));
    list.finish();
    return list;
}

namespace {

// Walks the list's keys; a run grows while the next key is the next row of the same column.
class ListCursor final : public RunCursor {
  public:
    explicit ListCursor(std::shared_ptr<const TileList> list) : m_list(std::move(list)) {}

    bool next(ColumnRun& run) override {
        // Steps over empty and used-up zooms. Past the last one m_z stays at 33, so further calls
        // keep returning false.
        while (m_z <= TileList::max_zoom && m_pos == m_list->keys_at(m_z).size()) {
            ++m_z;
            m_pos = 0;
        }
        if (m_z > TileList::max_zoom) return false;
        const std::span<const std::uint64_t> keys = m_list->keys_at(m_z);
        // Rows 7, 8 and 10 of one column come out as the runs 7..8 and 10..10.
        std::uint64_t key = keys[m_pos++];
        run = ColumnRun{m_z, static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key),
                        static_cast<std::uint32_t>(key)};
        // Keys of one column are consecutive numbers for consecutive rows; a row of
        // 2^32 - 1 is never followed in the same column, and key + 1 then changes column.
        while (m_pos < keys.size() && keys[m_pos] == key + 1 &&
               static_cast<std::uint32_t>(key) != 0xFFFFFFFFu) {
            key = keys[m_pos++];
            run.y_hi = static_cast<std::uint32_t>(key);
        }
        return true;
    }

  private:
    std::shared_ptr<const TileList> m_list;
    std::uint8_t m_z = 0;
    std::size_t m_pos = 0;
};

// Its counts and runs read the same key vectors, so they agree as long as the list is finished and
// left unchanged.
class ListTiles final : public TileSet {
  public:
    explicit ListTiles(std::shared_ptr<const TileList> list) : m_list(std::move(list)) {}

    std::uint64_t count() const override { return m_list->size(); }
    std::uint64_t count_at(std::uint8_t z) const override { return m_list->keys_at(z).size(); }
    std::unique_ptr<RunCursor> runs() const override {
        // Each cursor has its own position and shares ownership of the list, so it may outlive
        // this set.
        return std::make_unique<ListCursor>(m_list);
    }
    // A list holds tiles of the grid only.
    OffGrid off_grid_at(std::uint8_t /*z*/, std::uint64_t /*first*/) const override { return {}; }

  private:
    std::shared_ptr<const TileList> m_list;
};

}  // namespace

std::unique_ptr<TileSet> list_tiles(std::shared_ptr<const TileList> list) {
    return std::make_unique<ListTiles>(std::move(list));
}

std::string format_tile_list(std::span<const TileId> tiles) {
    std::string out;
    // 16 bytes a line is only an estimate: "32/4294967295/4294967295" with its newline takes 25,
    // and the string then grows.
    out.reserve(tiles.size() * 16);
    for (const TileId& t : tiles)
        fmt::format_to(std::back_inserter(out), "{}/{}/{}\n", t.z, t.x, t.y);
    return out;
}

Result<void> write_tile_list_atomically(const std::filesystem::path& file,
                                        std::span<const TileId> tiles) {
    const auto failed = [&](const char* step, const Error& error) {
        return fail(fmt::format("Failed to write tile list {}: {}: {}", quote_path(file.native()),
                                step, os_error_text(error.sys_errno)));
    };
    // The temporary file comes first, so a failure to create it is reported before any text is
    // built.
    auto pending = PendingFile::create(file);
    if (!pending) return failed("cannot create a temporary file", pending.error());
    if (auto written = pending->commit(format_tile_list(tiles)); !written) {
        return failed("cannot write", written.error());
    }
    return {};
}

}  // namespace tolmir
