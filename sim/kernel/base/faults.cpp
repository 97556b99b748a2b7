/*
 * Keeps one plan per fault point and decides, on each counted call, whether that call fails. The
 * fail_ methods only add to a plan; check is what services call, and it is the only place the call
 * count grows. An always plan and a random plan may coexist, and a failure set for a given call
 * number overrides both. clear removes plans but keeps the counts of calls and failures.
 */
#include "sim/kernel/base/faults.h"

#include <algorithm>

namespace sim::kernel {
namespace {

// Zero picks the point's default; a positive number is negated, so 12 and -12 both give -12.
int error_or_default(FaultPoint point, int error) {
    return error == 0 ? default_fault_error(point) : (error > 0 ? -error : error);
}

}  // namespace

void FaultInjector::fail_next(FaultPoint point, int error, unsigned times) {
    Plan& p = plan(point);
    // Numbers are absolute, counted from calls seen so far: with 3 calls made and times 2, calls 4
    // and 5 fail; times 0 adds nothing.
    for (unsigned i = 1; i <= times; ++i) {
        p.at_call.emplace_back(p.calls + i, error_or_default(point, error));
    }
}

void FaultInjector::fail_nth(FaultPoint point, unsigned nth, int error) {
    // Zero would name a call already past, so it is taken as the next one.
    if (nth == 0) nth = 1;
    Plan& p = plan(point);
    p.at_call.emplace_back(p.calls + nth, error_or_default(point, error));
}

void FaultInjector::fail_always(FaultPoint point, int error) {
    Plan& p = plan(point);
    p.always = true;
    p.always_error = error_or_default(point, error);
}

void FaultInjector::fail_randomly(FaultPoint point, double probability, std::uint32_t seed, int error) {
    Plan& p = plan(point);
    p.probability = std::clamp(probability, 0.0, 1.0);
    p.seed = seed;
    p.random_error = error_or_default(point, error);
    p.draws.seed(seed);
}

void FaultInjector::clear(FaultPoint point) {
    Plan& p = plan(point);
    p.at_call.clear();
    p.always = false;
    p.probability.reset();
}

void FaultInjector::clear_all() {
    for (std::size_t i = 0; i < fault_point_count; ++i) clear(static_cast<FaultPoint>(i));
}

std::optional<int> FaultInjector::check(FaultPoint point) {
    Plan& p = plan(point);
    ++p.calls;
    std::optional<int> result;
    if (p.always) result = p.always_error;
    if (p.probability) {
        // Drawn on every call, failing or not, so that the sequence depends on the seed alone;
        // the raw 32-bit draw is the same on every platform, unlike a library distribution.
        constexpr double draw_range = 4294967296.0;
        const std::uint64_t draw = p.draws();
        // The threshold is probability times 2^32: 0.25 fails draws below 1073741824, and 1.0
        // fails every draw.
        if (!result && static_cast<double>(draw) < *p.probability * draw_range) result = p.random_error;
    }
    const auto due = std::find_if(p.at_call.begin(), p.at_call.end(),
                                  [&](const auto& entry) { return entry.first == p.calls; });
    if (due != p.at_call.end()) {
        result = due->second;
    }
    // Drops the entry just used, and any duplicate for the same call, so the list holds only
    // future calls.
    std::erase_if(p.at_call, [&](const auto& entry) { return entry.first <= p.calls; });
    if (result) ++p.failures;
    return result;
}

unsigned FaultInjector::calls(FaultPoint point) const { return plan(point).calls; }
unsigned FaultInjector::failures(FaultPoint point) const { return plan(point).failures; }

FaultPlanView FaultInjector::plan_view(FaultPoint point) const {
    const Plan& p = plan(point);
    FaultPlanView view;
    view.at_call = p.at_call;
    if (p.always) view.always = p.always_error;
    view.probability = p.probability;
    view.seed = p.seed;
    view.random_error = p.random_error;
    view.calls = p.calls;
    view.failures = p.failures;
    return view;
}

}  // namespace sim::kernel
