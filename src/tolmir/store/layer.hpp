#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tolmir/config/config.hpp"
#include "tolmir/core/types.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {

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
    std::filesystem::path tile_path(const TileId& tile) const;
    /// Appends "{cache_dir}/{z}/{x}", the directory of a column's tiles, to `out`: the path
    /// tile_path makes, as text, without a path object's parsing per tile.
    void append_column_dir(std::string& out, std::uint8_t z, std::uint32_t x) const;
    /// Appends a tile's name in its column's directory, "{y}.png", to `out`.
    static void append_tile_name(std::string& out, std::uint32_t y);

    /// True when now - meta.fetched_at (wrapping, signed) is less than `max_age_secs`; now is
    /// `now_epoch()`. Equal is not fresh.
    bool is_fresh(const TileMeta& meta, std::int64_t max_age_secs) const;
    /// The same rule at an explicit `now` (Unix seconds).
    bool is_fresh(const TileMeta& meta, std::int64_t max_age_secs, std::int64_t now) const;
};

}  // namespace tolmir
