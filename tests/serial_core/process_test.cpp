// The process side: opening and closing ttyS devices, reading, writing and polling.
#include <gtest/gtest.h>

#include <ostream>

#include <numeric>

#include "drivers/serial/kernel/errors.h"
#include "tests/serial_core/serial_core_fixture.h"

namespace serial_core_test {
namespace {

using sim::kernel::FileHandle;
using sim::kernel::OpenMode;
using sim::kernel::ReadRequest;
using sim::kernel::ReadResult;
using namespace std::chrono_literals;

using OpenCloseTest = SerialCoreFixture;

// The stub logs every driver call in order, with its argument and whether the port lock was held.
// So this test pins down the first open: power state 0 first, then startup and set_termios outside
// the lock, then set_mctrl inside it. The default cflag has CLOCAL and neither CRTSCTS nor DSR
// flow, which is why core_state flags come out as 0.
TEST_F(OpenCloseTest, FirstOpenStartsAppliesDefaultsAndRaisesLines) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_ok("ttyS0");
    const std::vector<std::string> expected{"pm", "startup", "set_termios", "set_mctrl"};
    EXPECT_EQ(stub.names(), expected);
    EXPECT_EQ(stub.calls[0].argument, 0) << "powered up before startup";
    EXPECT_FALSE(stub.calls[1].port_lock_held) << "startup may sleep";
    EXPECT_FALSE(stub.calls[2].port_lock_held);
    EXPECT_EQ(stub.calls[2].argument, static_cast<long>(B9600 | CS8 | CREAD | HUPCL | CLOCAL));
    EXPECT_TRUE(stub.calls[3].port_lock_held);
    EXPECT_EQ(stub.calls[3].argument, static_cast<long>(TIOCM_DTR | TIOCM_RTS));
    ASSERT_NE(stub.port()->core_state, nullptr);
    EXPECT_NE(stub.port()->core_state->tty, nullptr);
    EXPECT_EQ(stub.port()->core_state->flags, 0u) << "CLOCAL, no CRTSCTS, no DSR flow";
    EXPECT_EQ(stub.port()->fifo_timeout, 9u) << "the driver's settings took the timeout";

