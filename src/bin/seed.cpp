// tolsow: pre-seeds the tile cache of one layer for the configured region.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bin/args.hpp"
#include "bin/elsewhere.hpp"
#include "bin/modes.hpp"
#include "tolmir/config/config.hpp"
#include "tolmir/core/console.hpp"
#include "tolmir/core/error.hpp"
#include "tolmir/core/files.hpp"
#include "tolmir/core/log.hpp"
#include "tolmir/core/runtime.hpp"
#include "tolmir/core/text.hpp"
#include "tolmir/export/export_run.hpp"
#include "tolmir/export/merge_run.hpp"
#include "tolmir/http/http_client.hpp"
#include "tolmir/http/request_headers.hpp"
#include "tolmir/http/upstream.hpp"
#include "tolmir/http/upstream_warnings.hpp"
#include "tolmir/seed/app_state.hpp"
#include "tolmir/seed/plan.hpp"
#include "tolmir/seed/seeder.hpp"
#include "tolmir/seed/size_plan.hpp"
#include "tolmir/seed/summary.hpp"
#include "tolmir/store/tile_sizes.hpp"
#include "tolmir/tiles/expand_zooms.hpp"
#include "tolmir/tiles/part.hpp"
#include "tolmir/tiles/plan_geojson.hpp"
#include "tolmir/tiles/region.hpp"
#include "tolmir/tiles/tile_list.hpp"

namespace {

using tolmir::Result;

using tolsow::exit_error;
using tolsow::exit_runtime;
using tolsow::exit_signal_base;
using tolsow::exit_strict;
using tolsow::exit_success;
using tolsow::of_option;
using tolsow::Outputs;
using tolsow::report_error;

// SIGINT and SIGTERM: the first asks the run to stop (it finishes what is in flight and prints
// its totals), the second forces it. Handling them also makes them work when the program is
// PID 1 of a container, where signals without a handler are ignored.
class Interrupts {
  public:
    Interrupts(asio::any_io_executor executor, tolmir::StopSource& stop)
        : m_signals(executor, SIGINT, SIGTERM), m_stop(stop) {
        wait();
    }
    ~Interrupts() { m_signals.cancel(); }

    /// The first signal received, 0 for none.
    int first() const { return m_first; }

  private:
    void wait() {
        m_signals.async_wait([this](const asio::error_code& ec, int signal) {
            if (ec) return;
            if (m_first == 0) {
                m_first = signal;
                m_stop.request();
            } else {
                m_stop.force();
            }
            wait();
        });
    }

