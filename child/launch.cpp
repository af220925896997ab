// Starting the child instance: the launcher's own executable again, with its arguments
// re-quoted, its standard handles and its environment; then the wait for its exit code.
#include "../launcher/env.h"
#include "../launcher/state.h"
#include "../platform/errors.h"
#include "../platform/exe_path.h"
#include "../resources/build_config.h"
#include "../resources/config_block.h"
#include "../templates/templates.h"
#include "child.h"

char16_t module_file_name[path_capacity];

namespace {

char16_t executable_directory[exe_path_capacity];
char16_t child_command_line[command_line_capacity];

// Appends one unit at `length`; abnormal end when it and the terminator would not fit.
std::size_t put_unit(char16_t* line, std::size_t capacity, std::size_t length, char16_t unit) {
    if (length + 2 > capacity) abnormal_end();
    line[length] = unit;
    line[length + 1] = 0;
    return length + 1;
}

std::size_t put_units(char16_t* line, std::size_t capacity, std::size_t length, char16_t unit,
                      std::size_t count) {
    if (length + count + 1 > capacity) abnormal_end();
    for (std::size_t i = 0; i < count; ++i) line[length + i] = unit;
    line[length + count] = 0;
    return length + count;
}

// An empty argument is written as "" so that the child's split gives it back.
bool needs_quotes(const char16_t* argument) {
    if (*argument == 0) return true;
    for (const char16_t* p = argument; *p != 0; ++p) {
        switch (*p) {
            case u' ': case u'\t': case u'\n': case u'\v': case u'"': return true;
            default: break;
        }
    }
    return false;
}

}  // namespace

void fill_module_file_name() {
    if (module_file_name[0] != 0) return;
    std::uint32_t n = pal::get_module_file_name(module_file_name, path_capacity);
    // 0 is a failure; path_capacity means the path was cut short and names another file.
    if (n == 0 || n >= path_capacity) abnormal_end();
}

std::size_t append_quoted_argument(char16_t* line, std::size_t capacity, std::size_t length,
                                   const char16_t* argument) {
    if (!needs_quotes(argument)) {
        std::size_t n = text_length(argument);
        if (length + n + 1 > capacity) abnormal_end();
        for (std::size_t i = 0; i < n; ++i) line[length + i] = argument[i];
        line[length + n] = 0;
        return length + n;
    }
    length = put_unit(line, capacity, length, u'"');
    const char16_t* p = argument;
    for (;;) {
        std::size_t backslashes = 0;
        while (*p == u'\\') {
            ++backslashes;
            ++p;
        }
        if (*p == 0) {
            // The closing quote must not be escaped by the backslashes before it.
            length = put_units(line, capacity, length, u'\\', 2 * backslashes);
            return put_unit(line, capacity, length, u'"');
        }
        if (*p == u'"') {
            length = put_units(line, capacity, length, u'\\', 2 * backslashes + 1);
        } else {
            length = put_units(line, capacity, length, u'\\', backslashes);
        }
        length = put_unit(line, capacity, length, *p);
        ++p;
    }
}

void build_command_line_from(char16_t* line, std::size_t capacity, const char16_t* argument0,
                             int argc, const char16_t* const* argv) {
    if (capacity == 0) abnormal_end();
    line[0] = 0;
    std::size_t length = append_quoted_argument(line, capacity, 0, argument0);
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        length = put_unit(line, capacity, length, u' ');
        length = append_quoted_argument(line, capacity, length, argv[i]);
    }
}

const char16_t* build_child_command_line() {
    int count = 0;
    char16_t** arguments = pal::command_line_to_argv(pal::get_command_line(), &count);
    fill_module_file_name();
    // Without an argument vector the child gets argument 0 alone, rather than no start at all.
    if (arguments == nullptr) count = 1;
    build_command_line_from(child_command_line, command_line_capacity, module_file_name, count,
                            arguments);
    return child_command_line;
}

void publish_application_environment() {
    text_copy(executable_directory, exe_path_capacity, get_exe_path(false));
    std::ptrdiff_t last = text_find_last(executable_directory, u'\\');
    if (last >= 0) executable_directory[last] = 0;
    // The application reads the folder in its own system's form; nothing here reads it back.
    pal::application_path(executable_directory, exe_path_capacity, executable_directory);
    set_env(env_directory, executable_directory);
    if (launcher_argv != nullptr && launcher_argv[0] != nullptr)
        set_env(env_original_argv0, launcher_argv[0]);
}