    // These are the defaults read back through the handle: ICRNL|IXON input, OPOST|ONLCR output
    // and VMIN 1. VSTOP is 0x13, the same byte IXOFF sends in IxoffSendsStopAndStart.
    const auto settings = core.get_termios(file);
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(settings->c_iflag, ICRNL | IXON);
    EXPECT_EQ(settings->c_oflag, OPOST | ONLCR);
    EXPECT_EQ(settings->c_cc[VMIN], 1);
    EXPECT_EQ(settings->c_cc[VSTOP], 0x13);
}

// "ttyS0" and "/dev/ttyS0" reach the same port, so startup runs only once. Only the close that
// leaves no file open shuts the port down.
TEST_F(OpenCloseTest, SecondOpenSharesThePortAndOnlyTheLastCloseShutsDown) {
    StubUart& stub = add_port(0);
    const FileHandle first = open_ok("ttyS0");
    const FileHandle second = open_ok("/dev/ttyS0");
    EXPECT_EQ(stub.count("startup"), 1u);
    // Every call in these tests returns a result whose error().number is 0 on success and a
    // negative kernel error otherwise.
    EXPECT_EQ(core.close(first).error().number, 0);
    EXPECT_EQ(stub.count("shutdown"), 0u);
    // Clearing the log drops the first open's and the first close's calls, so the expected list
    // below starts at the last close.
    stub.calls.clear();
    EXPECT_EQ(core.close(second).error().number, 0);
    // The last close runs in this order: wait for tx_empty, stop_rx under the lock, tx_empty
    // again, set_mctrl(0) because HUPCL is set, shutdown, then pm with 3. A failed startup also
    // leaves pm at 3.
    const std::vector<std::string> expected{"tx_empty", "stop_rx", "tx_empty", "set_mctrl", "shutdown", "pm"};
    EXPECT_EQ(stub.names(), expected);
    EXPECT_TRUE(stub.calls[1].port_lock_held);
    EXPECT_EQ(stub.calls[3].argument, 0) << "HUPCL drops DTR and RTS before shutdown";
    EXPECT_EQ(stub.calls[5].argument, 3);
    EXPECT_EQ(stub.port()->core_state, nullptr);
    EXPECT_EQ(core.close(second).error().number, -kerr::badf) << "a closed handle is gone";
}

// HUPCL cleared through set_termios is still in force at close. Close then makes no set_mctrl
// call, so modem_ctrl keeps the DTR and RTS that the open raised.
TEST_F(OpenCloseTest, WithoutHupclTheLinesStayUp) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_ok("ttyS0");
    ktermios settings = *core.get_termios(file);
    settings.c_cflag &= ~HUPCL;
    ASSERT_EQ(core.set_termios(file, settings).error().number, 0);
    stub.calls.clear();
    ASSERT_EQ(core.close(file).error().number, 0);
    EXPECT_EQ(stub.count("set_mctrl"), 0u);
    EXPECT_EQ(stub.port()->modem_ctrl & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
}

// Each row gives a name for the generated test, a device string passed to open as it stands, and
// the negative error expected back.
struct OpenErrorCase {
    const char* name;
    const char* device;
    int error;
    friend std::ostream& operator<<(std::ostream& out, const OpenErrorCase& c) { return out << c.name; }
};

class OpenErrorTest : public SerialCoreFixture, public ::testing::WithParamInterface<OpenErrorCase> {};

// Only port 0 exists. ttyS1 is a well-formed name with no port behind it (nxio). ttyS32 and
// ttyS192 lie outside the driver's range (nodev). A name that is not "ttyS" plus a plain decimal,
// with no sign, leading zero or trailing text, is not found (noent).
TEST_P(OpenErrorTest, RefusedWithTheKernelsError) {
    add_port(0);
    EXPECT_EQ(core.open(GetParam().device).error().number, GetParam().error);
}

// The last argument builds each instance's name from its row, giving names such as
// Names/OpenErrorTest.RefusedWithTheKernelsError/LeadingZero.
INSTANTIATE_TEST_SUITE_P(Names, OpenErrorTest,
                         ::testing::Values(OpenErrorCase{"NoPortAdded", "ttyS1", -kerr::nxio},
                                           OpenErrorCase{"BeyondTheDriversLines", "ttyS32", -kerr::nodev},
                                           OpenErrorCase{"BeyondTheMajor", "ttyS192", -kerr::nodev},
                                           OpenErrorCase{"NotATtyS", "ttyUSB0", -kerr::noent},
                                           OpenErrorCase{"NoNumber", "ttyS", -kerr::noent},
                                           OpenErrorCase{"Signed", "ttyS-1", -kerr::noent},
                                           OpenErrorCase{"LeadingZero", "ttyS01", -kerr::noent},
                                           OpenErrorCase{"Trailing", "ttyS0x", -kerr::noent}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the driver unregistered, nothing claims the major. The module loader is pointed at a folder
// that does not exist, so no module can be loaded and open fails with nodev. Registering again at
// the end leaves the fixture's driver as it found it.
TEST_F(OpenCloseTest, NoDriverForTheMajorIsNoDevice) {
    uart_unregister_driver(&driver);
    // The module loader is asked for char-major-4-64; no module folder, no module answers.
    machine.modules().set_module_dirs({testing::TempDir() + "/no-modules-here"});
    EXPECT_EQ(core.open("ttyS0").error().number, -kerr::nodev);
    ASSERT_EQ(uart_register_driver(&driver), 0);
}

// A failing startup makes open return that error and leaves no core_state. It never calls
// shutdown, yet pm still goes back to 3. After startup_result and the log are reset, the next open
// calls startup again instead of reusing anything from the failed attempt.
TEST_F(OpenCloseTest, StartupErrorFailsTheOpenAndLeavesNothingOpen) {
    StubUart& stub = add_port(0);
    stub.startup_result = -kerr::nodev;
    EXPECT_EQ(core.open("ttyS0").error().number, -kerr::nodev);
    EXPECT_EQ(stub.port()->core_state, nullptr);
    EXPECT_EQ(stub.count("shutdown"), 0u);
    EXPECT_EQ(stub.last("pm")->argument, 3);
    stub.startup_result = 0;
    stub.calls.clear();
    const FileHandle file = open_ok("ttyS0");
    EXPECT_EQ(stub.count("startup"), 1u) << "the next open starts afresh";
    EXPECT_EQ(core.close(file).error().number, 0);
}

// Port 2 is made by hand so that detected_type can be set to 0 before uart_add_one_port sees it.
// With that type, open succeeds without startup. Read, write and modem lines then fail with io and
// poll reports an error, but get_serial_info works. Close skips shutdown because nothing was
// started.
TEST_F(OpenCloseTest, UnknownTypeOpensButRefusesInputAndOutput) {
    StubUart& stub = make_port(2);
    stub.detected_type = 0;
    ASSERT_EQ(uart_add_one_port(&driver, stub.port()), 0);
    stub.calls.clear();
    const FileHandle file = open_ok("ttyS2", OpenMode::nonblocking);
    EXPECT_EQ(stub.count("startup"), 0u);
    EXPECT_EQ(core.read(file).error().number, -kerr::io);
    EXPECT_EQ(core.write(file, std::vector<unsigned char>{1}).error().number, -kerr::io);
    EXPECT_EQ(core.get_modem_lines(file).error().number, -kerr::io);
    EXPECT_TRUE(core.get_serial_info(file).ok()) << "so that setserial can name the type";
    EXPECT_TRUE(core.poll(file)->error);
    EXPECT_EQ(core.close(file).error().number, 0);
    EXPECT_EQ(stub.count("shutdown"), 0u);
}

// CRTSCTS, set during one open, survives the close. On the next open DSR and carrier are up but
// CTS is down. The core therefore sets state_cts_flow and marks the tty stopped with modem_stopped
// until CTS rises.
TEST_F(OpenCloseTest, CrtsctsWithoutCtsStopsOutputAtOpen) {
    StubUart& stub = add_port(0);
    FileHandle file = open_ok("ttyS0");
    ktermios settings = *core.get_termios(file);
    settings.c_cflag |= CRTSCTS;
    ASSERT_EQ(core.set_termios(file, settings).error().number, 0);
    ASSERT_EQ(core.close(file).error().number, 0);
    stub.modem_status = TIOCM_DSR | TIOCM_CAR;
    file = open_ok("ttyS0");
    EXPECT_EQ(stub.port()->core_state->flags, state_cts_flow) << "settings persist across opens";
    EXPECT_NE(stub.port()->core_state->tty->stopped_bits & modem_stopped, 0);
}

// CLOCAL is cleared and kept across the close, so a blocking open must wait for carrier. With no
// carrier, a 50 ms limit ends in intr and the port is closed again. A modem change raises carrier
// at 30 ms, so the second open returns between 30 and 40 ms with state_check_cd set. A nonblocking
// open on the now-open port succeeds as well.
TEST_F(OpenCloseTest, BlockingOpenWithoutClocalWaitsForCarrier) {
    StubUart& stub = add_port(0);
    FileHandle file = open_ok("ttyS0");
    ktermios settings = *core.get_termios(file);
    settings.c_cflag &= ~CLOCAL;
    ASSERT_EQ(core.set_termios(file, settings).error().number, 0);
    ASSERT_EQ(core.close(file).error().number, 0);

    stub.modem_status = TIOCM_CTS;  // no carrier
    EXPECT_EQ(core.open("ttyS0", OpenMode::blocking, 50ms).error().number, -kerr::intr);
    EXPECT_EQ(stub.port()->core_state, nullptr) << "the failed open closed the port again";

    machine.events().schedule_after(30ms, [&] { stub.modem_change(TIOCM_CTS | TIOCM_CAR); });
    const auto start = machine.now();
    auto opened = core.open("ttyS0", OpenMode::blocking, 1s);
    ASSERT_TRUE(opened.ok()) << opened.error().number;
    EXPECT_GE(machine.now() - start, 30ms);
    EXPECT_LT(machine.now() - start, 40ms);
    EXPECT_EQ(stub.port()->core_state->flags, state_check_cd);
    const FileHandle quick = open_ok("ttyS0", OpenMode::nonblocking);
    EXPECT_EQ(core.close(quick).error().number, 0);
    EXPECT_EQ(core.close(*opened).error().number, 0);
}

using ReadWriteTest = SerialCoreFixture;

// The 100 bytes 0..99 are queued at once, and start_tx is called with the port lock held.
// output_pending counts all 100 until drain. Drain returns only after the stub has sent them and
// tx_empty has been queried.
TEST_F(ReadWriteTest, WriteQueuesAndStartsTheTransmitterUnderTheLock) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_raw("ttyS0");
    stub.calls.clear();
    std::vector<unsigned char> bytes(100);
    std::iota(bytes.begin(), bytes.end(), 0);
    const auto written = core.write(file, bytes);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, 100u);
    const StubCall* start = stub.last("start_tx");
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->port_lock_held);
    EXPECT_EQ(*core.output_pending(file), 100u);
    ASSERT_EQ(core.drain(file).error().number, 0);
    EXPECT_EQ(stub.sent, bytes);
    EXPECT_EQ(*core.output_pending(file), 0u);
    EXPECT_GT(stub.count("tx_empty"), 0u) << "drain waits for the transmitter too";
}

