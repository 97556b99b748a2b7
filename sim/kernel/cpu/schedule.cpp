#include "sim/kernel/cpu/schedule.h"

#include <algorithm>
#include <numeric>

namespace sim::kernel {

std::string_view explorer_name(Explorer explorer) {
    return explorer == Explorer::round_robin ? "round-robin" : "pct";
}

std::optional<Explorer> explorer_from_name(std::string_view name) {
    if (name == "round-robin") return Explorer::round_robin;
    if (name == "pct") return Explorer::pct;
    return std::nullopt;
}

Schedule::Schedule(unsigned processors, ScheduleSettings settings)
    : settings_(settings), random_(settings.seed), priority_(processors) {
    if (settings_.depth == 0) settings_.depth = 1;
    if (settings_.round_points == 0) settings_.round_points = 1;
    new_round();
}

void Schedule::new_round() {
    const std::uint64_t lowered = settings_.depth - 1;
    // Initial priorities lie above every lowered one: depth .. depth + n - 1, shuffled.
    std::iota(priority_.begin(), priority_.end(), std::uint64_t{settings_.depth});
    for (std::size_t i = priority_.size(); i > 1; --i) {
        std::swap(priority_[i - 1], priority_[random_.below(i)]);
    }
    change_points_.clear();
    for (std::uint64_t i = 0; i < lowered; ++i)
        change_points_.push_back(1 + random_.below(settings_.round_points));
    std::sort(change_points_.begin(), change_points_.end());
    next_change_ = 0;
    round_point_ = 0;
}

void Schedule::note_point(unsigned running) {
    ++points_;
    if (settings_.explorer != Explorer::pct || priority_.size() < 2) return;
    ++round_point_;
    while (next_change_ < change_points_.size() && change_points_[next_change_] == round_point_) {
        // The k-th change point of a round leaves its processor at priority depth - 1 - k,
        // below every initial priority and every earlier change.
        priority_[running] = settings_.depth - 2 - next_change_;
        ++next_change_;
    }
    if (round_point_ >= settings_.round_points) new_round();
}

}  // namespace sim::kernel
