/*
 * Names execution contexts for messages and builds processors that start in process context;
 * nesting faults stop the machine.
 */
#include "sim/kernel/cpu/cpu.h"

#include <fmt/format.h>

#include "sim/kernel/base/panic.h"

namespace sim::kernel {

std::string describe_context(std::int32_t context) {
    if (context == process_context_id) return "process context";
    if (context == softirq_context_id) return "timer softirq";
    // Any identifier at or above the base is a hard interrupt: the base plus 4 gives "hardirq 4".
    if (context >= hardirq_context_base) return fmt::format("hardirq {}", context - hardirq_context_base);
    return fmt::format("context {}", context);
}

Cpu::Cpu(unsigned number) : holder_{process_context_id, number} { info_.cpu = number; }

void Cpu::nesting_fault(const char* what) { kernel_panic(what); }

}  // namespace sim::kernel
