// What a lock or timer service does for the other processors, done only where there are any.
#pragma once

#include "sim/kernel/machine.h"

namespace sim::kernel {

// A kernel service's entry on the running processor's list of calls in progress. The list
// serves one report, of processors that wait on each other (a spin that never ends, every
// processor waiting), so a machine with one processor keeps none.
class CallRecord {
public:
    CallRecord(Machine& machine, const char* service, const void* caller)
        : cpu_(machine.processors().several() ? &machine.cpu() : nullptr) {
        if (cpu_ != nullptr) cpu_->enter_call(service, caller);
    }
    ~CallRecord() {
        if (cpu_ != nullptr) cpu_->leave_call();
    }
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

private:
    Cpu* cpu_;
};

// A lock was let go: processors waiting for one look again. One processor never waits.
inline void wake_lock_waiters(Machine& machine) {
    if (machine.processors().several()) machine.processors().wake_lock_waiters();
}

}  // namespace sim::kernel
