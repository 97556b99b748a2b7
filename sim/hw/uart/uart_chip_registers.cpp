// The register file: every register of every bank declared once, with its name, what a read
// returns and does, and what a write does. The bank in force (LCR, and ACR on the 16C950)
// picks the row each of the eight offsets reaches; it is chosen again only when those change.
#include <algorithm>
#include <utility>

#include "sim/hw/uart/uart_chip.h"

namespace sim::hw {

namespace {

std::uint8_t clamp_level(std::size_t level) {
    return static_cast<std::uint8_t>(std::min<std::size_t>(level, 0xff));
}

}  // namespace

// The data path's registers, inline where the data path reads them.

inline std::uint8_t UartChip::compute_lsr() const {
    std::uint8_t lsr = rx_.line_status(regs_, faults_.dr_stuck);
    if (transmitter_.empty()) {
        lsr |= lsr_bits::thre;
        if (!transmitter_.busy()) lsr |= lsr_bits::temt;
    }
    return lsr;
}

// The table and the accesses made from it, in Target order.
struct UartChip::RegisterFile {
    static const std::array<RegisterRow, register_kinds> rows;

    template <std::size_t... target>
    static constexpr std::array<ReadAccess, register_kinds> read_accesses(std::index_sequence<target...>) {
        return {&read_through_row<static_cast<Target>(target)>...};
    }
    template <std::size_t... target>
    static constexpr std::array<WriteAccess, register_kinds> write_accesses(std::index_sequence<target...>) {
        return {&write_through_row<static_cast<Target>(target)>...};
    }
    static const std::array<ReadAccess, register_kinds> reads;
    static const std::array<WriteAccess, register_kinds> writes;
};

// constexpr, so that the access made from each row is put together from its parts when built.
constexpr std::array<UartChip::RegisterRow, UartChip::register_kinds> UartChip::RegisterFile::rows{{
    // Receive buffer: the oldest character; reading takes it out of the FIFO.
    {"RBR", [](const UartChip& c) { return c.rx_.rbr(); },
     [](UartChip& c, std::uint8_t) { return c.rx_.after_rbr_read(c.regs_, c.events_); }, nullptr, 0x00},
    {"THR", nullptr, nullptr, [](UartChip& c, std::uint8_t v) { return c.thr_written(v); }, 0xff},
    {"DLL", [](const UartChip& c) { return c.regs_.read_divisor_byte(false); }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.dll = v; c.update_timing(); return Stale::outputs; }, 0xff},
    {"DLM", [](const UartChip& c) { return c.regs_.read_divisor_byte(true); }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.dlm = v; c.update_timing(); return Stale::outputs; }, 0xff},
    // IER: the part's own mask of implemented bits, the enhanced ones only with EFR bit 4.
    {"IER", [](const UartChip& c) { return c.faults_.ier_reads_zero ? std::uint8_t{0} : c.regs_.ier; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.write_ier(v); return Stale::outputs; }, 0xff},
    // IIR: reading it while THR empty is the reported source clears that interrupt.
    {"IIR", [](const UartChip& c) { return c.iir_.value(); },
     [](UartChip& c, std::uint8_t v) { return c.after_iir_read(v); }, nullptr, 0x00},
    // Register 2 under LCR 0xBF on parts that read 0 there instead of IIR.
    {"IIR", nullptr, nullptr, nullptr, 0x00},
    {"FCR", nullptr, nullptr, [](UartChip& c, std::uint8_t v) { c.write_fcr(v); return Stale::outputs; }, 0xff},
    {"EFR", [](const UartChip& c) { return c.regs_.efr; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.write_efr(v); return Stale::outputs; }, 0xff},
    {"LCR", [](const UartChip& c) { return c.regs_.lcr_written; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.write_lcr(v); return Stale::outputs; }, 0xff},
    {"MCR", [](const UartChip& c) { return c.regs_.mcr; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.write_mcr(v); return Stale::outputs; }, 0xff},
    // LSR: reading clears OE and the errors of the character at the head of the FIFO.
    {"LSR", [](const UartChip& c) { return c.compute_lsr(); },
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
     [](UartChip& c, std::uint8_t v) { c.write_icr(c.regs_.scr, v); return Stale::outputs; }, 0xff},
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
         return clamp_level((c.regs_.xr_fctr & fctr_bits::tx_select) ? c.transmitter_.level() : c.rx_fifo_level());
     }, nullptr, nullptr, 0x00},
    {"FCTR", [](const UartChip& c) { return c.regs_.xr_fctr; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.xr_fctr = v; c.regs_.update_fifo_levels(); return Stale::outputs; }, 0xff},
    // NS EXCR1: bit 4 is the same latch as MCR bit 4 (loopback).
    {"EXCR1", [](const UartChip& c) {
         return static_cast<std::uint8_t>((c.regs_.ns_excr1 & ~mcr_bits::loop) | (c.regs_.mcr & mcr_bits::loop));
     }, nullptr,
     [](UartChip& c, std::uint8_t v) {
         c.regs_.ns_excr1 = static_cast<std::uint8_t>(v & ~mcr_bits::loop);
         c.write_mcr(static_cast<std::uint8_t>((c.regs_.mcr & ~mcr_bits::loop) | (v & mcr_bits::loop)));
         return Stale::outputs;
     }, 0xff},
    {"EXCR2", [](const UartChip& c) { return c.regs_.ns_excr2; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.regs_.ns_excr2 = v; c.update_timing(); return Stale::outputs; }, 0xff},
    {"TXFLV", [](const UartChip& c) { return clamp_level(c.transmitter_.level()); }, nullptr, nullptr, 0x00},
    {"RXFLV", [](const UartChip& c) { return clamp_level(c.rx_fifo_level()); }, nullptr, nullptr, 0x00},
    // Unmodelled offsets of a bank: read 0, writes go nowhere.
    {"RES", nullptr, nullptr, nullptr, 0x00},
}};

