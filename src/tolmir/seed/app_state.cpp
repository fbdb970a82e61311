#include "tolmir/seed/app_state.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "tolmir/core/log.hpp"
#include "tolmir/core/os_error.hpp"
#include "tolmir/core/text.hpp"

namespace tolmir {

namespace {

// A start-up error of a layer's files, with what was being done, for which layer, and the
// configured key the paths come from: "{what} of layer '{name}' (cache_dir "{dir}"): {error}".
tl::unexpected<Error> in_context(Error error, std::string_view what, const std::string& name,
                                 const Config& config) {
    error.message = fmt::format("{} of layer '{}' (cache_dir {}): {}", what, escape_control(name),
                                quote_path(config.cache_dir), error.message);
    return tl::unexpected<Error>(std::move(error));
}

}  // namespace

Result<AppState> AppState::create(std::shared_ptr<const Config> config,
                                  std::shared_ptr<HttpClient> client) {
    auto layers = std::make_shared<LayerMap>();
    for (const auto& [name, layer] : config->layers) {
        auto dir = config->layer_cache_dir(name);
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return in_context(os_error(ec, dir).value(), "Failed to create the cache directory",
                              name, *config);
        }
        auto db = open_db(config->layer_db_path(name));
        if (!db) {
            return in_context(std::move(db.error()), "Failed to open the metadata database", name,
                              *config);
        }
        auto state = std::make_shared<LayerState>(
            LayerState{std::make_shared<GuardedDb>(std::move(*db)), std::move(dir), layer});
        layers->emplace(name, std::move(state));
        cache_log().info("Layer '{}': upstream={}", escape_control(name),
                         display_url(layer.upstream_url));
    }
    return AppState{std::move(layers), std::move(config), std::move(client)};
}

}  // namespace tolmir
