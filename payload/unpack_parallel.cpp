// Unpacking with writer threads: the main thread decodes the record stream straight into a fixed
// set of slots (the buffer budget), reads each record's name and size there, and hands the
// record's data to one writer as pieces of those slots, which the writer opens, writes and
// closes; a file larger than what is left of a slot goes in ordered pieces to one writer. A
// thread of its own hashes every slot's bytes in stream order for the content checksum, so the
// decoding thread never pays for it. A slot is used again once its pieces are written and its
// bytes hashed. Directories are made by the main thread, once each, before the first file below
// them is handed over.
//
// Failures: a writer that fails records the failure with the record's place in the stream and
// stops; pieces of later records are discarded, earlier ones still written, so that the failure
// reported (after every writer has ended) is the first in stream order, with the message the
// one-thread loop gives for that file. A damaged stream ends the feeding; the pieces handed over
// are written out first, and a failure among them is reported in its place. Nothing runs from a
// stream whose checksum does not match: it is compared once the frame is complete.
//
// Order between records: a record whose name repeats an earlier one (as Windows compares names)
// or runs through an earlier file as a directory waits until every writer is idle, so that it
// meets what the one-thread loop would have left on disk. The names written so far are kept as
// hashes that fold letter case (every non-ASCII unit counts as one): a false match only costs
// that wait.
//
// Console events: stop_writers (called by cleanup) makes every writer close what it holds and
// leave; it returns only when no file is open and no directory is being made. A progress window
// that the user closed ends the feeding the same way, and the run is cancelled once every
// thread has ended.
#include <cstdint>
#include <cstring>

#include "../launcher/state.h"
#include "../platform/errors.h"
#include "../platform/pal.h"
#include "payload.h"
#include "xxh64.h"