namespace {

// The program's path (--exec): the unpack directory and the first record's name.
char16_t program_path[path_capacity];
char16_t expanded_argument[path_capacity];
char16_t application_argument[path_capacity];

// The part of `line` after its argument 0, as it stands (its blanks included), by the rules that
// split a command line: a quoted argument 0 ends at the next quote, another at the first blank.
const char16_t* after_argument_zero(const char16_t* line) {
    const char16_t* p = line;
    if (p == nullptr) return u"";
    if (*p == u'"') {
        ++p;
        while (*p != 0 && *p != u'"') ++p;
        if (*p == u'"') ++p;
    } else {
        while (*p != 0 && *p != u' ' && *p != u'\t') ++p;
    }
    return p;
}

// Starts `application` with `command_line`, its standard handles and its environment (in
// `group`, when given, which then takes what the application leaves behind), waits for it
// without limit and gives its exit code (1 when it cannot be read); the run's end follows as
// for the child (cleanup, a console event, the child's signal) when `owns_run`.
std::uint32_t start_and_wait(const char16_t* application, char16_t* command_line, pal::handle group, bool owns_run) {
    pal::startup_info startup{};
    startup.flags = pal::startf_usestdhandles;
    startup.std_input = pal::get_std_handle(pal::std_input_handle);
    startup.std_output = pal::get_std_handle(pal::std_output_handle);
    startup.std_error = pal::get_std_handle(pal::std_error_handle);

    pal::process_information info{};
    // No child once a console event has arrived; see child_launching for the other order.
    child_launching = true;
    if (console_event_arrived) {
        child_launching = false;
        stop_after_console_event();
    }
    std::uint32_t flags = pal::normal_priority_class | (group != nullptr ? pal::create_suspended : 0);
    if (!pal::create_process(application, command_line, true, flags, &startup, &info)) {
        child_launching = false;
        if (owns_run) fail_run_with_code(msg_launch_child, pal::get_last_error());
        fail_with_code(msg_launch_child, pal::get_last_error());
    }
    if (group != nullptr) {
        pal::add_to_process_group(group, &info);   // outside it, what the program leaves stays
        program_group = group;
    }
    pal::close_handle(info.thread);

    std::uint32_t status = 0;
    std::uint32_t end_signal = 0;
    // The main thread's reference keeps the handle open until it is given back, even when the
    // console handler has waited on it and terminated the child meanwhile.
    if (info.process != nullptr) publish_child_process(info.process);
    child_started = true;
    child_launching = false;
    if (info.process != nullptr) {
        pal::wait_for_single_object(info.process, pal::infinite);
        if (!pal::get_exit_code_process(info.process, &status)) status = 1;
        end_signal = pal::get_exit_signal(info.process);
        release_child_process();
    }
    if (owns_run) cleanup();
    // A console event that arrived meanwhile is settled by the handler first: the child's status
    // is returned only when the child ended by itself; a run whose child had to be terminated is
    // ended by the system's default handling and never reports the termination's 0.
    stop_after_console_event();
    // A child that a signal ended (natively) ends the run by the same signal, so that whoever
    // waits for the launcher sees what a direct start would have shown.
    if (end_signal != 0) pal::exit_by_signal(end_signal);
    return status;
}

}  // namespace

std::uint32_t launch_child() {
    publish_application_environment();
    fill_module_file_name();
    build_child_command_line();
    return start_and_wait(module_file_name, child_command_line, nullptr, true);
}

const char16_t* build_program_command_line() {
    text_copy(program_path, path_capacity, unpack_directory);
    text_append_unit(program_path, path_capacity, u'\\');
    text_append(program_path, path_capacity, onefile_entry_name != nullptr ? onefile_entry_name : u"");
    child_command_line[0] = 0;
    std::size_t length = append_quoted_argument(child_command_line, command_line_capacity, 0, program_path);
    // The fixed arguments, each a path template, in the application's form of paths.
    if (const char16_t* arguments = onefile_exec_arguments) {
        char16_t one[path_capacity];
        for (const char16_t* p = arguments; *p != 0;) {
            std::size_t n = 0;
            while (p[n] != config_argument_end && p[n] != 0) ++n;
            if (n + 1 > path_capacity) abnormal_end();
            for (std::size_t i = 0; i < n; ++i) one[i] = p[i];
            one[n] = 0;
            if (!expand_template(expanded_argument, one, path_capacity)) fail_expansion(one);
            pal::application_path(application_argument, path_capacity, expanded_argument);
            length = put_unit(child_command_line, command_line_capacity, length, u' ');
            length = append_quoted_argument(child_command_line, command_line_capacity, length, application_argument);
            p += n;
            if (*p == config_argument_end) ++p;
        }
    }
    // Then the user's arguments exactly as the launcher got them: the text of its command line
    // after its own name (natively the same text, whose split gives the bytes back).
    const char16_t* rest = after_argument_zero(pal::get_command_line());
    if (*rest != 0 && *rest != u' ' && *rest != u'\t') length = put_unit(child_command_line, command_line_capacity, length, u' ');
    for (; *rest != 0; ++rest) length = put_unit(child_command_line, command_line_capacity, length, *rest);
    return child_command_line;
}

std::uint32_t launch_program(bool owns_tree) {
    publish_application_environment();
    build_program_command_line();
    // What the program leaves behind is ended with the run, so that its tree can go; a tree
    // that stays (the cache, another process's run) leaves it alone.
    pal::handle group = owns_tree ? pal::create_process_group() : nullptr;
    return start_and_wait(program_path, child_command_line, group, owns_tree);
}
