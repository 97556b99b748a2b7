#include "sim/hw/uart/modem_lines.h"

namespace sim::hw {

void ModemLines::sample(std::uint8_t mcr, bool loopback, bool loopback_broken) {
    std::uint8_t lines = inputs_;
    if (loopback) {
        // Loopback wires RTS to CTS, DTR to DSR, OUT1 to RI and OUT2 to DCD.
        lines = 0;
        if (!loopback_broken) {
            if (mcr & mcr_bits::rts) lines |= msr_bits::cts;
            if (mcr & mcr_bits::dtr) lines |= msr_bits::dsr;
            if (mcr & mcr_bits::out1) lines |= msr_bits::ri;
            if (mcr & mcr_bits::out2) lines |= msr_bits::dcd;
        }
    }
    const std::uint8_t changed = lines ^ lines_;
    if (changed & msr_bits::cts) deltas_ |= msr_bits::dcts;
    if (changed & msr_bits::dsr) deltas_ |= msr_bits::ddsr;
    if (changed & msr_bits::dcd) deltas_ |= msr_bits::ddcd;
    // TERI marks the end of a ring: RI going inactive.
    if ((changed & msr_bits::ri) && !(lines & msr_bits::ri)) deltas_ |= msr_bits::teri;
    lines_ = lines;
}

}  // namespace sim::hw
