#include "tolmir/cache.hpp"

namespace tolmir {

std::filesystem::path LayerState::tile_path(std::uint8_t z, std::uint32_t x,
                                            std::uint32_t y) const {
    return cache_dir / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".png");
}

bool LayerState::is_fresh(const TileMeta&, std::int64_t) const { return false; }

asio::awaitable<Result<void>> LayerState::store_tile(asio::thread_pool::executor_type,
                                                     std::uint8_t, std::uint32_t, std::uint32_t,
                                                     TileBody) const {
    co_return fail("store_tile: not built yet");
}

Result<AppState> AppState::create(std::shared_ptr<const Config>, std::shared_ptr<HttpClient>) {
    return fail("AppState::create: not built yet");
}

}  // namespace tolmir
