// The payload: the blob linked into the launcher, the streaming reader over its zstd frame,
// and the writing of its records as files below the unpack directory. The blob's layout is in
// format.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../launcher/progress.h"
#include "../launcher/state.h"
#include "../platform/text.h"
#include "format.h"

inline constexpr std::size_t output_window_size = 131072;   // the reader's decoded window
inline constexpr std::size_t name_capacity = record_name_limit + 1;   // a name and its terminator
inline constexpr std::size_t chunk_size = 32768;            // bytes per write
inline constexpr int known_directory_limit = 1024;

// Checks the header of the blob that the executable carries (onefile_payload, attached by the
// entry), allocates the window, creates the decoder. Ends the process with its message on
// failure.
void open_payload();

// The same for any blob in memory (the blob is read in place and must outlive the reader).
void open_payload_blob(const unsigned char* blob, std::uint64_t size);

// Copies exactly the next n bytes of the record stream to dst, or ends the process through
// fail_damaged_payload.
void read_payload(void* dst, std::uint64_t n);

// The same, but returns false where read_payload would end the process (a damaged stream).
bool try_read_payload(void* dst, std::uint64_t n);

// Parent, after the end record: decodes the rest of the frame and drops it, so that the decoder
// reaches the frame's end and checks its content checksum where the frame has one, then makes
// sure the frame ends where the blob's tail begins. Ends the run through fail_damaged_payload
// otherwise. A frame without checksum passes as long as it is whole.
void finish_payload();

// Releases the decoder and the window.
void close_payload();

// Whether the open blob's records carry an attributes byte after their names (kind "M", which
// only a native launcher accepts).
bool payload_has_attributes();

// How far the decoder has read the open blob's frame, and the bytes of the blob after its
// header: the share that the progress window shows.
std::uint64_t payload_bytes_read();
std::uint64_t payload_bytes_total();

// One step of the progress window (launcher/progress.h), between records and between pieces of
// a record: without --progress, or before the parent's unpacking has begun, one load. False once
// the user has closed the window: the unpacking stops and the run is cancelled (cancel_run).
inline bool progress_step() {
    return !progress_tracking.load(std::memory_order_relaxed) ||
           advance_progress(payload_bytes_read(), payload_bytes_total());
}

// ---- the whole stream straight into the caller's buffers (the parallel unpacking) -------------
// A caller that takes the stream this way reads nothing through read_payload.

// Leaves the content checksum to the caller, which hashes every decoded byte (xxh64.h) and
// compares with payload_checksum: the decoder skips its own check. Right after open_payload.
void check_checksum_elsewhere();

// Decodes the stream's next bytes into dst until capacity bytes are there or the frame is
// complete; *produced is their count. Fewer bytes with the frame incomplete: the blob ends inside
// the frame. False for damage the decoder sees.
bool decode_payload(unsigned char* dst, std::size_t capacity, std::size_t* produced);

// Whether the decoder has reached the frame's end.
bool payload_complete();

// Whether the frame carries a content checksum, and if so its stored value (the low 32 bits of
// the stream's XXH64). Only once payload_ends_at_tail holds, which places its last four bytes.
bool payload_checksum(std::uint32_t* stored);

// Whether the frame is complete and ends where the blob's tail begins (neither cut nor padded).
bool payload_ends_at_tail();

// The end of a run whose payload does not decode: removes what this run wrote below the unpack
// directory (only when this process created that directory; the child never does), then prints
// "Error, couldn't decode attached data." as a line on standard output and exits with status 2.
[[noreturn]] void fail_damaged_payload();

// Parent: writes every record below unpack_directory and closes the reader after the end
// record; the first record must be the entry that the configuration names, when it names one.
// With --progress the window follows it (begin_progress, progress_step) and is closed at its end.
// Child: stops once the first record's name gives the entry DLL path.
void unpack_payload(role which);

// Sets entry_dll_path to the unpack directory and `name` (a record name), as the first record
// would: a name that is no safe record name, or a path that does not fit, is a damaged payload.
void name_entry_dll(const char16_t* name);

// Whether `name`, the first record's, is the entry that the configuration names (true when it
// names none).
bool is_configured_entry(const char16_t* name);