namespace {

constexpr int slot_count = 64;
constexpr std::size_t slot_size = std::size_t{1} << 20;   // 64 MiB of data buffers in all
constexpr int piece_limit = 4096;                         // pieces handed over, not yet written
// A record's name with its terminator and its size: what a slot holds of a record's start
// before its data, so that a name is always read whole from one slot.
constexpr std::size_t header_limit = 2 * name_capacity + 1 + 8;   // with the attributes byte
constexpr std::uint64_t no_failure = ~std::uint64_t{0};

struct piece {
    std::uint64_t sequence;     // the record's place in the stream
    int slot;
    std::uint32_t offset;       // the data in the slot
    std::uint32_t size;
    std::uint32_t name_offset;  // first piece: the record's name, in the same slot
    bool first;                 // opens the file
    bool last;                  // closes it
    bool executable;            // first piece: the file is a program (natively made so)
};

struct queue {                  // the pieces handed to one writer, in order
    int pieces[piece_limit];
    int head;
    int count;
};

struct writer {                 // a writer thread's own, touched by no other thread
    pal::handle thread;
    pal::handle file;
    std::uint64_t sequence;     // the record it works on
    bool holding;               // a file of it is open (counted in files_in_flight)
    char16_t path[path_capacity];
};

struct span {                   // decoded bytes of a slot that the hasher has not seen
    int slot;
    std::size_t from;
    std::size_t to;
};

// The hashes of the names handed over, an open-addressed table; 0 marks a free place. Once it
// is three quarters full every later record waits for idle writers. Main thread only.
constexpr std::size_t name_table_size = std::size_t{1} << 18;
std::uint64_t name_table[name_table_size];
std::size_t names_kept = 0;

unsigned char* slot_memory = nullptr;   // slot_count * slot_size bytes, written by the decoder
piece pieces[piece_limit];              // filled by the main thread while a piece is free
writer writers[writer_limit];
int writer_count = 0;
pal::handle hasher = nullptr;
xxh64_state content_hash;               // the hasher's

// Main thread only: the slot it reads records from, where it is, and how far it is decoded.
int current = -1;
std::size_t at = 0;
std::size_t filled = 0;

// Guarded by writers_lock.
int slot_users[slot_count];             // the main thread, the hasher and the pieces of a slot
int free_slots[slot_count];
int free_count = 0;
int free_pieces[piece_limit];
int free_piece_count = 0;
queue queues[writer_limit];
int next_writer = 0;
bool input_done = false;
span hash_queue[slot_count];            // a slot is in it at most once
int hash_head = 0;
int hash_count = 0;
std::uint64_t failure_sequence = no_failure;   // the first failure in stream order
bool failure_opening = false;                  // an open (else a write) failed
// The code of an open that found a directory, or a name of another letter case: the payload's
// records cannot all be written, and the run ends as for a damaged payload.
constexpr std::uint32_t name_collision = ~std::uint32_t{0};
std::uint32_t failure_code = 0;
char16_t failure_path[path_capacity];

void lock() { pal::acquire_lock(&writers_lock); }
void unlock() { pal::release_lock(&writers_lock); }

unsigned char* slot_bytes(int slot) { return slot_memory + static_cast<std::size_t>(slot) * slot_size; }

// One user less for `slot`; the last one gives it back. Lock held.
void release_slot(int slot) {
    if (--slot_users[slot] > 0) return;
    free_slots[free_count++] = slot;
    pal::wake_all(&writers_changed);
}

// Keeps the failure of `w` if it comes before any recorded one. Lock held.
void record_failure(const writer& w, bool opening, std::uint32_t code) {
    if (w.sequence >= failure_sequence) return;
    failure_sequence = w.sequence;
    failure_opening = opening;
    failure_code = code;
    text_copy(failure_path, path_capacity, w.path);
}

// Gives up the file `w` holds. Lock held; the handle is closed without it.
void let_go(writer& w) {
    if (!w.holding) return;
    unlock();
    if (w.file != pal::invalid_handle()) pal::close_handle(w.file);
    lock();
    w.file = pal::invalid_handle();
    w.holding = false;
    --files_in_flight;
}

// The target path of the record whose name (UTF-16LE, 0-terminated) is at `name`: the main
// thread has built the same path already, so it fits.
void target_of(char16_t* path, const unsigned char* name) {
    text_copy(path, path_capacity, unpack_directory);
    text_append_unit(path, path_capacity, u'\\');
    for (; (name[0] | name[1]) != 0; name += 2)
        text_append_unit(path, path_capacity, static_cast<char16_t>(name[0] | (name[1] << 8)));
}

// Opens (first piece), writes and closes (last piece) without the lock; a failure is recorded.
void write_piece(writer& w, const piece& p) {
    unlock();
    bool opening = false;
    std::uint32_t code = 0;
    const unsigned char* slot = slot_bytes(p.slot);
    if (p.first) {
        target_of(w.path, slot + p.name_offset);
        bool collides = false;
        w.file = create_target_file(w.path, &collides);
        opening = w.file == pal::invalid_handle();
        if (collides) code = name_collision;
        if (!opening && p.executable && !pal::set_file_executable(w.file)) code = pal::get_last_error();
    }
    if (!opening && p.size > 0) {
        std::uint32_t written = 0;
        if (!pal::write_file(w.file, slot + p.offset, p.size, &written)) code = pal::get_last_error();
    }
    bool failed = opening || code != 0;
    if (p.last && !failed) {
        pal::close_handle(w.file);
        w.file = pal::invalid_handle();
    }
    lock();
    if (failed) record_failure(w, opening, code);
    if (failed || p.last) let_go(w);
}

void write_files(void* argument) {
    writer& w = *static_cast<writer*>(argument);
    const auto index = &w - writers;
    queue& q = queues[index];
    lock();
    for (;;) {
        while (q.count == 0 && !input_done && !writers_stopped) pal::wait_condition(&writer_wakes[index], &writers_lock);
        if (writers_stopped || q.count == 0) break;
        int taken = q.pieces[q.head];
        q.head = (q.head + 1) % piece_limit;
        --q.count;
        const piece p = pieces[taken];
        free_pieces[free_piece_count++] = taken;
        if (p.first) {
            w.sequence = p.sequence;
            if (p.sequence < failure_sequence) {
                w.holding = true;
                ++files_in_flight;
            }
        }
        if (w.holding && p.sequence < failure_sequence)
            write_piece(w, p);
        else
            let_go(w);   // a later record than a failure: discarded
        release_slot(p.slot);
        pal::wake_all(&writers_changed);
    }
    // Stopped, or the stream ended inside the file it holds.
    let_go(w);
    pal::wake_all(&writers_changed);
    unlock();
}

// The hasher: every decoded byte, in stream order, into content_hash.
void hash_slots(void*) {
    lock();
    for (;;) {
        while (hash_count == 0 && !input_done && !writers_stopped) pal::wait_condition(&hasher_wake, &writers_lock);
        if (writers_stopped || hash_count == 0) break;
        const span s = hash_queue[hash_head];
        hash_head = (hash_head + 1) % slot_count;
        --hash_count;
        unlock();
        xxh64_update(&content_hash, slot_bytes(s.slot) + s.from, s.to - s.from);
        lock();
        release_slot(s.slot);
    }
    unlock();
}

// A free slot, or a free piece, waiting for one; -1 once a writer failed or the writers were
// stopped. Lock held.
int take(int* free_list, int* count) {
    for (;;) {
        if (failure_sequence != no_failure || writers_stopped) return -1;
        if (*count > 0) return free_list[--*count];
        pal::wait_condition(&writers_changed, &writers_lock);
    }
}

// The writer with the fewest pieces waiting, from a turning start. Lock held.
int pick_writer() {
    int best = next_writer;
    for (int i = 1; i < writer_count; ++i) {
        int candidate = (next_writer + i) % writer_count;
        if (queues[candidate].count < queues[best].count) best = candidate;
    }
    next_writer = (best + 1) % writer_count;
    return best;
}

bool name_seen(std::uint64_t hash) {
    for (std::size_t i = hash & (name_table_size - 1);; i = (i + 1) & (name_table_size - 1)) {
        if (name_table[i] == hash) return true;
        if (name_table[i] == 0) return false;
    }
}

void keep_name(std::uint64_t hash) {
    std::size_t i = hash & (name_table_size - 1);
    while (name_table[i] != 0 && name_table[i] != hash) i = (i + 1) & (name_table_size - 1);
    if (name_table[i] == 0) ++names_kept;
    name_table[i] = hash;
}

// Whether the record `name` must wait for idle writers: its name, or one of its directories,
// is a name handed over before (or the table is too full to tell). Keeps the name.
bool meets_earlier_record(const char16_t* name) {
    if (names_kept >= name_table_size / 4 * 3) return true;
    std::uint64_t hash = 14695981039346656037ull;   // FNV-1a over the folded units
    bool seen = false;
    for (const char16_t* at = name; *at != 0; ++at) {
        if (*at == u'\\' && name_seen(hash | 1)) seen = true;
        char16_t unit = *at >= u'a' && *at <= u'z' ? static_cast<char16_t>(*at - 32) : *at < 0x80 ? *at : 0x80;
        hash = (hash ^ unit) * 1099511628211ull;
    }
    hash |= 1;
    if (name_seen(hash)) seen = true;
    keep_name(hash);
    return seen;
}

// Waits until every piece handed over is written and no file is open. Lock held.
void wait_for_idle_writers() {
    for (;;) {
        bool idle = files_in_flight == 0;
        for (int i = 0; i < writer_count && idle; ++i) idle = queues[i].count == 0;
        if (idle || writers_stopped || failure_sequence != no_failure) return;
        pal::wait_condition(&writers_changed, &writers_lock);
    }
}

// How the feeding ended: the whole stream, damage, stopped (a writer failed, or stop_writers),
// or cancelled (the user closed the progress window).
enum class fed { all, damaged, stopped, cancelled };

// Moves on to a fresh slot: the current one's unread bytes (at most a record's start) are moved
// to its front when `carry`, the decoder fills the rest, and the hasher gets the new bytes.
fed next_slot(bool carry) {
    lock();
    int slot = take(free_slots, &free_count);
    if (slot >= 0) slot_users[slot] = 1;   // the main thread's
    unlock();
    if (slot < 0) return fed::stopped;
    std::size_t kept = carry ? filled - at : 0;
    if (kept > 0) std::memcpy(slot_bytes(slot), slot_bytes(current) + at, kept);
    if (current >= 0) {
        lock();
        release_slot(current);
        unlock();
    }
    current = slot;
    at = 0;
    filled = kept;
    std::size_t produced = 0;
    if (!decode_payload(slot_bytes(slot) + kept, slot_size - kept, &produced)) return fed::damaged;
    filled += produced;
    if (produced > 0) {
        lock();
        ++slot_users[slot];
        hash_queue[(hash_head + hash_count) % slot_count] = span{slot, kept, filled};
        ++hash_count;
        pal::wake_all(&hasher_wake);
        unlock();
    }
    return fed::all;
}

// Makes sure that the current slot holds the next `n` bytes, or all that is left of the stream
// (of a blob cut inside the frame, what is there is all there is).
fed have_bytes(std::size_t n) {
    if (current >= 0 && (filled - at >= n || payload_complete())) return fed::all;
    return next_slot(true);
}

// The next record's name from the current slot, whole, and where it lies there; damaged when the
// stream ends inside it or it is longer than a record name may be.
fed read_name(char16_t* name, std::uint32_t* offset) {
    fed result = have_bytes(header_limit);
    if (result != fed::all) return result;
    *offset = static_cast<std::uint32_t>(at);
    const unsigned char* bytes = slot_bytes(current);
    for (std::size_t i = 0;; ++i) {
        if (filled - at < 2) return fed::damaged;
        auto unit = static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8));
        at += 2;
        if (unit != 0 && i + 1 == name_capacity) return fed::damaged;
        name[i] = unit;
        if (unit == 0) return fed::all;
    }
}

