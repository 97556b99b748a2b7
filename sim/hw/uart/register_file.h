// The register file: every register of every bank declared once, with its trace name, what a
// read returns and does, and what a write does. The bank in force (LCR, and ACR on the 16C950)
// picks the row each of the eight offsets reaches; it is chosen again only when those change,
// so that an access is one indirect call.
//
// The rows act on the chip's parts (a write to FCR empties both FIFOs, one to MCR moves the
// modem lines, the receiver's source and the pins); the register file reaches them as the
// datasheet's register descriptions do, through the chip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "sim/hw/uart/control_registers.h"
#include "sim/hw/uart/stale_outputs.h"
#include "sim/hw/uart/uart_registers.h"

namespace sim::hw {

class UartChip;

// Told when the bank in force changes the row an offset reaches, by whoever handed the bus the
// rows' accesses themselves (RegisterFile::read_access), so that it hands the bus the new ones.
class BankListener {
public:
    virtual void bank_changed() = 0;

protected:
    ~BankListener() = default;
};

class RegisterFile {
public:
    // An access to one row, with everything that comes before it (what has come due by now is
    // taken first): called with the chip; the offset is the row's own and goes unused. These
    // are the bus's own kinds of port access, so that the bus can call the row directly.
    using ReadAccess = std::uint8_t (*)(void* chip, std::uint32_t reg);
    using WriteAccess = void (*)(void* chip, std::uint32_t reg, std::uint8_t value);

    // Chooses the rows of the eight offsets again; after LCR or ACR change. The listener hears
    // of it when an offset reaches another row than before.
    void select_bank(const ControlRegisters& regs);
    void set_bank_listener(BankListener* listener) { listener_ = listener; }
    BankListener* bank_listener() const { return listener_; }

    std::uint8_t read(UartChip& chip, unsigned reg) const { return read_access_[reg](&chip, reg); }
    void write(UartChip& chip, unsigned reg, std::uint8_t value) const {
        write_access_[reg](&chip, reg, value);
    }
    ReadAccess read_access(unsigned reg) const { return read_access_[reg]; }
    WriteAccess write_access(unsigned reg) const { return write_access_[reg]; }
    // What a read of `reg` returns, without its side effect.
    std::uint8_t peek(const UartChip& chip, unsigned reg) const;
    std::string_view name(unsigned reg, bool is_write) const;

private:
    using Target = RegisterTarget;
    using Stale = StaleOutputs;
    static constexpr std::size_t kinds = static_cast<std::size_t>(Target::count);

    // One register of one bank: its trace name, the value a read returns, the read's side
    // effect, what a write does (null: the write goes nowhere, as on the chip) and the bits a
    // write passes on. Side effects and writes say which outputs (INTR, RTS, DTR, OUT1, OUT2)
    // they may have made stale. The table is in Target order.
    struct Row {
        std::string_view name;
        std::uint8_t (*read)(const UartChip&);  // null: reads 0
        Stale (*after_read)(UartChip&, std::uint8_t value);
        Stale (*write)(UartChip&, std::uint8_t value);
        std::uint8_t writable;
    };
    static const std::array<Row, kinds> rows;
    const Row& row_at(unsigned reg, bool is_write) const;

    // An access to one row, made from its declaration with everything the row leaves out
    // (no side effect, nowhere to write) dropped: the data path's registers need no path of
    // their own. One per row, chosen for each offset when the bank changes.
    template <Target target>
    static std::uint8_t read_through_row(void* chip, std::uint32_t reg);
    template <Target target>
    static void write_through_row(void* chip, std::uint32_t reg, std::uint8_t value);
    template <std::size_t... target>
    static constexpr std::array<ReadAccess, kinds> read_accesses(std::index_sequence<target...>) {
        return {&read_through_row<static_cast<Target>(target)>...};
    }
    template <std::size_t... target>
    static constexpr std::array<WriteAccess, kinds> write_accesses(std::index_sequence<target...>) {
        return {&write_through_row<static_cast<Target>(target)>...};
    }
    static const std::array<ReadAccess, kinds> reads;
    static const std::array<WriteAccess, kinds> writes;

    // The registers whose reads or writes do more than hold a value.
    static inline std::uint8_t lsr(const UartChip& chip);
    static inline Stale after_iir_read(UartChip& chip, std::uint8_t value);
    static void write_ier(UartChip& chip, std::uint8_t value);
    static void write_fcr(UartChip& chip, std::uint8_t value);
    static void write_lcr(UartChip& chip, std::uint8_t value);
    static void write_mcr(UartChip& chip, std::uint8_t value);
    static void write_efr(UartChip& chip, std::uint8_t value);
    static void write_icr(UartChip& chip, std::uint8_t index, std::uint8_t value);

    std::array<Target, uart_reg::count> read_targets_{};
    std::array<Target, uart_reg::count> write_targets_{};
    std::array<ReadAccess, uart_reg::count> read_access_{};
    std::array<WriteAccess, uart_reg::count> write_access_{};
    BankListener* listener_ = nullptr;
};

}  // namespace sim::hw