// Parent with unpack_threads above 1: the same result as unpack_payload(role::parent), with
// `writers` threads writing the files while the main thread decodes (unpack_parallel.cpp). The
// same messages and statuses: a failure of several files is reported for the first in stream
// order, after every writer has stopped.
void unpack_payload_parallel(int writers);

// Parent: creates the unpack directory itself, fresh and private (its parents as needed),
// remembers it and holds the run's token beside it. Anything already at that name ends the run
// with a message naming the path, status 2, and stays as it was.
void create_unpack_directory();

// True when a record name may become a path below the unpack directory: components separated
// by '\', none empty, "." or "..", no ':' (drive or stream), no '/', and where the system
// stores names as UTF-8, no lone surrogate; no component longer than the system's file names
// hold (pal::file_name_limit); on Windows none that Windows cannot hold or maps to a device:
// control characters, < > " | ? *, a trailing dot or blank, CON, PRN, AUX, NUL, COM1-9, LPT1-9
// (and the superscript digits), CONIN$, CONOUT$, with any extension. The onefile tool refuses
// the same names (tools/payload/names.h).
bool record_name_is_safe(const char16_t* name);

// Whether the target path of `name` fits a path buffer below the unpack directory.
bool record_path_fits(const char16_t* name);

// The record stream is damaged: prints "Error, couldn't decode attached data." as the reader
// does, removes what this run wrote (only if this run created the unpack directory) and exits
// with status 2.
[[noreturn]] void fail_damaged_payload();

// A new file at `path` for writing, never through a link. A name that repeats an earlier
// record's finds that record's file, which this run wrote: it is replaced, and the later data
// remains. When a directory stands there, or an entry whose name differs from the last
// component of `path` (a system that ignores letter case finds "A.txt" for "a.txt"), two records
// cannot both be written: *collides is set. invalid_handle() on failure.
pal::handle create_target_file(const char16_t* path, bool* collides = nullptr);

// Makes sure the directory holding the file `path` exists (optimistic upward walk).
bool ensure_parent_directories(const char16_t* path);

// The directories of the record at `target` (below the unpack directory), made where missing;
// false when one of them cannot be that directory: a file of an earlier record stands at its
// name, or a directory whose name differs in letter case. Costs nothing beyond
// ensure_parent_directories unless a directory was found rather than made or known.
bool make_record_directories(const char16_t* target);

// Makes sure the one directory `path` exists, remembering it in the known-directory list.
bool create_directory_cached(const char16_t* path);

// The known-directory list, for tests: its count and its entries.
int known_directory_count();
const char16_t* known_directory(int index);   // null outside 0 .. count - 1

// Tests only: empties the known-directory list (the launcher never removes an entry), so that
// the next request seeds it again, and forgets that this process made the unpack directory.
void forget_known_directories();

// ---- the liveness token of a run ----------------------------------------------------------------
// A file beside the unpack directory that every process of the run holds: the parent creates it
// right after the directory, the child inherits the hold. A token that nobody holds any more
// belongs to a run that has ended, so the tree it names may go (run_token.cpp tells the rules).

constexpr const char16_t* run_token_suffix = u".onefile-run";

// Parent: the token's first name, the unpack directory's with run_token_suffix (run state, with
// release_run_token in launcher/state.h); an abnormal end when it does not fit. Called by
// create_unpack_directory before it makes anything, so no run makes a tree it has no token for.
void name_run_token();

// Parent, right after create_unpack_directory has made the directory: creates and holds the
// token of this run, its content naming the directory and its identity. So a token stands only
// beside a tree that its run made, and the removal of ended runs never takes what someone else
// put at a refused run's name. A name where something already stands makes it try others
// ("<directory>.<random>.onefile-run", a few times). When none can be created: "Error, failed to
// open '<token>' for writing.", status 2, after the empty unpack directory is removed again.
void hold_run_token();

// Parent, once the first record's name is known: adds it to the token, for the liveness check of
// a later removal on Windows (a loaded entry). Failures are ignored.
void note_run_entry(const char16_t* name);

// Parent, before its own token: removes the trees and tokens of ended runs beside the unpack
// directory, whose tokens are not held any more; never one that a process may still hold or use,
// never one the token does not name by its identity, never in a folder that others can change.
// Returns how many trees went.
int remove_dead_runs();

// Removes the tree that `token` (the full path of a token file) names, and the token, if no
// process holds or uses it and the tree is still the one its run made; true when both went.
bool remove_dead_run(const char16_t* token);