// Hands one piece to writer `to` (picked now when -1). Lock not held.
fed hand_piece(const piece& p, int* to) {
    lock();
    int taken = take(free_pieces, &free_piece_count);
    if (taken < 0) {
        unlock();
        return fed::stopped;
    }
    pieces[taken] = p;
    ++slot_users[p.slot];
    if (*to < 0) *to = pick_writer();
    queue& q = queues[*to];
    q.pieces[(q.head + q.count) % piece_limit] = taken;
    ++q.count;
    pal::wake_all(&writer_wakes[*to]);
    unlock();
    return fed::all;
}

// Hands one record's data, from where the main thread is, to a writer in pieces. The first
// piece lies in the slot of the record's name, even when it holds none of the data.
fed hand_over(std::uint64_t sequence, std::uint32_t name_offset, std::uint64_t size, bool executable) {
    int to = -1;
    bool first = true;
    for (;;) {
        std::size_t k = filled - at;
        if (size < k) k = static_cast<std::size_t>(size);
        piece p{sequence, current, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(k), name_offset,
                first, k == size, executable};
        fed result = hand_piece(p, &to);
        if (result != fed::all) return result;
        at += k;
        size -= k;
        first = false;
        if (!progress_step()) return fed::cancelled;
        if (size == 0) return fed::all;
        if (payload_complete()) return fed::damaged;   // the stream ends inside the data
        result = next_slot(false);
        if (result != fed::all) return result;
        if (filled == 0) return fed::damaged;          // cut inside the frame
    }
}

