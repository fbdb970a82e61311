#include "tolmir/seed/tile_task.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <utility>

#include "tolmir/core/files.hpp"
#include "tolmir/core/log.hpp"
#include "tolmir/core/os_error.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/core/text.hpp"
#include "tolmir/core/tile_body.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/store/db.hpp"

namespace tolmir {

namespace {

TileOutcome failed(const TileId& tile, std::string error, bool no_space = false) {
    return TileOutcome{tile, TileResult::failed, 0, std::move(error), no_space};
}

// A fetch that failed, logged, with what it tells of the upstream.
TileOutcome fetch_failed(const TileId& tile, Error error, const FetchFailure& sign) {
    seeder_log().warn("Failed to seed z={} x={} y={}: {}", unsigned{tile.z}, tile.x, tile.y,
                      error.message);
    auto outcome = failed(tile, std::move(error.message));
    outcome.upstream = sign;
    return outcome;
}

}  // namespace

bool looks_like_image(const TileBody& body) { return is_image(tile_body_kind(body)); }

namespace {}  // namespace

bool BodyWatch::accepts(const LayerState& layer, std::uint64_t max_bytes, TileBodyKind kind) {
    const std::lock_guard lock(m_mutex);
    if (!m_looked) {
        m_looked = true;
        m_content = stored_layer_content(layer, max_bytes);
    }
    if (!m_content && is_image(kind)) m_content = LayerContent::images;
    if (!m_content && is_vector(kind)) m_content = LayerContent::vector_tiles;
    return m_content && fits_layer(kind, *m_content);
}

void BodyWatch::note_html(std::string_view content_type) {
    const std::lock_guard lock(m_mutex);
    if (m_html++ == 0) m_first_html_type = content_type;
}

std::optional<std::string> BodyWatch::html_warning() const {
    const std::lock_guard lock(m_mutex);
    if (m_html == 0) return std::nullopt;
    return fmt::format(
        "{} {} stored with an HTML body, an error page most likely (the first one's "
        "Content-Type: {}); --require-image refuses bodies that are not tiles",
        m_html, m_html == 1 ? "tile was" : "tiles were",
        m_first_html_type.empty() ? "none" : escape_control(m_first_html_type));
}

// The conditional request lines for a tile whose file is on disk and whose validators are kept.
std::vector<std::string> conditional_lines(const LayerState& layer, const TileId& tile) {
    std::vector<std::string> lines;
    auto kept = layer.db->with([&](Db& db) { return get_validators(db, tile); });
    if (!kept || !*kept) return lines;
    if (!(*kept)->etag.empty()) lines.push_back("If-None-Match: " + (*kept)->etag);
    if (!(*kept)->last_modified.empty()) {
        lines.push_back("If-Modified-Since: " + (*kept)->last_modified);
    }
    return lines;
}

asio::awaitable<std::optional<TileOutcome>> tile_task(std::shared_ptr<const TaskShared> shared,
                                                      TileId tile,
                                                      std::optional<std::uint64_t> on_disk) {
    if (shared->before_fetch) shared->before_fetch(tile);
    const unsigned z = tile.z;
    std::vector<std::string> conditional;
    if (shared->revalidate && on_disk) conditional = conditional_lines(*shared->layer, tile);
    // Awaitables are named before they are awaited: g++ 12 destroys a temporary inside a
    // co_await expression twice.
    FetchFailure sign;
    auto fetch = fetch_upstream(*shared->client, shared->url_template, shared->user_agent, tile,
                                shared->policy, std::move(conditional), &sign);
    auto fetched = co_await std::move(fetch);
    if (!fetched) co_return fetch_failed(tile, std::move(fetched.error()), sign);
    if (fetched->status == 404) co_return TileOutcome{tile, TileResult::not_found, 0, {}, false};
    if (fetched->status == 304) {
        // The file is current: only its row is renewed, with the size it has.
        shared->store->submit_renewal(*shared->layer, tile, *on_disk);
        co_return std::nullopt;
    }

    TileBody body = std::move(*fetched->body);
    if (shared->require_image &&
        !shared->bodies->accepts(*shared->layer, shared->client->options().max_body_bytes,
                                 tile_body_kind(body))) {
        auto why = fmt::format(
            "not an image ({}, {} bytes)",
            fetched->content_type.empty() ? "no content type" : fetched->content_type, body.size());
        seeder_log().warn("Failed to seed z={} x={} y={}: {}", z, tile.x, tile.y, why);
        co_return failed(tile, std::move(why));
    }
    if (!shared->require_image && looks_like_html(body, fetched->content_type)) {
        shared->bodies->note_html(fetched->content_type);
    }
    std::optional<TileValidators> validators;
    if (shared->revalidate) {
        validators = TileValidators{std::move(fetched->etag), std::move(fetched->last_modified)};
    }
    if (shared->delay_ms == 0) {
        shared->store->submit_tile(*shared->layer, tile, std::move(body), std::move(validators), {},
                                   std::move(fetched->lease));
        co_return std::nullopt;
    }
    // The delay follows the stored file and holds the permit; a file that could not be written
    // ends the task at once (the store reports it). Nothing here may throw once the tile is
    // handed over, or the tile would be counted twice.
    auto written = asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
        [&](auto handler) {
            shared->store->submit_tile(*shared->layer, tile, std::move(body), std::move(validators),
                                       OneShot<Result<void>>(std::move(handler)),
                                       std::move(fetched->lease));
        },
        asio::use_awaitable);
    const bool file_ok = (co_await std::move(written)).has_value();
    if (file_ok) {
        try {
            auto sleep = sleep_unless_stopped(shared->policy.stop, saturating_ms(shared->delay_ms));
            co_await std::move(sleep);
        } catch (const std::exception&) {
            // The wait is only pacing; the tile's outcome is the store's.
        }
    }
    co_return std::nullopt;
}

}  // namespace tolmir