    asio::signal_set m_signals;
    tolmir::StopSource& m_stop;
    int m_first = 0;
};

// The tiles of the run when they are not the configured box: a region, a list, a part.
Result<std::shared_ptr<const tolmir::TileSet>> what_to_seed(
    const tolsow::Args& args, const tolmir::SeedConfig& seed, tolmir::SeedOptions& options,
    std::optional<tolmir::GeoBounds>* area = nullptr) {
    std::shared_ptr<const tolmir::TileSet> tiles;
    if (args.region) {
        auto region = tolmir::load_region(*args.region);
        if (!region) return tl::unexpected(std::move(region.error()));
        if (area)
            *area = tolmir::GeoBounds{region->min_lon, region->min_lat, region->max_lon,
                                      region->max_lat};
        options.region_line = tolmir::region_line(args.region->string(), *region);
        while (!options.region_line.empty() && options.region_line.back() == '\n') {
            options.region_line.pop_back();
        }
        tiles = tolmir::region_tiles(*region, seed.min_zoom, seed.max_zoom);
    } else if (args.tiles) {
        auto list = tolmir::load_tile_list(*args.tiles, std::cin);
        if (!list) return tl::unexpected(std::move(list.error()));
        options.region_line = "Region  : tile list " + tolmir::escape_control(*args.tiles);
        options.tile_list = true;
        if (const auto zooms = args.expand_zooms) {
            options.region_line += fmt::format(", expanded to zooms {}-{}", zooms->min, zooms->max);
            tiles = tolmir::expanded_tiles(*list, *zooms);
        } else {
            tiles = tolmir::list_tiles(std::make_shared<const tolmir::TileList>(std::move(*list)));
        }
    } else {
        tiles = tolmir::box_tiles(seed);
        if (area) *area = tolmir::GeoBounds{seed.min_lon, seed.min_lat, seed.max_lon, seed.max_lat};
    }
    options.tiles = tiles;
    if (!args.part) return tiles;
    auto part =
        tolmir::resolve_part(*args.part, [](const char* name) { return std::getenv(name); });
    if (!part) return tl::unexpected(std::move(part.error()));
    options.part = std::pair(part->k, part->n);
    options.part_from = part->from;
    return tolmir::part_of(tiles, part->k, part->n);
}

// The run's options from the command line, the plan's tiles aside.
tolmir::SeedOptions seed_options(const tolsow::Args& args) {
    tolmir::SeedOptions options;
    options.zoom_max = args.zoom_max;
    options.dry_run = args.dry_run;
    options.max_rate = args.max_rate;
    options.retry_after_max = std::chrono::seconds(args.retry_after_max);
    options.retry_5xx = args.retry_5xx;
    options.refresh = args.refresh;
    options.revalidate = args.revalidate;
    options.force = args.force;
    options.require_image = args.require_image;
    options.give_up_after = args.give_up_after;
    options.max_connections = args.max_connections.value_or(0);
    if (args.threads) options.threads = static_cast<std::size_t>(*args.threads);
    if (args.stop_on_refusal > 0) {
        options.refusal_after = args.stop_on_refusal;
        options.stop_on_refusal = true;
    }
    options.collect_failed = args.failed_tiles.has_value();
    // Progress lines, where asked for, take the status line's place.
    options.progress = !args.no_progress && !args.dry_run && args.log_progress.count() == 0 &&
                       tolmir::stderr_is_terminal();
    if (!args.dry_run) options.log_progress = args.log_progress;
    return options;
}

// The CA bundle to verify HTTPS upstreams against: --cacert, else CURL_CA_BUNDLE, else
// SSL_CERT_FILE; empty for the system's store.
std::string ca_bundle(const tolsow::Args& args) {
    if (args.cacert) return args.cacert->string();
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        if (const char* value = std::getenv(name); value && *value) return value;
    }
    return {};
}

// The HTTP client's settings from the command line and the configured parallelism.
tolmir::HttpClientOptions client_options(const tolsow::Args& args, const tolmir::Config& config) {
    tolmir::HttpClientOptions options;
    options.max_body_bytes = args.max_tile_bytes;
    options.max_body_memory = args.max_body_memory;
    options.ca_file = ca_bundle(args);
    options.headers = args.headers;
    if (args.max_connections) {
        // As many requests on each connection as spreads the workers over at most N of them.
        const std::uint64_t workers = std::max<std::uint64_t>(config.seed.parallelism, 1);
        const std::uint64_t n = std::min<std::uint64_t>(*args.max_connections, workers);
        options.max_host_connections = static_cast<long>(n);
        options.streams_per_connection = static_cast<long>(workers / n + (workers % n != 0));
    }
    return options;
}

// After the plan's lines and before anything is downloaded: the size measured from the layer's
// rows and the cache's size limit (an error with --strict), on standard error. `layer` is null
// for an unknown layer, which the run reports.
Result<void> measure_plan(const tolsow::Args& args, const tolmir::Config& config,
                          const tolmir::LayerState* layer, const tolmir::TileSet& set,
                          tolmir::SummaryPlan& planned) {
    for (const auto& header : args.headers) {
        tolmir::write_console(stderr, "Header  : " + tolmir::display_header(header) + "\n");
    }
    if (layer) {
        auto measured =
            layer->db->with([](tolmir::Db& db) { return tolmir::measure_tile_sizes(db); });
        std::optional<tolmir::TileSizes> sizes;
        if (measured) {
            sizes = std::move(*measured);
        } else {
            tolmir::write_console(stderr, "Warning: " + measured.error().message + "\n");
        }
        // Tiles outside the grid are never fetched and take no room.
        auto fetched = planned.per_zoom;
        for (auto& [z, count] : fetched) {
            count -= set.off_grid_at(static_cast<std::uint8_t>(z), count).total();
        }
        const auto size_plan = tolmir::size_plan(fetched, std::move(sizes));
        planned.estimated_bytes = size_plan.estimated_bytes;
        tolmir::write_console(stderr, tolmir::measured_line(size_plan));
        if (auto problem = tolmir::cache_limit_problem(size_plan, config.max_cache_size_gb)) {
            if (args.strict)
                return tolmir::fail(*problem + " (--strict stops before any download)");
            tolmir::write_console(stderr, "Warning: " + *problem + "\n");
        }
    }
    return {};
}

