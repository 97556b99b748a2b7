// The platform bus: device life and reference counts, binding by name with probe and remove,
// the driver name during probe, the sleep passes, board devices, and injected failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/serial/kernel/platform_device.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/platform/board_devices.h"

namespace sim::kernel {
namespace {

using ::testing::ElementsAre;

// failing_suspend names the one bus_id whose suspend returns suspend_result. Every probe returns
// probe_result.
struct DriverLog {
    std::vector<std::string> events;
    int probe_result = 0;
    int suspend_result = 0;
    std::string failing_suspend;
};
// The driver callbacks are plain function pointers with no context, so they reach the fixture's
// log through this global.
DriverLog* driver_log = nullptr;

int log_probe(platform_device* pdev) {
    // dev_driver_string reports the bound driver's name here, during probe, and "platform" once
    // unbound.
    driver_log->events.push_back(std::string("probe ") + pdev->dev.bus_id + " as " +
                                 dev_driver_string(&pdev->dev));
    return driver_log->probe_result;
}
int log_remove(platform_device* pdev) {
    driver_log->events.push_back(std::string("remove ") + pdev->dev.bus_id);
    return 0;
}
int log_suspend(platform_device* pdev, pm_message_t) {
    driver_log->events.push_back(std::string("suspend ") + pdev->dev.bus_id);
    return driver_log->failing_suspend == pdev->dev.bus_id ? driver_log->suspend_result : 0;
}
int log_resume(platform_device* pdev) {
    driver_log->events.push_back(std::string("resume ") + pdev->dev.bus_id);
    return 0;
}

// The constructor points driver_log at log before any test code runs, and the destructor clears
// it.
class PlatformTest : public ::testing::Test {
protected:
    PlatformTest() { driver_log = &log; }
    ~PlatformTest() override { driver_log = nullptr; }

    // EXPECT rather than ASSERT is used, so the device is returned even if adding it failed.
    platform_device* add_device(const char* name, int id) {
        platform_device* pdev = platform_device_alloc(name, id);
        EXPECT_NE(pdev, nullptr);
        EXPECT_EQ(platform_device_add(pdev), 0);
        return pdev;
    }

