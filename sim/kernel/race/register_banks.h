// A UART's registers are banked: what an access at most of its offsets reaches depends on what
// was last written to LCR (its divisor-latch bit on every part, whole values on the enhanced
// ones). An access there therefore depends on LCR as much as on the register it reaches, and a
// write to LCR that changes what the other offsets reach is a write to all of them.
//
// Which offsets a part banks, and where its LCR lies, are read off the register names the bus
// reports (the register every port reaches now): nothing of any part's banks is written down
// twice, and a part whose LCR write changes nothing else raises nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace sim::hw {
class Bus;
}

namespace sim::kernel {

// The registers a UART's eight offsets reach now, for reads and for writes.
struct BankView {
    std::array<std::string_view, 16> names{};
    bool operator==(const BankView&) const = default;
};

// Where a UART's register file lies, found from one of its ports.
class RegisterBanks {
public:
    // The LCR port of the UART whose register file holds `port`; nothing when no UART
    // answers there. The answer for each port is kept and checked again on the next asking, so
    // that a board taken out and put back elsewhere is found anew.
    std::optional<std::uint16_t> selector_of(const hw::Bus& bus, std::uint16_t port);

    static bool is_selector(const hw::Bus& bus, std::uint16_t port);
    static BankView view(const hw::Bus& bus, std::uint16_t selector);
    // The offsets (one bit each, from the UART's first port) that reach another register in
    // `after` than in `before`.
    static std::uint8_t switched_offsets(const BankView& before, const BankView& after);
    // The offset of `port` in the register file whose LCR is at `selector`.
    static unsigned offset_of(std::uint16_t port, std::uint16_t selector) {
        return static_cast<unsigned>(port - (selector - lcr_offset));
    }

    static constexpr unsigned lcr_offset = 3;
    static constexpr unsigned register_count = 8;

private:
    // Per port looked at: its UART's LCR port.
    std::unordered_map<std::uint16_t, std::uint16_t> selectors_;
};

}  // namespace sim::kernel