// The measures above, then the plan's outlines when asked for; false when a stop cut the
// outlines short.
asio::awaitable<Result<bool>> after_plan(const tolsow::Args& args,
                                         std::shared_ptr<const tolmir::Config> config,
                                         std::shared_ptr<const tolmir::LayerState> layer,
                                         std::shared_ptr<const tolmir::TileSet> set,
                                         tolmir::SummaryPlan& planned, tolmir::StopSource& stop) {
    if (auto ok = measure_plan(args, *config, layer.get(), *set, planned); !ok) {
        co_return tl::unexpected(std::move(ok.error()));
    }
    if (!args.plan_geojson) co_return true;
    auto write = tolmir::write_plan_geojson(*args.plan_geojson, *set, stop);
    auto written = co_await std::move(write);
    if (!written) co_return tl::unexpected(of_option("--plan-geojson", std::move(written.error())));
    co_return written;
}

// Hands the run what it does after the plan's lines, with the layer it names (none for an
// unknown one, which the run reports); the summary's estimate until then is the plan's own.
// `ctx.stop` is set.
void plan_hook(tolmir::SeedContext& ctx, const tolsow::Args& args,
               std::shared_ptr<const tolmir::Config> config, const tolmir::AppState& state,
               std::shared_ptr<const tolmir::TileSet> set, tolmir::SummaryPlan& planned) {
    planned.estimated_bytes = tolmir::size_plan(planned.per_zoom, std::nullopt).estimated_bytes;
    std::shared_ptr<const tolmir::LayerState> layer;
    if (auto selected = tolmir::select_layer(state, args.layer)) layer = *selected;
    ctx.after_plan = [&args, &planned, &stop = *ctx.stop, config = std::move(config), layer,
                      set = std::move(set)] {
        return after_plan(args, config, layer, set, planned, stop);
    };
}

// What makes the layers' fetches go wrong, one log line each. The log may scroll by unseen:
// the selected layer's is said again where a person looks, before the plan, by a run that
// fetches.
void warn_of_upstreams(const tolsow::Args& args, const tolmir::Config& config) {
    std::vector<std::pair<std::string, std::string>> layers;
    for (const auto& [name, layer] : config.layers) layers.emplace_back(name, layer.upstream_url);
    for (const auto& warning : tolmir::upstream_warnings(layers, config.user_agent)) {
        tolmir::cache_log().warn("{}", warning);
    }
    const auto selected = config.layers.find(args.layer);
    if (selected == config.layers.end() || args.clean || (args.verify && !args.repair)) return;
    for (const auto& warning : tolmir::upstream_warnings(
             {{selected->first, selected->second.upstream_url}}, config.user_agent)) {
        tolmir::write_console(stderr, "Warning: " + warning + "\n");
    }
}

