// Races the driver makes on purpose: the detector passes over the running context's accesses
// between the two calls.
#include "drivers/serial/kernel/race.h"

#include "sim/kernel/machine.h"
#include "sim/kernel/race/race_detector.h"

using sim::kernel::Machine;

extern "C" void racy_access_begin(const char* why) {
    if (auto* races = Machine::current().races()) races->pause(why);
}

extern "C" void racy_access_end(void) {
    if (auto* races = Machine::current().races()) races->resume();
}
