// The parser behind parse_args; args.hpp brings CLI11, the version and the part syntax.
#include "bin/args.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "bin/arg_checks.hpp"

namespace tolsow {

namespace detail {

// Turns the argument vector into either a filled Args or a CliExit with the text and status to end
// on. parse_args registers the options group by group on one CLI11 app, bound by reference to
// Args, to a local config string or to CheckedTexts; then it answers --version, parses, checks
// conflicts and converts the texts. The order matters: apply_checked converts without checks of
// its own, because the validators have passed every text by then. Rejections are thrown as CLI11
// errors and caught in run_parser, except the --summary rule, which runs afterwards and builds its
// own exit.
constexpr const char* program_description = "Pre-seed tile cache for a geographic region";

/// What the help shows below the options: the environment the program reads and its statuses.
constexpr const char* help_footer = R"(Environment:
  TOLSOW_LOG    log filter (default tolmir=info; e.g. tolmir=warn)
  NO_COLOR      when not empty, log lines carry no colour
  HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY (or lower case)
                proxies for upstream requests, and hosts reached directly
  CURL_CA_BUNDLE, SSL_CERT_FILE (in that order, without --cacert)
                CA bundle to verify HTTPS upstreams against
  SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_COUNT (less SLURM_ARRAY_TASK_MIN,
  over SLURM_ARRAY_TASK_STEP), AWS_BATCH_JOB_ARRAY_INDEX,
  AWS_BATCH_JOB_ARRAY_SIZE, BATCH_TASK_INDEX, BATCH_TASK_COUNT,
  CLOUD_RUN_TASK_INDEX, CLOUD_RUN_TASK_COUNT, JOB_COMPLETION_INDEX (with auto/N)
                K and N of --part auto, from the first index that is set

Examples:
  tolsow -l osm --region country.geojson --export country.pmtiles
  tolsow -l osm --part 1/2 --merge-from /mnt/host2/cache/osm
  tolsow -l osm --part auto   (in each task of an array job)
  tolsow -l osm --merge-from /mnt/a/osm --merge-from /mnt/b/osm

Exit status:
  0    success, also a dry run and a run with failed tiles
  1    error, reported as "Error: ..." on standard error
  2    rejected command line
  3    with --strict: a tile failed, or every tile fetched answered 404
  101  the runtime could not start
  130  interrupted by SIGINT
  143  interrupted by SIGTERM)";

/// The line `--version` prints: "tolsow X.Y.Z", then the git description in parentheses when
/// there is one.
std::string version_text(std::string_view version, std::string_view description) {
    // The newline belongs to the text, since parse_args hands it on as CliExit::out without adding
    // anything.
    std::string text = "tolsow ";
    text += version;
    if (!description.empty()) {
        text += " (";
        text += description;
        text += ")";
    }
    return text + "\n";
}

/// True when `--version` is one of the options, that is, comes before any "--". Checked before
/// the parser runs, so that it needs no `--layer` and wins over every other option.
bool asks_for_version(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == "--") return false;
        // Only the exact word counts. "--version=1" falls through to the parser stage, where
        // reject_flag_value turns it down.
        if (arg == "--version") return true;
    }
    return false;
}

/// The name the usage line shows: the last step of the invoked path, or "tolsow" without one.
std::string program_name(const std::vector<std::string>& argv) {
    // An empty argument vector is legal input here; front() on it would be undefined.
    if (argv.empty()) return "tolsow";
    std::string_view path = argv.front();
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "/usr/bin/tolsow" has its last slash at index 8, so nine characters go and "tolsow" is left.
    // Trailing slashes are already off, so the name cannot come out empty this way; a lone "/" is
    // kept whole by the size test.
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
        path.remove_prefix(slash + 1);
    }
    return path.empty() ? std::string("tolsow") : std::string(path);
}

