#include "sim/kernel/race/register_banks.h"

#include "sim/hw/bus.h"

namespace sim::kernel {
namespace {

constexpr std::string_view lcr_name = "LCR";

}  // namespace

bool RegisterBanks::is_selector(const hw::Bus& bus, std::uint16_t port) {
    // LCR is the one register no bank ever hides, and every access at its offset reaches it.
    return bus.port_register(port, true) == lcr_name && bus.port_register(port, false) == lcr_name;
}

std::optional<std::uint16_t> RegisterBanks::selector_of(const hw::Bus& bus, std::uint16_t port) {
    if (const auto known = selectors_.find(port); known != selectors_.end()) {
        // Still a UART's LCR: the register file is still there (a claim let go reads unnamed).
        if (bus.port_register(known->second, true) == lcr_name) return known->second;
        selectors_.erase(known);
    }
    // A register file's eight ports hold exactly one LCR, three ports above its first.
    for (unsigned offset = 0; offset < register_count; ++offset) {
        const int selector = static_cast<int>(port) - static_cast<int>(offset) + static_cast<int>(lcr_offset);
        if (selector < 0 || selector > 0xffff) continue;
        if (!is_selector(bus, static_cast<std::uint16_t>(selector))) continue;
        selectors_.emplace(port, static_cast<std::uint16_t>(selector));
        return static_cast<std::uint16_t>(selector);
    }
    return std::nullopt;
}

BankView RegisterBanks::view(const hw::Bus& bus, std::uint16_t selector) {
    BankView view;
    const int first = static_cast<int>(selector) - static_cast<int>(lcr_offset);
    for (unsigned offset = 0; offset < register_count; ++offset) {
        const int port = first + static_cast<int>(offset);
        if (port < 0 || port > 0xffff) continue;
        view.names[2 * offset] = bus.port_register(static_cast<std::uint16_t>(port), false);
        view.names[2 * offset + 1] = bus.port_register(static_cast<std::uint16_t>(port), true);
    }
    return view;
}

std::uint8_t RegisterBanks::switched_offsets(const BankView& before, const BankView& after) {
    std::uint8_t switched = 0;
    for (unsigned offset = 0; offset < register_count; ++offset) {
        if (before.names[2 * offset] != after.names[2 * offset] ||
            before.names[2 * offset + 1] != after.names[2 * offset + 1])
            switched |= static_cast<std::uint8_t>(1u << offset);
    }
    return switched;
}

}  // namespace sim::kernel
