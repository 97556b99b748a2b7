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
    std::uint8_t lsr = 0;
    if (rx_fifo_level() != 0 || faults_.dr_stuck) lsr |= lsr_bits::dr;
    if (overrun_) lsr |= lsr_bits::oe;
    if (!fifo_mode()) {
        lsr |= held_errors_;
    } else if (rx_error_entries_ > 0) {
        // Only a FIFO that holds characters with errors shows any at its head.
        lsr |= rx_fifo_.front().errors | lsr_bits::fifo_error;
    }
    if (tx_fifo_.empty()) {
        lsr |= lsr_bits::thre;
        if (!tsr_busy_) lsr |= lsr_bits::temt;
    }
    return lsr;
}

inline UartChip::Stale UartChip::after_lsr_read(std::uint8_t value) {
    // The value read shows OE and the head character's errors: without them there is nothing
    // to clear.
    if ((value & (lsr_bits::oe | lsr_bits::errors)) == 0) return Stale::nothing;
    overrun_ = false;
    if (fifo_mode()) {
        if (!rx_fifo_.empty() && rx_fifo_.front().errors) {
            rx_fifo_.front().errors = 0;
            --rx_error_entries_;
        }
    } else {
        held_errors_ = 0;
    }
    return Stale::interrupt;
}

inline UartChip::Stale UartChip::after_rbr_read() {
    const std::size_t level = rx_fifo_level();
    if (level == 0) return Stale::nothing;
    const RxEntry entry = rx_pop();
    last_rbr_ = entry.data;
    last_rx_activity_ = events_.now();
    // Below the trigger level (so in FIFO mode: without FIFOs the level is 1), without errors,
    // automatic RTS hold or pending time-out, and with the time-out check set, taking the
    // oldest character changes nothing else.
    if (level - 1 < std::size_t{rx_trigger_} - 1 && rx_error_entries_ == 0 && !timeout_pending_ &&
        !rts_held_ && timeout_check_set()) [[likely]]
        return Stale::nothing;
    return after_rbr_read_changing(level, entry);
}

UartChip::Stale UartChip::after_rbr_read_changing(std::size_t level, RxEntry entry) {
    if (entry.errors) --rx_error_entries_;
    // The interrupt identification changes when the FIFO falls below its trigger level, a
    // time-out ends, or other errors come to the head; without FIFO the data is gone.
    Stale stale = Stale::nothing;
    if (!fifo_mode() || level == rx_trigger_ || timeout_pending_ || entry.errors ||
        (!rx_fifo_.empty() && rx_fifo_.front().errors)) {
        stale = Stale::interrupt;
    }
    timeout_pending_ = false;
    // Automatic RTS can change its hold only while held or at the trigger level.
    if ((rts_held_ || rx_fifo_level() >= rx_trigger_) && rx_fifo_changed()) stale = Stale::outputs;
    arm_timeout();
    // Below the trigger level again, the arrivals on their way reach it later on: how much later
    // depends on how many more the handler reads now, so the event is planned once it is done,
    // before time moves on.
    if (level == rx_trigger_ && arrivals_.count() != 0) plan_arrival_event_after_reads();
    return stale;
}

