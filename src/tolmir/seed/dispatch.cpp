#include "tolmir/seed/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "tolmir/core/console.hpp"
#include "tolmir/core/log.hpp"
#include "tolmir/core/os_error.hpp"

namespace tolmir {

void Dispatch::start(std::size_t workers, Walk& walk, std::shared_ptr<const TaskShared> shared) {
    m_walk = &walk;
    m_shared = std::move(shared);
    if (m_reactors) m_reactors->share(*m_shared);
    m_refusals.emplace(m_options.refusal_after, m_options.stop_on_refusal,
                       m_shared->layer->config.upstream_url);
    m_not_found.emplace(m_shared->layer->config.upstream_url);
    m_refusals->outlook = [this, started = std::chrono::steady_clock::now()] {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const auto done = totals.done();
        return RefusalWatch::outlook_text(totals.planned > done ? totals.planned - done : 0, done,
                                          seconds);
    };
    m_workers = workers;
    for (std::size_t i = 0; i < workers; ++i) {
        // A worker catches what its tile tasks and the walk throw; anything else ends it
        // here, and ends the walk, so the run neither hangs nor goes on blind.
        asio::co_spawn(m_executor, work(shared_from_this(), i),
                       [self = shared_from_this()](std::exception_ptr e) {
                           if (!e) return;
                           if (!self->m_failure) self->m_failure = e;
                           --self->m_workers;
                           self->end_walk();
                       });
    }
}

asio::awaitable<void> Dispatch::walked() {
    // A tile whose first slot an interrupt cut short goes back to the plan's unqueued ones
    // before the walk's count is final.
    while (!m_walk_ended || m_pacing > 0) co_await wait();
    if (m_failure) std::rethrow_exception(m_failure);
}

asio::awaitable<void> Dispatch::drain() {
    while (m_workers > 0 || m_uncounted > 0 || m_records > 0) co_await wait();
}

void Dispatch::on_store_reports(std::vector<StoreReport>& reports) {
    for (auto& r : reports) {
        const TileId tile{r.z, r.x, r.y};
        if (r.kind == StoreReport::Kind::recorded) {
            --m_records;
            if (!r.result) {
                seeder_log().warn("Failed to record z={} x={} y={}: {}", unsigned{r.z}, r.x, r.y,
                                  r.result.error().message);
            }
            continue;
        }
        if (!r.result) {
            // A tile that could not be stored is not seeded: a full disk must not pass as
            // success.
            seeder_log().warn("Failed to store z={} x={} y={}: {}", unsigned{r.z}, r.x, r.y,
                              r.result.error().message);
            const bool no_space = is_no_space(r.result.error().sys_errno);
            count(TileOutcome{tile, TileResult::failed, 0, std::move(r.result.error().message),
                              no_space});
        } else if (r.kind == StoreReport::Kind::renewed) {
            count(TileOutcome{tile, TileResult::revalidated, 0, {}, false});
        } else {
            count(TileOutcome{tile, TileResult::downloaded, r.bytes, {}, false});
        }
    }
    m_changed.notify_all();
}

asio::awaitable<void> Dispatch::work(std::shared_ptr<Dispatch> self, std::size_t index) {
    Dispatch& d = *self;
    auto executor = co_await asio::this_coro::executor;
    while (!d.m_walk_ended) {
        if (!d.queuing()) {
            d.end_walk();
            break;
        }
        if (!d.m_store.has_room()) {
            auto room = d.wait_for_room();
            co_await std::move(room);
            continue;
        }
        if (d.holding()) {
            auto woken = d.wait();
            co_await std::move(woken);
            continue;
        }
        const auto next = d.take_next();
        if (!next || next->step == Walk::Step::end) {
            d.end_walk();
            break;
        }
        if (next->step == Walk::Step::pause) {
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        if (next->step == Walk::Step::room) {
            auto room = d.wait_for_room();
            co_await std::move(room);
            continue;
        }
        auto fetched = d.fetch(d.totals.queued, next->tile, next->on_disk, index);
        co_await std::move(fetched);
    }
    --d.m_workers;
    d.m_changed.notify_all();
}

std::optional<Walk::Next> Dispatch::take_next() {
    try {
        auto next =
            m_walk->next(totals, m_fetching > 0,
                         [this](const TileId& tile, std::uint64_t size) { record(tile, size); });
        if (next.step == Walk::Step::fetch) {
            ++totals.queued;
            ++m_uncounted;
            if (totals.queued % 1000 == 0) m_report.queued(totals);
        }
        return next;
    } catch (...) {
        m_failure = std::current_exception();
        return std::nullopt;
    }
}

asio::awaitable<void> Dispatch::fetch(std::uint64_t id, TileId tile,
                                      std::optional<std::uint64_t> on_disk, std::size_t index) {
    // The first attempt's slot under --max-rate is waited for here, after the walk decided the
    // tile (fresh tiles are not paced): a tile whose wait an interrupt cuts short was never
    // started, and counts as not queued rather than failed.
    if (const auto& policy = m_shared->policy; policy.rate && policy.first_attempt_paced) {
        ++m_pacing;
        auto slot = policy.rate->acquire(policy.stop);
        const bool paced = co_await std::move(slot);
        --m_pacing;
        if (!paced) {
            --totals.queued;
            --m_uncounted;
            m_changed.notify_all();
            co_return;
        }
    }
    ++m_fetching;
    std::optional<TileOutcome> outcome;
    if (m_reactors) {
        auto task = on_reactor(id, tile, on_disk, index);
        outcome = co_await std::move(task);
    } else {
        try {
            auto task = tile_task(m_shared, tile, on_disk);
            outcome = co_await std::move(task);
        } catch (...) {
            outcome = abnormal(id, tile, std::current_exception());
        }
    }
    --m_fetching;
    // A body with the store is a success for the failure streak: what becomes of its file is
    // the store's to report (a full disk stops the run on its own).
    in_walk_order(id, outcome ? settled(*outcome) : Settled{tile, std::nullopt, false, {}});
    if (outcome) {
        count(*outcome);
        // Tasks that ended at the same moment are counted before this worker goes on: a stop
        // that their outcomes call for (too many failures in a row) starts no more. A tile
        // with the store is counted when the store reports it, so its worker goes on at once.
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
    }
}

asio::awaitable<std::optional<TileOutcome>> Dispatch::on_reactor(
    std::uint64_t id, TileId tile, std::optional<std::uint64_t> on_disk, std::size_t index) {
    auto run = m_reactors->run(index, tile, on_disk);
    auto done = co_await std::move(run);
    if (done.error) co_return abnormal(id, tile, done.error);
    co_return std::move(done.outcome);
}

void Dispatch::end_walk() {
    if (m_walk_ended) return;
    m_walk_ended = true;
    m_changed.notify_all();
}

void Dispatch::record(const TileId& tile, std::uint64_t size) {
    ++m_records;
    m_store.submit_record(*m_shared->layer, tile, size, now_epoch());
}

asio::awaitable<void> Dispatch::wait_for_room() {
    while (queuing() && !m_store.has_room()) {
        m_store.want_room([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->poke();
        });
        if (m_store.has_room()) break;
        co_await wait();
    }
}

asio::awaitable<void> Dispatch::wait() {
    auto woken = m_changed.wait();
    co_await std::move(woken);
}

TileOutcome Dispatch::abnormal(std::uint64_t id, const TileId& tile, std::exception_ptr e) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
    }
    return TileOutcome{tile, TileResult::abnormal, 0, fmt::format("task {} failed: {}", id, what),
                       false};
}

