#include "tolmir/cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "tolmir/log.hpp"
#include "tolmir/runtime.hpp"

namespace tolmir {

namespace {

// The operating system's message in the "Permission denied (os error 13)" form, after the
// path it concerns.
tl::unexpected<Error> os_error(int err, const std::filesystem::path& path) {
    return fail(fmt::format("{}: {} (os error {})", path.string(),
                            std::system_category().message(err), err));
}

tl::unexpected<Error> os_error(const std::error_code& ec, const std::filesystem::path& path) {
    return fail(fmt::format("{}: {} (os error {})", path.string(), ec.message(), ec.value()));
}

// Distinguishes the temporary files of concurrent writers within the process; the process id
// in the name does so between processes sharing the cache.
std::atomic<std::uint64_t> temp_counter{0};

// A name in the tile's directory that is never taken for a tile: hidden, and not ending in
// ".png".
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
    const auto n = temp_counter.fetch_add(1, std::memory_order_relaxed);
    return path.parent_path() /
           fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), n);
}

int open_new(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes every byte; 0, or the errno of the failing write.
int write_all(int fd, const TileBody& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The blocking half of storing a tile: the bytes go to a temporary file next to the tile,
// which is then renamed over the tile's path, so that path holds either the previous or the
// new complete file. The directories are created only when the first open says they are
// missing: most tiles land in a directory that already exists, and this saves a mkdir per
// tile. A failure removes the temporary file. No fsync.
Result<void> write_tile_file(const std::filesystem::path& path, const TileBody& data) {
    auto temp = temp_path_for(path);
    int fd = open_new(temp);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // Tolerates directories that exist or that another task creates at the same moment.
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return os_error(ec, path.parent_path());
        fd = open_new(temp);
    }
    // A leftover of a killed process that had the same id: take the next name.
    for (int retry = 0; fd < 0 && errno == EEXIST && retry < 8; ++retry) {
        temp = temp_path_for(path);
        fd = open_new(temp);
    }
    if (fd < 0) return os_error(errno, path);

    int err = write_all(fd, data);
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return os_error(err, path);
    }
    return {};
}

}  // namespace

std::filesystem::path LayerState::tile_path(std::uint8_t z, std::uint32_t x,
                                            std::uint32_t y) const {
    return cache_dir / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".png");
}

bool LayerState::is_fresh(const TileMeta& meta, std::int64_t max_age_secs) const {
    return is_fresh(meta, max_age_secs, now_epoch());
}

bool LayerState::is_fresh(const TileMeta& meta, std::int64_t max_age_secs, std::int64_t now) const {
    // Two's-complement wrap-around, as a signed subtraction that may overflow would give.
    const auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                               static_cast<std::uint64_t>(meta.fetched_at));
    return age < max_age_secs;
}

asio::awaitable<Result<void>> LayerState::store_tile(asio::thread_pool::executor_type blocking,
                                                     std::uint8_t z, std::uint32_t x,
                                                     std::uint32_t y, TileBody data) const {
    const auto path = tile_path(z, x, y);
    const std::uint64_t size = data.size();

    // Directory creation and the write share one job: one trip to the blocking pool per tile.
    auto job = [path, body = std::move(data)]() { return write_tile_file(path, body); };
    Result<void> written;
    try {
        written = co_await run_blocking(blocking, std::move(job));
    } catch (const std::exception& e) {
        co_return fail(fmt::format("background job failed: {}", e.what()));
    } catch (...) {
        co_return fail("background job failed");
    }
    if (!written) co_return written;

    // Back on the caller's thread: the lock is held for this one statement only.
    const auto now = now_epoch();
    co_return db->with([&](Db& conn) {
        return upsert_tile(conn, TileMeta{z, x, y, now, now, size});
    });
}

Result<AppState> AppState::create(std::shared_ptr<const Config> config,
                                  std::shared_ptr<HttpClient> client) {
    auto layers = std::make_shared<LayerMap>();
    for (const auto& [name, layer] : config->layers) {
        auto dir = config->layer_cache_dir(name);
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return os_error(ec, dir);
        auto db = open_db(config->layer_db_path(name));
        if (!db) return tl::unexpected(std::move(db.error()));
        auto state = std::make_shared<LayerState>(
            LayerState{std::make_shared<GuardedDb>(std::move(*db)), std::move(dir), layer});
        layers->emplace(name, std::move(state));
        log::cache().info("Layer '{}': upstream={}", name, layer.upstream_url);
    }
    return AppState{std::move(layers), std::move(config), std::move(client)};
}

}  // namespace tolmir
