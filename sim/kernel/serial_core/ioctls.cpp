// The ioctls a serial user needs: settings, modem lines, break, drain, flush, flow, counters and
// waiting for modem-line changes.
#include "drivers/serial/kernel/errors.h"
#include "sim/kernel/serial_core/driver_calls.h"
#include "sim/kernel/serial_core/line.h"
#include "sim/kernel/serial_core/machine_link.h"

namespace sim::kernel {

namespace {

// Input flags the driver turns into receive masks; a change of these alone reaches the driver.
constexpr tcflag_t relevant_iflag = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
// Only these output lines may be changed by the caller; input lines such as CTS and DSR in a
// request are masked away.
constexpr unsigned int settable_modem_lines = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;

uart_icount counters_of(uart_port* port) {
    // The copy is taken under the port lock so the counters form one consistent snapshot.
    PortLockGuard guard(port);
    return port->counters;
}

}  // namespace

Result<ktermios> SerialCore::get_termios(FileHandle handle) {
    auto* const line = TRY(live_line(handle, false));
    return line->termios;
}

Result<> SerialCore::set_termios(FileHandle handle, const ktermios& settings, SettingsWhen when,
                                 MachineDuration limit) {
    Line& line = *TRY(live_line(handle, false));
    if (when != SettingsWhen::now) {
        // For deferred changes, output is drained first; a non-zero result means the wait was cut
        // short.
        if (wait_until_sent(line, limit) != 0) return kernel_error(-kerr::intr);
        run_deferred_work();
        // Work run after the wait may have shut the line down.
        if (!line.active) return kernel_error(-kerr::io);
        if (when == SettingsWhen::after_flush) line.tty->flush_input();
    }

    const ktermios old = line.termios;
    // The new settings are stored and handed to the tty before deciding whether the driver needs
    // them.
    line.termios = settings;
    line.tty->set_termios(line.termios);
    const tcflag_t cflag = settings.c_cflag;
    // With cflag unchanged and none of the receive-mask input flags changed, the driver is not
    // called; toggling ICRNL alone stops here.
    if (cflag == old.c_cflag && ((settings.c_iflag ^ old.c_iflag) & relevant_iflag) == 0) return {};
    // An uninitialized line keeps the settings and applies them at its next startup.
    if (!line.initialized) return {};  // kept for the next startup

    change_speed(line, &old);
    uart_port* port = line.port;
    // change_speed may rewrite the speed code on a fallback, so later checks read line.termios
    // rather than `settings`.
    const tcflag_t applied = line.termios.c_cflag;
    // Moving to B0 hangs up the line by dropping RTS and DTR.
    if ((old.c_cflag & CBAUD) && !(applied & CBAUD)) update_mctrl(line, 0, TIOCM_RTS | TIOCM_DTR);
    if (!(old.c_cflag & CBAUD) && (applied & CBAUD)) {
        unsigned int lines = TIOCM_DTR;
        // Leaving B0 raises DTR, and RTS too unless hardware flow control is on and the tty is
        // throttled.
        if (!(applied & CRTSCTS) || !line.tty->throttled()) lines |= TIOCM_RTS;
        update_mctrl(line, lines, 0);
    }
    if ((old.c_cflag & CRTSCTS) && !(applied & CRTSCTS)) {
        {
            PortLockGuard guard(port);
            // Turning hardware flow control off clears the modem stop under the lock, then
            // restarts output after the lock is dropped.
            line.tty->raw()->stopped_bits &= static_cast<std::uint8_t>(~modem_stopped);
        }
        start_output(line);
    }
    if (!(old.c_cflag & CRTSCTS) && (applied & CRTSCTS)) {
        PortLockGuard guard(port);
        // Turning it on while CTS is low stops the transmitter at once; the check and the stop
        // share one critical section.
        if (!(driver::get_mctrl(port) & TIOCM_CTS)) {
            line.tty->raw()->stopped_bits |= modem_stopped;
            driver::stop_tx(port);
        }
    }
    return {};
}

Result<unsigned int> SerialCore::get_modem_lines(FileHandle handle) {
    auto* const line = TRY(live_line(handle, true));
    uart_port* port = line->port;
    PortLockGuard guard(port);
    // Output lines kept by the core are combined with the input lines the driver reports.
    return port->modem_ctrl | driver::get_mctrl(port);
}

Result<> SerialCore::set_modem_lines(FileHandle handle, unsigned int lines) {
    Line& line = *TRY(live_line(handle, true));
    // Raises the given settable lines and lowers every other settable line: passing only TIOCM_DTR
    // raises DTR and lowers RTS, OUT1, OUT2 and LOOP.
    update_mctrl(line, lines & settable_modem_lines, ~lines & settable_modem_lines);
    return {};
}

Result<> SerialCore::raise_modem_lines(FileHandle handle, unsigned int lines) {
    Line& line = *TRY(live_line(handle, true));
    update_mctrl(line, lines & settable_modem_lines, 0);
    return {};
}

Result<> SerialCore::lower_modem_lines(FileHandle handle, unsigned int lines) {
    Line& line = *TRY(live_line(handle, true));
    update_mctrl(line, 0, lines & settable_modem_lines);
    return {};
}

Result<> SerialCore::send_break(FileHandle handle, MachineDuration duration) {
    Line& line = *TRY(live_line(handle, true));
    // Pending output is drained first so the break does not cut into it.
    if (wait_until_sent(line, default_wait_limit) != 0) return kernel_error(-kerr::intr);
    run_deferred_work();
    // The line may have been shut down while output drained.
    if (!line.initialized) return kernel_error(-kerr::io);
    driver::break_ctl(line.port, -1);
    run_for(duration);
    // A signal cuts the break short; it is ended all the same.
    if (line.port != nullptr && line.initialized) driver::break_ctl(line.port, 0);
    if (link::signal_pending(machine_)) return kernel_error(-kerr::intr);
    return {};
}

Result<> SerialCore::set_break(FileHandle handle, bool on) {
    const Line& line = *TRY(live_line(handle, true));
    driver::break_ctl(line.port, on ? -1 : 0);
    return {};
}

Result<> SerialCore::drain(FileHandle handle, MachineDuration limit) {
    Line& line = *TRY(live_line(handle, false));
    return errno_result(wait_until_sent(line, limit));
}

Result<> SerialCore::flush(FileHandle handle, FlushQueues queues) {
    Line& line = *TRY(live_line(handle, false));
    if (queues != FlushQueues::output) line.tty->flush_input();
    if (queues != FlushQueues::input) {
        {
            PortLockGuard guard(line.port);
            // Emptying the transmit ring under the lock keeps the interrupt path from reading a
            // half-reset ring; writers waiting for room are then woken.
            line.state.transmit_ring.head = line.state.transmit_ring.tail = 0;
        }
        __wake_up(&line.write_wait, TASK_INTERRUPTIBLE, 1, nullptr);
    }
    return {};
}

Result<> SerialCore::flow(FileHandle handle, FlowAction action) {
    Line& line = *TRY(live_line(handle, true));
    switch (action) {
    case FlowAction::stop_output:
        line.tty->set_flow_stopped(true);
        break;
    case FlowAction::start_output:
        line.tty->set_flow_stopped(false);
        break;
    case FlowAction::send_stop:
        // The stop and start characters come from the line's own settings and are sent through
        // send_xchar.
        send_xchar(line, line.termios.c_cc[VSTOP]);
        break;
    case FlowAction::send_start:
        send_xchar(line, line.termios.c_cc[VSTART]);
        break;
    }
    return {};
}

Result<uart_icount> SerialCore::get_counters(FileHandle handle) {
    auto* const line = TRY(live_line(handle, false));
    return counters_of(line->port);
}

Result<> SerialCore::wait_modem_change(FileHandle handle, unsigned int mask, MachineDuration limit) {
    Line& line = *TRY(live_line(handle, true));
    OpenFile& opened = **file_for(handle);
    uart_port* port = line.port;
    uart_icount previous{};
    {
        // Taking the baseline and enabling modem-status reports in one critical section means no
        // change can fall between them.
        PortLockGuard guard(port);
        previous = port->counters;
        driver::enable_ms(port);
    }
    const auto start = link::now(machine_);
    while (true) {
        const uart_icount now = counters_of(port);
        // Only the counters for lines named in `mask` count as a change.
        const bool changed = ((mask & TIOCM_RNG) && now.ring_edges != previous.ring_edges) ||
                             ((mask & TIOCM_DSR) && now.dsr_changes != previous.dsr_changes) ||
                             ((mask & TIOCM_CAR) && now.dcd_changes != previous.dcd_changes) ||
                             ((mask & TIOCM_CTS) && now.cts_changes != previous.cts_changes);
        if (changed) return {};
        // Changes on lines outside the mask are absorbed into the new baseline.
        previous = now;
        const MachineDuration spent = link::now(machine_) - start;
        // Both the time limit and a pending signal end the wait with -intr.
        if (spent >= limit || link::signal_pending(machine_)) return kernel_error(-kerr::intr);
        // The wake count is read before running, so a wake that comes in between is still seen;
        // the run is bounded by the time left.
        const unsigned long seen = line.state.modem_change_wait.wake_count;
        run_until(
            [&] {
                return line.state.modem_change_wait.wake_count != seen || line.hangup_pending ||
                       !line.initialized;
            },
            limit - spent);
        run_deferred_work();
        // A hang-up or shutdown seen during the wait ends it with -io rather than looping on.
        if (opened.hung_up || !line.initialized) return kernel_error(-kerr::io);
    }
}

}  // namespace sim::kernel