void Dispatch::count(const TileOutcome& outcome) {
    --m_uncounted;
    switch (outcome.result) {
        case TileResult::downloaded:
            ++totals.downloaded;
            totals.bytes_written += outcome.bytes;
            break;
        case TileResult::not_found:
            ++totals.downloaded;
            ++totals.not_found;
            break;
        case TileResult::revalidated:
            ++totals.downloaded;
            ++totals.revalidated;
            break;
        case TileResult::abnormal:
            seeder_log().error("Task panicked: {}", outcome.error);
            [[fallthrough]];
        case TileResult::failed:
            ++totals.failed;
            if (m_options.collect_failed) failed_tiles.push_back(outcome.tile);
            break;
    }
    note_stops(outcome);
    if (m_observer) m_observer->on_outcome(outcome, totals);
    if (m_workers == 0 || !queuing()) m_changed.notify_all();
}

void Dispatch::note_stops(const TileOutcome& outcome) {
    if (stopped || !outcome.no_space) return;
    stopped = Error(fmt::format("no space left for the cache: {}", outcome.error));
}

Settled Dispatch::settled(const TileOutcome& outcome) {
    const bool failed =
        outcome.result == TileResult::failed || outcome.result == TileResult::abnormal;
    return Settled{outcome.tile, failed ? std::optional<std::string>(outcome.error) : std::nullopt,
                   outcome.result == TileResult::not_found, outcome.upstream};
}