    Machine machine;
    DriverLog log;
    // The driver matches devices whose name is "serial8250".
    platform_driver driver{log_probe,   log_remove, nullptr,
                           log_suspend, log_resume, device_driver{"serial8250", nullptr}};
};

// Id -1 gives the bare name, and any other id adds ".id". The references go: 1 after alloc, 2
// after add, 1 after del, and put drops the last one. unregister does del and put together.
TEST_F(PlatformTest, DevicesAreNamedAndCounted) {
    platform_device* legacy = platform_device_alloc("serial8250", -1);
    platform_device* board = platform_device_alloc("serial8250", 3);
    EXPECT_STREQ(legacy->dev.bus_id, "serial8250");
    EXPECT_STREQ(board->dev.bus_id, "serial8250.3");
    EXPECT_EQ(machine.platform().references(legacy), 1);
    ASSERT_EQ(platform_device_add(legacy), 0);
    EXPECT_EQ(machine.platform().references(legacy), 2);
    platform_device_del(legacy);
    EXPECT_EQ(machine.platform().references(legacy), 1);
    EXPECT_TRUE(machine.platform().is_live(legacy));
    platform_device_put(legacy);
    EXPECT_FALSE(machine.platform().is_live(legacy));
    ASSERT_EQ(platform_device_add(board), 0);
    platform_device_unregister(board);
    EXPECT_FALSE(machine.platform().is_live(board));
    EXPECT_TRUE(machine.platform().devices().empty());
}

TEST_F(PlatformTest, ADeviceNameIsTakenOnce) {
    add_device("serial8250", -1);
    platform_device* again = platform_device_alloc("serial8250", -1);
    // The name is already taken, so the add fails. The put then frees the device that was never
    // added.
    EXPECT_EQ(platform_device_add(again), -kerr::exist);
    platform_device_put(again);
}

TEST_F(PlatformTest, RegistrationProbesEveryMatchingDeviceAndUnregistrationRemovesThem) {
    add_device("serial8250", -1);
    add_device("other", -1);
    add_device("serial8250", 1);
    // Registration probes the matching devices already present in the order they were added and
    // skips "other".
    ASSERT_EQ(platform_driver_register(&driver), 0);
    // A device added later is probed at once.
    platform_device* late = add_device("serial8250", 2);
    EXPECT_THAT(log.events, ElementsAre("probe serial8250 as serial8250", "probe serial8250.1 as serial8250",
                                        "probe serial8250.2 as serial8250"));
    EXPECT_STREQ(dev_driver_string(&late->dev), "serial8250");
    log.events.clear();
    platform_driver_unregister(&driver);
    // Unregistering removes them newest first. The devices stay on the bus, all four of them.
    EXPECT_THAT(log.events, ElementsAre("remove serial8250.2", "remove serial8250.1", "remove serial8250"));
    EXPECT_STREQ(dev_driver_string(&late->dev), "platform");
    EXPECT_EQ(machine.platform().devices().size(), 4u);
}

TEST_F(PlatformTest, ARefusingProbeLeavesTheDeviceUnbound) {
    platform_device* pdev = add_device("serial8250", -1);
    // A -nodev refusal is silent. The -io refusal below is logged. Either way the device stays
    // unbound, so unregistering calls no remove.
    log.probe_result = -kerr::nodev;
    ASSERT_EQ(platform_driver_register(&driver), 0);
    EXPECT_EQ(pdev->dev.driver, nullptr);
    EXPECT_FALSE(machine.log().contains("probe of"));
    platform_driver_unregister(&driver);
    log.probe_result = -kerr::io;
    ASSERT_EQ(platform_driver_register(&driver), 0);
    EXPECT_TRUE(machine.log().contains("serial8250: probe of serial8250 failed with error -5"));
    log.events.clear();
    platform_driver_unregister(&driver);
    EXPECT_TRUE(log.events.empty());
}

TEST_F(PlatformTest, DeletingABoundDeviceRemovesItFirst) {
    ASSERT_EQ(platform_driver_register(&driver), 0);
    platform_device* pdev = add_device("serial8250", 4);
    log.events.clear();
    // Unregistering a bound device calls remove before the device goes.
    platform_device_unregister(pdev);
    EXPECT_THAT(log.events, ElementsAre("remove serial8250.4"));
    platform_driver_unregister(&driver);
}

TEST_F(PlatformTest, SuspendAndResumeBoundDevices) {
    add_device("serial8250", -1);
    add_device("serial8250", 1);
    add_device("other", -1);
    ASSERT_EQ(platform_driver_register(&driver), 0);
    log.events.clear();
    EXPECT_EQ(machine.suspend_devices(), 0);
    machine.resume_devices();
    // Devices suspend newest first and resume in the opposite order. The unbound "other" is
    // skipped.
    EXPECT_THAT(log.events, ElementsAre("suspend serial8250.1", "suspend serial8250", "resume serial8250",
                                        "resume serial8250.1"));
    // A failing suspend wakes the ones already asleep and reports its error.
    log.events.clear();
    log.failing_suspend = "serial8250";
    log.suspend_result = -kerr::busy;
    EXPECT_EQ(machine.suspend_devices(), -kerr::busy);
    // serial8250.1 was suspended before serial8250 failed, so only it is resumed, and the failing
    // error is returned.
    EXPECT_THAT(log.events, ElementsAre("suspend serial8250.1", "suspend serial8250", "resume serial8250.1"));
    platform_driver_unregister(&driver);
}

TEST_F(PlatformTest, BoardDevicesCarryTheirPortEntries) {
    platform_port_entry ports[2]{};
    ports[0].io_base = 0x1000;
    ports[0].irq_line = 10;
    ports[0].uart_clock_hz = 1843200;
    ports[0].port_flags = 0x40;
    ports[1] = ports[0];
    ports[1].io_base = 0x1008;
    const Result<platform_device*> board = add_serial8250_board(machine, 7, ports);
    ASSERT_TRUE(board) << board.error().number;
    EXPECT_STREQ((*board)->dev.bus_id, "serial8250.7");
    // platform_data is not the caller's array: it holds an extra, zeroed entry after the two
    // given.
    const auto* entries = static_cast<const platform_port_entry*>((*board)->dev.platform_data);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries[0].io_base, 0x1000u);
    EXPECT_EQ(entries[1].io_base, 0x1008u);
    EXPECT_EQ(entries[2].port_flags, 0u);  // the closing entry
    ASSERT_EQ(platform_driver_register(&driver), 0);
    log.events.clear();
    remove_board_device(machine, *board);
    EXPECT_THAT(log.events, ElementsAre("remove serial8250.7"));
    EXPECT_FALSE(machine.platform().is_live(*board));
    platform_driver_unregister(&driver);
}

TEST_F(PlatformTest, InjectedFailures) {
    // fail_next affects only the next call. The alloc straight after it succeeds.
    machine.faults().fail_next(FaultPoint::platform_device_alloc);
    EXPECT_EQ(platform_device_alloc("serial8250", -1), nullptr);
    platform_device* pdev = platform_device_alloc("serial8250", -1);
    ASSERT_NE(pdev, nullptr);
    machine.faults().fail_next(FaultPoint::platform_device_add, -kerr::nomem);
    // A failed add leaves no device on the bus, and the same device can be added again.
    EXPECT_EQ(platform_device_add(pdev), -kerr::nomem);
    EXPECT_TRUE(machine.platform().devices().empty());
    EXPECT_EQ(platform_device_add(pdev), 0);
    // Only the second register call fails. A failed registration probes nothing and binds nothing.
    machine.faults().fail_nth(FaultPoint::platform_driver_register, 2, -kerr::inval);
    EXPECT_EQ(platform_driver_register(&driver), 0);
    platform_driver_unregister(&driver);
    log.events.clear();
    EXPECT_EQ(platform_driver_register(&driver), -kerr::inval);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(pdev->dev.driver, nullptr);
    EXPECT_EQ(platform_driver_register(&driver), 0);
    platform_driver_unregister(&driver);
    platform_device_unregister(pdev);
}

TEST_F(PlatformTest, CallsWithForeignDevicesAreRefused) {
    // stray did not come from platform_device_alloc, so add refuses it and put only logs the
    // refusal.
    platform_device stray{};
    EXPECT_EQ(platform_device_add(&stray), -kerr::inval);
    platform_device_put(&stray);
    EXPECT_TRUE(machine.log().contains("is not a live platform device"));
}

}  // namespace
}  // namespace sim::kernel