const std::array<UartChip::ReadAccess, UartChip::register_kinds> UartChip::RegisterFile::reads =
    RegisterFile::read_accesses(std::make_index_sequence<register_kinds>{});
const std::array<UartChip::WriteAccess, UartChip::register_kinds> UartChip::RegisterFile::writes =
    RegisterFile::write_accesses(std::make_index_sequence<register_kinds>{});

const UartChip::RegisterRow& UartChip::row_of(Target target) {
    return RegisterFile::rows[static_cast<std::size_t>(target)];
}

template <UartChip::Target target>
std::uint8_t UartChip::read_through_row(UartChip& chip) {
    constexpr RegisterRow row = RegisterFile::rows[static_cast<std::size_t>(target)];
    std::uint8_t value = 0;
    if constexpr (row.read != nullptr) value = row.read(chip);
    // The outputs are up to date after every access and event, so only a read whose side
    // effect changed the chip can change them.
    if constexpr (row.after_read != nullptr) chip.refresh(row.after_read(chip, value));
    return value;
}

template <UartChip::Target target>
void UartChip::write_through_row(UartChip& chip, std::uint8_t value) {
    constexpr RegisterRow row = RegisterFile::rows[static_cast<std::size_t>(target)];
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

void UartChip::select_bank() {
    for (unsigned reg = 0; reg < uart_reg::count; ++reg) {
        const Target read = regs_.bank_target(reg, false);
        const Target write = regs_.bank_target(reg, true);
        read_targets_[reg] = read;
        write_targets_[reg] = write;
        read_access_[reg] = RegisterFile::reads[static_cast<std::size_t>(read)];
        write_access_[reg] = RegisterFile::writes[static_cast<std::size_t>(write)];
    }
}

std::string_view UartChip::register_name(unsigned reg, bool is_write) const {
    return row_at(reg, is_write).name;
}

std::uint8_t UartChip::peek(unsigned reg) {
    catch_up();
    transmitter_.catch_up();
    const RegisterRow& row = row_at(reg, false);
    return row.read != nullptr ? row.read(*this) : 0;
}

std::uint8_t UartChip::read(unsigned reg) {
    reg %= uart_reg::count;
    if (events_.now() >= next_due_) [[unlikely]]
        return read_after_catching_up(reg);
    return read_access_[reg](*this);
}

std::uint8_t UartChip::read_after_catching_up(unsigned reg) {
    bring_up_to_date_slow();
    return read_access_[reg](*this);
}

void UartChip::write(unsigned reg, std::uint8_t value) {
    reg %= uart_reg::count;
    if (events_.now() >= next_due_) [[unlikely]]
        return write_after_catching_up(reg, value);
    write_access_[reg](*this, value);
}

void UartChip::write_after_catching_up(unsigned reg, std::uint8_t value) {
    bring_up_to_date_slow();
    write_access_[reg](*this, value);
}

void UartChip::write_ier(std::uint8_t value) {
    std::uint8_t writable = regs_.features.ier_mask;
    if (!regs_.enhanced()) writable = static_cast<std::uint8_t>(writable & ~regs_.features.ier_enhanced_bits);
    const auto updated =
        static_cast<std::uint8_t>((regs_.ier & ~writable & regs_.features.ier_mask) | (value & writable));
    const bool thri_rises = !(regs_.ier & ier_bits::thri) && (updated & ier_bits::thri);
    const bool unit_was_enabled = unit_enabled();
    regs_.ier = updated;
    // Enabling the transmit interrupt while THR is empty raises it at once (16550 datasheet).
    if (thri_rises && !faults_.thre_silent_on_enable) transmitter_.transmit_interrupt_enabled();
    if (unit_enabled() && !unit_was_enabled) transmitter_.start();
}

void UartChip::write_fcr(std::uint8_t value) {
    if (regs_.features.fifo == FifoKind::none) return;
    const bool dlab = regs_.lcr_written & lcr_bits::dlab;
    if (dlab && regs_.features.wide_fifo_depth) {
        const bool wide = value & fcr_bits::wide;
        if (wide != regs_.wide_mode) {
            regs_.wide_mode = wide;
            regs_.update_fifo_levels();
            rx_.clear();
            transmitter_.clear();
        }
    }
    const bool enable = value & fcr_bits::enable;
    if (enable != regs_.fifo_enabled) {
        // Changing FCR bit 0 empties both FIFOs.
        regs_.set_fifo_enabled(enable);
        regs_.update_fifo_levels();
        rx_.clear();
        transmitter_.clear();
    }
    if (!enable) return;  // the other bits are only taken with bit 0 set
    if (value & fcr_bits::clear_rx) rx_.clear();
    if (value & fcr_bits::clear_tx) transmitter_.clear();
    regs_.rx_trigger_choice = static_cast<std::uint8_t>(fcr_bits::trigger.of(value));
    regs_.update_fifo_levels();
    rx_.level_changed();
}

void UartChip::write_efr(std::uint8_t value) {
    const unsigned depth_before = regs_.compute_fifo_depth();
    regs_.efr = value;
    regs_.update_fifo_levels();
    if (regs_.fifo_depth != depth_before) {
        rx_.clear();
        transmitter_.clear();
    }
    update_timing();
    rx_.level_changed();
    transmitter_.start();
}

void UartChip::write_lcr(std::uint8_t value) {
    const bool break_before = break_active();
    regs_.lcr_written = value;
    select_bank();
    if (regs_.features.natsemi_banks && (value == lcr_bits::ns_bank2 || value == lcr_bits::ns_bank3)) {
        // Selecting bank 2 or 3 writes the bank select register only; the framing stays.
        regs_.lcr = static_cast<std::uint8_t>(regs_.lcr | lcr_bits::dlab);
    } else {
        regs_.lcr = value;
    }
    update_timing();
    if (break_active() != break_before) {
        const Picoseconds now = to_picoseconds(events_.now());
        emit(break_active() ? make_break(now) : make_mark(now));
        break_on_wire_ = break_active();
    }
}

void UartChip::write_mcr(std::uint8_t value) {
    std::uint8_t writable = regs_.features.mcr_mask;
    if (!regs_.enhanced()) writable = static_cast<std::uint8_t>(writable & ~regs_.features.mcr_enhanced_bits);
    const auto updated =
        static_cast<std::uint8_t>((regs_.mcr & ~writable & regs_.features.mcr_mask) | (value & writable));
    const bool loop_changed = (updated ^ regs_.mcr) & mcr_bits::loop;
    regs_.mcr = updated;
    if (loop_changed) {
        switch_receiver_source();
        reception_changed();
    }
    modem_inputs_changed();
    update_timing();
    rx_.level_changed();
    transmitter_.start();
}

void UartChip::write_icr(std::uint8_t index, std::uint8_t value) {
    if (index >= icr_index::count) return;
    if (index >= icr_index::id1 && index <= icr_index::rev) return;  // read-only
    if (index == icr_index::csr) {
        // Writing 0 to CSR resets the channel (everything but the clock selection).
        if (value == 0) reset();
        return;
    }
    regs_.icr[index] = value;
    regs_.update_fifo_levels();
    if (index == icr_index::acr) {
        select_bank();  // ACR bit 6 lets offset 5 read ICR
        rx_.level_changed();
        transmitter_.start();
    }
    if (index == icr_index::cpr || index == icr_index::tcr || index == icr_index::cks) update_timing();
}

}  // namespace sim::hw