// 10000 bytes are more than the 4096-place ring holds, so the blocking write must wait for room at
// least once. A write_wakeups(0) count above zero shows the transmit side woke the writer. The i*7
// pattern makes a reordered or dropped byte show up in the comparison.
TEST_F(ReadWriteTest, BlockingWriteLargerThanTheRingWaitsForRoom) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_raw("ttyS0");
    std::vector<unsigned char> bytes(10000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    const auto written = core.write(file, bytes, 5s);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, bytes.size());
    ASSERT_EQ(core.drain(file, 5s).error().number, 0);
    EXPECT_EQ(stub.sent, bytes);
    EXPECT_GT(core.write_wakeups(0), 0u);
}

// Output is stopped, so nothing leaves the ring. 5000 bytes fill 4095 places, the second write
// finds no room, and poll is not writable. Once output is started and 1 s has run, the stub has
// sent all 4095 and poll is writable again.
TEST_F(ReadWriteTest, NonBlockingWriteTakesWhatFitsThenWouldBlock) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_ok("ttyS0", OpenMode::nonblocking);
    ASSERT_EQ(core.flow(file, sim::kernel::FlowAction::stop_output).error().number, 0);
    const std::vector<unsigned char> bytes(5000, 'a');
    EXPECT_EQ(*core.write(file, bytes), 4095u) << "one place of the ring stays free";
    EXPECT_EQ(core.write(file, bytes).error().number, -kerr::again);
    EXPECT_FALSE(core.poll(file)->writable);
    EXPECT_TRUE(stub.sent.empty()) << "output is stopped";
    ASSERT_EQ(core.flow(file, sim::kernel::FlowAction::start_output).error().number, 0);
    machine.run_for(1s);
    EXPECT_EQ(stub.sent.size(), 4095u);
    EXPECT_TRUE(core.poll(file)->writable);
}

