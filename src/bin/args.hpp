// The command line of tolsow: options, help and the rejection of anything else.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolsow {

/// The parsed command line.
struct Args {
    /// Configuration file, relative to the working directory unless absolute.
    std::filesystem::path config = "config.toml";
    /// Layer to seed.
    std::string layer;
    /// Replaces the configured maximum zoom when present.
    std::optional<std::uint8_t> zoom_max;
    bool dry_run = false;
};

/// The command line ends the process instead of reaching the run: after `--help` (status 0,
/// help on standard output) or when it was rejected (status 2, message and usage on standard
/// error).
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

namespace detail {

inline constexpr const char* program_description = "Pre-seed tile cache for a geographic region";

/// The name the usage line shows: the last step of the invoked path, or "tolsow" without one.
inline std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty()) return "tolsow";
    std::string_view path = argv.front();
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1) {
        path.remove_prefix(slash + 1);
    }
    return path.empty() ? std::string("tolsow") : std::string(path);
}

/// "" when `text` is a decimal integer from 0 to 255, otherwise why not.
inline std::string check_zoom(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned value = 0;
    bool valid = !digits.empty();
    for (char c : digits) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) break;
    }
    if (!valid) return "invalid digit found in '" + text + "': expected an integer from 0 to 255";
    if (value > 255) return "'" + text + "' is not in 0..=255";
    return "";
}

inline std::uint8_t zoom_value(const std::string& text) {
    unsigned value = 0;
    for (char c : text) {
        if (c != '+') value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return static_cast<std::uint8_t>(value);
}

/// CLI11 lets a flag take "=true" and the like; this flag takes no value at all.
inline void reject_flag_value(const std::vector<std::string>& args, std::string_view flag) {
    for (const auto& arg : args) {
        if (arg == "--") return;
        if (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 &&
            arg[flag.size()] == '=') {
            throw CLI::ArgumentMismatch(
                std::string(flag) + ": the flag takes no value, but '" + arg + "' gives one",
                CLI::ExitCodes::ArgumentMismatch);
        }
    }
}

}  // namespace detail

/// Parses the whole command line, `argv[0]` included. Never prints and never exits: the caller
/// writes the texts of a `CliExit` and ends the process with its status.
inline std::variant<Args, CliExit> parse_args(const std::vector<std::string>& argv) {
    const std::string name = detail::program_name(argv);
    CLI::App app(detail::program_description, name);
    app.failure_message([name](const CLI::App* parser, const CLI::Error& e) {
        return std::string(e.what()) + "\n\n" + CLI::Formatter().make_usage(parser, name) +
               "\nFor more information, try '--help'.\n";
    });

    Args args;
    std::string config = args.config.string();
    std::string zoom_text;
    app.add_option("-c,--config", config)->type_name("CONFIG")->capture_default_str();
    app.add_option("-l,--layer", args.layer, "Layer to seed (e.g. osm, satellite)")
        ->type_name("LAYER")
        ->required();
    auto* zoom = app.add_option("--zoom-max", zoom_text, "Override maximum zoom level from config")
                     ->type_name("ZOOM_MAX")
                     ->check(CLI::Validator(detail::check_zoom, "", "ZOOM_MAX"));
    app.add_flag("--dry-run", args.dry_run, "Count tiles without downloading anything")
        ->disable_flag_override();

    const std::vector<std::string> rest(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    std::ostringstream out;
    std::ostringstream err;
    try {
        detail::reject_flag_value(rest, "--dry-run");
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(rest.rbegin(), rest.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        app.exit(e, out, err);
        return CliExit{0, out.str(), err.str()};
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        return CliExit{2, out.str(), err.str()};
    }
    args.config = config;
    if (zoom->count() > 0) args.zoom_max = detail::zoom_value(zoom_text);
    return args;
}

}  // namespace tolsow
