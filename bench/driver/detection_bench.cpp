// Host work for one type detection (config_port with want_type_detect, then release_port), for
// the 16550A and, for comparison, a part identified through its indexed registers and one whose
// FIFO is measured (20 ms of busy-waiting in machine time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "drivers/serial/kernel/serial8250.h"
#include "sim/hw/board/pc_card.h"
#include "sim/hw/uart/uart_chip.h"
#include "sim/hw/uart/uart_presets.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/serial_core/serial_core.h"

namespace driver_bench {
namespace {

constexpr std::uint16_t uart_base = 0x2a0;

void BM_Detection(benchmark::State& state, sim::hw::UartModel model) {
    const sim::hw::UartPreset& preset = sim::hw::uart_preset(model);
    sim::kernel::Machine machine;
    sim::hw::UartChip chip(machine.events(), model);
    sim::hw::PcSerialCard card(machine.bus(), machine.interrupt_controller(), chip, uart_base,
                               sim::hw::InterruptWiring::none());
    if (const auto loaded = machine.modules().load(SERIAL_8250_MODULE_PATH); !loaded) {
        state.SkipWithError(("insmod 8250: " + loaded.error().message).c_str());
        return;
    }
    // The port handed over as a board driver hands one over, through the module's export; the
    // serial core then holds the driver's record of it.
    auto* register_port =
        machine.symbols().function<decltype(::serial8250_register_port)>("serial8250_register_port");
    if (register_port == nullptr) {
        state.SkipWithError("the module exports no serial8250_register_port");
        return;
    }
    uart_port offered{};
    offered.io_base = uart_base;
    offered.uart_clock_hz = preset.features.clock_hz;
    offered.access_kind = access_port_io;
    const int line = register_port(&offered);
    uart_port* port = line < 0 ? nullptr : machine.subsystem<sim::kernel::SerialCore>().port_at(line);
    if (port == nullptr) {
        state.SkipWithError(("serial8250_register_port: " + std::to_string(line)).c_str());
        machine.modules().unload_all();
        return;
    }
    const uart_ops* ops = port->port_ops;
    // Registration detected the type once and claimed the port's regions; each detection below
    // claims them afresh and gives them back.
    if (port->uart_type != type_unknown) ops->release_port(port);

    auto detect_once = [&] {
        port->uart_type = type_unknown;
        ops->config_port(port, want_type_detect);
        const std::uint32_t type = port->uart_type;
        if (type != type_unknown) ops->release_port(port);
        return type;
    };
    if (const std::uint32_t type = detect_once(); type != preset.type) {
        state.SkipWithError(
            ("found type " + std::to_string(type) + ", expected " + std::to_string(preset.type)).c_str());
        machine.modules().unload_all();
        return;
    }
    const sim::hw::TimePoint started = machine.now();
    for (auto _ : state) benchmark::DoNotOptimize(detect_once());
    const auto machine_time = std::chrono::duration<double, std::micro>(machine.now() - started);
    state.counters["machine_us_per_detection"] =
        machine_time.count() / static_cast<double>(state.iterations());
    machine.modules().unload_all();
}
BENCHMARK_CAPTURE(BM_Detection, 16550A, sim::hw::UartModel::ns16550a)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Detection, 16C950, sim::hw::UartModel::ox16c950)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Detection, ST16654_fifo_measured, sim::hw::UartModel::st16c654)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace driver_bench