// This is the same full ring under a blocking open. A limited write that queued part reports that
// count. One that can queue nothing within 20 ms ends in intr.
TEST_F(ReadWriteTest, BlockingWriteThatNeverGetsRoomIsInterrupted) {
    add_port(0);
    const FileHandle file = open_ok("ttyS0");
    ASSERT_EQ(core.flow(file, sim::kernel::FlowAction::stop_output).error().number, 0);
    const std::vector<unsigned char> bytes(5000, 'b');
    EXPECT_EQ(*core.write(file, bytes, 20ms), 4095u) << "a partial write reports its part";
    EXPECT_EQ(core.write(file, bytes, 20ms).error().number, -kerr::intr);
}

TEST_F(ReadWriteTest, NonBlockingReadWithoutDataWouldBlock) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_raw("ttyS0", OpenMode::nonblocking);
    EXPECT_EQ(core.read(file).error().number, -kerr::again);
    EXPECT_FALSE(core.poll(file)->readable);
    // The stub's received bytes show up in poll and input_pending before any read, and the plain
    // read returns both.
    stub.receive({'h', 'i'});
    EXPECT_TRUE(core.poll(file)->readable);
    EXPECT_EQ(*core.input_pending(file), 2u);
    const auto got = core.read(file);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->bytes, (std::vector<unsigned char>{'h', 'i'}));
}

// The read has min 3 and max 10. The byte 'x' arrives at 5 ms, giving one byte; 'y' and 'z' arrive
// at 8 ms, making three. So the read returns at exactly 8 ms. The flags run in step with the
// bytes: the break flag on 'x', normal on the rest.
TEST_F(ReadWriteTest, BlockingReadWaitsForDataAndGivesItsFlags) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_raw("ttyS0");
    machine.events().schedule_after(5ms, [&] { stub.receive({'x'}, TTY_BREAK); });
    machine.events().schedule_after(8ms, [&] { stub.receive({'y', 'z'}); });
    const auto start = machine.now();
    const auto got = core.read(file, ReadRequest{.max = 10, .min = 3, .limit = 1s});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(machine.now() - start, 8ms) << "returns as soon as min bytes are there";
    EXPECT_EQ(got->bytes, (std::vector<unsigned char>{'x', 'y', 'z'}));
    EXPECT_EQ(got->flags, (std::vector<char>{TTY_BREAK, TTY_NORMAL, TTY_NORMAL}));
}

