#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tolmir/error.hpp"
#include "tolmir/types.hpp"

namespace tolmir {

class HttpClient;

/// The template with every "{z}", then "{x}", then "{y}" replaced by the decimal numbers.
std::string render_tile_url(const std::string& url_template, std::uint8_t z, std::uint32_t x,
                            std::uint32_t y);

/// Fetches one tile: the body on 2xx, absent on 404, an error otherwise. At most three
/// attempts; transport failures and 429 wait `backoff_base`, then twice that, between them,
/// each after a WARN of `tolmir::upstream`. The rate-limit warning prints the back-off in
/// whole seconds ("2s"), or as a decimal fraction when the base is not whole seconds
/// ("0.01s"). Never blocks a thread: waits are timers on the caller's executor.
asio::awaitable<Result<std::optional<TileBody>>> fetch_upstream(
    std::shared_ptr<HttpClient> client, std::string url_template, std::string user_agent,
    std::uint8_t z, std::uint32_t x, std::uint32_t y,
    std::chrono::milliseconds backoff_base = std::chrono::seconds(2));

}  // namespace tolmir
