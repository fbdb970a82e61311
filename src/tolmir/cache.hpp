#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tolmir/config.hpp"
#include "tolmir/db.hpp"
#include "tolmir/error.hpp"
#include "tolmir/types.hpp"

namespace tolmir {

class HttpClient;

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

    /// Writes the tile's file on `blocking` (directories as needed; through a temporary file
    /// renamed into place, so the path never holds a partial file), then records its row
    /// under the lock on the calling thread. Returns the first failing step's error as is.
    asio::awaitable<Result<void>> store_tile(asio::thread_pool::executor_type blocking,
                                             std::uint8_t z, std::uint32_t x, std::uint32_t y,
                                             TileBody data) const;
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
