// Virtual time of a simulated machine. Nothing in the simulation reads the host clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace sim::hw {

// A clock type for std::chrono that is never read directly: a machine's EventQueue owns "now".
struct VirtualClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<VirtualClock>;
    static constexpr bool is_steady = true;
};

using Duration = VirtualClock::duration;
using TimePoint = VirtualClock::time_point;

// Virtual time is nanoseconds since power-on in 64 bits: it ends after about 292 years. A wait
// or a run asked to go past the end stops there instead of wrapping round.
inline constexpr TimePoint end_of_time{Duration{std::numeric_limits<Duration::rep>::max()}};

// `t + d`, held at `end_of_time` (and at `t` for a negative `d`).
constexpr TimePoint later_by(TimePoint t, Duration d) {
    if (d <= Duration::zero()) return t;
    if (d >= end_of_time - t) return end_of_time;
    return t + d;
}

}  // namespace sim::hw