inline UartChip::Stale UartChip::thr_written(std::uint8_t value) {
    if (write_joins_fifo_ahead()) [[likely]] {
        tx_fifo_.push(value);
        return Stale::nothing;
    }
    return write_thr(value);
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
    {"RBR", [](const UartChip& c) { return c.rx_fifo_level() == 0 ? c.last_rbr_ : c.rx_front_data(); },
     [](UartChip& c, std::uint8_t) { return c.after_rbr_read(); }, nullptr, 0x00},
    {"THR", nullptr, nullptr, [](UartChip& c, std::uint8_t v) { return c.thr_written(v); }, 0xff},
    {"DLL", [](const UartChip& c) { return c.read_divisor_byte(false); }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.dll_ = v; c.update_timing(); return Stale::outputs; }, 0xff},
    {"DLM", [](const UartChip& c) { return c.read_divisor_byte(true); }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.dlm_ = v; c.update_timing(); return Stale::outputs; }, 0xff},
    // IER: the part's own mask of implemented bits, the enhanced ones only with EFR bit 4.
    {"IER", [](const UartChip& c) { return c.faults_.ier_reads_zero ? std::uint8_t{0} : c.ier_; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.write_ier(v); return Stale::outputs; }, 0xff},
    // IIR: reading it while THR empty is the reported source clears that interrupt.
    {"IIR", [](const UartChip& c) { return c.iir_; },
     [](UartChip& c, std::uint8_t v) { return c.after_iir_read(v); }, nullptr, 0x00},
    // Register 2 under LCR 0xBF on parts that read 0 there instead of IIR.
    {"IIR", nullptr, nullptr, nullptr, 0x00},
    {"FCR", nullptr, nullptr, [](UartChip& c, std::uint8_t v) { c.write_fcr(v); return Stale::outputs; }, 0xff},
    {"EFR", [](const UartChip& c) { return c.efr_; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.write_efr(v); return Stale::outputs; }, 0xff},
    {"LCR", [](const UartChip& c) { return c.lcr_written_; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.write_lcr(v); return Stale::outputs; }, 0xff},
    {"MCR", [](const UartChip& c) { return c.mcr_; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.write_mcr(v); return Stale::outputs; }, 0xff},
    // LSR: reading clears OE and the errors of the character at the head of the FIFO.
    {"LSR", [](const UartChip& c) { return c.compute_lsr(); },
     [](UartChip& c, std::uint8_t v) { return c.after_lsr_read(v); }, nullptr, 0x00},
    // MSR: reading clears the change bits.
    {"MSR", [](const UartChip& c) { return static_cast<std::uint8_t>(c.msr_lines_ | c.msr_deltas_); },
     [](UartChip& c, std::uint8_t) {
         return std::exchange(c.msr_deltas_, std::uint8_t{0}) != 0 ? Stale::interrupt : Stale::nothing;
     },
     nullptr, 0x00},
    // SCR: parts without one read all ones (nothing drives the bus).
    {"SCR", [](const UartChip& c) { return c.features_.scratch ? c.scr_ : std::uint8_t{0xff}; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.scr_ = v; return Stale::outputs; }, 0xff},
    // 16C950 indexed control register selected by SPR (offset 7).
    {"ICR", [](const UartChip& c) { return c.icr(c.scr_); }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.write_icr(c.scr_, v); return Stale::outputs; }, 0xff},
    {"XON1", [](const UartChip& c) { return c.flow_chars_[0]; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.flow_chars_[0] = v; return Stale::outputs; }, 0xff},
    {"XON2", [](const UartChip& c) { return c.flow_chars_[1]; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.flow_chars_[1] = v; return Stale::outputs; }, 0xff},
    {"XOFF1", [](const UartChip& c) { return c.flow_chars_[2]; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.flow_chars_[2] = v; return Stale::outputs; }, 0xff},
    {"XOFF2", [](const UartChip& c) { return c.flow_chars_[3]; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.flow_chars_[3] = v; return Stale::outputs; }, 0xff},
    // XR16850 trigger level, for the FIFO FCTR bit 7 selects.
    {"TRG", nullptr, nullptr,
     [](UartChip& c, std::uint8_t v) {
         ((c.xr_fctr_ & fctr_bits::tx_select) ? c.xr_tx_trigger_ : c.xr_rx_trigger_) = v;
         c.update_fifo_levels();
         return Stale::outputs;
     }, 0xff},
    // XR16850 FIFO level counter, of the FIFO FCTR bit 7 selects.
    {"FC", [](const UartChip& c) {
         return clamp_level((c.xr_fctr_ & fctr_bits::tx_select) ? c.tx_fifo_.size() : c.rx_fifo_level());
     }, nullptr, nullptr, 0x00},
    {"FCTR", [](const UartChip& c) { return c.xr_fctr_; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.xr_fctr_ = v; c.update_fifo_levels(); return Stale::outputs; }, 0xff},
    // NS EXCR1: bit 4 is the same latch as MCR bit 4 (loopback).
    {"EXCR1", [](const UartChip& c) {
         return static_cast<std::uint8_t>((c.ns_excr1_ & ~mcr_bits::loop) | (c.mcr_ & mcr_bits::loop));
     }, nullptr,
     [](UartChip& c, std::uint8_t v) {
         c.ns_excr1_ = static_cast<std::uint8_t>(v & ~mcr_bits::loop);
         c.write_mcr(static_cast<std::uint8_t>((c.mcr_ & ~mcr_bits::loop) | (v & mcr_bits::loop)));
         return Stale::outputs;
     }, 0xff},
    {"EXCR2", [](const UartChip& c) { return c.ns_excr2_; }, nullptr,
     [](UartChip& c, std::uint8_t v) { c.ns_excr2_ = v; c.update_timing(); return Stale::outputs; }, 0xff},
    {"TXFLV", [](const UartChip& c) { return clamp_level(c.tx_fifo_.size()); }, nullptr, nullptr, 0x00},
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
    if (!keeps_deferral && (target != Target::ier || chip.features_.unit_enable)) {
        chip.stop_deferring();
        chip.tx_replan();
    }
    if constexpr (row.write != nullptr)
        chip.refresh(row.write(chip, static_cast<std::uint8_t>(value & row.writable)));
}