// Everything after the command line: configuration, HTTP client, cache state and the run.
asio::awaitable<Result<tolmir::RunSummary>> seed(const tolsow::Args& args, tolmir::StopSource& stop,
                                                 tolmir::SummaryPlan& planned,
                                                 tolsow::ModeReport& mode) {
    auto loaded = tolmir::load_config(args.config);
    if (!loaded) co_return tl::unexpected(std::move(loaded.error()));
    for (const auto& warning : loaded->warnings) tolmir::cache_log().warn("{}", warning);
    auto config = std::make_shared<const tolmir::Config>(std::move(*loaded));

    auto executor = co_await asio::this_coro::executor;
    auto client = tolmir::make_http_client(executor, client_options(args, *config));
    if (!client) co_return tl::unexpected(std::move(client.error()));

    auto state = tolmir::AppState::create(config, std::move(*client));
    if (!state) co_return tl::unexpected(std::move(state.error()));
    warn_of_upstreams(args, *config);

    tolmir::SeedOptions options = seed_options(args);
    const auto seed_table = tolmir::seed_settings(*config, args.zoom_max);
    auto plan_tiles = what_to_seed(args, seed_table, options);
    if (!plan_tiles) co_return tl::unexpected(std::move(plan_tiles.error()));
    // A signal that came while a tile list was read from standard input may have cut that read
    // short: give its handler a turn of the reactor, and take no plan that may be missing tiles.
    if (args.tiles && *args.tiles == "-") {
        asio::steady_timer turn(executor, std::chrono::milliseconds(10));
        co_await turn.async_wait(asio::use_awaitable);
    }
    if (stop.requested()) {
        tolmir::RunSummary interrupted;
        interrupted.interrupted = true;
        co_return interrupted;
    }

    planned.layer = args.layer;
    planned.seed = seed_table;
    planned.region_file = args.region ? args.region->string() : std::string();
    planned.tiles_file = args.tiles.value_or(std::string());
    // As given, but for --part auto, whose part is the one the environment named.
    planned.part = options.part_from.empty()
                       ? args.part.value_or(std::string())
                       : fmt::format("{}/{}", options.part->first, options.part->second);
    planned.per_zoom = tolmir::zoom_counts(**plan_tiles);

    if (tolsow::is_mode(args)) {
        auto run =
            tolsow::run_mode(args, std::move(*state), std::move(options), *plan_tiles, stop, mode);
        co_return co_await std::move(run);
    }
    tolmir::SeedContext ctx;
    ctx.stop = &stop;
    plan_hook(ctx, args, config, *state, *plan_tiles, planned);
    // Named before it is awaited: g++ 12 destroys a temporary inside a co_await expression
    // twice.
    auto run = tolmir::run_seed(std::move(*state), args.layer, std::move(options), ctx);
    auto summary = co_await std::move(run);
    co_return summary;
}

Result<Outputs> reserve_outputs(const tolsow::Args& args) {
    Outputs outputs;
    const auto reserve = [](const char* option, const std::filesystem::path& path,
                            std::optional<tolmir::PendingFile>& slot) -> Result<void> {
        auto file = tolmir::PendingFile::create(path);
        if (!file) return tl::unexpected(of_option(option, std::move(file.error())));
        slot.emplace(std::move(*file));
        return {};
    };
    // A dry run writes no failed tiles.
    if (args.failed_tiles && !args.dry_run) {
        if (auto ok = reserve("--failed-tiles", *args.failed_tiles, outputs.failed_tiles); !ok) {
            return tl::unexpected(std::move(ok.error()));
        }
    }
    if (args.summary) {
        if (auto ok = reserve("--summary", *args.summary, outputs.summary); !ok) {
            return tl::unexpected(std::move(ok.error()));
        }
    }
    return outputs;
}

// The plan of an export or a merge: the configuration's layer, box, region, list or part.
Result<tolsow::ModePlan> mode_plan(const tolsow::Args& args) {
    auto loaded = tolmir::load_config(args.config);
    if (!loaded) return tl::unexpected(std::move(loaded.error()));
    for (const auto& warning : loaded->warnings) tolmir::cache_log().warn("{}", warning);
    if (loaded->layers.find(args.layer) == loaded->layers.end()) {
        std::string available;
        for (const auto& [name, unused] : loaded->layers) {
            available += (available.empty() ? "" : ", ") + name;
        }
        return tolmir::fail(fmt::format("Unknown layer '{}'. Available: {}",
                                        tolmir::escape_control(args.layer),
                                        tolmir::escape_control(available)));
    }
    tolmir::SeedOptions unused;
    std::optional<tolmir::GeoBounds> area;
    auto tiles = what_to_seed(args, tolmir::seed_settings(*loaded, args.zoom_max), unused, &area);
    if (!tiles) return tl::unexpected(std::move(tiles.error()));
    return tolsow::ModePlan{std::move(*loaded), std::move(*tiles), area};
}

