// The register file: the rows of every bank, the accesses made from them and the writes that
// do more than hold a value.
#include "sim/hw/uart/register_file.h"

#include <algorithm>
#include <utility>

#include "sim/hw/uart/uart_chip.h"

namespace sim::hw {

namespace {

std::uint8_t clamp_level(std::size_t level) {
    return static_cast<std::uint8_t>(std::min<std::size_t>(level, 0xff));
}

// IER and MCR hold bits that only an enhanced chip lets a write change while its enhanced mode
// is off; the bits a write may not change keep their value, and unmodelled bits read 0.
std::uint8_t masked_write(std::uint8_t held, std::uint8_t value, std::uint8_t mask,
                          std::uint8_t enhanced_bits, bool enhanced) {
    const auto writable = enhanced ? mask : static_cast<std::uint8_t>(mask & ~enhanced_bits);
    return static_cast<std::uint8_t>((held & ~writable & mask) | (value & writable));
}

}  // namespace

// The registers whose reads or writes do more than hold a value. LSR's read and IIR's side
// effect are inlined into the accesses made from their rows.

inline std::uint8_t RegisterFile::lsr(const UartChip& chip) {
    std::uint8_t lsr = chip.rx_.line_status(chip.regs_, chip.faults_.dr_stuck);
    if (chip.transmitter_.empty()) {
        lsr |= lsr_bits::thre;
        if (!chip.transmitter_.busy()) lsr |= lsr_bits::temt;
    }
    return lsr;
}

inline RegisterFile::Stale RegisterFile::after_iir_read(UartChip& chip, std::uint8_t value) {
    if (!InterruptIdentification::read_clears_thr_empty(value, chip.faults_)) return Stale::nothing;
    chip.transmitter_.thre_reported(chip.faults_.thre_not_reasserted);
    return Stale::interrupt;
}

// constexpr, so that the access made from each row is put together from its parts when built.
constexpr std::array<RegisterFile::Row, RegisterFile::kinds> RegisterFile::rows{{
    // Receive buffer: the oldest character; reading takes it out of the FIFO.
    {"RBR", [](const UartChip& c) { return c.rx_.rbr(); },
     [](UartChip& c, std::uint8_t) { return c.rx_.after_rbr_read(c.regs_, c.events_); }, nullptr, 0x00},
    {"THR", nullptr, nullptr, [](UartChip& c, std::uint8_t v) { return c.transmitter_.write(c.regs_, v) ? Stale::interrupt : Stale::nothing; }, 0xff},
    {"DLL", [](const UartChip& c) { return c.regs_.read_divisor_byte(false); }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.dll = v; c.update_timing(); return Stale::outputs; }, 0xff},
    {"DLM", [](const UartChip& c) { return c.regs_.read_divisor_byte(true); }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.dlm = v; c.update_timing(); return Stale::outputs; }, 0xff},
    // IER: the part's own mask of implemented bits, the enhanced ones only with EFR bit 4.
    {"IER", [](const UartChip& c) { return c.faults_.ier_reads_zero ? std::uint8_t{0} : c.regs_.ier; }, nullptr,
     [](UartChip& c, std::uint8_t v) { write_ier(c, v); return Stale::outputs; }, 0xff},
    // IIR: reading it while THR empty is the reported source clears that interrupt.
    {"IIR", [](const UartChip& c) { return c.iir_.value(); },
     [](UartChip& c, std::uint8_t v) { return after_iir_read(c, v); }, nullptr, 0x00},
    // Register 2 under LCR 0xBF on parts that read 0 there instead of IIR.
    {"IIR", nullptr, nullptr, nullptr, 0x00},
    {"FCR", nullptr, nullptr, [](UartChip& c, std::uint8_t v) { write_fcr(c, v); return Stale::outputs; }, 0xff},
    {"EFR", [](const UartChip& c) { return c.regs_.efr; }, nullptr,
     [](UartChip& c, std::uint8_t v) { write_efr(c, v); return Stale::outputs; }, 0xff},
    {"LCR", [](const UartChip& c) { return c.regs_.lcr_written; }, nullptr,
     [](UartChip& c, std::uint8_t v) { write_lcr(c, v); return Stale::outputs; }, 0xff},
    {"MCR", [](const UartChip& c) { return c.regs_.mcr; }, nullptr,
     [](UartChip& c, std::uint8_t v) { write_mcr(c, v); return Stale::outputs; }, 0xff},
    // LSR: reading clears OE and the errors of the character at the head of the FIFO.
    {"LSR", [](const UartChip& c) { return lsr(c); },
     [](UartChip& c, std::uint8_t v) { return c.rx_.after_lsr_read(c.regs_, v); }, nullptr, 0x00},
    // MSR: reading clears the change bits.
    {"MSR", [](const UartChip& c) { return c.modem_.msr(); },
     [](UartChip& c, std::uint8_t) { return c.modem_.clear_deltas() ? Stale::interrupt : Stale::nothing; },
     nullptr, 0x00},
    // SCR: parts without one read all ones (nothing drives the bus).
    {"SCR", [](const UartChip& c) { return c.regs_.features.scratch ? c.regs_.scr : std::uint8_t{0xff}; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.scr = v; return Stale::outputs; }, 0xff},
    // 16C950 indexed control register selected by SPR (offset 7).
    {"ICR", [](const UartChip& c) { return c.icr(c.regs_.scr); }, nullptr,
     [](UartChip& c, std::uint8_t v) { write_icr(c, c.regs_.scr, v); return Stale::outputs; }, 0xff},
    {"XON1", [](const UartChip& c) { return c.regs_.flow_chars[0]; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.flow_chars[0] = v; return Stale::outputs; }, 0xff},
    {"XON2", [](const UartChip& c) { return c.regs_.flow_chars[1]; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.flow_chars[1] = v; return Stale::outputs; }, 0xff},
    {"XOFF1", [](const UartChip& c) { return c.regs_.flow_chars[2]; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.flow_chars[2] = v; return Stale::outputs; }, 0xff},
    {"XOFF2", [](const UartChip& c) { return c.regs_.flow_chars[3]; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.flow_chars[3] = v; return Stale::outputs; }, 0xff},
    // XR16850 trigger level, for the FIFO FCTR bit 7 selects.
    {"TRG", nullptr, nullptr,
     [](UartChip& c, std::uint8_t v) {
         ((c.regs_.xr_fctr & fctr_bits::tx_select) ? c.regs_.xr_tx_trigger : c.regs_.xr_rx_trigger) = v;
         c.regs_.update_fifo_levels();
         return Stale::outputs;
     }, 0xff},
    // XR16850 FIFO level counter, of the FIFO FCTR bit 7 selects.
    {"FC", [](const UartChip& c) {
         return clamp_level((c.regs_.xr_fctr & fctr_bits::tx_select) ? c.transmitter_.level() : c.rx_.level());
     }, nullptr, nullptr, 0x00},
    {"FCTR", [](const UartChip& c) { return c.regs_.xr_fctr; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.xr_fctr = v; c.regs_.update_fifo_levels(); return Stale::outputs; }, 0xff},
    // NS EXCR1: bit 4 is the same latch as MCR bit 4 (loopback).
    {"EXCR1", [](const UartChip& c) {
         return static_cast<std::uint8_t>((c.regs_.ns_excr1 & ~mcr_bits::loop) | (c.regs_.mcr & mcr_bits::loop));
     }, nullptr,
     [](UartChip& c, std::uint8_t v) {
         c.regs_.ns_excr1 = static_cast<std::uint8_t>(v & ~mcr_bits::loop);
         write_mcr(c, static_cast<std::uint8_t>((c.regs_.mcr & ~mcr_bits::loop) | (v & mcr_bits::loop)));
         return Stale::outputs;
     }, 0xff},
    {"EXCR2", [](const UartChip& c) { return c.regs_.ns_excr2; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.ns_excr2 = v; c.update_timing(); return Stale::outputs; }, 0xff},
    {"TXFLV", [](const UartChip& c) { return clamp_level(c.transmitter_.level()); }, nullptr, nullptr, 0x00},
    {"RXFLV", [](const UartChip& c) { return clamp_level(c.rx_.level()); }, nullptr, nullptr, 0x00},
    // Unmodelled offsets of a bank: read 0, writes go nowhere.
    {"RES", nullptr, nullptr, nullptr, 0x00},
}};

