#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolmir/config.hpp"
#include "tolmir/db.hpp"
#include "tolmir/error.hpp"
#include "tolmir/runtime.hpp"
#include "tolmir/types.hpp"

namespace tolmir {

class HttpClient;
class TileStore;

/// A layer's database connection behind its blocking lock. Take the lock for exactly one
/// statement and never across a suspension.
class GuardedDb {
  public:
    explicit GuardedDb(Db db) : m_db(std::move(db)) {}

    /// Runs `f(Db&)` under the lock and returns its value.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_db);
    }

  private:
    std::mutex m_mutex;
    Db m_db;
};

/// The cache state of one layer; read-only after construction but for the connection.
struct LayerState {
    std::shared_ptr<GuardedDb> db;
    /// The layer's cache directory.
    std::filesystem::path cache_dir;
    LayerConfig config;

    /// {cache_dir}/{z}/{x}/{y}.png. Touches no file.
    std::filesystem::path tile_path(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

    /// True when now - meta.fetched_at (wrapping, signed) is less than `max_age_secs`; now is
    /// `now_epoch()`. Equal is not fresh.
    bool is_fresh(const TileMeta& meta, std::int64_t max_age_secs) const;
    /// The same rule at an explicit `now` (Unix seconds).
    bool is_fresh(const TileMeta& meta, std::int64_t max_age_secs, std::int64_t now) const;

    /// Stores a tile through `store`'s thread: its file (directories as needed; through a
    /// temporary file renamed into place, so the path never holds a partial file), then its
    /// row. Returns the first failing step's error as is; a full disk or quota shows in the
    /// error's `sys_errno`. Await it on the store's executor; the layer must outlive the call.
    asio::awaitable<Result<void>> store_tile(TileStore& store, std::uint8_t z, std::uint32_t x,
                                             std::uint32_t y, TileBody data) const;
};

/// Writes fetched tiles on a thread of its own, so that the reactor thread never waits for the
/// disk or the database. It takes the queued tiles in batches: for each, the temporary file,
/// the rename into place, then the row's autocommit upsert, and hands each result back to the
/// executor. The thread starts with the first tile. It writes rows through a connection of its
/// own per layer (same settings, `busy_timeout`), so that a database locked by another process
/// holds up the writes but never the walk's reads on the layer's connection.
class TileStore {
  public:
    explicit TileStore(asio::any_io_executor executor,
                       std::chrono::milliseconds busy_timeout = default_busy_timeout);
    /// Writes what is queued, then stops the thread.
    ~TileStore();
    TileStore(const TileStore&) = delete;
    TileStore& operator=(const TileStore&) = delete;

    /// Queues one tile and resumes the caller with its result. Await it on the executor.
    /// `validators`, when given, are kept in the layer's side table after the row.
    asio::awaitable<Result<void>> store(const LayerState& layer, std::uint8_t z, std::uint32_t x,
                                        std::uint32_t y, TileBody data,
                                        std::optional<TileValidators> validators = std::nullopt);

    /// Queues the renewal of a tile's row alone (fetched_at = last_accessed_at = now, the
    /// given size), for a tile whose file stays as it is.
    asio::awaitable<Result<void>> renew(const LayerState& layer, std::uint8_t z, std::uint32_t x,
                                        std::uint32_t y, std::uint64_t file_size);

    /// Fails every tile still queued (not the one being written) with `reason`. Call it on
    /// the executor's thread.
    void drop_queued(const std::string& reason);

  private:
    struct Job {
        const LayerState* layer = nullptr;
        std::uint8_t z = 0;
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        TileBody body;
        /// Only the row is written, with this size; the file is left alone.
        bool row_only = false;
        std::uint64_t row_size = 0;
        std::optional<TileValidators> validators;
        Result<void> result;
        OneShot<Result<void>> done;

        Job() = default;
        Job(const LayerState* l, std::uint8_t tz, std::uint32_t tx, std::uint32_t ty, TileBody b,
            OneShot<Result<void>> d)
            : layer(l), z(tz), x(tx), y(ty), body(std::move(b)), done(std::move(d)) {}
        // Moved, never copied, also when a vector of jobs grows.
        Job(Job&&) noexcept = default;
        Job& operator=(Job&&) noexcept = default;
    };

    void enqueue(Job job);
    void run();
    Result<Db*> writer_for(const LayerState& layer);

    asio::any_io_executor m_executor;
    std::chrono::milliseconds m_busy_timeout;
    // The storage thread's own connections, by layer; only that thread touches them.
    std::map<const LayerState*, Db> m_writers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Job> m_queue;  // guarded by m_mutex
    bool m_stopping = false;   // guarded by m_mutex
    bool m_sleeping = false;   // guarded by m_mutex
    std::thread m_thread;
};

using LayerMap = std::map<std::string, std::shared_ptr<const LayerState>>;

/// The cache state of all configured layers.
struct AppState {
    std::shared_ptr<const LayerMap> layers;
    std::shared_ptr<const Config> config;
    std::shared_ptr<HttpClient> client;

    /// Creates every layer's directory and database and logs one line per layer; fails with
    /// the first layer's error.
    [[nodiscard]] static Result<AppState> create(std::shared_ptr<const Config> config,
                                                 std::shared_ptr<HttpClient> client);
};

}  // namespace tolmir
