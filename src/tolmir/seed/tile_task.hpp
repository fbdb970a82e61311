#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tolmir/core/tile_body.hpp"
#include "tolmir/http/upstream.hpp"
#include "tolmir/seed/outcome.hpp"
#include "tolmir/store/layer_content.hpp"
#include "tolmir/store/tile_store.hpp"

namespace tolmir {

/// What the tasks of a run learn of the bodies they fetch; shared by tasks on every thread.
class BodyWatch {
  public:
    /// Whether --require-image takes a body of `kind` for `layer`. The layer's content is
    /// decided once: from its first stored tiles (`stored_layer_content`) or, in a layer that
    /// holds none, by the first body of the run that is an image or a vector tile.
    bool accepts(const LayerState& layer, std::uint64_t max_bytes, TileBodyKind kind);
    /// Counts a stored body that is an HTML page, and keeps the first one's Content-Type.
    void note_html(std::string_view content_type);
    /// The warning for the end of a run that stored HTML bodies.
    std::optional<std::string> html_warning() const;

  private:
    mutable std::mutex m_mutex;
    bool m_looked = false;
    std::optional<LayerContent> m_content;
    std::uint64_t m_html = 0;
    std::string m_first_html_type;
};

/// What every tile task of a run shares: set up once per run, read-only for the tasks but for
/// the watch of their bodies.
struct TaskShared {
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<const LayerState> layer;
    TileStore* store = nullptr;
    TileUrlTemplate url_template;
    std::string user_agent;
    std::uint64_t delay_ms = 0;
    FetchPolicy policy;
    bool require_image = false;
    /// Send the kept validators for a tile on disk, keep those of every 2xx answer, and renew
    /// the row of a tile answered 304.
    bool revalidate = false;
    /// Called before the fetch; a throw ends the task abnormally.
    std::function<void(const TileId&)> before_fetch;
    std::shared_ptr<BodyWatch> bodies = std::make_shared<BodyWatch>();
};

/// Fetches one tile and hands what it got to the store, then paces: with a delay, the task
/// waits for the tile's file to be in place and then for the delay, so the delay keeps its
/// permit; without one it ends as soon as the body is handed over. Its result is the tile's
/// outcome when the task decided it (404, a failure, logged at WARN of `tolmir::seeder`), and
/// absent when the store's report will (the run counts the tile then). Runs on the run's
/// thread. `on_disk` is the size of the tile's file when it is there and the run revalidates.
asio::awaitable<std::optional<TileOutcome>> tile_task(
    std::shared_ptr<const TaskShared> shared, TileId tile,
    std::optional<std::uint64_t> on_disk = std::nullopt);

/// True when `body` starts like a PNG, JPEG, GIF or WebP file.
bool looks_like_image(const TileBody& body);

}  // namespace tolmir
