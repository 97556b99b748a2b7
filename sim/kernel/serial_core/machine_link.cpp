/*
 * Forwards each link call to one facility of the Machine: its tick rate and clock, its run loop
 * and pending-signal check, its deferred-work queue, its virtual file table, its fault points and
 * its module table. Through these functions, serial core code that includes only the link header
 * can reach the machine. Each function is a single forwarding call and keeps no state of its own.
 */
#include "sim/kernel/serial_core/machine_link.h"

#include "sim/kernel/machine.h"
#include "sim/kernel/serial_core/serial_core.h"

namespace sim::kernel::link {

unsigned int hz(const Machine& machine) { return machine.hz(); }

bool run_until(Machine& machine, FunctionRef<bool()> done, std::chrono::nanoseconds limit) {
    return machine.run_until(done, limit);
}

void run_for(Machine& machine, std::chrono::nanoseconds duration) { machine.run_for(duration); }

bool signal_pending(const Machine& machine) { return machine.signal_pending(); }

void queue_work(Machine& machine, const void* owner, std::function<void()> work) {
    machine.work().queue(owner, std::move(work));
}

void run_pending_work(Machine& machine) { machine.work().run_pending(); }

void cancel_work(Machine& machine, const void* owner) { machine.work().cancel(owner); }

// Machine time is a time point; callers get its duration from the epoch and subtract two such
// values to measure how long a wait has run.
std::chrono::nanoseconds now(const Machine& machine) { return machine.now().time_since_epoch(); }

void add_virtual_file(Machine& machine, const std::string& path, std::function<std::string()> reader) {
    // The file is added with mode 0444, readable by all, and with an empty value for the argument
    // that follows the reader.
    machine.files().add(path, std::move(reader), {}, 0444);
}

void remove_virtual_file(Machine& machine, const std::string& path) { machine.files().remove(path); }

std::optional<int> injected_add_fault(Machine& machine) {
    return machine.faults().check(FaultPoint::uart_add_one_port);
}

std::optional<int> injected_allocation_fault(Machine& machine) {
    return machine.faults().check(FaultPoint::allocation);
}

bool module_get(Machine& machine, const ::module* owner) { return machine.modules().try_get(owner); }

void module_put(Machine& machine, const ::module* owner) { machine.modules().put(owner); }

void request_module(Machine& machine, const std::string& alias) { machine.modules().request_module(alias); }

// This is resolved through Machine::current(), so it works only while a kernel call is running on
// some machine.
SerialCore& current_serial_core() { return Machine::current().subsystem<SerialCore>(); }

}  // namespace sim::kernel::link