// Makes the directories that hold `target`, unless the writers are stopped or one failed
// (stopped); first waits for idle writers when the record meets an earlier one. Damaged when
// a directory of the record cannot be made because an earlier record stands in its way.
fed make_directories(const char16_t* target, bool wait) {
    lock();
    if (wait) wait_for_idle_writers();
    bool go = !writers_stopped && failure_sequence == no_failure;
    if (go) ++files_in_flight;
    unlock();
    if (!go) return fed::stopped;
    bool made = make_record_directories(target);
    lock();
    --files_in_flight;
    pal::wake_all(&writers_changed);
    unlock();
    return made ? fed::all : fed::damaged;
}

fed feed_records() {
    static char16_t name[name_capacity];
    static char16_t target[path_capacity];
    for (std::uint64_t sequence = 0;; ++sequence) {
        stop_after_console_event();
        if (!progress_step()) return fed::cancelled;
        std::uint32_t name_offset = 0;
        fed result = read_name(name, &name_offset);
        if (result != fed::all) return result;
        if (name[0] == 0) return fed::all;
        if (!record_name_is_safe(name) || !record_path_fits(name)) return fed::damaged;

        text_copy(target, path_capacity, unpack_directory);
        text_append_unit(target, path_capacity, u'\\');
        text_append(target, path_capacity, name);
        if (entry_dll_path[0] == 0) {
            if (!is_configured_entry(name)) return fed::damaged;
            text_copy(entry_dll_path, path_capacity, target);
            note_run_entry(name);
        }

        unsigned char attributes = 0;
        if (payload_has_attributes()) {
            if (filled - at < 1) return fed::damaged;
            attributes = slot_bytes(current)[at++];
            if ((attributes & ~record_executable) != 0) return fed::damaged;
        }
        if (filled - at < 8) return fed::damaged;
        std::uint64_t size = load_u64(slot_bytes(current) + at);
        at += 8;
        result = make_directories(target, meets_earlier_record(name));
        if (result != fed::all) return result;
        result = hand_over(sequence, name_offset, size, (attributes & record_executable) != 0);
        if (result != fed::all) return result;
    }
}