const std::array<RegisterFile::ReadAccess, RegisterFile::kinds> RegisterFile::reads =
    read_accesses(std::make_index_sequence<kinds>{});
const std::array<RegisterFile::WriteAccess, RegisterFile::kinds> RegisterFile::writes =
    write_accesses(std::make_index_sequence<kinds>{});

template <RegisterFile::Target target>
std::uint8_t RegisterFile::read_through_row(void* target_chip, std::uint32_t) {
    constexpr Row row = rows[static_cast<std::size_t>(target)];
    UartChip& chip = *static_cast<UartChip*>(target_chip);
    chip.bring_up_to_date();
    std::uint8_t value = 0;
    if constexpr (row.read != nullptr) value = row.read(chip);
    // The outputs are up to date after every access and event, so only a read whose side
    // effect changed the chip can change them.
    if constexpr (row.after_read != nullptr) chip.refresh(row.after_read(chip, value));
    return value;
}

template <RegisterFile::Target target>
void RegisterFile::write_through_row(void* target_chip, std::uint32_t, std::uint8_t value) {
    constexpr Row row = rows[static_cast<std::size_t>(target)];
    UartChip& chip = *static_cast<UartChip*>(target_chip);
    chip.bring_up_to_date();
    // Anything but a write that leaves a character in flight alone may change what that
    // character does when it lands: data, the scratch register, and the interrupt enables where
    // they cannot stop the receiver (the receive interrupt waits for the trigger level either
    // way).
    constexpr bool keeps_deferral = target == Target::thr || target == Target::scr;
    if (!keeps_deferral && (target != Target::ier || chip.regs_.features.unit_enable)) {
        chip.stop_deferring();
        chip.transmitter_.replan();
    }
    if constexpr (row.write != nullptr)
        chip.refresh(row.write(chip, static_cast<std::uint8_t>(value & row.writable)));
}

