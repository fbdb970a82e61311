#include "tolmir/config.hpp"

namespace tolmir {

std::filesystem::path Config::layer_cache_dir(const std::string& layer) const {
    // std::filesystem's operator/ is the POSIX join: an absolute name replaces the root, and a
    // separator is added only when the root is non-empty and does not already end in one.
    return std::filesystem::path(cache_dir) / layer;
}

std::string Config::layer_db_path(const std::string& layer) const {
    return (layer_cache_dir(layer) / "meta.db").string();
}

Result<Config> load_config(const std::filesystem::path& path) {
    (void)path;
    return fail("load_config: not built yet");
}

}  // namespace tolmir
