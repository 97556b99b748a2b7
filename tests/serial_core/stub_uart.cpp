/*
 * Implements a UART driver of the tests' own behind uart_ops: each operation finds its StubUart
 * from the port pointer, logs the call with its argument, and answers from fields the test sets.
 * start_tx begins a chain of timed events on the machine that drains the serial core's transmit
 * ring one burst at a time and ends itself when nothing is left. receive and modem_change feed
 * input the other way, into the open tty and the core's waiters. Both directions go through the
 * port's core_state, so they act only once the serial core has attached one.
 */
#include "tests/serial_core/stub_uart.h"

#include <algorithm>

#include "drivers/serial/kernel/tty.h"

namespace serial_core_test {

namespace {

// Relies on StubPortRecord placing the uart_port first, so the port pointer the core passes is
// also the record's address.
StubUart& stub_of(uart_port* port) { return *reinterpret_cast<StubPortRecord*>(port)->stub; }

unsigned int stub_tx_empty(uart_port* port) {
    StubUart& stub = stub_of(port);
    stub.record("tx_empty");
    return stub.transmitter_idle ? 1u : 0u;
}
void stub_set_mctrl(uart_port* port, unsigned int mctrl) {
    stub_of(port).record("set_mctrl", static_cast<long>(mctrl));
}
unsigned int stub_get_mctrl(uart_port* port) {
    StubUart& stub = stub_of(port);
    stub.record("get_mctrl");
    return stub.modem_status;
}
void stub_stop_tx(uart_port* port) {
    StubUart& stub = stub_of(port);
    stub.record("stop_tx");
    // Clearing the flag makes the pending burst event end the chain when it runs, without sending.
    stub.transmitting = false;
}
void stub_start_tx(uart_port* port) {
    StubUart& stub = stub_of(port);
    stub.record("start_tx");
    // Goes through start_transmitter, so a start_tx while a chain is running does not begin a
    // second one.
    stub.start_transmitter();
}
void stub_stop_rx(uart_port* port) { stub_of(port).record("stop_rx"); }
void stub_enable_ms(uart_port* port) { stub_of(port).record("enable_ms"); }
void stub_break_ctl(uart_port* port, int state) { stub_of(port).record("break_ctl", state); }
int stub_startup(uart_port* port) {
    StubUart& stub = stub_of(port);
    stub.record("startup");
    return stub.startup_result;
}
void stub_shutdown(uart_port* port) {
    StubUart& stub = stub_of(port);
    stub.record("shutdown");
    stub.transmitting = false;
}
// As a driver does: the rate within what the clock allows, and the FIFO timeout for it.
void stub_set_termios(uart_port* port, ktermios* settings, ktermios* old_settings) {
    stub_of(port).record("set_termios", static_cast<long>(settings->c_cflag));
    // The rate is clamped between 0 and clock / 16: with 1,843,200 Hz that is at most 115200. Only
    // the FIFO timeout is updated from it; the stub programs no divisor.
    const unsigned int rate = uart_get_baud_rate(port, settings, old_settings, 0, port->uart_clock_hz / 16);
    uart_update_timeout(port, settings->c_cflag, rate);
}
void stub_pm(uart_port* port, unsigned int state, unsigned int) {
    stub_of(port).record("pm", static_cast<long>(state));
}
const char* stub_type(uart_port* port) {
    // Names only types 4 and 12; any other type gives nullptr.
    switch (port->uart_type) {
    case 4:
        return "16550A";
    case 12:
        return "XR16850";
    default:
        return nullptr;
    }
}
void stub_release_port(uart_port* port) { stub_of(port).record("release_port"); }
int stub_request_port(uart_port* port) {
    StubUart& stub = stub_of(port);
    stub.record("request_port");
    return stub.request_port_result;
}
void stub_config_port(uart_port* port, int flags) {
    StubUart& stub = stub_of(port);
    stub.record("config_port", flags);
    // The type changes only when the core asks for detection; otherwise the configured type stays.
    if (flags & want_type_detect) port->uart_type = stub.detected_type;
}
int stub_verify_port(uart_port* port, requested_settings* settings) {
    StubUart& stub = stub_of(port);
    stub.record("verify_port", settings->req_irq);
    return stub.verify_result;
}

}  // namespace

// send_xchar, set_wake and ioctl are left empty; a pending flow-control character is sent by
// transmit_burst from port.pending_xchar instead.
const uart_ops StubUart::operations = {
    .tx_empty = stub_tx_empty,
    .set_mctrl = stub_set_mctrl,
    .get_mctrl = stub_get_mctrl,
    .stop_tx = stub_stop_tx,
    .start_tx = stub_start_tx,
    .send_xchar = nullptr,
    .stop_rx = stub_stop_rx,
    .enable_ms = stub_enable_ms,
    .break_ctl = stub_break_ctl,
    .startup = stub_startup,
    .shutdown = stub_shutdown,
    .set_termios = stub_set_termios,
    .pm = stub_pm,
    .set_wake = nullptr,
    .type = stub_type,
    .release_port = stub_release_port,
    .request_port = stub_request_port,
    .config_port = stub_config_port,
    .verify_port = stub_verify_port,
    .ioctl = nullptr,
};

// With this 1,843,200 Hz clock stub_set_termios allows at most 115200; configure_on_add is the
// only port flag. record_.stub is set first, since every operation reaches the stub through it.
StubUart::StubUart(sim::kernel::Machine& machine_, std::uint32_t line) : machine(machine_) {
    record_.stub = this;
    uart_port& port = record_.port;
    spin_lock_init(&port.port_lock);
    port.io_base = 0x3f8;
    port.irq_line = 4;
    port.uart_clock_hz = 1843200;
    port.fifo_depth = 16;
    port.port_flags = configure_on_add;
    port.port_ops = &operations;
    port.line_index = line;
}

void StubUart::record(const char* operation, long argument) {
    calls.push_back(StubCall{operation, record_.port.port_lock.slock == 0, argument});
}

std::vector<std::string> StubUart::names() const {
    std::vector<std::string> result;
    for (const StubCall& call : calls) result.push_back(call.operation);
    return result;
}

std::size_t StubUart::count(const std::string& operation) const {
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const StubCall& call) { return call.operation == operation; }));
}