void RegisterFile::select_bank(const ControlRegisters& regs) {
    bool changed = false;
    for (unsigned reg = 0; reg < uart_reg::count; ++reg) {
        const Target read = regs.bank_target(reg, false);
        const Target write = regs.bank_target(reg, true);
        changed = changed || read != read_targets_[reg] || write != write_targets_[reg];
        read_targets_[reg] = read;
        write_targets_[reg] = write;
        read_access_[reg] = reads[static_cast<std::size_t>(read)];
        write_access_[reg] = writes[static_cast<std::size_t>(write)];
    }
    if (changed && listener_ != nullptr) listener_->bank_changed();
}

const RegisterFile::Row& RegisterFile::row_at(unsigned reg, bool is_write) const {
    return rows[static_cast<std::size_t>((is_write ? write_targets_ : read_targets_)[reg % uart_reg::count])];
}

std::string_view RegisterFile::name(unsigned reg, bool is_write) const { return row_at(reg, is_write).name; }

std::uint8_t RegisterFile::peek(const UartChip& chip, unsigned reg) const {
    const Row& row = row_at(reg, false);
    return row.read != nullptr ? row.read(chip) : 0;
}

void RegisterFile::write_ier(UartChip& chip, std::uint8_t value) {
    const std::uint8_t updated = masked_write(chip.regs_.ier, value, chip.regs_.features.ier_mask,
                                              chip.regs_.features.ier_enhanced_bits, chip.regs_.enhanced());
    const bool thri_rises = !(chip.regs_.ier & ier_bits::thri) && (updated & ier_bits::thri);
    const bool unit_was_enabled = chip.unit_enabled();
    chip.regs_.ier = updated;
    // Enabling the transmit interrupt while THR is empty raises it at once (16550 datasheet).
    if (thri_rises && !chip.faults_.thre_silent_on_enable) chip.transmitter_.transmit_interrupt_enabled();
    if (chip.unit_enabled() && !unit_was_enabled) chip.transmitter_.start();
}

