/*
 * Builds the feature set of each supported part at compile time and lists them in one table that
 * is looked up by model or by configuration key. Most builders start from a plainer part's set and
 * override only the fields that differ, so a change to a base builder reaches every part built
 * from it. Both lookups scan the table in order and return the first match.
 */
#include "sim/hw/uart/uart_presets.h"

#include <array>

#include "sim/hw/logging.h"

namespace sim::hw {

namespace {

// Receive trigger levels indexed by FCR bits 7-6; each table is used by the builders below that
// name it.
constexpr TriggerTable t16550{1, 4, 8, 14};
constexpr TriggerTable t650{8, 16, 24, 28};
constexpr TriggerTable t654{8, 16, 56, 60};
constexpr TriggerTable t750_64{1, 16, 32, 56};
constexpr TriggerTable t950_650mode{16, 32, 112, 120};
constexpr TriggerTable txscale{1, 8, 16, 32};

// Keeps the struct defaults (no FIFO, depth 1, no EFR, the default clock) and differs only in
// having no scratch register.
constexpr UartFeatures i8250() {
    UartFeatures f;
    f.part = "8250";
    f.scratch = false;  // the original 8250 has no scratch register
    return f;
}

// Exactly the struct defaults apart from the part name.
constexpr UartFeatures ns16450() {
    UartFeatures f;
    f.part = "NS16450";
    return f;
}

// The depth is set to 16, but FifoKind::broken marks the FIFO unusable; rx_triggers keeps the
// struct default, which equals t16550.
constexpr UartFeatures ns16550() {
    UartFeatures f;
    f.part = "NS16550";
    f.fifo = FifoKind::broken;
    f.fifo_depth = 16;
    return f;
}

// Base for most of the builders below, so its FIFO kind and depth carry into every part that does
// not override them.
constexpr UartFeatures ns16550a() {
    UartFeatures f;
    f.part = "PC16550D";  // the datasheet part of the 16550A
    f.fifo = FifoKind::working;
    f.fifo_depth = 16;
    f.rx_triggers = t16550;
    return f;
}

// Deepens the FIFO to 32 with its own trigger table and makes every IER and MCR bit read back, but
// IER bits 7-4 and MCR bits 7-5 change only while EFR bit 4 is set. The caller chooses only the
// EFR access mode, which is what separates the first 650 preset from the later ones.
constexpr UartFeatures st650_common(std::string_view part, EfrAccess efr) {
    UartFeatures f = ns16550a();
    f.part = part;
    f.fifo_depth = 32;
    f.rx_triggers = t650;
    f.ier_mask = 0xff;
    f.ier_enhanced_bits = 0xf0;
    f.mcr_mask = 0xff;
    f.mcr_enhanced_bits = 0xe0;
    f.efr = efr;
    f.sleep = true;
    f.mcr_clock_divide = true;
    return f;
}

// Keeps the later 650 settings and only deepens the FIFO to 64, with a trigger table to match.
constexpr UartFeatures st16c654() {
    UartFeatures f = st650_common("ST16C654", EfrAccess::bank_bf);
    f.fifo_depth = 64;
    f.rx_triggers = t654;
    return f;
}

// Built on the 650 set but with a 128-byte FIFO, the 16550 trigger table again, the TRG/FCTR
// registers and a divisor identification given by the caller.
constexpr UartFeatures xr16c85x(std::string_view part, std::uint16_t id) {
    UartFeatures f = st650_common(part, EfrAccess::bank_bf);
    f.fifo_depth = 128;
    f.rx_triggers = t16550;
    f.xr_trigger_registers = true;
    f.divisor_id = id;
    return f;
}

// Has no EFR, so IER bits 4-5 and MCR bit 5 read back without any enhanced mode; the 64-byte FIFO
// appears only when FCR bit 5 is written under the divisor latch.
constexpr UartFeatures ti16c750() {
    UartFeatures f = ns16550a();
    f.part = "TL16C750";
    f.ier_mask = 0x3f;  // bit 4 sleep, bit 5 low-power mode
    f.mcr_mask = 0x3f;  // bit 5 automatic flow control
    f.sleep = true;
    f.wide_fifo_depth = 64;
    f.wide_rx_triggers = t750_64;
    f.wide_mode_in_iir = true;
    f.mcr_auto_flow = true;
    return f;
}

// Keeps the 16-byte base depth and adds two 128-byte modes: the wide mode, reached through FCR bit
// 5, uses the 16550 triggers, and the enhanced mode under EFR bit 4 has its own table. The first
// two identification bytes are the same for every part built here; id3 and rev tell the parts
// apart.
constexpr UartFeatures ox16c95x(std::string_view part, std::uint8_t id3, std::uint8_t rev) {
    UartFeatures f = ns16550a();
    f.part = part;
    f.ier_mask = 0xff;
    f.ier_enhanced_bits = 0xf0;
    f.mcr_mask = 0xff;
    f.mcr_enhanced_bits = 0xe0;
    f.efr = EfrAccess::bank_bf;
    f.sleep = true;
    f.wide_fifo_depth = 128;  // "extended 550" mode
    f.wide_rx_triggers = t16550;
    f.indexed_registers = true;
    f.ids = {0x16, 0xc9, id3, rev};
    f.enhanced_fifo_depth = 128;
    f.enhanced_rx_triggers = t950_650mode;
    return f;
}

// The plain 16550A set plus register banks 2 and 3 selected through LCR values.
constexpr UartFeatures ns_pc8733x() {
    UartFeatures f = ns16550a();
    f.part = "PC87338 UART";
    f.natsemi_banks = true;
    return f;
}

// Deeper FIFO with its own triggers, all eight IER bits readable for the unit enable, a faster
// input clock than the struct default, and no EFR.
constexpr UartFeatures pxa_xscale() {
    UartFeatures f = ns16550a();
    f.part = "PXA2xx UART";
    f.fifo_depth = 32;
    f.rx_triggers = txscale;
    f.ier_mask = 0xff;
    f.unit_enable = true;
    f.clock_hz = 14'745'600;
    return f;
}

// Answers a divisor identification and reads 0 at offset 2 in the LCR 0xBF bank without having an
// EFR.
constexpr UartFeatures xr16c2550_a2() {
    UartFeatures f = ns16550a();
    f.part = "XR16C2550 rev A2";
    f.divisor_id = 0x0201;
    f.bank_bf_register2_reads_zero = true;
    return f;
}

// Identical to ns16550a except for the part name, so the two presets differ only in name, key and
// model.
constexpr UartFeatures rsa_16550a() {
    UartFeatures f = ns16550a();
    f.part = "RSA board 16550A";
    return f;
}

// Takes the set by value, so any builder's result can be marked with the divisor low-byte bug.
constexpr UartFeatures with_divisor_bug(UartFeatures f) {
    f.divisor_low_byte_bug = true;
    return f;
}

// Several entries share a type number and type name, so those two do not identify a model. Each
// key and each model appears once, so each lookup finds a single entry.
const std::array presets{
    UartPreset{UartModel::i8250, "8250", 1, "8250", i8250()},
    UartPreset{UartModel::ns16450, "16450", 2, "16450", ns16450()},
    UartPreset{UartModel::ns16550, "16550", 3, "16550", ns16550()},
    UartPreset{UartModel::ns16550a, "16550a", 4, "16550A", ns16550a()},
    UartPreset{UartModel::st16c650, "st16650", 6, "ST16650", st650_common("ST16C650", EfrAccess::under_dlab)},
    UartPreset{UartModel::st16c650v2, "st16650v2", 7, "ST16650V2",
               st650_common("ST16C650A", EfrAccess::bank_bf)},
    UartPreset{UartModel::ti16c750, "ti16750", 8, "TI16750", ti16c750()},
    UartPreset{UartModel::ox16c950, "16c950", 10, "16C950/954", ox16c95x("OX16C950", 0x50, 0x03)},
    UartPreset{UartModel::ox16c954, "16c954", 10, "16C950/954", ox16c95x("OX16C954", 0x54, 0x01)},
    UartPreset{UartModel::ox16c952_rev1, "16c952-rev1", 10, "16C950/954",
               with_divisor_bug(ox16c95x("OX16C952 rev 1", 0x52, 0x01))},
    UartPreset{UartModel::ox16c952_rev2, "16c952-rev2", 10, "16C950/954",
               ox16c95x("OX16C952 rev 2", 0x52, 0x02)},
    UartPreset{UartModel::st16c654, "st16654", 11, "ST16654", st16c654()},
    UartPreset{UartModel::xr16c850, "xr16850", 12, "XR16850", xr16c85x("XR16C850", 0x1003)},
    UartPreset{UartModel::xr16c852, "xr16852", 12, "XR16850", xr16c85x("XR16C852", 0x1201)},
    UartPreset{UartModel::xr16c854, "xr16854", 12, "XR16850", xr16c85x("XR16C854", 0x1401)},
    UartPreset{UartModel::ns_pc8733x, "pc87338", 14, "NS16550A", ns_pc8733x()},
    UartPreset{UartModel::pxa_xscale, "xscale", 15, "XScale", pxa_xscale()},
    UartPreset{UartModel::rsa_16550a, "rsa-16550a", 4, "16550A", rsa_16550a()},
    UartPreset{UartModel::xr16c2550_a2, "xr16c2550", 4, "16550A", xr16c2550_a2()},
};

}  // namespace

// The whole table in declaration order; the span refers to a static array, so it stays valid for
// the whole run.
std::span<const UartPreset> uart_presets() { return presets; }

// Every enumerator has an entry, so the panic is reached only by a model value outside the
// enumerators.
const UartPreset& uart_preset(UartModel model) {
    for (const UartPreset& p : presets) {
        if (p.model == model) return p;
    }
    panic("no preset for UART model {}", static_cast<unsigned>(model));
}

// The key must match exactly and case counts, so "16550A" finds nothing while "16550a" finds
// ns16550a; an unknown key gives nullopt rather than failing.
std::optional<UartModel> uart_model_by_key(std::string_view key) {
    for (const UartPreset& p : presets) {
        if (p.key == key) return p.model;
    }
    return std::nullopt;
}

}  // namespace sim::hw
