// Ctrl-C as a shell has it: it stops what runs, not the lab. The SIGINT handler only raises a
// flag; the machine's run loops see it between events and stop at the instant they reached,
// the kernel's sleeping calls return -EINTR, and the session takes the flag back once the line
// that was running has said how far it got.
#pragma once

#include <atomic>
#include <string>

#include "sim/hw/virtual_time.h"

namespace lab {

// The flag every lab machine watches (the process has one SIGINT).
const std::atomic<bool>& interrupt_flag();
// Raises the flag, as Ctrl-C does; safe in a signal handler.
void raise_interrupt();
// Whether Ctrl-C came since the last call; lowers the flag.
bool take_interrupt();
bool interrupt_pending();

// From now on SIGINT raises the flag instead of ending the program. Blocking reads of the
// terminal end with EINTR (no SA_RESTART), so a prompt waiting for a line sees it at once.
void catch_interrupts();

// "interrupted at 12.5s of 1000s": how far a run of `asked` got.
std::string interrupted_at(sim::hw::Duration reached, sim::hw::Duration asked);

}  // namespace lab