void RegisterFile::write_fcr(UartChip& chip, std::uint8_t value) {
    if (chip.regs_.features.fifo == FifoKind::none) return;
    const bool dlab = chip.regs_.lcr_written & lcr_bits::dlab;
    if (dlab && chip.regs_.features.wide_fifo_depth) {
        const bool wide = value & fcr_bits::wide;
        if (wide != chip.regs_.wide_mode) {
            chip.regs_.wide_mode = wide;
            chip.regs_.update_fifo_levels();
            chip.rx_.clear();
            chip.transmitter_.clear();
        }
    }
    const bool enable = value & fcr_bits::enable;
    if (enable != chip.regs_.fifo_enabled) {
        // Changing FCR bit 0 empties both FIFOs.
        chip.regs_.set_fifo_enabled(enable);
        chip.regs_.update_fifo_levels();
        chip.rx_.clear();
        chip.transmitter_.clear();
    }
    if (!enable) return;  // the other bits are only taken with bit 0 set
    if (value & fcr_bits::clear_rx) chip.rx_.clear();
    if (value & fcr_bits::clear_tx) chip.transmitter_.clear();
    chip.regs_.rx_trigger_choice = static_cast<std::uint8_t>(fcr_bits::trigger.of(value));
    chip.regs_.update_fifo_levels();
    chip.rx_.level_changed();
}

void RegisterFile::write_efr(UartChip& chip, std::uint8_t value) {
    const unsigned depth_before = chip.regs_.compute_fifo_depth();
    chip.regs_.efr = value;
    chip.regs_.update_fifo_levels();
    if (chip.regs_.fifo_depth != depth_before) {
        chip.rx_.clear();
        chip.transmitter_.clear();
    }
    chip.update_timing();
    chip.rx_.level_changed();
    chip.transmitter_.start();
}

void RegisterFile::write_lcr(UartChip& chip, std::uint8_t value) {
    const bool break_before = chip.break_active();
    chip.regs_.lcr_written = value;
    chip.register_file_.select_bank(chip.regs_);
    if (chip.regs_.features.natsemi_banks && (value == lcr_bits::ns_bank2 || value == lcr_bits::ns_bank3)) {
        // Selecting bank 2 or 3 writes the bank select register only; the framing stays.
        chip.regs_.lcr = static_cast<std::uint8_t>(chip.regs_.lcr | lcr_bits::dlab);
    } else {
        chip.regs_.lcr = value;
    }
    chip.update_timing();
    if (chip.break_active() != break_before) {
        chip.serial_pins_.set_break(chip.break_active(), chip.events_.now(), chip.loopback(),
                                    chip.faults_.loopback_broken, chip.receiver_);
    }
}

void RegisterFile::write_mcr(UartChip& chip, std::uint8_t value) {
    const std::uint8_t updated = masked_write(chip.regs_.mcr, value, chip.regs_.features.mcr_mask,
                                              chip.regs_.features.mcr_enhanced_bits, chip.regs_.enhanced());
    const bool loop_changed = (updated ^ chip.regs_.mcr) & mcr_bits::loop;
    chip.regs_.mcr = updated;
    if (loop_changed) {
        chip.switch_receiver_source();
        chip.reception_changed();
    }
    chip.modem_inputs_changed();
    chip.update_timing();
    chip.rx_.level_changed();
    chip.transmitter_.start();
}

void RegisterFile::write_icr(UartChip& chip, std::uint8_t index, std::uint8_t value) {
    if (index >= icr_index::count) return;
    if (index >= icr_index::id1 && index <= icr_index::rev) return;  // read-only
    if (index == icr_index::csr) {
        // Writing 0 to CSR resets the channel (everything but the clock selection).
        if (value == 0) chip.reset();
        return;
    }
    chip.regs_.icr[index] = value;
    chip.regs_.update_fifo_levels();
    if (index == icr_index::acr) {
        chip.register_file_.select_bank(chip.regs_);  // ACR bit 6 lets offset 5 read ICR
        chip.rx_.level_changed();
        chip.transmitter_.start();
    }
    if (index == icr_index::cpr || index == icr_index::tcr || index == icr_index::cks) chip.update_timing();
}

}  // namespace sim::hw
