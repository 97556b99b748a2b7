// The socket a chip sits in on its board. The board reaches the chip through it, so a chip can
// be pulled while the machine runs and put back, or can answer noise as a failing part or a bad
// contact would. A pulled chip leaves the bus floating (reads 0xff, writes go nowhere) and its
// INTR, OUT1 and OUT2 pins undriven.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

#include "sim/hw/uart/uart_registers.h"

namespace sim::hw {

class UartSocket final : public UartRegisters, private UartOutputListener {
public:
    explicit UartSocket(UartRegisters& chip);
    ~UartSocket() override;
    UartSocket(const UartSocket&) = delete;
    UartSocket& operator=(const UartSocket&) = delete;

    // UartRegisters, as the board sees the chip through the socket.
    std::uint8_t read(unsigned reg) override;
    void write(unsigned reg, std::uint8_t value) override;
    std::string_view register_name(unsigned reg, bool is_write) const override;
    bool interrupt_output() const override { return plugged_ && chip_.interrupt_output(); }
    bool out1() const override { return plugged_ && chip_.out1(); }
    bool out2() const override { return plugged_ && chip_.out2(); }
    void set_output_listener(UartOutputListener* listener) override { listener_ = listener; }

    void unplug();
    void plug();
    bool plugged() const { return plugged_; }

    // Every read answers a byte from a generator started at `seed`; writes still reach the chip.
    void answer_noise(std::uint32_t seed);
    void stop_noise();
    std::optional<std::uint32_t> noise_seed() const;

private:
    void uart_outputs_changed() override;

    UartRegisters& chip_;
    UartOutputListener* listener_ = nullptr;
    bool plugged_ = true;
    std::uint32_t seed_ = 0;
    // mt19937 gives the same sequence for a seed on every platform, so a run can be replayed.
    std::optional<std::mt19937> noise_;
};

}  // namespace sim::hw
