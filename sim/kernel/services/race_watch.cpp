// The hooks a module built with the thread sanitiser's instrumentation calls on each of its
// memory accesses (the kernel's concurrency sanitizer binds the same names). Accesses to the
// module's own data, where its port records and interrupt chains are, go to the race detector;
// the rest (its stack, the kernel's memory) and everything while races go unwatched cost a test.
// Volatile accesses are the module's marked ones, as a kernel takes them: never a data race.
#include <cstddef>
#include <cstdint>

#include "sim/kernel/machine.h"
#include "sim/kernel/race/race_detector.h"

using sim::kernel::Machine;

namespace {

inline void note(const void* address, bool write, const void* caller) {
    Machine* machine = Machine::current_or_null();
    if (machine == nullptr) [[unlikely]]
        return;
    sim::kernel::RaceDetector* races = machine->races();
    if (races == nullptr || !races->watches(address)) return;
    races->note_access(sim::kernel::AccessSpace::module_memory, reinterpret_cast<std::uintptr_t>(address),
                       write, caller);
}

}  // namespace

extern "C" {

void __tsan_init(void) {}
void __tsan_func_entry(void*) {}
void __tsan_func_exit(void) {}

#define SERIAL_TSAN_HOOKS(size)                                                                            \
    void __tsan_read##size(void* address) { note(address, false, __builtin_return_address(0)); }           \
    void __tsan_write##size(void* address) { note(address, true, __builtin_return_address(0)); }           \
    void __tsan_unaligned_read##size(void* address) { note(address, false, __builtin_return_address(0)); } \
    void __tsan_unaligned_write##size(void* address) { note(address, true, __builtin_return_address(0)); } \
    void __tsan_volatile_read##size(void*) {}                                                              \
    void __tsan_volatile_write##size(void*) {}                                                             \
    void __tsan_unaligned_volatile_read##size(void*) {}                                                    \
    void __tsan_unaligned_volatile_write##size(void*) {}

SERIAL_TSAN_HOOKS(1)
SERIAL_TSAN_HOOKS(2)
SERIAL_TSAN_HOOKS(4)
SERIAL_TSAN_HOOKS(8)
SERIAL_TSAN_HOOKS(16)
#undef SERIAL_TSAN_HOOKS

void __tsan_read_range(void* address, std::size_t) { note(address, false, __builtin_return_address(0)); }
void __tsan_write_range(void* address, std::size_t) { note(address, true, __builtin_return_address(0)); }
}
