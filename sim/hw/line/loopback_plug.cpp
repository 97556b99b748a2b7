#include "sim/hw/line/loopback_plug.h"

namespace sim::hw {

LoopbackPlug::LoopbackPlug(SerialDevice& device) : device_(device) {
    // RI has no wire in the plug: it floats inactive.
    device_.set_modem_input(ModemSignal::ri, false);
    // Attaching reports the outputs' levels at once, which lands on the device's own inputs.
    device_.attach_line(this);
}

LoopbackPlug::~LoopbackPlug() {
    device_.attach_line(nullptr);
    // Unplugged, the inputs float to their inactive level.
    device_.set_modem_input(ModemSignal::cts, false);
    device_.set_modem_input(ModemSignal::dsr, false);
    device_.set_modem_input(ModemSignal::dcd, false);
}

}  // namespace sim::hw
