// The subcommands of onefile and their flow (tools/commands/): main.cpp hands the command line to
// pack.cpp, list.cpp (with the blob check that build shares), build.cpp, cache.cpp (cache.h) or
// verify.cpp. Each reads its options with the pieces below and turns a failure into one line and
// its exit status; the work itself is done by the other folders of tools/. The commands are
// declared in tools/onefile.h, but for cache (cache.h).
//
// Shared pieces of the subcommands' command lines.
#pragma once

#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/onefile.h"

namespace onefile {

// A command line that cannot be understood: the subcommand prints its usage, exit status 2.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// "--name=value" or "--name value": the value of option `name` at args[i] (advancing i past
// it), or nullopt when args[i] is another option.
template <class Args>
std::optional<std::string> option_value(const Args& args, std::size_t& i, std::string_view name) {
    const std::string_view arg = args[i];
    if (arg == name) {
        if (i + 1 >= args.size()) throw usage_error(std::string(name) + " needs a value");
        return std::string(args[++i]);
    }
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
        return std::string(arg.substr(name.size() + 1));
    return std::nullopt;
}

inline int parse_int(std::string_view option, const std::string& text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        throw usage_error(std::string(option) + " needs a whole number, not '" + text + "'");
    return value;
}

// Runs a subcommand body with the tool's error conventions: onefile::error and other failures
// print one line and give 1, usage errors print the message and the usage and give 2.
template <class Body>
int run_command(const char* usage, Body&& body) {
    try {
        return body();
    } catch (const usage_error& e) {
        std::fprintf(stderr, "onefile: %s\n\n%s", e.what(), usage);
        return exit_usage;
    } catch (const error& e) {
        std::fprintf(stderr, "onefile: %s\n", e.what());
        return exit_failure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "onefile: internal error: %s\n", e.what());
        return exit_failure;
    }
}

}  // namespace onefile
