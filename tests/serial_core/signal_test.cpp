// A signal for the process (the lab's Ctrl-C) ends every sleep of the serial core at the
// instant it came, with -EINTR, as an interruptible sleep does; the machine runs no further.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "drivers/serial/kernel/errors.h"
#include "tests/serial_core/serial_core_fixture.h"

namespace serial_core_test {
namespace {

using namespace std::chrono_literals;
using sim::kernel::FileHandle;
using sim::kernel::OpenMode;
using sim::kernel::SerialCore;

constexpr sim::hw::Duration signal_after = 5ms;

struct Sleep {
    std::string name;
    // Sets the port up so that the call sleeps, then makes it; its error number.
    std::function<int(SerialCore&, StubUart&, FileHandle)> call;
};

void PrintTo(const Sleep& sleep, std::ostream* out) { *out << sleep.name; }

class ProcessSignalTest : public SerialCoreFixture, public ::testing::WithParamInterface<Sleep> {
protected:
    ProcessSignalTest() { machine.set_signal_source(&pending); }
    std::atomic<bool> pending{false};
};

TEST_P(ProcessSignalTest, EndsTheSleepAtTheInstantWithEintr) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_raw("ttyS0");
    machine.events().schedule_after(signal_after, [this] { pending = true; });
    const auto start = machine.now();
    EXPECT_EQ(GetParam().call(core, stub, file), -kerr::intr);
    EXPECT_EQ(machine.now() - start, signal_after);
    // Taken back, the port works as before.
    pending = false;
    machine.run_for(1ms);
    EXPECT_TRUE(core.poll(file).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Sleeps, ProcessSignalTest,
    ::testing::Values(
        Sleep{"read",
              [](SerialCore& core, StubUart&, FileHandle file) {
                  return core.read(file, {.max = 10, .min = 10, .limit = 10s}).error().number;
              }},
        Sleep{"write",
              [](SerialCore& core, StubUart&, FileHandle file) {
                  EXPECT_EQ(core.flow(file, sim::kernel::FlowAction::stop_output).error().number, 0);
                  const std::vector<unsigned char> bytes(5000, 'b');
                  const auto first = core.write(file, bytes, 1ms);  // fills the ring, then sleeps
                  return first.ok() ? core.write(file, bytes, 10s).error().number : 0;
              }},
        Sleep{"drain",
              [](SerialCore& core, StubUart&, FileHandle file) {
                  EXPECT_EQ(core.flow(file, sim::kernel::FlowAction::stop_output).error().number, 0);
                  const std::vector<unsigned char> bytes(10, 'b');
                  if (!core.write(file, bytes).ok()) return 0;
                  return core.drain(file, 10s).error().number;
              }},
        Sleep{"wait_modem_change",
              [](SerialCore& core, StubUart&, FileHandle file) {
                  return core.wait_modem_change(file, TIOCM_DSR, 10s).error().number;
              }},
        Sleep{"send_break", [](SerialCore& core, StubUart&,
                               FileHandle file) { return core.send_break(file, 10s).error().number; }},
        Sleep{"open waiting for carrier", [](SerialCore& core, StubUart& stub, FileHandle file) {
                  ktermios settings = *core.get_termios(file);
                  settings.c_cflag &= ~CLOCAL;
                  EXPECT_EQ(core.set_termios(file, settings).error().number, 0);
                  stub.modem_status = TIOCM_CTS;  // no carrier
                  return core.open("ttyS0", OpenMode::blocking, 10s).error().number;
              }}));

// The break a signal cut short is ended all the same.
TEST_F(ProcessSignalTest, BreakCutShortIsEnded) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_raw("ttyS0");
    machine.events().schedule_after(signal_after, [this] { pending = true; });
    EXPECT_EQ(core.send_break(file, 10s).error().number, -kerr::intr);
    ASSERT_NE(stub.last("break_ctl"), nullptr);
    EXPECT_EQ(stub.last("break_ctl")->argument, 0);
}

// The run loops stop where the signal came, not at their target.
TEST_F(ProcessSignalTest, RunLoopsStopAtTheSignal) {
    machine.events().schedule_after(signal_after, [this] { pending = true; });
    const auto start = machine.now();
    machine.run_for(10s);
    EXPECT_EQ(machine.now() - start, signal_after);
    EXPECT_FALSE(machine.run_until([] { return false; }, 10s));
    EXPECT_EQ(machine.now() - start, signal_after);
    pending = false;
    machine.run_for(10s);
    EXPECT_EQ(machine.now() - start, signal_after + 10s);
}

}  // namespace
}  // namespace serial_core_test
