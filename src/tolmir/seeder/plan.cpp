/*
 * Layer selection answers with an error, which run_seed returns before planning any tile;
 * seed_settings returns a copy of the config's seed table, and the text functions return empty
 * strings.
 */
#include "tolmir/seeder/plan.hpp"

namespace tolmir::plan {

Result<std::shared_ptr<const LayerState>> select_layer(const AppState&, const std::string&) {
    return fail("select_layer: not built yet");
}
SeedConfig seed_settings(const Config& config, std::optional<std::uint8_t>) { return config.seed; }
std::string one_decimal(double) { return {}; }
std::string plan_text(const std::string&, const std::string&, const SeedConfig&, std::uint64_t) {
    return {};
}
std::string dry_run_text() { return {}; }
std::string pacing_text(const SeedConfig&) { return {}; }

}  // namespace tolmir::plan
