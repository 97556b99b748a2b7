/*
 * Joins two devices as a null-modem cable: each device's outputs go to an End that drives the
 * other device's inputs, with early joining done after attaching and undone before detaching.
 */
#include "sim/hw/line/null_modem.h"

#include "sim/hw/line/early_frames.h"

namespace sim::hw {

NullModemCable::NullModemCable(SerialDevice& a, SerialDevice& b) : a_(a), b_(b), to_b_(b), to_a_(a) {
    a_.attach_line(&to_b_);
    b_.attach_line(&to_a_);
    join_early_ends(a_, b_, true);
}

NullModemCable::~NullModemCable() {
    // Reverse of the constructor's order: the early join ends while both Ends are still attached.
    join_early_ends(a_, b_, false);
    a_.attach_line(nullptr);
    b_.attach_line(nullptr);
    // Unplugged, the inputs float to their inactive level.
    for (SerialDevice* d : {&a_, &b_}) {
        d->set_modem_input(ModemSignal::cts, false);
        d->set_modem_input(ModemSignal::dsr, false);
        d->set_modem_input(ModemSignal::dcd, false);
    }
}

}  // namespace sim::hw
