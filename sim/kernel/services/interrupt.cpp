// Interrupt lines, autoprobing and the hard-interrupt query.
#include "drivers/serial/kernel/interrupt.h"

#include "sim/kernel/machine.h"
#include "sim/kernel/race/race_detector.h"

using sim::kernel::Machine;

extern "C" int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* devname,
                           void* dev_id) {
    Machine& machine = Machine::current();
    sim::kernel::KernelCallScope call(machine.cpu(), "request_irq", __builtin_return_address(0));
    machine.preemption_point();
    // What the caller did before is done before the handler runs.
    if (auto* races = machine.races()) races->line_requested(irq);
    return machine.interrupts().request(irq, handler, flags, devname, dev_id, __builtin_return_address(0));
}

extern "C" void free_irq(unsigned int irq, void* dev_id) {
    Machine& machine = Machine::current();
    sim::kernel::KernelCallScope call(machine.cpu(), "free_irq", __builtin_return_address(0));
    machine.preemption_point();
    machine.interrupts().free(irq, dev_id, __builtin_return_address(0));
    // free_irq waited for the line's handlers: what they did is done before the caller goes on.
    if (auto* races = machine.races()) races->line_freed(irq);
}

extern "C" unsigned long probe_irq_on(void) {
    return Machine::current().interrupts().probe_on(__builtin_return_address(0));
}

extern "C" int probe_irq_off(unsigned long mask) {
    return Machine::current().interrupts().probe_off(mask, __builtin_return_address(0));
}

extern "C" thread_info* current_thread_info(void) { return Machine::current().cpu().thread(); }
