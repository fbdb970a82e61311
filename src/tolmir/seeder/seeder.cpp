#include "tolmir/seeder/seeder.hpp"

namespace tolmir {

asio::awaitable<Result<void>> run_seed(AppState, std::string, std::optional<std::uint8_t>, bool,
                                       SeedContext) {
    co_return fail("run_seed: not built yet");
}

}  // namespace tolmir
