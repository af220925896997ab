// The test seam of the platform layer: tests make any operation fail, count its calls, and
// supply the values of the clocks, the counter, the process id, the folder lookups and the own
// module's file name, and a stand-in for the progress window.
// Only tests include this header; the launcher itself never arms the seam.
#pragma once

#include <cstdint>

#include "operations.h"
#include "pal.h"

namespace pal {

// One enumerator per operation of operations.h, in its order, then count.
enum class op : std::uint8_t {
#define PAL_OP_ENUMERATOR(name) name,
    PAL_OPERATIONS(PAL_OP_ENUMERATOR)
#undef PAL_OP_ENUMERATOR
    count
};

// The name of an operation as it is written in pal.h ("write_file"); null for op::count.
const char* op_name(op which);

// Makes calls of `which` fail with `error` (as get_last_error then reports it): the first `skip`
// calls go through, then `times` calls fail (0 means every later call).
void fail_op(op which, std::uint32_t error, std::uint32_t skip = 0, std::uint32_t times = 0);

// Calls of `which` since the last reset, failed ones included.
std::uint32_t calls(op which);

// Clears every fault, every counter and every value set below.
void reset_seam();

// Values that replace the system's answers while set.
struct seam_values {
    bool has_system_time; std::uint64_t system_time;
    bool has_performance_counter; std::int64_t performance_counter;
    bool has_process_id; std::uint32_t process_id;
    const char16_t* temp_path;        // for get_temp_path, with its trailing backslash
    const char16_t* profile_folder;   // for sh_get_folder_path(csidl_profile)
    const char16_t* local_appdata;    // for sh_get_folder_path(csidl_local_appdata)
    const char16_t* module_file_name; // for get_module_file_name, in the layer's form
    bool has_elevated; bool elevated; // whether the process counts as elevated
    bool has_parent_process_id; std::uint32_t parent_process_id;   // get_parent_process_id
    // tick_count: each call gives tick_count, then adds tick_step to it (the seam's own clock).
    bool has_tick_count; std::uint64_t tick_count; std::uint64_t tick_step;
    // When set, the progress window operations call this in place of the system's, with "open",
    // "update" (and the permille) or "close", and succeed; no window and no thread are made.
    void (*progress_window_stand_in)(const char* event, std::uint32_t permille);
};

// The security descriptor that the last create_unpack_directory asked for (SDDL); empty before.
const char16_t* requested_descriptor();

// The values in force; tests write them directly.
seam_values& values();

}  // namespace pal
