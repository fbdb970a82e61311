#include "tolmir/upstream.hpp"

namespace tolmir {

std::string render_tile_url(const std::string& url_template, std::uint8_t, std::uint32_t,
                            std::uint32_t) {
    return url_template;
}

asio::awaitable<Result<std::optional<TileBody>>> fetch_upstream(std::shared_ptr<HttpClient>,
                                                                std::string, std::string,
                                                                std::uint8_t, std::uint32_t,
                                                                std::uint32_t,
                                                                std::chrono::milliseconds) {
    co_return fail("fetch_upstream: not built yet");
}

}  // namespace tolmir