/// CLI11 lets a flag take "=true" and the like; this flag takes no value at all.
void reject_flag_value(const std::vector<std::string>& args, std::string_view flag) {
    // Words after "--" are not options, so the scan ends there, as it does in asks_for_version.
    for (const auto& arg : args) {
        if (arg == "--") return;
        // The strict size test keeps arg[flag.size()] in range. For "--strict=true" against
        // "--strict", 13 is more than 8, the first 8 characters agree and index 8 holds '='. A
        // longer option that merely begins with the same letters has another character there and
        // passes.
        if (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 &&
            arg[flag.size()] == '=') {
            // ArgumentMismatch is a CLI::ParseError, so the handler in run_parser turns it into
            // status 2 with the usage text, like any error of the parser itself.
            throw CLI::ArgumentMismatch(
                std::string(flag) + ": the flag takes no value, but '" + arg + "' gives one",
                CLI::ExitCodes::ArgumentMismatch);
        }
    }
}

/// --expand-zooms, which needs --tiles (`tiles`); its text goes to `text`.
CLI::Option* add_expand_option(CLI::App& app, CLI::Option* tiles, std::string& text) {
    // The range stays text at this point: the validator only accepts or refuses it, and
    // apply_checked parses it into Args::expand_zooms. The empty second argument of the Validator
    // is its description; CLI11 would otherwise append that to MIN-MAX in the help.
    return app
        .add_option("--expand-zooms", text,
                    "Expand each listed tile to its ancestors and descendants at MIN-MAX")
        ->type_name("MIN-MAX")
        ->needs(tiles)
        ->check(CLI::Validator(check_zoom_range, "", "MIN-MAX"));
}

/// The options of the modes. Their conflicts are checked after parsing (`reject_conflicts`),
/// so that the help of the other options stays as it is.
void add_mode_options(CLI::App& app, Args& args) {
    app.add_flag("--force", args.force, "Download every tile of the plan, fresh or on disk")
        ->disable_flag_override();
    // The pointer is kept because --older-than and --stale name it in needs(): either of them
    // without --clean is a rejected command line.
    auto* clean = app.add_flag("--clean", args.clean, "Remove the plan's tiles (files and rows)")
                      ->disable_flag_override();
    // The age is validated here but stored as the text given; nothing in the parser converts it to
    // a time.
    app.add_option("--older-than", args.older_than,
                   "With --clean: only tiles fetched before AGE ago (30d, 12h, 90m, 3600s) or "
                   "a date (2024-05-01)")
        ->type_name("AGE")
        ->needs(clean)
        ->check(CLI::Validator(check_age, "", "AGE"));
    app.add_flag("--stale", args.stale, "With --clean: only tiles older than tile_ttl_days")
        ->disable_flag_override()
        ->needs(clean);
    app.add_flag("--verify", args.verify,
                 "Check the plan's tiles against their rows; download nothing")
        ->disable_flag_override();
    app.add_flag("--repair", args.repair,
                 "Verify, then download the missing and faulty tiles again")
        ->disable_flag_override();
}

/// Options that cannot go together: the first that are both given are a command-line error
/// naming the two.
void reject_conflicts(const CLI::App& app) {
    // The order of the table decides which pair is named, not the order on the command line:
    // --verify --force --clean reports --clean with --force. Each name must be a registered
    // option, because CLI11's count() throws for an unknown one, and that error is no ParseError,
    // so run_parser would not catch it.
    static constexpr std::pair<const char*, const char*> conflicts[] = {
        {"--clean", "--force"},       {"--clean", "--verify"},     {"--clean", "--repair"},
        {"--clean", "--refresh"},     {"--clean", "--revalidate"}, {"--clean", "--failed-tiles"},
        {"--verify", "--force"},      {"--repair", "--force"},     {"--stale", "--older-than"},
        {"--export", "--clean"},      {"--export", "--verify"},    {"--export", "--repair"},
        {"--export", "--force"},      {"--merge-from", "--clean"}, {"--merge-from", "--verify"},
        {"--merge-from", "--repair"}, {"--merge-from", "--force"},
    };
    for (const auto& [first, second] : conflicts) {
        if (app.count(first) > 0 && app.count(second) > 0) {
            throw CLI::ExcludesError(first, second);
        }
    }
}

