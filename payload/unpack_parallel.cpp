// Unpacking with writer threads: the main thread decodes the record stream, as the one-thread
// loop does, and hands each file to one writer, which opens, writes and closes it. Files pass in
// pieces through a fixed set of slots (the buffer budget); a file larger than a slot goes in
// ordered pieces to one writer. Directories are made by the main thread, once each, before the
// first file below them is handed over.
//
// Failures: a writer that fails records the failure with the record's place in the stream and
// stops; pieces of later records are discarded, earlier ones still written, so that the failure
// reported (after every writer has ended) is the first in stream order, with the message the
// one-thread loop gives for that file. A damaged stream ends the feeding; the pieces handed over
// are written out first, and a failure among them is reported in its place.
//
// Order between records: a record whose name repeats an earlier one (as Windows compares names)
// or runs through an earlier file as a directory waits until every writer is idle, so that it
// meets what the one-thread loop would have left on disk. The names written so far are kept as
// hashes that fold letter case (every non-ASCII unit counts as one): a false match only costs
// that wait.
//
// Console events: stop_writers (called by cleanup) makes every writer close what it holds and
// leave; it returns only when no file is open and no directory is being made.
#include <cstdint>

#include "../launcher/state.h"
#include "../platform/errors.h"
#include "../platform/pal.h"
#include "payload.h"