// Searches from the newest call back, so the most recent call of that name is found; nullptr if
// there was none.
const StubCall* StubUart::last(const std::string& operation) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->operation == operation) return &*it;
    return nullptr;
}

void StubUart::start_transmitter() {
    // Keeps to one chain of burst events at a time.
    if (transmitting) return;
    transmitting = true;
    // The first burst goes out one pace after the start, not at once.
    machine.events().schedule_after(pace, [this] { transmit_burst(); });
}

void StubUart::transmit_burst() {
    uart_port& port = record_.port;
    // A stop, or detachment from the core, since this event was scheduled ends the chain here.
    if (!transmitting || port.core_state == nullptr) {
        transmitting = false;
        return;
    }
    circ_buf& ring = port.core_state->transmit_ring;
    // A pending flow-control character takes a whole turn by itself, ahead of queued data.
    if (port.pending_xchar != 0) {
        sent.push_back(port.pending_xchar);
        port.pending_xchar = 0;
    } else {
        for (std::size_t n = 0; n < burst && !uart_circ_empty(&ring); ++n) {
            sent.push_back(ring.buf[ring.tail]);
            // The mask wraps the tail, which requires uart_xmit_size to be a power of two.
            ring.tail = (ring.tail + 1) & (uart_xmit_size - 1);
            ++port.counters.tx_chars;
        }
        // Writers are woken whenever fewer than 256 bytes remain queued after a burst.
        if (uart_circ_chars_pending(&ring) < 256) uart_write_wakeup(&port);
    }
    // Example: 40 queued bytes with a burst of 16 go out as 16, 16 and 8 in three events one pace
    // apart; after the third the ring is empty, so no fourth is scheduled.
    if (uart_circ_empty(&ring) && port.pending_xchar == 0) {
        transmitting = false;
        return;
    }
    machine.events().schedule_after(pace, [this] { transmit_burst(); });
}

void StubUart::receive(const std::vector<unsigned char>& bytes, char flag) {
    uart_port& port = record_.port;
    // Bytes received while no tty is open are dropped and not counted.
    if (port.core_state == nullptr || port.core_state->tty == nullptr) return;
    tty_struct* tty = port.core_state->tty;
    for (unsigned char byte : bytes) {
        tty_insert_flip_char(tty, byte, flag);
        ++port.counters.rx_chars;
    }
    // One push after all bytes, so the reader gets the whole batch together.
    tty_flip_buffer_push(tty);
}

void StubUart::modem_change(unsigned int new_status) {
    uart_port& port = record_.port;
    // XOR leaves a bit set for each line that changed: going from CTS|DSR|CAR to CTS|DSR gives CAR
    // alone, so only dcd_changes grows.
    const unsigned int changed = new_status ^ modem_status;
    modem_status = new_status;
    if (changed & TIOCM_CTS) ++port.counters.cts_changes;
    if (changed & TIOCM_DSR) ++port.counters.dsr_changes;
    if (changed & TIOCM_CAR) ++port.counters.dcd_changes;
    if (changed & TIOCM_RNG) ++port.counters.ring_edges;
    if (port.core_state != nullptr) {
        // A carrier edge matters only when the core checks carrier: a rise wakes openers waiting
        // for it, a fall hangs the tty up.
        if ((changed & TIOCM_CAR) && (port.core_state->flags & state_check_cd)) {
            if (new_status & TIOCM_CAR)
                wake_up_interruptible(&port.core_state->open_wait);
            else
                tty_hangup(port.core_state->tty);
        }
        // Modem-change waiters are woken on every call while a core state is attached, even when
        // no line changed.
        wake_up_interruptible(&port.core_state->modem_change_wait);
    }
}

uart_driver make_ttys_driver() {
    // Starts from a zeroed record, so any field not set here is zero or null.
    uart_driver driver{};
    driver.driver_name = "serial";
    driver.dev_name = "ttyS";
    driver.major = 4;
    driver.minor = 64;
    driver.nr = 32;
    return driver;
}

}  // namespace serial_core_test
