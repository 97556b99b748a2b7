// Register regions and windows of memory-mapped ports: what is claimed, mapped and given back
// for each access kind, and ports whose registers cannot be reached.
#include <gtest/gtest.h>

#include <string>

#include "tests/driver/driver_harness.h"

namespace driver_test {
namespace {

using sim::hw::UartModel;
using sim::kernel::FaultPoint;

constexpr std::uint64_t window_phys = 0xfe001000;

// Starts from a zero-initialised template, so io_base stays 0 and reg_window stays null unless a
// test sets them; whether the window is mapped by the driver depends on `flags` (map_on_request)
// or on the test mapping it itself.
uart_port mem_template(std::uint8_t kind, std::uint64_t phys, std::uint8_t shift, std::uint32_t flags) {
    uart_port templ{};
    templ.access_kind = kind;
    templ.reg_window_phys = phys;
    templ.reg_shift = shift;
    templ.uart_clock_hz = standard_clock_hz;
    templ.port_flags = flags;
    return templ;
}

class MemoryPorts : public ::testing::Test {
protected:
    // True when the iomem tree holds a claim named "serial" that covers [start, start + length).
    bool iomem_claimed(std::uint64_t start, std::uint64_t length) {
        return dm.machine.iomem().claimed(start, length, "serial");
    }
    DriverMachine dm;
};

TEST_F(MemoryPorts, Mem8WithMapOnRequestIsClaimedMappedAndGivenBackWithThePort) {
    dm.place_mmio_uart(window_phys, 0, UartModel::ns16550a);
    ASSERT_TRUE(dm.load("nr_uarts=8"));
    // Baseline taken after the load, so the comparisons below count only the one mapping that
    // registering this port adds and then removes.
    const std::size_t mappings_before = dm.machine.mappings().count();
    uart_port templ = mem_template(access_mem8, window_phys, 0, map_on_request);
    ASSERT_EQ(dm.register_port(templ), 4);

    const uart_port& port = dm.slot(4).port;
    EXPECT_EQ(port.uart_type, type_16550a);
    EXPECT_TRUE(iomem_claimed(window_phys, 8));
    ASSERT_NE(port.reg_window, nullptr);
    // The driver's window must map back to the board's physical address, not just be non-null.
    EXPECT_EQ(dm.machine.mappings().physical(port.reg_window, 1), window_phys);
    EXPECT_EQ(dm.machine.mappings().count(), mappings_before + 1);
    EXPECT_TRUE(dm.machine.log().contains("ttyS4 at MMIO 0xfe001000 (irq = 0) is a 16550A"))
        << dm.machine.log().dmesg();

    dm.unregister_port(4);
    // `port` refers to the slot itself, so it sees the window pointer cleared by the unregister.
    EXPECT_EQ(port.reg_window, nullptr);
    EXPECT_EQ(dm.machine.mappings().count(), mappings_before);
    EXPECT_FALSE(iomem_claimed(window_phys, 8));
}

TEST_F(MemoryPorts, FailedMappingGivesTheRegionBack) {
    dm.place_mmio_uart(window_phys, 0, UartModel::ns16550a);
    ASSERT_TRUE(dm.load("nr_uarts=8"));
    dm.machine.faults().fail_next(FaultPoint::ioremap);
    uart_port templ = mem_template(access_mem8, window_phys, 0, map_on_request);
    ASSERT_EQ(dm.register_port(templ), 4);
    EXPECT_EQ(dm.slot(4).port.uart_type, type_unknown);
    EXPECT_EQ(dm.slot(4).port.reg_window, nullptr);
    EXPECT_FALSE(iomem_claimed(window_phys, 8));

    uart_port* port = &dm.slot(4).port;
    dm.machine.faults().fail_next(FaultPoint::ioremap);
    // Calling request_port directly runs the same failure path again and must report -nomem with
    // nothing left claimed.
    EXPECT_EQ(port->port_ops->request_port(port), -kerr::nomem);
    EXPECT_EQ(port->reg_window, nullptr);
    EXPECT_FALSE(iomem_claimed(window_phys, 8));
}

TEST_F(MemoryPorts, SpacedMem8RegionCoversEightSpacedRegisters) {
    dm.place_mmio_uart(window_phys, 2, UartModel::ns16550a);
    ASSERT_TRUE(dm.load("nr_uarts=8"));
    uart_port templ = mem_template(access_mem8, window_phys, 2, map_on_request);
    ASSERT_EQ(dm.register_port(templ), 4);
    EXPECT_EQ(dm.slot(4).port.uart_type, type_16550a);
    // With reg_shift 2 the eight registers sit 4 bytes apart, so the claim is 8 << 2 = 32 bytes.
    EXPECT_TRUE(iomem_claimed(window_phys, 32));
}

// The wide-window board decodes a whole 1 MiB; its UART registers are reached by port I/O.
TEST_F(MemoryPorts, WideWindowClaimsItsMegabyteAndTalksThroughPortIo) {
    dm.place_pc_uart(0x100, UartModel::ns16550a, 5);
    ASSERT_TRUE(dm.load("nr_uarts=8"));
    // The 1 MiB window at 0xfd000000 is what gets claimed, while every register access goes
    // through io_base 0x100.
    uart_port templ = mem_template(access_wide_window, 0xfd000000, 0, 0);
    templ.io_base = 0x100;
    ASSERT_EQ(dm.register_port(templ), 4);
    EXPECT_EQ(dm.slot(4).port.uart_type, type_16550a);
    EXPECT_TRUE(iomem_claimed(0xfd000000, 0x100000));
    EXPECT_EQ(dm.proc_ioports(), "") << "no I/O ports are claimed for it";
}

TEST_F(MemoryPorts, Mem8QuirkBoardIsDetectedWithoutEverSeeingIerBit6) {
    auto& chip = dm.add_chip(UartModel::ns16550a);
    auto& board = dm.place<sim::hw::IirWordBoard>(dm.machine.bus(), dm.machine.interrupt_controller(), chip,
                                                  window_phys, sim::hw::InterruptWiring::none());
    ASSERT_TRUE(dm.load("nr_uarts=8"));
    uart_port templ = mem_template(access_mem8_quirk, window_phys, 0, 0);
    // No map_on_request in the flags, so the test maps the window itself; the driver must use it
    // as given and claim nothing.
    templ.reg_window = static_cast<unsigned char*>(dm.machine.mappings().map(window_phys, 8));
    ASSERT_EQ(dm.register_port(templ), 4);
    EXPECT_EQ(dm.slot(4).port.uart_type, type_16550a);
    // The board stays usable, so detection found the 16550A without reading IER bit 6.
    EXPECT_FALSE(board.hung());
    EXPECT_FALSE(iomem_claimed(window_phys, 8)) << "this kind claims nothing";
}

// Memory-mapped parts have no RSA ports; an RSA address that happens to equal their io_base
// must not send the driver below their window.
TEST_F(MemoryPorts, Mem32PortIsNeverProbedAsAnRsaBoard) {
    dm.place_mmio_uart(window_phys, 2, UartModel::ns16550a);
    // probe_rsa=0 supplies an RSA address equal to the template's io_base of 0.
    ASSERT_TRUE(dm.load("nr_uarts=8 probe_rsa=0"));
    uart_port templ = mem_template(access_mem32, window_phys, 2, 0);
    templ.reg_window = static_cast<unsigned char*>(dm.machine.mappings().map(window_phys, 32));
    dm.start_trace();
    ASSERT_EQ(dm.register_port(templ), 4);
    EXPECT_EQ(dm.slot(4).port.uart_type, type_16550a);
    // Each traced access must fall inside [window_phys, window_phys + 32), so no access lands
    // below the window as an RSA probe would.
    for (const sim::hw::BusAccess& access : dm.machine.bus().trace()) {
        EXPECT_GE(access.address, window_phys);
        EXPECT_LT(access.address, window_phys + 32);
    }
}

TEST_F(MemoryPorts, Mem8WithoutAMappedWindowIsNotProbed) {
    dm.place_mmio_uart(window_phys, 0, UartModel::ns16550a);
    ASSERT_TRUE(dm.load("nr_uarts=8"));
    dm.start_trace();
    // Neither a mapped window nor map_on_request: the empty trace shows detection never touched a
    // register.
    uart_port templ = mem_template(access_mem8, window_phys, 0, 0);  // the caller forgot the mapping
    ASSERT_EQ(dm.register_port(templ), 4);
    EXPECT_EQ(dm.slot(4).port.uart_type, type_unknown);
    EXPECT_TRUE(dm.machine.bus().trace().empty());
    EXPECT_FALSE(iomem_claimed(window_phys, 8));
}

TEST_F(MemoryPorts, Mem8PortsCanNeverHoldAnRsaRegion) {
    ASSERT_TRUE(dm.load());
    // The routine is fetched by name so it can be called on a hand-built record without
    // registering a port.
    auto request_rsa =
        dm.function<decltype(::serial8250_request_rsa_resource)>("serial8250_request_rsa_resource");
    serial8250_uart up{};
    up.port.access_kind = access_mem8;
    up.port.reg_window_phys = window_phys;
    // Only mem8 is refused with -inval; the other memory kinds return 0 yet claim no I/O ports, as
    // the empty /proc listing shows.
    EXPECT_EQ(request_rsa(&up), -kerr::inval);
    for (std::uint8_t kind : {access_mem32, access_wide_window, access_mem8_quirk}) {
        up.port.access_kind = kind;
        EXPECT_EQ(request_rsa(&up), 0) << unsigned{kind};
    }
    EXPECT_EQ(dm.proc_ioports(), "");
}

}  // namespace
}  // namespace driver_test