// The texts of the options whose values are checked as text and converted after the parse,
// and their options, to tell whether each was given.
struct CheckedTexts {
    // CLI11 writes into these strings during the parse, so the struct has to stay in place from
    // registration until apply_checked has read it.
    std::string rate, retry_after, max_bytes, body_memory, give_up, max_connections, threads,
        log_progress, stop_on_refusal;
    // The pointers are null until the add_ functions fill them, and apply_checked dereferences
    // them all without a test. The groups that take a CheckedTexts must therefore have run before
    // it.
    CLI::Option* rate_opt = nullptr;
    CLI::Option* retry_opt = nullptr;
    CLI::Option* bytes_opt = nullptr;
    CLI::Option* body_memory_opt = nullptr;
    CLI::Option* give_up_opt = nullptr;
    CLI::Option* connections_opt = nullptr;
    CLI::Option* threads_opt = nullptr;
    CLI::Option* log_progress_opt = nullptr;
    CLI::Option* stop_on_refusal_opt = nullptr;
    std::string expand;
    CLI::Option* expand_opt = nullptr;
};

// The row of refused tiles that --stop-on-refusal stops after, without a K.
constexpr std::uint64_t default_refusal_row = 50;

// Builds the validator for whole-number options, with min as the bound handed to check_count. The
// lambda copies min because the validator is called during the parse, long after this function has
// returned. A validator answers with an error message, or with an empty string to accept.
CLI::Validator count_from(std::uint64_t min, const char* name) {
    return CLI::Validator([min](std::string& t) { return check_count(t, min); }, "", name);
}

// The configuration, the layer and what bounds the run.
void add_run_options(CLI::App& app, Args& args, std::string& config) {
    // The string must already hold the default when this runs: capture_default_str reads it at
    // once to show it in the help.
    app.add_option("-c,--config", config, "Configuration file (TOML)")
        ->type_name("CONFIG")
        ->capture_default_str();
    app.add_option("-l,--layer", args.layer, "Layer to seed (e.g. osm, satellite)")
        ->type_name("LAYER")
        ->required();
    // transform, unlike check, keeps what the validator writes back, so the number is converted
    // from the normalised text rather than from the text as typed.
    app.add_option("--zoom-max", args.zoom_max, "Override maximum zoom level from config")
        ->type_name("ZOOM_MAX")
        ->transform(CLI::Validator(check_and_normalise_zoom, "", "ZOOM_MAX"));
    app.add_flag("--dry-run", args.dry_run, "Count tiles without downloading anything")
        ->disable_flag_override();
}

// What to seed, and the files a run writes besides the cache.
void add_plan_options(CLI::App& app, Args& args, CheckedTexts& texts) {
    auto* region_opt =
        app.add_option("--region", args.region,
                       "Seed the tiles of a GeoJSON (Multi)Polygon instead of the box")
            ->type_name("FILE");
    // CLI11 records an exclusion on both options, so --region with --tiles is rejected whichever
    // comes first. The pointer also serves --expand-zooms, which is why --tiles is registered
    // before it.
    auto* tiles_opt = app.add_option("--tiles", args.tiles,
                                     "Seed the tiles listed in FILE (z/x/y lines; - for stdin)")
                          ->type_name("FILE")
                          ->excludes(region_opt);
    texts.expand_opt = add_expand_option(app, tiles_opt, texts.expand);
    // Only the form is checked here. Args keeps the text, so "auto" is still unresolved when
    // parse_args returns.
    app.add_option("--part", args.part,
                   "Seed only part K (from 0) of N of the plan; auto: K/N of the batch job")
        ->type_name("K/N")
        ->check(CLI::Validator(check_part, "", "K/N"));
    app.add_option("--failed-tiles", args.failed_tiles,
                   "Write the tiles that failed to FILE (z/x/y)")
        ->type_name("FILE");
    app.add_option("--summary", args.summary, "Write a JSON summary of the run to FILE")
        ->type_name("FILE");
    app.add_option("--plan-geojson", args.plan_geojson,
                   "Write the plan's tiles as GeoJSON outlines per zoom to FILE")
        ->type_name("FILE");
}

