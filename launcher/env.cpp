// The environment through which the processes of one run agree: read, set and remove one
// variable. Names are ASCII, widened one byte to one unit; values are UTF-16.
#include "env.h"

#include <cstddef>
#include <cstdint>

#include "../platform/pal.h"
#include "../platform/text.h"

namespace {

constexpr std::size_t env_name_capacity = 40;   // 39 characters and the terminator

// The value buffer of get_env; the environment is only touched on the main thread.
char16_t value_buffer[env_value_capacity];

}  // namespace

char16_t* get_env(const char* name) {
    char16_t wide_name[env_name_capacity];
    widen_ascii(wide_name, env_name_capacity, name);

    std::uint32_t n = pal::get_environment_variable(wide_name, value_buffer,
                                                    static_cast<std::uint32_t>(env_value_capacity));
    // 0: absent, empty or failed; env_value_capacity or more: the size the value would need.
    if (n == 0 || n >= env_value_capacity) return nullptr;

    auto* copy = static_cast<char16_t*>(pal::heap_alloc((std::size_t{n} + 1) * sizeof(char16_t)));
    if (copy == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < n; ++i) copy[i] = value_buffer[i];
    copy[n] = 0;
    return copy;
}

void set_env(const char* name, const char16_t* value) {
    char16_t wide_name[env_name_capacity];
    widen_ascii(wide_name, env_name_capacity, name);
    pal::set_environment_variable(wide_name, value);
}

void unset_env(const char* name) {
    char16_t wide_name[env_name_capacity];
    widen_ascii(wide_name, env_name_capacity, name);
    pal::set_environment_variable(wide_name, nullptr);
}