// After the end record: the rest of the frame is decoded (and hashed), never handed out.
fed finish_frame() {
    while (!payload_complete()) {
        if (!progress_step()) return fed::cancelled;
        fed result = next_slot(false);
        if (result != fed::all) return result;
        if (filled == 0 && !payload_complete()) return fed::damaged;   // cut inside the frame
    }
    return fed::all;
}

// Whether the frame checks out: it ends where the blob's tail begins, and its stored checksum,
// where it has one, is that of the bytes hashed. After the hasher has ended.
bool frame_checks_out() {
    if (!payload_ends_at_tail()) return false;
    std::uint32_t stored = 0;
    if (!payload_checksum(&stored)) return true;   // a frame without checksum passes whole
    return static_cast<std::uint32_t>(xxh64_digest(&content_hash)) == stored;
}

}  // namespace

void unpack_payload_parallel(int count) {
    if (count > writer_limit) count = writer_limit;
    begin_progress();
    slot_memory = static_cast<unsigned char*>(pal::heap_alloc_large(slot_count * slot_size));
    // No thread runs yet: the shared state is the main thread's to set.
    for (int i = 0; i < slot_count; ++i) free_slots[i] = i;
    free_count = slot_count;
    for (int i = 0; i < piece_limit; ++i) free_pieces[i] = i;
    free_piece_count = piece_limit;
    for (queue& q : queues) q.head = q.count = 0;
    next_writer = 0;
    input_done = false;
    hash_head = hash_count = 0;
    current = -1;
    at = filled = 0;
    failure_sequence = no_failure;
    if (names_kept > 0)
        for (std::uint64_t& hash : name_table) hash = 0;
    names_kept = 0;
    xxh64_reset(&content_hash);
    writer_count = 0;
    hasher = slot_memory != nullptr ? pal::start_thread(hash_slots, nullptr) : nullptr;
    while (hasher != nullptr && writer_count < count) {
        writer& w = writers[writer_count];
        w.file = pal::invalid_handle();
        w.holding = false;
        w.thread = pal::start_thread(write_files, &w);
        if (w.thread == nullptr) break;
        ++writer_count;
    }
    if (writer_count == 0) {
        // No buffers or no thread: the one-thread loop does the whole work.
        if (hasher != nullptr) {
            lock();
            input_done = true;
            pal::wake_all(&hasher_wake);
            unlock();
            pal::join_thread(hasher);
        }
        pal::heap_free(slot_memory);
        slot_memory = nullptr;
        unpack_payload(role::parent);
        return;
    }
    check_checksum_elsewhere();
    create_unpack_directory();
    unpacking_started = true;

    fed result = feed_records();
    if (result == fed::all) result = finish_frame();
    // A cancelled run writes nothing more: the writers leave what they hold.
    if (result == fed::cancelled) stop_writers();
    lock();
    input_done = true;
    for (int i = 0; i < writer_count; ++i) pal::wake_all(&writer_wakes[i]);
    pal::wake_all(&hasher_wake);
    unlock();
    for (int i = 0; i < writer_count; ++i) pal::join_thread(writers[i].thread);
    pal::join_thread(hasher);
    pal::heap_free(slot_memory);
    slot_memory = nullptr;

    // The handler owns the end of a run that an event stopped.
    stop_after_console_event();
    if (result == fed::cancelled) cancel_run();
    if (failure_sequence != no_failure) {
        if (failure_opening && failure_code == name_collision) fail_damaged_payload();
        if (failure_opening) fail_run_with_path(msg_open_for_writing, failure_path);
        fail_run_with_code(msg_unpack_file, failure_code);
    }
    // Stopped by stop_writers alone (its caller owns the tree): the stream is left unread.
    if (result != fed::stopped) {
        // Nothing runs from a damaged payload: the frame is checked to its end first.
        if (result == fed::damaged || !frame_checks_out()) fail_damaged_payload();
    }
    close_payload();
    end_progress();
}