// Instead of seeding: take the cache elsewhere, or bring another one in.
void add_elsewhere_options(CLI::App& app, Args& args) {
    // The pointer lets --merge-from exclude this option: a run goes out to one archive or brings
    // caches in, not both.
    auto* export_opt =
        app.add_option("--export", args.export_file,
                       "Write the plan's cached tiles to FILE (.pmtiles or .mbtiles)")
            ->type_name("FILE")
            ->check(CLI::Validator(check_archive, "", "FILE"));
    app.add_option("--merge-from", args.merge_from,
                   "Copy the plan's tiles of another cache's layer directory DIR here (repeatable)")
        ->type_name("DIR")
        ->allow_extra_args(false)  // one DIR for each --merge-from
        ->excludes(export_opt);
}

// --summary describes a seed: an export or a merge writes none. Checked after the parser, so
// that the help line of --summary stays as it is.
std::optional<CliExit> reject_summary_of_mode(CLI::App& app, const Args& args) {
    // Reads the bound values, so it gives an answer only after a successful parse. --export and
    // --merge-from already exclude each other by then, so at most one of them can be the option
    // named.
    if (!args.summary || (!args.export_file && args.merge_from.empty())) return std::nullopt;
    std::ostringstream out;
    std::ostringstream err;
    // app.exit formats the error through the failure message set in parse_args, so this rejection
    // looks like those of the parser. Its return value, CLI11's own code for the error, is dropped
    // in favour of the program's status 2.
    app.exit(CLI::ExcludesError("--summary", args.export_file ? "--export" : "--merge-from"), out,
             err);
    return CliExit{2, out.str(), err.str()};
}

// How to fetch: pacing, retries, what a body must be, when to give up.
void add_fetch_options(CLI::App& app, Args& args, CheckedTexts& texts) {
    texts.rate_opt =
        app.add_option("--max-rate", texts.rate, "At most R requests per second in all")
            ->type_name("R")
            ->check(CLI::Validator(check_rate, "", "R"));
    // Zero is let through here, while the other counts start from 1, because 0 has a meaning of
    // its own for this option: the header is ignored.
    texts.retry_opt = app.add_option("--retry-after-max", texts.retry_after,
                                     "Wait up to S seconds when a 429 or 503 says Retry-After")
                          ->type_name("S")
                          ->check(count_from(0, "S"));
    app.add_flag("--retry-5xx", args.retry_5xx, "Retry 500, 502, 503 and 504 like a 429")
        ->disable_flag_override();
    app.add_flag("--refresh", args.refresh,
                 "Fetch stale tiles again even when their file is on disk")
        ->disable_flag_override();
    app.add_flag("--revalidate", args.revalidate,
                 "Refresh with If-None-Match/If-Modified-Since (implies --refresh)")
        ->disable_flag_override();
    app.add_flag("--require-image", args.require_image,
                 "Store only images (PNG, JPEG, WebP, GIF), or MVT in a vector layer")
        ->disable_flag_override();
    texts.bytes_opt = app.add_option("--max-tile-bytes", texts.max_bytes,
                                     "Fail a tile whose body exceeds N bytes (default 64 MiB)")
                          ->type_name("N")
                          ->check(count_from(1, "N"));
    texts.body_memory_opt =
        app.add_option("--max-body-memory", texts.body_memory,
                       "Hold at most N bytes of tile bodies at once (default 256 MiB)")
            ->type_name("N")
            ->check(count_from(1, "N"));
    // Each --header takes one value, and TakeAll gathers the repeats instead of rejecting them.
    // The transform stores the text as check_header leaves it. Its lambda holds args by reference
    // to add warnings, so args must not move before the parse is over.
    app.add_option("--header", args.headers,
                   "Add the header 'NAME: VALUE' to every request (repeatable; @FILE for "
                   "FILE's lines, NAME for $TOLSOW_HEADER_NAME)")
        ->type_name("HEADER")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->transform(
            CLI::Validator([&args](std::string& text) { return check_header(text, args.warnings); },
                           "", "HEADER"));
    app.add_option("--cacert", args.cacert, "Verify HTTPS upstreams against the CA bundle FILE")
        ->type_name("FILE");
    texts.connections_opt =
        app.add_option("--max-connections", texts.max_connections,
                       "At most N connections per upstream host (HTTP/2 multiplexes)")
            ->type_name("N")
            ->check(count_from(1, "N"));
    texts.threads_opt =
        app.add_option("--threads", texts.threads,
                       "Run the downloads on N threads (default: by scheme and parallelism)")
            ->type_name("N")
            ->check(count_from(1, "N"));
    texts.give_up_opt =
        app.add_option("--give-up-after", texts.give_up, "Stop after N failed tiles in a row")
            ->type_name("N")
            ->check(count_from(1, "N"));
    // A flag with an optional value: CLI11 stores "true" for the bare flag, which the validator
    // lets pass before it counts. K has to be attached with '='; in "--stop-on-refusal 20" the 20
    // would be a stray argument and rejected, as the program takes no positional ones.
    texts.stop_on_refusal_opt =
        app.add_flag("--stop-on-refusal", texts.stop_on_refusal,
                     "Stop after K (default 50) refused or unreachable tiles in a row, or at a "
                     "refused certificate")
            ->type_name("[=K]")
            ->check(CLI::Validator(
                [](std::string& t) { return t == "true" ? std::string() : check_count(t, 1); }, "",
                "K"));
}

