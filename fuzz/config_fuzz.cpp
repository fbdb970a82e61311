// Fuzzes the configuration loader with arbitrary text. Beyond the sanitizers' checks, it holds
// the loader to its promises: an error is one of its own messages, a loaded configuration has
// no NUL where one would cut text short, the nesting guard lets through no document deeper than
// its limit, and a URL made fit for printing holds no control character.
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolmir/config/config.hpp"
#include "tolmir/config/toml_guard.hpp"
#include "tolmir/core/text.hpp"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

bool has_control(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The depth of the deepest node below `root` (root's children are at 1), walked without
// recursion so that the check itself cannot overflow the stack.
std::size_t depth_of(const toml::node& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const toml::node*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (const auto* table = node->as_table()) {
            for (const auto& [key, child] : *table) pending.emplace_back(&child, depth + 1);
        } else if (const auto* array = node->as_array()) {
            for (const auto& child : *array) pending.emplace_back(&child, depth + 1);
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto config = tolmir::load_config_text(text);
    if (config) {
        check(!config->layers.empty());
        check(config->cache_dir.find('\0') == std::string::npos);
        check(config->user_agent.find('\0') == std::string::npos);
        for (const auto& [name, layer] : config->layers) {
            check(name.find('\0') == std::string::npos);
            check(layer.upstream_url.find('\0') == std::string::npos);
            check(!has_control(tolmir::display_url(layer.upstream_url)));
            check(!has_control(tolmir::escape_control(name)));
        }
        for (const auto& warning : config->warnings) check(!has_control(warning));
    } else {
        const auto& message = config.error().message;
        check(starts_with(message, "Failed to parse config: TOML parse error at line ") ||
              message == "Config must define at least one [[layers]] entry");
    }

    // What the guard lets through, the reader parses without going deeper than the limit.
    if (!tolmir::find_unsafe_toml(text)) {
        try {
            const auto root = toml::parse(text);
            check(depth_of(root) <= tolmir::max_toml_depth);
        } catch (const toml::parse_error&) {
        }
    }

    check(!has_control(tolmir::display_url(text)));
    return 0;
}