void Dispatch::in_walk_order(std::uint64_t id, Settled settled) {
    m_out_of_order.emplace(id, std::move(settled));
    const std::uint64_t next_before = m_next_in_order;
    for (auto it = m_out_of_order.begin();
         it != m_out_of_order.end() && it->first == m_next_in_order;
         it = m_out_of_order.erase(it), ++m_next_in_order) {
        const Settled& result = it->second;
        m_consecutive_failures = result.failure ? m_consecutive_failures + 1 : 0;
        note_refusals(result);
        if (stopped || m_options.give_up_after == 0 ||
            m_consecutive_failures < m_options.give_up_after) {
            continue;
        }
        stopped = Error(fmt::format("gave up after {} consecutive failed tiles; last error: {}",
                                    m_consecutive_failures, *result.failure));
    }
    const bool held = m_options.give_up_after > 0 || m_options.stop_on_refusal;
    if (stopped || (held && m_next_in_order != next_before)) m_changed.notify_all();
}

void Dispatch::note_refusals(const Settled& result) {
    // Transfers abandoned by an interrupt say nothing of the upstream.
    if (interrupted || !m_refusals) return;
    if (auto nothing = m_not_found->take(result))
        write_console(m_err, "Warning: " + *nothing + "\n");
    auto finding = m_refusals->take(result);
    if (!finding) return;
    if (!m_options.stop_on_refusal) {
        write_console(m_err, "Warning: " + *finding + "\n");
    } else if (!stopped) {
        stopped = Error(std::move(*finding));
    }
}

std::optional<std::string> Dispatch::nothing_found() const {
    if (interrupted || !m_not_found || !m_not_found->first() ||
        !NotFoundWatch::found_nothing(totals)) {
        return std::nullopt;
    }
    return NotFoundWatch::nothing_found(totals, m_shared->layer->config.upstream_url,
                                        *m_not_found->first());
}

bool Dispatch::holding() const {
    const std::uint64_t under_way = totals.queued - (m_next_in_order - 1);
    if (under_way == 0) return false;
    if (m_options.stop_on_refusal && m_refusals && m_refusals->row() > 0 &&
        m_refusals->row() + under_way >= m_refusals->k()) {
        return true;
    }
    if (m_options.give_up_after == 0) return false;
    if (m_consecutive_failures == 0 &&
        std::none_of(m_out_of_order.begin(), m_out_of_order.end(),
                     [](const auto& result) { return result.second.failure.has_value(); })) {
        return false;
    }
    return m_consecutive_failures + under_way >= m_options.give_up_after;
}

}  // namespace tolmir
