// The progress window's life: counting down the delay, opening, showing, ending (progress.h).
#include "progress.h"

#include "../platform/pal.h"
#include "../resources/build_config.h"

std::atomic<bool> progress_tracking{false};

namespace {

// Where the window is in its life. A window being opened by the main thread while the console
// handler ends the tracking is closed by the main thread once it has it; one that is shown is
// closed by whoever ends the tracking.
enum phase : int { idle, counting, opening, shown, ended };

std::atomic<int> current{idle};
std::atomic<pal::handle> window{nullptr};
std::uint64_t started_at = 0;   // main thread only

}  // namespace

void begin_progress() {
    if (!onefile_progress || progress_tracking.load()) return;
    started_at = pal::tick_count();
    current.store(counting);
    progress_tracking.store(true);
}

bool advance_progress(std::uint64_t done, std::uint64_t total) {
    int now = current.load();
    if (now == counting) {
        if (pal::tick_count() - started_at < progress_delay_ms) return true;
        int expected = counting;
        if (!current.compare_exchange_strong(expected, opening)) return true;
        const pal::progress_look look{onefile_product, onefile_progress_image};
        pal::handle opened = pal::open_progress_window(&look);
        if (opened == nullptr) {
            // No window to be had (no thread, no terminal): the run goes on without one.
            progress_tracking.store(false);
            expected = opening;
            current.compare_exchange_strong(expected, ended);
            return true;
        }
        window.store(opened);
        expected = opening;
        if (!current.compare_exchange_strong(expected, shown)) {   // ended while it was being opened
            if (pal::handle made = window.exchange(nullptr); made != nullptr) pal::close_progress_window(made);
            return true;
        }
    } else if (now != shown) {
        return true;
    }
    pal::handle open = window.load();
    if (open == nullptr) return true;
    std::uint32_t permille = total == 0 || done >= total ? 1000 : static_cast<std::uint32_t>(done * 1000 / total);
    return pal::update_progress_window(open, permille);
}

void end_progress() {
    progress_tracking.store(false);
    if (current.exchange(ended) != shown) return;
    if (pal::handle open = window.exchange(nullptr); open != nullptr) pal::close_progress_window(open);
}
