#include "tolmir/seeder/seeder.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "tolmir/log.hpp"
#include "tolmir/seeder/plan.hpp"
#include "tolmir/seeder/tiles.hpp"
#include "tolmir/upstream.hpp"

namespace tolmir {

namespace {

/// What one tile task is given; it owns all of it.
struct TileJob {
    std::string url_template;
    std::string user_agent;
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<const LayerState> layer;
    Runtime::PoolExecutor blocking;
    std::chrono::milliseconds backoff_base;
    std::uint64_t delay_ms = 0;
    std::function<void(std::uint8_t, std::uint32_t, std::uint32_t)> before_fetch;
    std::uint8_t z = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
};

/// Fetches, stores and paces one tile; true when it was stored or the upstream has none.
asio::awaitable<bool> tile_task(TileJob job) {
    if (job.before_fetch) job.before_fetch(job.z, job.x, job.y);
    // Awaitables are named before they are awaited: g++ 12 mishandles temporaries with
    // destructors inside a co_await expression.
    auto fetch = fetch_upstream(job.client, std::move(job.url_template), std::move(job.user_agent),
                                job.z, job.x, job.y, job.backoff_base);
    auto fetched = co_await std::move(fetch);
    if (!fetched) {
        log::seeder().warn("Failed to seed z={} x={} y={}: {}", job.z, job.x, job.y,
                           fetched.error().message);
        co_return false;
    }
    if (!*fetched) co_return true;  // 404: the upstream has no such tile
    auto store = job.layer->store_tile(job.blocking, job.z, job.x, job.y, std::move(**fetched));
    auto stored = co_await std::move(store);
    if (!stored) {
        // A tile that could not be stored is not seeded: a full disk must not pass as success.
        log::seeder().warn("Failed to store z={} x={} y={}: {}", job.z, job.x, job.y,
                           stored.error().message);
        co_return false;
    }
    if (job.delay_ms > 0) {
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(job.delay_ms));
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return true;
}

/// The run's bookkeeping. It lives on the main thread: the walk changes it, and every task's
/// outcome is delivered to the main thread, where it is counted and its permit returned. So
/// nothing here is shared between threads, and memory is bounded by the permits, not by the
/// number of tiles.
class Dispatch {
  public:
    Dispatch(asio::any_io_executor main, std::size_t permits)
        : m_main(main), m_free(permits), m_wake(main) {}

    /// Suspends the walk until a permit is free, then takes it.
    asio::awaitable<void> acquire() {
        while (m_free == 0) co_await wait();
        --m_free;
    }

    /// Suspends until every task handed out has reported.
    asio::awaitable<void> drain() {
        while (m_reported < m_started) co_await wait();
    }

    /// Starts a task that holds one permit (taken with `acquire`) until its outcome is counted.
    void start(Runtime::PoolExecutor workers, TileJob job) {
        const std::uint64_t id = ++m_started;
        asio::co_spawn(workers, tile_task(std::move(job)),
                       asio::bind_executor(m_main, [this, id](std::exception_ptr e, bool ok) {
                           report(id, e, ok);
                       }));
    }

    /// True when tasks are running whose outcome is not yet counted.
    bool busy() const { return m_reported < m_started; }

    std::uint64_t downloaded = 0;
    std::uint64_t failed = 0;

  private:
    void report(std::uint64_t id, std::exception_ptr e, bool ok) {
        if (e) {
            std::string what = "unknown exception";
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                what = ex.what();
            } catch (...) {
            }
            log::seeder().error("Task panicked: {}", fmt::format("task {} failed: {}", id, what));
            ++failed;
        } else if (ok) {
            ++downloaded;
        } else {
            ++failed;
        }
        ++m_reported;
        ++m_free;
        m_wake.cancel();
    }