// --export and --merge-from: no download, no seed; the cache's tiles go out or come in.
int take_elsewhere(const tolsow::Args& args, tolsow::Outputs& outputs) {
    tolsow::catch_stop_signals();
    auto plan = mode_plan(args);
    if (!plan) return tolsow::report_error(plan.error());
    return args.export_file ? tolsow::export_mode(args, *plan, outputs)
                            : tolsow::merge_mode(args, *plan, outputs);
}

// The root task: logging first, then the command line, then the run. Returns the exit status;
// everything the user is to see has been written when it returns.
asio::awaitable<int> main_sequence(std::vector<std::string> argv) {
    const auto log_settings = tolmir::log_settings_from_env();
    tolmir::init_logging(log_settings);
    tolmir::write_console(stderr, log_settings.warning);

    auto parsed = tolsow::parse_args(argv);
    if (auto* done = std::get_if<tolsow::CliExit>(&parsed)) {
        tolmir::write_console(stdout, done->out);
        tolmir::write_console(stderr, done->err);
        co_return done->status;
    }

    const auto& args = std::get<tolsow::Args>(parsed);
    for (const auto& warning : args.warnings) {
        tolmir::write_console(stderr, "Warning: " + warning + "\n");
    }
    auto outputs = reserve_outputs(args);
    if (!outputs) co_return report_error(outputs.error());
    if (args.export_file || !args.merge_from.empty()) co_return take_elsewhere(args, *outputs);
    auto executor = co_await asio::this_coro::executor;
    tolmir::StopSource stop(executor);
    Interrupts interrupts(executor, stop);
    tolmir::SummaryPlan planned;
    tolsow::ModeReport mode;
    auto run = seed(args, stop, planned, mode);
    const auto outcome = co_await std::move(run);
    if (!outcome) co_return report_error(outcome.error());

    int status = exit_success;
    if (outcome->interrupted) {
        status = exit_signal_base + (interrupts.first() ? interrupts.first() : SIGINT);
    } else if (outcome->stopped) {
        status = exit_error;
    } else if (args.strict && (outcome->totals.failed > 0 || outcome->found_nothing)) {
        status = exit_strict;
    }
    // The files come first: a script that waits for the exit finds them written.
    if (outputs->failed_tiles) {
        const auto text = tolmir::format_tile_list(outcome->failed_tiles);
        if (auto written = outputs->failed_tiles->commit(text); !written) {
            co_return report_error(of_option("--failed-tiles", std::move(written.error())));
        }
    }
    if (outputs->summary) {
        const auto text = mode.summary_json ? mode.summary_json(status)
                                            : tolmir::summary_json(planned, *outcome, status);
        if (auto written = outputs->summary->commit(text); !written) {
            co_return report_error(of_option("--summary", std::move(written.error())));
        }
    }
    if (outcome->interrupted) {
        tolmir::write_console(stderr,
                              fmt::format("Interrupted: {} tiles of the plan were not queued\n",
                                          outcome->totals.not_queued()));
    } else if (outcome->stopped) {
        report_error(*outcome->stopped);
    }
    co_return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Tile bodies are allocated on the reactor thread and freed on the storage thread. With
    // glibc's default trim threshold the heap's top is given back and taken again all the time,
    // and every shrink of a multi-threaded process costs a TLB shoot-down on the other core.
    // Keep a few megabytes; bodies up to 1 MiB stay on the heap.
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    ::mallopt(M_TOP_PAD, 1 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Every line is written whole and flushed by the console; a full buffer makes each one a
    // single write.
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

    auto runtime = tolmir::Runtime::create();
    if (!runtime) {
        fmt::print(stderr, "Failed building the Runtime: {}\n", runtime.error().message);
        return exit_runtime;
    }

    std::vector<std::string> args(argv, argv + argc);
    try {
        return (*runtime)->block_on(main_sequence(std::move(args)));
    } catch (const std::exception& e) {
        // Nothing of ours throws; this is the last stop for a library that did.
        return report_error(tolmir::Error(e.what()));
    }
}
