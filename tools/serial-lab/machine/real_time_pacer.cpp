/*
 * Ties virtual time to the wall clock through two anchors, wall_start_ and paced_from_. catch_up
 * runs the machine by however far it lags, and milliseconds_to_next_event maps the next due
 * machine instant back to a wall-clock wait.
 */
#include "tools/serial-lab/machine/real_time_pacer.h"

#include <algorithm>
#include <optional>

namespace lab {

using namespace std::chrono_literals;

RealTimePacer::RealTimePacer(sim::kernel::Machine& kernel)
    : kernel_(kernel),
      wall_start_(std::chrono::steady_clock::now()),
      machine_start_(kernel.now()),
      paced_from_(machine_start_) {}

std::chrono::steady_clock::duration RealTimePacer::wall_elapsed() const {
    return std::chrono::steady_clock::now() - wall_start_;
}

sim::hw::Duration RealTimePacer::machine_elapsed() const { return kernel_.now() - machine_start_; }

void RealTimePacer::catch_up() {
    const auto behind =
        std::chrono::duration_cast<sim::hw::Duration>(wall_elapsed()) - (kernel_.now() - paced_from_);
    if (behind > sim::hw::Duration::zero()) {
        kernel_.run_for(behind);
    } else {
        // When the machine is ahead, the anchor moves on by the lead. With 2 s of wall time
        // against 3 s of machine time, paced_from_ moves 1 s forward.
        paced_from_ += -behind;
    }
}

int RealTimePacer::milliseconds_to_next_event() const {
    if (!kernel_.work().empty()) return 0;
    std::optional<sim::hw::TimePoint> next = kernel_.events().next_event_time();
    if (const auto tick = kernel_.timers().next_fire_tick()) {
        // A timer whose tick has already started counts as due now, not in the past.
        const auto timer = std::max(kernel_.tick_start(*tick), kernel_.now());
        next = next ? std::min(*next, timer) : timer;
    }
    if (!next) return -1;
    const auto due =
        wall_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next - paced_from_);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    // The wait is rounded up and kept between 1 ms and 1 s, so 0.3 ms becomes 1 and 5 s becomes
    // 1000.
    return static_cast<int>(std::clamp<std::chrono::milliseconds>(wait, 1ms, 1000ms).count());
}

}  // namespace lab
