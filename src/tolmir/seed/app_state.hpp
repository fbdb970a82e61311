#pragma once

#include <map>
#include <memory>
#include <string>

#include "tolmir/config/config.hpp"
#include "tolmir/core/error.hpp"
#include "tolmir/store/layer.hpp"

namespace tolmir {

class HttpClient;

using LayerMap = std::map<std::string, std::shared_ptr<const LayerState>>;

/// The cache state of all configured layers.
struct AppState {
    std::shared_ptr<const LayerMap> layers;
    std::shared_ptr<const Config> config;
    std::shared_ptr<HttpClient> client;

    /// Creates every layer's directory and database and logs one line per layer; fails with
    /// the first layer's error, put in context: "Failed to create the cache directory of layer
    /// '{name}' (cache_dir "{dir}"): {error}", or "Failed to open the metadata database of ...".
    [[nodiscard]] static Result<AppState> create(std::shared_ptr<const Config> config,
                                                 std::shared_ptr<HttpClient> client);
};

}  // namespace tolmir
