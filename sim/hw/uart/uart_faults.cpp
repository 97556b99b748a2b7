/*
 * Decides once per process whether chips default to the paths that exist only for speed.
 */
#include "sim/hw/uart/uart_faults.h"

#include <cstdlib>
#include <string_view>

namespace sim::hw {

Acceleration default_acceleration() {
    static const Acceleration chosen = [] {
        const char* text = std::getenv("SERIAL_ACCELERATE");
        // Only the exact text off turns them off; an unset variable or any other value, even Off,
        // gives on.
        return text != nullptr && std::string_view(text) == "off" ? Acceleration::off : Acceleration::on;
    }();
    return chosen;
}

}  // namespace sim::hw
