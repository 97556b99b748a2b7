// Every call of every kernel service that can fail, failed in turn, in each step of a machine's
// life with the driver: loading with board devices and an RSA probe, a board device probed
// later, several ports opened, a transfer, closing, the board device removed, unloading. After
// each failure the lab carries on, then tears everything down; the machine must be left with
// nothing of the driver: no regions, handlers, timers, mappings, devices, drivers or ports.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/kernel/base/faults.h"
#include "tests/lab/lab_fixture.h"

namespace lab {
namespace {

using sim::kernel::FaultPoint;

// The hardware, and a board device the driver finds when it loads (a four-port card on a
// shared edge line, a memory-mapped chip on a level line, an RSA board); a second board device
// comes later. The lab's own platform calls in a step are failed like the driver's.
constexpr std::string_view hardware =
    "board add rsa io=0x108 irq=5 name=rsa0\n"
    "board add fourport io=0x1a0 irq=9 names=ast0,ast1,ast2,ast3 name=ast\n"
    "board add mmio phys=0xfe000000 shift=2 width=4 chip=16550A irq=12 trigger=level name=soc\n"
    "board add mmio phys=0xfe100000 chip=16C950 irq=12 trigger=level name=late\n"
    "cable com1 com2\n"
    "cable ast1 ast2\n"
    "platform add serial8250 ast soc rsa0\n";

struct Step {
    std::string name;
    std::vector<std::string> lines;
};

// A machine's life with the driver, in order.
const std::array<Step, 7> steps{{
    {"load", {"insmod 8250 nr_uarts=12 probe_rsa=0x108"}},
    {"board_probe", {"platform add serial8250 late"}},
    {"open",
     {"open ttyS0", "open ttyS1", "open ttyS5", "open ttyS6", "open ttyS8", "open ttyS9", "open ttyS10"}},
    {"transfer", {"transfer ttyS0 ttyS1 size=64", "transfer ttyS5 ttyS6 size=64"}},
    {"close",
     {"close ttyS0", "close ttyS1", "close ttyS5", "close ttyS6", "close ttyS8", "close ttyS9",
      "close ttyS10"}},
    {"board_removal", {"platform remove serial8250.1"}},
    {"unload", {"rmmod 8250"}},
}};

constexpr std::array<FaultPoint, sim::kernel::fault_point_count> services{
    FaultPoint::platform_device_alloc,
    FaultPoint::platform_device_add,
    FaultPoint::platform_driver_register,
    FaultPoint::request_region,
    FaultPoint::ioremap,
    FaultPoint::request_irq,
    FaultPoint::uart_add_one_port,
    FaultPoint::allocation,
};

constexpr std::array<const char*, sim::kernel::fault_point_count> service_names{
    "device-alloc", "device-add",  "driver-register", "region",
    "mapping",      "request-irq", "add-port",        "allocation",
};

class FaultSweepCheck : public testing::LabTest {
protected:
    sim::kernel::Machine& kernel_machine() { return lab.machine().kernel_machine(); }

    // The steps from `first` on; refused lines are expected once something failed. Fault plans
    // end with the first of them.
    void finish_tolerantly(std::size_t first) {
        for (std::size_t index = first; index < steps.size(); ++index) {
            for (const auto& line : steps[index].lines) session.run_line(line, Location{"sweep", 0});
            kernel_machine().faults().clear_all();
        }
        // Whatever a failure kept from being undone by the steps themselves.
        std::vector<unsigned> open;
        for (const auto& [line, file] : lab.machine().open_files()) open.push_back(line);
        for (unsigned line : open) run(fmt::format("close ttyS{}", line));
        std::vector<std::string> devices;
        for (const auto& device : lab.machine().board_devices()) devices.push_back(device.bus_id);
        for (const auto& device : devices) run("platform remove " + device);
        if (kernel_machine().modules().loaded("8250")) run("rmmod 8250");
    }