    asio::awaitable<void> wait() {
        asio::error_code ec;
        m_wake.expires_at(asio::steady_timer::time_point::max());
        co_await m_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::any_io_executor m_main;
    std::size_t m_free;
    std::uint64_t m_started = 0;
    std::uint64_t m_reported = 0;
    // Woken (cancelled) by every report; the walk is its only waiter.
    asio::steady_timer m_wake;
};

bool path_exists(const std::string& path, std::uint64_t& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

}  // namespace

asio::awaitable<Result<void>> run_seed(AppState state, std::string layer_name,
                                       std::optional<std::uint8_t> zoom_max, bool dry_run,
                                       SeedContext ctx) {
    auto selected = plan::select_layer(state, layer_name);
    if (!selected) co_return tl::unexpected(selected.error());
    const std::shared_ptr<const LayerState> layer = std::move(*selected);
    const Config& config = *state.config;
    const SeedConfig seed = plan::seed_settings(config, zoom_max);
    const std::uint64_t tile_count = tiles::count_tiles(seed);

    std::fputs(plan::plan_text(layer_name, layer->config.upstream_url, seed, tile_count).c_str(),
               ctx.out);
    if (dry_run) {
        std::fputs(plan::dry_run_text().c_str(), ctx.out);
        std::fflush(ctx.out);
        co_return Result<void>{};
    }
    std::fputs(plan::pacing_text(seed).c_str(), ctx.out);
    std::fflush(ctx.out);

    const std::int64_t ttl_secs = std::int64_t{config.tile_ttl_days} * 86400;
    auto main = co_await asio::this_coro::executor;
    Dispatch dispatch(main, seed.parallelism);
    std::uint64_t skipped = 0;
    std::uint64_t queued = 0;
    // Tiles checked since the walk last let task outcomes in; see the yield below.
    unsigned since_yield = 0;

    // The walk: zoom by zoom, column by column, row by row over the same rectangles that
    // count_tiles adds up. Each tile is decided here, in order: a fresh row or a file on disk
    // skips it; otherwise it waits for a permit and becomes a task.
    if (seed.min_zoom <= seed.max_zoom) {
        for (unsigned z = seed.min_zoom; z <= seed.max_zoom; ++z) {
            const auto rect = tiles::TileRect::at(seed, static_cast<std::uint8_t>(z));
            for (std::uint64_t x = rect.x_lo; x <= rect.x_hi; ++x) {
                for (std::uint64_t y = rect.y_lo; y <= rect.y_hi; ++y) {
                    const auto tz = static_cast<std::uint8_t>(z);
                    const auto tx = static_cast<std::uint32_t>(x);
                    const auto ty = static_cast<std::uint32_t>(y);

                    // A long run of skipped tiles never suspends the walk; let the outcomes of
                    // finished tasks in now and then so their permits are not held idle.
                    if (++since_yield >= 256 && dispatch.busy()) {
                        since_yield = 0;
                        co_await asio::post(main, asio::use_awaitable);
                    }

                    auto meta =
                        layer->db->with([&](Db& db) { return get_tile_meta(db, tz, tx, ty); });
                    if (meta && *meta && layer->is_fresh(**meta, ttl_secs)) {
                        ++skipped;
                        continue;
                    }

                    const std::string path = layer->tile_path(tz, tx, ty).string();
                    std::uint64_t size = 0;
                    if (path_exists(path, size)) {
                        const std::int64_t now = now_epoch();
                        const TileMeta row{tz, tx, ty, now, now, size};
                        // A failed renewal still leaves the tile on disk: skipped either way.
                        (void)layer->db->with([&](Db& db) { return upsert_tile(db, row); });
                        ++skipped;
                        continue;
                    }

                    co_await dispatch.acquire();
                    since_yield = 0;
                    ++queued;
                    dispatch.start(ctx.workers,
                                   TileJob{layer->config.upstream_url, config.user_agent,
                                           state.client, layer, ctx.blocking, ctx.backoff_base,
                                           seed.delay_ms, ctx.before_fetch, tz, tx, ty});
                    if (queued % 1000 == 0) {
                        fmt::print(ctx.out, "Queued {}/{} ({} skipped)...\n", queued, tile_count,
                                   skipped);
                    }
                }
            }
        }
    }

    fmt::print(ctx.out, "All {} tasks queued ({} skipped), waiting for completion...\n", queued,
               skipped);
    std::fflush(ctx.out);
    co_await dispatch.drain();
    fmt::print(ctx.out, "\nSeed complete: {} downloaded, {} skipped, {} failed\n",
               dispatch.downloaded, skipped, dispatch.failed);
    std::fflush(ctx.out);
    co_return Result<void>{};
}

}  // namespace tolmir
