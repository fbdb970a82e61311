// A fetched body keeps its share of the HTTP client's memory for bodies until the store has
// written it, so that the budget also covers bodies waiting for the disk.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/http/upstream.hpp"
#include "tolmir/store/db.hpp"
#include "tolmir/store/tile_store.hpp"

namespace tolmir {
namespace {

TEST(BodyLease, HeldFromTheFetchUntilTheFileIsWritten) {
    testing::FakeUpstream upstream;
    testing::Step tile;
    tile.body = std::string(100 * 1000, 'p');
    upstream.set_default(tile);
    testing::TempDir dir;
    auto runtime = Runtime::create();
    ASSERT_TRUE(runtime);
    auto client = make_http_client((*runtime)->executor());
    ASSERT_TRUE(client);
    LayerState layer;
    layer.cache_dir = dir.path() / "osm";
    auto db = open_db((layer.cache_dir / "meta.db").string());
    ASSERT_TRUE(db) << db.error().message;
    layer.db = std::make_shared<GuardedDb>(std::move(*db));
    TileStore store((*runtime)->executor());
    const auto& budget = (*client)->body_budget();

    auto fetched = (*runtime)->block_on(
        fetch_upstream(**client, upstream.url("/{z}/{x}/{y}.png"), "tolsow-test", {7, 1, 2}));
    ASSERT_TRUE(fetched) << fetched.error().message;
    ASSERT_TRUE(fetched->body);
    EXPECT_GE(fetched->lease.bytes(), tile.body.size());
    EXPECT_EQ(budget.used(), fetched->lease.bytes()) << "the body's bytes, still held";

    std::optional<Result<void>> written;
    const auto held = budget.used();
    store.submit_tile(layer, {7, 1, 2}, std::move(*fetched->body), std::nullopt,
                      OneShot<Result<void>>([&](Result<void> r) { written = std::move(r); }),
                      std::move(fetched->lease));
    EXPECT_EQ(budget.used(), held) << "handed to the store with its body";
    (*runtime)->block_on([&]() -> asio::awaitable<bool> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (int i = 0; i < 10000 && !written; ++i) {
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
        }
        co_return written.has_value();
    }());
    ASSERT_TRUE(written);
    EXPECT_TRUE(*written);
    EXPECT_EQ(budget.used(), 0u) << "given back once the file is written";
}

}  // namespace
}  // namespace tolmir
