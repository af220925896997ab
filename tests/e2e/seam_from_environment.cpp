// Linked into the end-to-end test launchers only: arms the platform layer's faults from the
// variable ONEFILE_TEST_FAULTS before the launcher starts, so that a whole run can be driven into
// a failure that cannot be made for real. The form is a comma-separated list of
//   operation=error[:skip[:times]]
// with the operation's name as platform/pal.h writes it, e.g. "create_process=5" or
// "write_file=112:3". ONEFILE_TEST_TEMP_PATH, when set, is the answer of get_temp_path (ASCII,
// with its trailing separator), for temporary folders longer than the system accepts.
// ONEFILE_TEST_CONSOLE_EVENT stands in for Ctrl+C where the system delivers none (Wine): the
// parent calls its console handler itself 200 ms after its child has started, and when the
// handler leaves the event to the default handling, ends as Windows then would (0xC000013A).
// ONEFILE_TEST_ELEVATED=0 or 1 is the answer of is_elevated. ONEFILE_TEST_TICK_STEP=MS makes the
// clock of the progress window's delay start at 0 and move MS at each reading, so that a fast
// start of a --progress launcher shows its window too.
// Product launchers never contain this file.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "child/child.h"
#include "launcher/state.h"
#include "platform/pal_test.h"

namespace {

std::uint32_t number(const std::string& text) { return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0)); }

void arm(const std::string& item) {
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) return;
    std::string name = item.substr(0, eq);
    std::string rest = item.substr(eq + 1);
    std::uint32_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3 && !rest.empty(); ++i) {
        std::size_t colon = rest.find(':');
        parts[i] = number(rest.substr(0, colon));
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(pal::op::count); ++i) {
        auto which = static_cast<pal::op>(i);
        if (name == pal::op_name(which)) pal::fail_op(which, parts[0], parts[1], parts[2]);
    }
}

char16_t temp_path[40000];

constexpr std::uint32_t status_control_c_exit = 0xC000013A;

void drive_console_event() {
    while (!child_started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (console_ctrl_handler(pal::ctrl_c_event) == 0) pal::exit_process(static_cast<int>(status_control_c_exit));
}

const bool armed = [] {
    if (std::getenv("ONEFILE_TEST_CONSOLE_EVENT") != nullptr) std::thread(drive_console_event).detach();
    if (const char* folder = std::getenv("ONEFILE_TEST_TEMP_PATH")) {
        std::size_t n = std::strlen(folder);
        if (n < sizeof temp_path / sizeof temp_path[0]) {
            for (std::size_t i = 0; i <= n; ++i) temp_path[i] = static_cast<unsigned char>(folder[i]);
            pal::values().temp_path = temp_path;
        }
    }
    if (const char* elevated = std::getenv("ONEFILE_TEST_ELEVATED")) {
        pal::values().has_elevated = true;
        pal::values().elevated = elevated[0] == '1';
    }
    if (const char* step = std::getenv("ONEFILE_TEST_TICK_STEP")) {
        pal::values().has_tick_count = true;
        pal::values().tick_count = 0;
        pal::values().tick_step = number(step);
    }
    const char* list = std::getenv("ONEFILE_TEST_FAULTS");
    if (list == nullptr) return false;
    std::string text = list;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        arm(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}();

}  // namespace