std::uint8_t UartChip::icr(std::uint8_t index) const {
    if (index >= icr_index::id1 && index <= icr_index::rev) return features_.ids[index - icr_index::id1];
    if (index == icr_index::csr || index >= icr_index::count) return 0;
    return icr_[index];
}

bool UartChip::icr_read_enabled() const {
    return features_.indexed_registers && (icr_[icr_index::acr] & acr_bits::icr_read);
}

UartChip::Target UartChip::bank_target(unsigned reg, bool is_write) const {
    const std::uint8_t l = lcr_written_;
    const bool dlab = l & lcr_bits::dlab;
    const bool bf = l == lcr_bits::efr_bank && features_.efr == EfrAccess::bank_bf;
    const bool xr = bf && features_.xr_trigger_registers;
    const bool ns2 = features_.natsemi_banks && l == lcr_bits::ns_bank2;
    const bool ns3 = features_.natsemi_banks && l == lcr_bits::ns_bank3;
    switch (reg & 7u) {
    case 0:
        if (xr) return is_write ? Target::trg : Target::fc;
        if (ns3) return Target::reserved;
        if (dlab) return Target::dll;
        return is_write ? Target::thr : Target::rbr;
    case 1:
        if (xr) return Target::fctr;
        if (ns3) return Target::reserved;
        if (dlab) return Target::dlm;
        return Target::ier;
    case 2:
        if (bf || (features_.efr == EfrAccess::under_dlab && dlab)) return Target::efr;
        if (ns2) return Target::excr1;
        if (ns3) return Target::reserved;
        if (!is_write && l == lcr_bits::efr_bank && features_.bank_bf_register2_reads_zero) {
            return Target::iir_zero;
        }
        return is_write ? Target::fcr : Target::iir;
    case 3:
        return Target::lcr;
    case 4:
        if (bf) return Target::xon1;
        if (ns2) return Target::excr2;
        if (ns3) return Target::reserved;
        return Target::mcr;
    case 5:
        if (bf) return Target::xon2;
        if (ns2 || ns3) return Target::reserved;
        if (features_.indexed_registers && (is_write || icr_read_enabled())) return Target::icr;
        return Target::lsr;
    case 6:
        if (bf) return Target::xoff1;
        if (ns2) return Target::txflv;
        if (ns3) return Target::reserved;
        return Target::msr;
    default:
        if (bf) return Target::xoff2;
        if (ns2) return Target::rxflv;
        if (ns3) return Target::reserved;
        return Target::scr;
    }
}