// A reader that keeps one buffer: each read empties it first, so nothing of the last read
// shows in the next, and an end of file or a refused read leaves it empty.
TEST_F(ReadWriteTest, ReadIntoTheCallersBufferHoldsOnlyThatRead) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_raw("ttyS0", OpenMode::nonblocking);
    ReadResult buffer;
    // All three bytes carry TTY_PARITY. The lone TTY_NORMAL after the second read therefore shows
    // the flags were replaced, not appended to.
    stub.receive({'a', 'b', 'c'}, TTY_PARITY);
    ASSERT_EQ(*core.read_into(file, ReadRequest{}, buffer), 3u);
    EXPECT_EQ(buffer.flags, (std::vector<char>{TTY_PARITY, TTY_PARITY, TTY_PARITY}));
    stub.receive({'d'});
    ASSERT_EQ(*core.read_into(file, ReadRequest{}, buffer), 1u);
    EXPECT_EQ(buffer.bytes, (std::vector<unsigned char>{'d'}));
    EXPECT_EQ(buffer.flags, (std::vector<char>{TTY_NORMAL}));
    EXPECT_EQ(core.read_into(file, ReadRequest{}, buffer).error().number, -kerr::again);
    EXPECT_TRUE(buffer.bytes.empty());
    EXPECT_TRUE(buffer.flags.empty());
}

// With nothing queued, a 10 ms limit ends in intr. With one byte queued and min 5, the limit
// returns the one byte instead of an error.
TEST_F(ReadWriteTest, BlockingReadLimitGivesPartOrInterrupted) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_raw("ttyS0");
    EXPECT_EQ(core.read(file, ReadRequest{.limit = 10ms}).error().number, -kerr::intr);
    stub.receive({'a'});
    const auto got = core.read(file, ReadRequest{.max = 10, .min = 5, .limit = 10ms});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->bytes, std::vector<unsigned char>{'a'});
}

// With CRTSCTS set, a 4000-byte burst pushes the read queue past its throttle mark. The core then
// drops RTS under the lock while keeping DTR. The extra 500 bytes still have to be kept. After the
// reader drains them, RTS is raised again, and exactly two set_mctrl calls mean one throttle and
// one unthrottle.
TEST_F(ReadWriteTest, ReaderFallingBehindThrottlesWithRtsAndUnthrottlesAfterReading) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_raw("ttyS0");
    ktermios settings = *core.get_termios(file);
    settings.c_cflag |= CRTSCTS;
    ASSERT_EQ(core.set_termios(file, settings).error().number, 0);
    stub.calls.clear();

    std::vector<unsigned char> burst(4000);
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<unsigned char>(i);
    stub.receive(burst);
    const StubCall* dropped = stub.last("set_mctrl");
    ASSERT_NE(dropped, nullptr) << "the read queue is nearly full";
    EXPECT_TRUE(dropped->port_lock_held);
    EXPECT_EQ(dropped->argument & TIOCM_RTS, 0);
    EXPECT_NE(dropped->argument & TIOCM_DTR, 0);
    stub.receive(std::vector<unsigned char>(500, 0xee));  // what the sender had in flight

    std::vector<unsigned char> all;
    // Each read takes up to 1000 bytes within 10 ms and must succeed. If a byte were lost, the
    // loop would hit an empty queue before 4500 and fail the assert on intr.
    while (all.size() < 4500) {
        const auto got = core.read(file, ReadRequest{.max = 1000, .limit = 10ms});
        ASSERT_TRUE(got.ok());
        all.insert(all.end(), got->bytes.begin(), got->bytes.end());
    }
    EXPECT_TRUE(std::equal(burst.begin(), burst.end(), all.begin())) << "nothing dropped";
    EXPECT_NE(stub.last("set_mctrl")->argument & TIOCM_RTS, 0) << "RTS is back";
    EXPECT_EQ(stub.count("set_mctrl"), 2u);
}

