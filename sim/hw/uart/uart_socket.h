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

// Told when accesses start or stop being free to go past the socket straight to the chip (the
// chip pulled or put back, noise on or off), so that whoever handed the bus a route past the
// socket asks for the route again.
class SocketRouteListener {
public:
    virtual void socket_route_changed() = 0;

protected:
    ~SocketRouteListener() = default;
};

class UartSocket final : public UartRegisters {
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
    void set_output_listener(UartOutputListener* listener) override;

    void unplug();
    void plug();
    bool plugged() const { return plugged_; }

    // Every read answers a byte from a generator started at `seed`; writes still reach the chip.
    void answer_noise(std::uint32_t seed);
    void stop_noise();
    std::optional<std::uint32_t> noise_seed() const;

    // A plugged, quiet chip answers exactly as it would without the socket, so accesses may go
    // straight to it, as long as someone listens for the moment that stops being so.
    void set_route_listener(SocketRouteListener* listener) { route_listener_ = listener; }
    bool passes_through() const { return plugged_ && !noise_ && route_listener_ != nullptr; }
    UartRegisters& chip() const { return chip_; }

private:
    void outputs_changed();
    void route_changed();

    UartRegisters& chip_;
    // While the chip is plugged its outputs are the socket's, so the chip tells the board itself.
    UartOutputListener* listener_ = nullptr;
    SocketRouteListener* route_listener_ = nullptr;
    bool plugged_ = true;
    std::uint32_t seed_ = 0;
    // mt19937 gives the same sequence for a seed on every platform, so a run can be replayed.
    std::optional<std::mt19937> noise_;
};

}  // namespace sim::hw
