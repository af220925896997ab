// Path templates: "{NAME}" placeholders expanded into a path buffer, and the run tokens
// ({TIME}, {TIME_US}, {RANDOM}) that every process of one run shares through the environment.
#pragma once

#include <cstddef>
#include <cstdint>

// The built-in templates.
inline constexpr char16_t home_template[] = u"{HOME}";
inline constexpr char16_t program_template[] = u"{PROGRAM}";

// Expands `template_text` into `out` (capacity units, terminator included). False when a literal
// unit does not fit, a name is unknown or a folder lookup fails; `out` then holds what came
// before. A value that does not fit ends the process abnormally.
bool expand_template(char16_t* out, const char16_t* template_text, std::size_t capacity);

// Appends the shell folder `folder` (a CSIDL) to the text in `buffer`; false, with nothing
// appended, when the lookup gives anything but S_OK. Abnormal end when it does not fit.
bool append_known_folder(char16_t* buffer, std::int32_t folder, std::size_t capacity);

// Appends a narrow ASCII text, one byte to one unit; abnormal end when a unit does not fit.
void append_ascii(char16_t* buffer, const char* text, std::size_t capacity);

// The run-token texts. Each returns the published value of its variable (a heap copy), or a new
// token that it publishes first (valid until that token is created again).
const char16_t* time_token();
const char16_t* time_us_token();
const char16_t* random_token();

// Whether `text` has the form of the run variable `variable`, one rule for every reader (the
// role test and the expansion alike): ORBALT_ONEFILE_PARENT, ORBALT_ONEFILE_START and
// ORBALT_ONEFILE_TIME_US decimal digits only, no sign and no blank, at most the digits of their
// type (10 for the signed 32-bit process id, 19 for the 64-bit start time, 6 for the
// microseconds) and not above its largest value; ORBALT_ONEFILE_RANDOM the base64url text of eight bytes. A value
// of another form counts as absent (and makes a would-be child the parent of a run of its own),
// so that it never reaches a path and never ends the process.
bool run_token_well_formed(const char* variable, const char16_t* text);

// The number that a well-formed ORBALT_ONEFILE_PARENT or ORBALT_ONEFILE_START names; false for a
// value of another form.
bool run_number(const char* variable, const char16_t* text, std::uint64_t* value);

// The eleven base64url characters (and a terminator) of the token that `seed` gives, a seed of 0
// counting as 1. Exposed so that the generator can be checked against known values.
void random_token_from_seed(std::uint32_t seed, char16_t out[12]);