// How to report.
void add_report_options(CLI::App& app, Args& args, CheckedTexts& texts) {
    app.add_flag("--no-progress", args.no_progress, "No live status line on a terminal")
        ->disable_flag_override();
    texts.log_progress_opt =
        app.add_option("--log-progress", texts.log_progress,
                       "A plain progress line on stderr every SECONDS (no status line)")
            ->type_name("SECONDS")
            ->check(CLI::Validator(check_seconds, "", "SECONDS"));
    app.add_flag("--strict", args.strict,
                 "Exit 3 when a tile failed; 1 when the plan exceeds max_cache_size_gb")
        ->disable_flag_override();
}

// Runs the parser over the arguments after the program's name; an exit for help or a
// rejected command line, nothing when the run goes on.
std::optional<CliExit> run_parser(CLI::App& app, const std::vector<std::string>& rest) {
    // CLI11 writes to these streams instead of the standard ones, which is how parse_args keeps
    // from printing.
    std::ostringstream out;
    std::ostringstream err;
    try {
        // These flags are checked before the parse, so a value given to one of them is reported
        // ahead of any other mistake. --stop-on-refusal is left out of the list because it does
        // take a value.
        for (const char* flag : {"--dry-run", "--version", "--refresh", "--revalidate",
                                 "--require-image", "--no-progress", "--strict", "--retry-5xx",
                                 "--force", "--clean", "--stale", "--verify", "--repair"}) {
            reject_flag_value(rest, flag);
        }
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(rest.rbegin(), rest.rend());
        app.parse(reversed);
        // Inside the try block, so that its ExcludesError is reported like a parse error. It needs
        // the counts that the parse has just filled in.
        reject_conflicts(app);
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp derives from ParseError, so its handler has to come first; otherwise --help
        // would end with status 2.
        app.exit(e, out, err);
        return CliExit{0, out.str(), err.str()};
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        return CliExit{2, out.str(), err.str()};
    }
    return std::nullopt;
}

