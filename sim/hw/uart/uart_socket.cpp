/*
 * Passes accesses and output queries to the chip only while it is plugged, and lets noise answer
 * reads in the chip's place. The chip holds the board's output listener only while plugged, and
 * each change of plug or noise state tells the route listener.
 */
#include "sim/hw/uart/uart_socket.h"

namespace sim::hw {

namespace {
constexpr std::uint8_t floating_bus = 0xff;
}

// The chip starts with no listener; set_output_listener later hands the board's listener through
// while the chip is plugged.
UartSocket::UartSocket(UartRegisters& chip) : chip_(chip) { chip_.set_output_listener(nullptr); }

UartSocket::~UartSocket() { chip_.set_output_listener(nullptr); }

std::uint8_t UartSocket::read(unsigned reg) {
    if (!plugged_) return floating_bus;
    // Noise answers in place of the chip, so the read never reaches it and has no effect on its
    // state.
    if (noise_) return static_cast<std::uint8_t>((*noise_)() & 0xffu);
    return chip_.read(reg);
}

void UartSocket::write(unsigned reg, std::uint8_t value) {
    if (plugged_) chip_.write(reg, value);
}

std::string_view UartSocket::register_name(unsigned reg, bool is_write) const {
    if (!plugged_) return plain_register_name(reg, is_write);
    return chip_.register_name(reg, is_write);
}

void UartSocket::unplug() {
    if (!plugged_) return;
    plugged_ = false;
    chip_.set_output_listener(nullptr);
    // Telling the board comes after the state change, so a listener that asks again sees all three
    // pins low.
    route_changed();
    outputs_changed();
}

void UartSocket::plug() {
    if (plugged_) return;
    plugged_ = true;
    chip_.set_output_listener(listener_);
    route_changed();
    outputs_changed();
}

void UartSocket::answer_noise(std::uint32_t seed) {
    seed_ = seed;
    noise_.emplace(seed);
    route_changed();
}

void UartSocket::stop_noise() {
    noise_.reset();
    route_changed();
}

std::optional<std::uint32_t> UartSocket::noise_seed() const {
    if (!noise_) return std::nullopt;
    return seed_;
}

void UartSocket::route_changed() {
    if (route_listener_ != nullptr) route_listener_->socket_route_changed();
}

void UartSocket::set_output_listener(UartOutputListener* listener) {
    listener_ = listener;
    if (plugged_) chip_.set_output_listener(listener);
}

void UartSocket::outputs_changed() {
    if (listener_ != nullptr) listener_->uart_outputs_changed();
}

}  // namespace sim::hw
