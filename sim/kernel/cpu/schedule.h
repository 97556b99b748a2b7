// How the processors of a machine take turns: the explorer that picks, at every preemption
// point, which processor runs next. Everything it decides follows from its seed.
//
// round_robin: the next processor that can run, in turn, at every point (one processor: always
//   the same one, the machine as it always was).
// pct: probabilistic concurrency testing. Each processor gets a random priority; the highest
//   that can run runs. At `depth - 1` points chosen at random among the next `round_points`,
//   the running processor drops below all others; then a new round draws afresh. A bug that
//   needs d particular orderings is hit with probability at least 1 / (n * k^(d-1)) per round.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sim::kernel {

enum class Explorer { round_robin, pct };

std::string_view explorer_name(Explorer explorer);
std::optional<Explorer> explorer_from_name(std::string_view name);

struct ScheduleSettings {
    Explorer explorer = Explorer::pct;
    std::uint64_t seed = 1;
    unsigned depth = 3;
    std::uint64_t round_points = 20000;
};

class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    // splitmix64: the same numbers on every compiler and library.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // A number in [0, bound); bound > 0.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }

private:
    std::uint64_t state_;
};

class Schedule {
public:
    Schedule(unsigned processors, ScheduleSettings settings);

    // The processor to run at a preemption point of `running`, among those `can_run` says.
    // Returns `running` when it can run and nothing says otherwise; -1 when none can run.
    template <typename CanRun>
    int choose(unsigned running, CanRun&& can_run) {
        note_point(running);
        return pick(running, can_run);
    }
    // The same where `running` cannot go on (it waits): no point is counted.
    template <typename CanRun>
    int pick(unsigned running, CanRun&& can_run) {
        const auto n = static_cast<unsigned>(priority_.size());
        if (settings_.explorer == Explorer::round_robin) {
            for (unsigned step = 1; step <= n; ++step) {
                const unsigned candidate = (running + step) % n;
                if (can_run(candidate)) return static_cast<int>(candidate);
            }
            return -1;
        }
        int best = -1;
        for (unsigned candidate = 0; candidate < n; ++candidate) {
            if (!can_run(candidate)) continue;
            if (best < 0 || priority_[candidate] > priority_[static_cast<unsigned>(best)]) {
                best = static_cast<int>(candidate);
            }
        }
        return best;
    }

    std::uint64_t points() const { return points_; }
    const ScheduleSettings& settings() const { return settings_; }

private:
    void note_point(unsigned running);
    void new_round();

    ScheduleSettings settings_;
    SplitMix64 random_;
    std::vector<std::uint64_t> priority_;
    std::vector<std::uint64_t> change_points_;  // within the round, ascending
    std::size_t next_change_ = 0;
    std::uint64_t round_point_ = 0;
    std::uint64_t points_ = 0;
};

}  // namespace sim::kernel