// The values of the checked texts that were given.
void apply_checked(const CheckedTexts& texts, Args& args) {
    // An option that was not given keeps the default in Args. The count is asked instead of the
    // text, and std::stod and std::stoull, which throw on text that is no number, see only what a
    // validator has accepted.
    if (texts.rate_opt->count() > 0) args.max_rate = std::stod(texts.rate);
    if (texts.retry_opt->count() > 0) args.retry_after_max = std::stoull(texts.retry_after);
    if (texts.bytes_opt->count() > 0) args.max_tile_bytes = std::stoull(texts.max_bytes);
    if (texts.body_memory_opt->count() > 0) args.max_body_memory = std::stoull(texts.body_memory);
    if (texts.give_up_opt->count() > 0) args.give_up_after = std::stoull(texts.give_up);
    if (texts.connections_opt->count() > 0)
        args.max_connections = std::stoull(texts.max_connections);
    if (texts.threads_opt->count() > 0) args.threads = std::stoull(texts.threads);
    if (texts.stop_on_refusal_opt->count() > 0) {
        // The flag alone reads as "true".
        const auto& k = texts.stop_on_refusal;
        // The bare flag gives 50 and "--stop-on-refusal=10" gives 10. The word has to be tested
        // first, since std::stoull would throw on "true".
        args.stop_on_refusal = k == "true" ? default_refusal_row : std::stoull(k);
    }
    if (texts.log_progress_opt->count() > 0) {
        // Seconds may be fractional: "0.5" becomes 500 ms. "0.0004" would round to 0, which means
        // no progress line at all, so a given interval is raised to at least 1 ms.
        const auto ms = std::llround(std::stod(texts.log_progress) * 1000);
        args.log_progress = std::chrono::milliseconds(std::max<long long>(ms, 1));
    }
    // The result is dereferenced without a test because check_zoom_range has already passed this
    // same text.
    if (texts.expand_opt->count() > 0) args.expand_zooms = *tolmir::parse_zoom_range(texts.expand);
}

}  // namespace detail

// Each stage can end the parse early with a CliExit; only a command line that passes them all gets
// its derived values filled in and comes back as Args.
std::variant<Args, CliExit> parse_args(const std::vector<std::string>& argv) {
    const std::string name = detail::program_name(argv);
    CLI::App app(detail::program_description, name);
    app.footer(detail::help_footer);
    // Registered for the help text alone: asks_for_version has answered a real --version before
    // the parser could meet it.
    app.add_flag("--version")->description("Print the version and exit");
    // The usage needs the name captured here. A message reads as the error, a blank line, the
    // usage and then the hint about --help.
    app.failure_message([name](const CLI::App* parser, const CLI::Error& e) {
        return std::string(e.what()) + "\n\n" + CLI::Formatter().make_usage(parser, name) +
               "\nFor more information, try '--help'.\n";
    });

    Args args;
    std::string config = args.config.string();
    detail::CheckedTexts texts;
    detail::add_run_options(app, args, config);
    detail::add_plan_options(app, args, texts);
    detail::add_elsewhere_options(app, args);
    detail::add_fetch_options(app, args, texts);
    detail::add_report_options(app, args, texts);
    detail::add_mode_options(app, args);

    // The guard matters for an empty vector, where begin() + 1 would be undefined; rest is then
    // empty too, and the parser rejects the missing --layer.
    const std::vector<std::string> rest(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    if (detail::asks_for_version(rest)) {
        return CliExit{0, detail::version_text(project_version, git_description), ""};
    }
    if (auto exit = detail::run_parser(app, rest)) return std::move(*exit);
    if (auto exit = detail::reject_summary_of_mode(app, args)) return std::move(*exit);
    // The path was parsed through a separate string, so Args holds the default until this
    // assignment.
    args.config = config;
    detail::apply_checked(texts, args);
    // One --header @FILE can stand for several headers, so the list is split until each entry is a
    // single line.
    args.headers = detail::split_header_lines(args.headers);
    // Implied settings come after the conflict check, which looks at the options as given. The
    // code that runs the plan can then test refresh alone instead of three fields.
    if (args.revalidate || args.force) args.refresh = true;
    // A repair starts with a verification, so both fields are set for it; repair alone tells the
    // two modes apart.
    if (args.repair) args.verify = true;
    return args;
}

}  // namespace tolsow
