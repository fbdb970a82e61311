#include "tolmir/cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "tolmir/log.hpp"
#include "tolmir/os_error.hpp"
#include "tolmir/redact.hpp"

namespace tolmir {

namespace {

// Distinguishes the temporary files of concurrent writers within the process; the process id
// in the name does so between processes sharing the cache.
std::atomic<std::uint64_t> temp_counter{0};

// The process id in temporary names, read once (a forked child would need to read it again;
// this program does not fork).
int process_id() {
    static const int pid = ::getpid();
    return pid;
}

// A name in the tile's directory that is never taken for a tile: hidden, and not ending in
// ".png".
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
    const auto n = temp_counter.fetch_add(1, std::memory_order_relaxed);
    return path.parent_path() /
           fmt::format(".{}.{}.{}.tmp", path.filename().string(), process_id(), n);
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

asio::awaitable<Result<void>> LayerState::store_tile(TileStore& store, std::uint8_t z,
                                                     std::uint32_t x, std::uint32_t y,
                                                     TileBody data) const {
    auto stored = store.store(*this, z, x, y, std::move(data));
    co_return co_await std::move(stored);
}

TileStore::TileStore(asio::any_io_executor executor, std::chrono::milliseconds busy_timeout)
    : m_executor(std::move(executor)), m_busy_timeout(busy_timeout) {}

Result<Db*> TileStore::writer_for(const LayerState& layer) {
    if (auto it = m_writers.find(&layer); it != m_writers.end()) return &it->second;
    auto opened = open_db((layer.cache_dir / "meta.db").string(), m_busy_timeout);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    return &m_writers.emplace(&layer, std::move(*opened)).first->second;
}

TileStore::~TileStore() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

asio::awaitable<Result<void>> TileStore::store(const LayerState& layer, std::uint8_t z,
                                               std::uint32_t x, std::uint32_t y, TileBody data,
                                               std::optional<TileValidators> validators) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
        [&](auto handler) {
            Job job(&layer, z, x, y, std::move(data), OneShot<Result<void>>(std::move(handler)));
            job.validators = std::move(validators);
            enqueue(std::move(job));
        },
        asio::use_awaitable);
}

asio::awaitable<Result<void>> TileStore::renew(const LayerState& layer, std::uint8_t z,
                                               std::uint32_t x, std::uint32_t y,
                                               std::uint64_t file_size) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
        [&](auto handler) {
            Job job(&layer, z, x, y, TileBody(), OneShot<Result<void>>(std::move(handler)));
            job.row_only = true;
            job.row_size = file_size;
            enqueue(std::move(job));
        },
        asio::use_awaitable);
}

void TileStore::enqueue(Job job) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable() && !m_stopping) {
            try {
                m_thread = std::thread([this] { run(); });
            } catch (const std::system_error& e) {
                job.result = fail(fmt::format("Failed to start the storage thread: {}",
                                              os_error_text(e.code().value())));
            }
        }
        if (m_thread.joinable() && !m_stopping) {
            m_queue.push_back(std::move(job));
            wake = m_sleeping;
        } else if (job.result) {
            job.result = fail("the tile store is shut down");
        }
    }
    if (wake) m_wake.notify_one();
    if (job.done) {
        asio::post(m_executor, [j = std::move(job)]() mutable { j.done(std::move(j.result)); });
    }
}

void TileStore::drop_queued(const std::string& reason) {
    std::vector<Job> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_queue);
    }
    for (auto& job : dropped) job.done(fail(reason));
}

// The storage thread: sleeps until tiles are queued, takes all of them, and writes them in
// queue order. Each result goes back as soon as its tile is written, so that its task (and its
// permit) is free while the rest of the batch is written; while the reactor is busy those posts
// cost no wake-up, since the reactor picks them up on its own.
void TileStore::run() {
    ::pthread_setname_np(::pthread_self(), "tolsow-store");
    std::vector<Job> batch;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_sleeping = true;
            m_wake.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
            m_sleeping = false;
            if (m_queue.empty()) return;  // stopping, and nothing left to write
            batch.swap(m_queue);
        }
        for (auto& job : batch) {
            std::uint64_t size = job.row_size;
            if (!job.row_only) {
                size = job.body.size();
                job.result = write_tile_file(job.layer->tile_path(job.z, job.x, job.y), job.body);
                TileBody().swap(job.body);  // the memory goes now, not when the task resumes
            }
            Result<Db*> writer = job.result ? writer_for(*job.layer) : Result<Db*>(nullptr);
            if (!writer) job.result = tl::unexpected(writer.error());
            if (job.result) {
                const auto now = now_epoch();
                job.result = upsert_tile(**writer, TileMeta{job.z, job.x, job.y, now, now, size});
            }
            if (job.result && job.validators) {
                job.result = put_validators(**writer, job.z, job.x, job.y, *job.validators);
            }
            asio::post(m_executor, [j = std::move(job)]() mutable { j.done(std::move(j.result)); });
        }
        batch.clear();
    }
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
        log::cache().info("Layer '{}': upstream={}", escape_control(name),
                          display_url(layer.upstream_url));
    }
    return AppState{std::move(layers), std::move(config), std::move(client)};
}

}  // namespace tolmir
