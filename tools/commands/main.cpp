// onefile: pack an application folder into a payload blob, list a blob, build a launcher,
// verify a launcher's signature.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/commands/cache.h"
#include "tools/commands/cli.h"
#include "tools/host/console.h"
#include "tools/onefile.h"

namespace {

constexpr const char* usage =
    "usage: onefile COMMAND [ARGS]\n"
    "\n"
    "  pack APP_DIR --entry REL_PATH -o BLOB [--level N] [--threads N] [--follow-links] [--target T]\n"
    "       [--no-checksum]\n"
    "        pack an application folder into a payload blob\n"
    "  list BLOB [--target T]\n"
    "        check a payload blob and list its records\n"
    "  build ...\n"
    "        link a payload blob into a launcher executable\n"
    "  cache list | clear [--product NAME]\n"
    "        show or remove the trees that cached launchers keep\n"
    "  verify EXE [--ca-file CERT]\n"
    "        check a launcher's signature and that it covers the payload\n"
    "\n"
    "'onefile COMMAND --help' describes one command.\n";

#ifndef ONEFILE_HAVE_BUILD
int build_missing(const std::vector<std::string>&) {
    std::fputs("onefile: the build command is not part of this build of the tool\n", stderr);
    return onefile::exit_failure;
}
#endif

}  // namespace

int onefile::tool_main(const std::vector<std::string>& all) {
    if (all.empty()) {
        std::fputs(usage, stderr);
        return onefile::exit_usage;
    }
    const std::string_view command = all[0];
    const std::vector<std::string> args(all.begin() + 1, all.end());
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(usage, stdout);
        return 0;
    }
    if (command == "pack") return onefile::command_pack(args);
    if (command == "list") return onefile::command_list(args);
    if (command == "cache") return onefile::command_cache(args);
    if (command == "verify") return onefile::command_verify(args);
    if (command == "build") {
#ifdef ONEFILE_HAVE_BUILD
        return onefile::command_build(args);
#else
        return build_missing(args);
#endif
    }
    std::fprintf(stderr, "onefile: unknown command '%s'\n\n%s", all[0].c_str(), usage);
    return onefile::exit_usage;
}