namespace {

constexpr int slot_count = 64;
constexpr std::size_t slot_size = std::size_t{1} << 20;   // 64 MiB of data buffers in all
constexpr std::uint64_t no_failure = ~std::uint64_t{0};

struct piece {
    std::uint64_t sequence;   // the record's place in the stream
    std::uint32_t size;       // data bytes in the slot
    bool first;               // opens the file (its target path is in the slot)
    bool last;                // closes it
};

struct queue {                // the slots handed to one writer, in order
    int slots[slot_count];
    int head;
    int count;
};

struct writer {               // a writer thread's own, touched by no other thread
    pal::handle thread;
    pal::handle file;
    std::uint64_t sequence;   // the record it works on
    bool holding;             // a file of it is open (counted in files_in_flight)
    char16_t path[path_capacity];
};

// The hashes of the names handed over, an open-addressed table; 0 marks a free place. Once it
// is three quarters full every later record waits for idle writers. Main thread only.
constexpr std::size_t name_table_size = std::size_t{1} << 18;
std::uint64_t name_table[name_table_size];
std::size_t names_kept = 0;

// Filled by the main thread while a slot is its own, read by the writer it is handed to.
unsigned char* slot_memory = nullptr;   // slot_count * slot_size bytes from the heap
piece slot_pieces[slot_count];
char16_t slot_paths[slot_count][path_capacity];
writer writers[writer_limit];
int writer_count = 0;

// Guarded by writers_lock.
int free_slots[slot_count];
int free_count = 0;
queue queues[writer_limit];
int next_writer = 0;
bool input_done = false;
std::uint64_t failure_sequence = no_failure;   // the first failure in stream order
bool failure_opening = false;                  // an open (else a write) failed
std::uint32_t failure_code = 0;
char16_t failure_path[path_capacity];

void lock() { pal::acquire_lock(&writers_lock); }
void unlock() { pal::release_lock(&writers_lock); }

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

// Opens (first piece), writes and closes (last piece) without the lock; false on a failure,
// which is recorded.
void write_piece(writer& w, const piece& p, int slot) {
    unlock();
    bool opening = false;
    std::uint32_t code = 0;
    if (p.first) {
        w.file = create_target_file(w.path);
        opening = w.file == pal::invalid_handle();
    }
    if (!opening && p.size > 0) {
        std::uint32_t written = 0;
        if (!pal::write_file(w.file, slot_memory + static_cast<std::size_t>(slot) * slot_size, p.size, &written))
            code = pal::get_last_error();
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
        int slot = q.slots[q.head];
        q.head = (q.head + 1) % slot_count;
        --q.count;
        const piece p = slot_pieces[slot];
        if (p.first) {
            w.sequence = p.sequence;
            text_copy(w.path, path_capacity, slot_paths[slot]);
            if (p.sequence < failure_sequence) {
                w.holding = true;
                ++files_in_flight;
            }
        }
        if (w.holding && p.sequence < failure_sequence)
            write_piece(w, p, slot);
        else
            let_go(w);   // a later record than a failure: discarded
        free_slots[free_count++] = slot;
        pal::wake_all(&writers_changed);
    }
    // Stopped, or the stream ended inside the file it holds.
    let_go(w);
    pal::wake_all(&writers_changed);
    unlock();
}

// A free slot, waiting for one; -1 once a writer failed or the writers were stopped. Lock held.
int take_slot() {
    for (;;) {
        if (failure_sequence != no_failure || writers_stopped) return -1;
        if (free_count > 0) return free_slots[--free_count];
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

bool read_name(char16_t* name) {
    for (std::size_t i = 0;; ++i) {
        unsigned char bytes[2];
        if (!try_read_payload(bytes, 2)) return false;
        auto unit = static_cast<char16_t>(bytes[0] | (bytes[1] << 8));
        if (unit != 0 && i + 1 == name_capacity) return false;
        name[i] = unit;
        if (unit == 0) return true;
    }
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

enum class fed { all, damaged, stopped };

// Hands one record's data to a writer in pieces.
fed hand_over(std::uint64_t sequence, const char16_t* target, std::uint64_t size) {
    int to = -1;
    bool first = true;
    do {
        lock();
        int slot = take_slot();
        unlock();
        if (slot < 0) return fed::stopped;
        std::uint32_t k = size < slot_size ? static_cast<std::uint32_t>(size) : static_cast<std::uint32_t>(slot_size);
        if (!try_read_payload(slot_memory + static_cast<std::size_t>(slot) * slot_size, k)) {
            lock();
            free_slots[free_count++] = slot;
            unlock();
            return fed::damaged;
        }
        if (first) text_copy(slot_paths[slot], path_capacity, target);
        slot_pieces[slot] = piece{sequence, k, first, k == size};
        lock();
        if (to < 0) to = pick_writer();
        queue& q = queues[to];
        q.slots[(q.head + q.count) % slot_count] = slot;
        ++q.count;
        pal::wake_all(&writer_wakes[to]);
        unlock();
        size -= k;
        first = false;
    } while (size > 0);
    return fed::all;
}

// Makes the directories that hold `target`, unless the writers are stopped or one failed;
// first waits for idle writers when the record meets an earlier one.
bool make_directories(const char16_t* target, bool wait) {
    lock();
    if (wait) wait_for_idle_writers();
    bool go = !writers_stopped && failure_sequence == no_failure;
    if (go) ++files_in_flight;
    unlock();
    if (!go) return false;
    ensure_parent_directories(target);
    lock();
    --files_in_flight;
    pal::wake_all(&writers_changed);
    unlock();
    return true;
}

fed feed_records() {
    static char16_t name[name_capacity];
    static char16_t target[path_capacity];
    for (std::uint64_t sequence = 0;; ++sequence) {
        stop_after_console_event();
        if (!read_name(name)) return fed::damaged;
        if (name[0] == 0) return fed::all;
        if (!record_name_is_safe(name)) return fed::damaged;

        text_copy(target, path_capacity, unpack_directory);
        text_append_unit(target, path_capacity, u'\\');
        text_append(target, path_capacity, name);
        if (entry_dll_path[0] == 0) text_copy(entry_dll_path, path_capacity, target);

        unsigned char bytes[8];
        if (!try_read_payload(bytes, 8)) return fed::damaged;
        if (!make_directories(target, meets_earlier_record(name))) return fed::stopped;
        fed result = hand_over(sequence, target, load_u64(bytes));
        if (result != fed::all) return result;
    }
}

}  // namespace

void unpack_payload_parallel(int count) {
    if (count > writer_limit) count = writer_limit;
    slot_memory = static_cast<unsigned char*>(pal::heap_alloc(slot_count * slot_size));
    // No writer runs yet: the shared state is the main thread's to set.
    for (int i = 0; i < slot_count; ++i) free_slots[i] = i;
    free_count = slot_count;
    for (queue& q : queues) q.head = q.count = 0;
    next_writer = 0;
    input_done = false;
    failure_sequence = no_failure;
    if (names_kept > 0)
        for (std::uint64_t& hash : name_table) hash = 0;
    names_kept = 0;
    writer_count = 0;
    while (slot_memory != nullptr && writer_count < count) {
        writer& w = writers[writer_count];
        w.file = pal::invalid_handle();
        w.holding = false;
        w.thread = pal::start_thread(write_files, &w);
        if (w.thread == nullptr) break;
        ++writer_count;
    }
    if (writer_count == 0) {
        // No buffers or no thread: the one-thread loop does the whole work.
        pal::heap_free(slot_memory);
        slot_memory = nullptr;
        unpack_payload(role::parent);
        return;
    }
    create_unpack_directory();
    unpacking_started = true;

    fed result = feed_records();
    lock();
    input_done = true;
    for (int i = 0; i < writer_count; ++i) pal::wake_all(&writer_wakes[i]);
    unlock();
    for (int i = 0; i < writer_count; ++i) pal::join_thread(writers[i].thread);
    pal::heap_free(slot_memory);
    slot_memory = nullptr;

    // The handler owns the end of a run that an event stopped.
    stop_after_console_event();
    if (failure_sequence != no_failure) {
        if (failure_opening) fail_open_for_writing(failure_path);
        fail_with_code(msg_unpack_file, failure_code);
    }
    if (result == fed::damaged) fail_damaged_payload();
    // Nothing runs from a damaged payload: the frame is checked to its end first.
    finish_payload();
    close_payload();
}