// With IXOFF, filling the read queue makes the core send 0x13 within 5 ms. Once the reader empties
// the queue, 0x11 follows.
TEST_F(ReadWriteTest, IxoffSendsStopAndStart) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_raw("ttyS0");
    ktermios settings = *core.get_termios(file);
    settings.c_iflag |= IXOFF;
    ASSERT_EQ(core.set_termios(file, settings).error().number, 0);
    stub.receive(std::vector<unsigned char>(4000, 'q'));
    machine.run_for(5ms);
    ASSERT_EQ(stub.sent, std::vector<unsigned char>{0x13});
    // The loop ends at the first read that fails. With a 1 ms limit, that is the first read to
    // find the queue empty.
    while (core.read(file, ReadRequest{.max = 4096, .limit = 1ms}).ok()) {
    }
    machine.run_for(5ms);
    EXPECT_EQ(stub.sent, (std::vector<unsigned char>{0x13, 0x11}));
}

// With CLOCAL cleared, carrier matters. A modem change at 1 ms without carrier hangs the tty up
// once. The core then drops DTR and RTS and shuts the port down on its own. After that, one file
// reads end of file, and the other gets io on write and hangup on poll. Closing both does not shut
// down a second time, and once carrier is back a new open runs startup again.
TEST_F(ReadWriteTest, CarrierLossHangsUpEveryFileOfTheLine) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_ok("ttyS0", OpenMode::nonblocking);
    ktermios settings = *core.get_termios(file);
    settings.c_cflag &= ~CLOCAL;
    ASSERT_EQ(core.set_termios(file, settings).error().number, 0);
    const FileHandle other = open_ok("ttyS0", OpenMode::nonblocking);
    sim::kernel::Tty* tty = core.tty_of(file);
    ASSERT_NE(tty, nullptr);
    stub.calls.clear();

    machine.events().schedule_after(1ms, [&] { stub.modem_change(TIOCM_CTS | TIOCM_DSR); });  // carrier drops
    machine.run_for(1ms);
    EXPECT_EQ(tty->hangups(), 1u);
    const std::vector<std::string> expected{"set_mctrl", "shutdown"};
    EXPECT_EQ(stub.names(), expected) << "carried out as deferred work, with no process-side call";
    EXPECT_EQ(stub.calls[0].argument, 0) << "HUPCL: DTR and RTS drop before the shutdown";
    EXPECT_EQ(stub.port()->core_state, nullptr);

    const auto got = core.read(file);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->bytes.empty()) << "end of file";
    EXPECT_EQ(core.write(other, std::vector<unsigned char>{1}).error().number, -kerr::io);
    EXPECT_TRUE(core.poll(other)->hangup);
    EXPECT_EQ(core.close(file).error().number, 0);
    EXPECT_EQ(core.close(other).error().number, 0);
    EXPECT_EQ(stub.count("shutdown"), 1u);

    stub.modem_status |= TIOCM_CAR;
    stub.calls.clear();
    const FileHandle again = open_ok("ttyS0", OpenMode::nonblocking);
    EXPECT_EQ(stub.count("startup"), 1u) << "a later open starts the port afresh";
    EXPECT_EQ(core.close(again).error().number, 0);
}

// Close returns only after all 1000 queued bytes have been sent.
TEST_F(ReadWriteTest, CloseDrainsWhatIsQueuedFirst) {
    StubUart& stub = add_port(0);
    const FileHandle file = open_ok("ttyS0");
    const std::vector<unsigned char> bytes(1000, 'c');
    ASSERT_EQ(*core.write(file, bytes), 1000u);
    ASSERT_EQ(core.close(file).error().number, 0);
    EXPECT_EQ(stub.sent.size(), 1000u);
}

// A closing_wait_ms of 100 limits how long close waits for output. Output is stopped, so the 10
// bytes can never leave. Close gives up after 100 to 200 ms, sends nothing and still shuts the
// port down.
TEST_F(ReadWriteTest, CloseGivesUpAfterClosingWait) {
    StubUart& stub = add_port(0);
    sim::kernel::LineSettings line = core.line_settings(0);
    line.closing_wait_ms = 100;
    ASSERT_EQ(core.set_line_settings(0, line).error().number, 0);
    const FileHandle file = open_ok("ttyS0");
    ASSERT_EQ(core.flow(file, sim::kernel::FlowAction::stop_output).error().number, 0);
    ASSERT_EQ(*core.write(file, std::vector<unsigned char>(10, 'd')), 10u);
    const auto start = machine.now();
    ASSERT_EQ(core.close(file).error().number, 0);
    EXPECT_GE(machine.now() - start, 100ms);
    EXPECT_LT(machine.now() - start, 200ms);
    EXPECT_TRUE(stub.sent.empty());
    EXPECT_EQ(stub.count("shutdown"), 1u);
}

}  // namespace
}  // namespace serial_core_test