void UartChip::select_bank() {
    for (unsigned reg = 0; reg < uart_reg::count; ++reg) {
        const Target read = bank_target(reg, false);
        const Target write = bank_target(reg, true);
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
    tx_catch_up();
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

std::uint8_t UartChip::read_divisor_byte(bool high) const {
    // Parts with a divisor identification answer with it while the latch holds zero.
    if (features_.divisor_id && dll_ == 0 && dlm_ == 0) {
        return static_cast<std::uint8_t>(high ? *features_.divisor_id >> 8 : *features_.divisor_id);
    }
    return high ? dlm_ : dll_;
}

void UartChip::write_ier(std::uint8_t value) {
    std::uint8_t writable = features_.ier_mask;
    if (!enhanced()) writable = static_cast<std::uint8_t>(writable & ~features_.ier_enhanced_bits);
    const auto updated =
        static_cast<std::uint8_t>((ier_ & ~writable & features_.ier_mask) | (value & writable));
    const bool thri_rises = !(ier_ & ier_bits::thri) && (updated & ier_bits::thri);
    const bool unit_was_enabled = unit_enabled();
    ier_ = updated;
    // Enabling the transmit interrupt while THR is empty raises it at once (16550 datasheet).
    if (thri_rises && tx_fifo_.empty() && !faults_.thre_silent_on_enable && !thre_needs_write_) {
        thre_interrupt_ = true;
    }
    if (unit_enabled() && !unit_was_enabled) start_transmitter();
}

void UartChip::write_fcr(std::uint8_t value) {
    if (features_.fifo == FifoKind::none) return;
    const bool dlab = lcr_written_ & lcr_bits::dlab;
    if (dlab && features_.wide_fifo_depth) {
        const bool wide = value & fcr_bits::wide;
        if (wide != wide_mode_) {
            wide_mode_ = wide;
            update_fifo_levels();
            clear_rx();
            clear_tx();
        }
    }
    const bool enable = value & fcr_bits::enable;
    if (enable != fifo_enabled_) {
        // Changing FCR bit 0 empties both FIFOs.
        set_fifo_enabled(enable);
        update_fifo_levels();
        clear_rx();
        clear_tx();
    }
    if (!enable) return;  // the other bits are only taken with bit 0 set
    if (value & fcr_bits::clear_rx) clear_rx();
    if (value & fcr_bits::clear_tx) clear_tx();
    rx_trigger_choice_ = static_cast<std::uint8_t>(fcr_bits::trigger.of(value));
    update_fifo_levels();
    rx_fifo_changed();
}

void UartChip::write_efr(std::uint8_t value) {
    const unsigned depth_before = compute_fifo_depth();
    efr_ = value;
    update_fifo_levels();
    if (fifo_depth_ != depth_before) {
        clear_rx();
        clear_tx();
    }
    update_timing();
    rx_fifo_changed();
    start_transmitter();
}

void UartChip::write_lcr(std::uint8_t value) {
    const bool break_before = break_active();
    lcr_written_ = value;
    select_bank();
    if (features_.natsemi_banks && (value == lcr_bits::ns_bank2 || value == lcr_bits::ns_bank3)) {
        // Selecting bank 2 or 3 writes the bank select register only; the framing stays.
        lcr_ = static_cast<std::uint8_t>(lcr_ | lcr_bits::dlab);
    } else {
        lcr_ = value;
    }
    update_timing();
    if (break_active() != break_before) {
        const Picoseconds now = to_picoseconds(events_.now());
        emit(break_active() ? make_break(now) : make_mark(now));
        break_on_wire_ = break_active();
    }
}

void UartChip::write_mcr(std::uint8_t value) {
    std::uint8_t writable = features_.mcr_mask;
    if (!enhanced()) writable = static_cast<std::uint8_t>(writable & ~features_.mcr_enhanced_bits);
    const auto updated =
        static_cast<std::uint8_t>((mcr_ & ~writable & features_.mcr_mask) | (value & writable));
    const bool loop_changed = (updated ^ mcr_) & mcr_bits::loop;
    mcr_ = updated;
    if (loop_changed) {
        switch_receiver_source();
        reception_changed();
    }
    modem_inputs_changed();
    update_timing();
    rx_fifo_changed();
    start_transmitter();
}

void UartChip::write_icr(std::uint8_t index, std::uint8_t value) {
    if (index >= icr_index::count) return;
    if (index >= icr_index::id1 && index <= icr_index::rev) return;  // read-only
    if (index == icr_index::csr) {
        // Writing 0 to CSR resets the channel (everything but the clock selection).
        if (value == 0) reset();
        return;
    }
    icr_[index] = value;
    update_fifo_levels();
    if (index == icr_index::acr) {
        select_bank();  // ACR bit 6 lets offset 5 read ICR
        rx_fifo_changed();
        start_transmitter();
    }
    if (index == icr_index::cpr || index == icr_index::tcr || index == icr_index::cks) update_timing();
}

}  // namespace sim::hw