    // What the driver may have left behind, one line each; empty when clean.
    std::string leftovers() {
        std::string found;
        sim::kernel::Machine& machine = kernel_machine();
        for (const auto& region : machine.ioports().regions())
            found += fmt::format("I/O region {:#x} {}\n", region.start, region.name);
        for (const auto& region : machine.iomem().regions())
            found += fmt::format("memory region {:#x} {}\n", region.start, region.name);
        for (unsigned line : machine.interrupts().active_lines())
            found += fmt::format("handler on irq {}\n", line);
        if (machine.timers().pending_count() != 0)
            found += fmt::format("{} pending timers\n", machine.timers().pending_count());
        if (machine.mappings().count() != 0)
            found += fmt::format("{} mappings\n", machine.mappings().count());
        if (machine.platform().live_devices() != 0)
            found += fmt::format("{} platform devices\n", machine.platform().live_devices());
        if (!machine.platform().drivers().empty()) found += "a platform driver\n";
        if (lab.machine().serial_core().driver_for_major(4) != nullptr) found += "the tty driver\n";
        for (const auto& record : machine.log().records()) {
            const std::string& text = record.text;
            if (text.find("still in place") != std::string::npos ||
                text.find("behind") != std::string::npos || text.find("BUG") != std::string::npos ||
                text.find("WARNING") != std::string::npos) {
                found += "log: " + text + "\n";
            }
        }
        return found;
    }
};

class FaultSweep : public FaultSweepCheck, public ::testing::WithParamInterface<std::size_t> {
protected:
    const Step& step() const { return steps[GetParam()]; }

    // A fresh machine with the hardware placed and the steps before this one done, all sound.
    void start() {
        run("machine pc");
        run(hardware);
        for (std::size_t index = 0; index < GetParam(); ++index) {
            for (const auto& line : steps[index].lines) run(line);
        }
        captured.output.clear();
    }
};

TEST_P(FaultSweep, EveryFailedCallLeavesNothingBehind) {
    // A sound run counts the calls this step makes of each service.
    start();
    std::array<unsigned, services.size()> before{};
    for (std::size_t s = 0; s < services.size(); ++s)
        before[s] = kernel_machine().faults().calls(services[s]);
    for (const auto& line : step().lines) run(line);
    std::array<unsigned, services.size()> calls{};
    for (std::size_t s = 0; s < services.size(); ++s)
        calls[s] = kernel_machine().faults().calls(services[s]) - before[s];
    kernel_machine().faults().clear_all();

    unsigned runs = 0;
    for (std::size_t s = 0; s < services.size(); ++s) {
        for (unsigned nth = 1; nth <= calls[s]; ++nth) {
            SCOPED_TRACE(fmt::format("{}: call {} of {} failed", service_names[s], nth, calls[s]));
            start();
            kernel_machine().faults().fail_nth(services[s], nth);
            finish_tolerantly(GetParam());
            EXPECT_EQ(kernel_machine().faults().failures(services[s]), 1u) << "the call was made and failed";
            EXPECT_EQ(leftovers(), "");
            ++runs;
        }
    }
    RecordProperty("failed_calls", static_cast<int>(runs));
    std::printf("%s: %u failed calls, all clean\n", step().name.c_str(), runs);
}

// The check must see what a loaded driver with an open port holds, or a clean sweep proves
// nothing.
TEST_F(FaultSweepCheck, SeesEverythingADriverHolds) {
    run("machine pc");
    run(hardware);
    run("insmod 8250 nr_uarts=12 probe_rsa=0x108\nplatform add serial8250 late\nopen ttyS0\nopen ttyS8");
    const std::string held = leftovers();
    for (const char* thing : {"I/O region 0x3f8 serial", "I/O region 0x100 serial-rsa",
                              "memory region 0xfe100000", "handler on irq 4", "handler on irq 12",
                              "platform devices", "a platform driver", "the tty driver"}) {
        EXPECT_NE(held.find(thing), std::string::npos) << thing << " not seen in:\n" << held;
    }
    run("close ttyS0\nclose ttyS8\nplatform remove serial8250.1\nplatform remove serial8250.0\nrmmod 8250");
    EXPECT_EQ(leftovers(), "");
}

// Every service failing now and then, drawn from a seed, through the whole life at once.
TEST_F(FaultSweepCheck, RandomFailuresThroughoutLeaveNothingBehind) {
    unsigned failures = 0;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        run("machine pc");
        run(hardware);
        for (std::size_t s = 0; s < services.size(); ++s)
            kernel_machine().faults().fail_randomly(services[s], 0.1,
                                                    seed * 16 + static_cast<std::uint32_t>(s));
        for (const auto& step : steps) {
            for (const auto& line : step.lines) session.run_line(line, Location{"random", 0});
        }
        for (const FaultPoint service : services) failures += kernel_machine().faults().failures(service);
        kernel_machine().faults().clear_all();
        finish_tolerantly(steps.size());
        EXPECT_EQ(leftovers(), "");
    }
    EXPECT_GT(failures, 40u) << "the seeds failed calls";
    std::printf("random: %u failed calls over 40 seeds, all clean\n", failures);
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultSweep, ::testing::Range<std::size_t>(0, steps.size()),
                         [](const auto& info) { return steps[info.param].name; });

}  // namespace
}  // namespace lab
