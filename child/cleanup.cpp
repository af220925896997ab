// The end of a run: the child gets a short grace period, then the unpack directory goes.
// Runs on the main thread after the wait, and on the console handler's thread for an event,
// which the handler first passes on to the child.
#include "../launcher/env.h"
#include "../launcher/progress.h"
#include "../launcher/state.h"
#include "../platform/errors.h"
#include "child.h"

namespace {

constexpr std::uint32_t child_grace_ms = 5000;
constexpr std::uint32_t group_poll_ms = 20;

// What a program left running gets the grace a child gets (natively asked to end first), then it
// is ended; its processes hold the tree's files. The grace is shared with the child's own.
void end_leftovers(std::uint32_t spent_ms) {
    pal::handle group = program_group;
    if (group == nullptr || !pal::process_group_active(group)) return;
    pal::end_process_group(group, false);
    for (std::uint32_t waited = spent_ms; waited < child_grace_ms && pal::process_group_active(group);
         waited += group_poll_ms)
        pal::sleep(group_poll_ms);
    pal::end_process_group(group, true);
    for (int i = 0; i < 50 && pal::process_group_active(group); ++i) pal::sleep(group_poll_ms);
}

}  // namespace

bool cleanup() {
    // A window still open (a console event during the unpacking) goes first, at once.
    end_progress();
    bool terminated = false;
    pal::handle child = acquire_child_process();
    if (child != nullptr) {
        if (pal::wait_for_single_object(child, child_grace_ms) != pal::wait_object_0) {
            pal::terminate_process(child, 0);
            terminated = true;
        }
        release_child_process();
    }
    end_leftovers(terminated ? child_grace_ms : 0);
    if (!unpacking_started) {
        release_run_token();
        return terminated;
    }
    remove_run_tree();
    return terminated;
}

int console_ctrl_handler(std::uint32_t event) {
    switch (event) {
        case pal::ctrl_c_event:
        case pal::ctrl_break_event:
        case pal::ctrl_close_event:
        case pal::ctrl_logoff_event:
        case pal::ctrl_shutdown_event:
        {
            console_event_arrived = true;
            // A start that passed its check before the event publishes its child soon.
            while (child_launching) pal::sleep(1);
            // The application learns of the event where the system does not tell it (a signal
            // sent to the launcher alone, natively), and its grace starts then.
            if (pal::handle child = acquire_child_process(); child != nullptr) {
                pal::pass_console_event(child, event);
                release_child_process();
            }
            bool terminated = cleanup();
            // A child that ended by itself, say after handling Ctrl+C on its own, has the last
            // word: the main thread returns its status. Otherwise the run ends as interrupted.
            bool child_status_stands = child_started && !terminated;
            console_child_status_stands = child_status_stands;
            console_event_settled = true;
            return child_status_stands ? 1 : 0;
        }
        default:
            break;
    }
    return 0;
}
