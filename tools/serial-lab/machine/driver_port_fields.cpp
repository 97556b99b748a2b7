/*
 * Reads the 8250 driver's own fields of a port through the module loader, one field at a time by
 * name from the record the loaded module calls serial8250_uart. A field the loader cannot give
 * marks the whole result incomplete.
 */
#include "tools/serial-lab/machine/driver_port_fields.h"

#include <string_view>

#include "sim/kernel/module/module_loader.h"

namespace lab {
namespace {

constexpr std::string_view driver_module = "8250";
constexpr std::string_view port_record = "serial8250_uart";

}  // namespace

std::optional<DriverPortFields> driver_port_fields(const sim::kernel::ModuleLoader& modules,
                                                   const uart_port& port) {
    bool complete = true;
    // A missing field does not stop the reads: it clears complete and stores 0, so every field is
    // still tried; each 64-bit value is cast down to the field's own width.
    auto read = [&]<typename Field>(Field& into, std::string_view name) {
        const std::optional<std::uint64_t> value =
            modules.read_record_field(driver_module, &port, port_record, name);
        if (!value) complete = false;
        into = static_cast<Field>(value.value_or(0));
    };
    DriverPortFields fields;
    read(fields.tx_load_size, "tx_load_size");
    read(fields.cap_flags, "cap_flags");
    read(fields.quirk_flags, "quirk_flags");
    read(fields.ier_shadow, "ier_shadow");
    read(fields.lcr_shadow, "lcr_shadow");
    read(fields.mcr_shadow, "mcr_shadow");
    read(fields.acr_shadow, "acr_shadow");
    read(fields.mcr_mask, "mcr_mask");
    read(fields.mcr_force, "mcr_force");
    // One missing field makes the whole result nothing, so a caller never sees a record with some
    // fields filled and others left at 0.
    if (!complete) return std::nullopt;
    return fields;
}

}  // namespace lab
