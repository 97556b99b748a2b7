// Opening and closing ttyS devices: the port's startup and shutdown around its users, hang-up.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "sim/kernel/serial_core/driver_calls.h"
#include "sim/kernel/serial_core/line.h"
#include "sim/kernel/serial_core/machine_link.h"

namespace sim::kernel {

namespace {

// Resets a wait queue to empty. The wait loops compare the wake counter before and after running
// the machine, so zeroing it here gives each new session a known starting count.
void init_wait_queue(wait_queue_head_t& queue) {
    spin_lock_init(&queue.lock);
    INIT_LIST_HEAD(&queue.task_list);
    queue.wake_count = 0;
}

// "ttyS<n>" or "/dev/ttyS<n>": the device number n, or nullopt for anything else.
std::optional<int> parse_ttys_name(std::string_view device) {
    if (device.starts_with("/dev/")) device.remove_prefix(5);
    if (!device.starts_with("ttyS")) return std::nullopt;
    device.remove_prefix(4);
    // The caller checks the 192-line limit; allowing at most three digits keeps from_chars on
    // small values.
    if (device.empty() || device.size() > 3) return std::nullopt;
    if (!std::all_of(device.begin(), device.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int number = 0;
    const auto [end, error] = std::from_chars(device.data(), device.data() + device.size(), number);
    if (error != std::errc{} || end != device.data() + device.size()) return std::nullopt;
    // Leading zeros are refused, so "ttyS01" is not a second name for ttyS1. "ttyS0" still passes
    // because it is one character long.
    if (device.size() > 1 && device.front() == '0') return std::nullopt;
    return number;
}

}  // namespace

// Input maps CR to NL and honours XON/XOFF. Output turns NL into CR NL. The line runs at 9600 baud
// with 8 data bits and the receiver on, hangs up on the last close and ignores modem lines.
// Canonical mode is on, with signals and echo.
ktermios default_serial_termios() {
    ktermios settings{};
    settings.c_iflag = ICRNL | IXON;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    settings.c_line = 0;
    // ^C ^\ DEL ^U ^D, VTIME 0, VMIN 1, -, ^Q ^S ^Z, -, ^R ^O ^W ^V, -
    constexpr cc_t control[kernel_nccs] = {3,  28, 127, 21, 4,  0,  1, 0, 17, 19,
                                           26, 0,  18,  15, 23, 22, 0, 0, 0};
    std::copy(std::begin(control), std::end(control), settings.c_cc);
    return settings;
}

Result<FileHandle> SerialCore::open(std::string_view device, OpenMode mode, MachineDuration limit) {
    // Hang-ups queued from interrupt paths are carried out first, so the open sees whether the
    // line is still active.
    run_deferred_work();
    const auto number = parse_ttys_name(device);
    if (!number) return kernel_error(-kerr::noent);
    if (*number >= ttys_minor_count) return kernel_error(-kerr::nodev);
    const int minor = ttys_first_minor + *number;

    const auto covering = [this, minor]() -> DriverState* {
        DriverState* state = find_driver_by_major(ttys_major);
        if (state == nullptr) return nullptr;
        const int first = state->record->minor;
        if (minor < first || minor >= first + state->record->nr) return nullptr;
        return state;
    };
    DriverState* driver = covering();
    // A module is requested only when no driver holds major 4 at all. A driver that holds it but
    // whose minor range misses this minor gives ENODEV without any request.
    if (driver == nullptr && find_driver_by_major(ttys_major) == nullptr) {
        // Nobody drives character major 4 yet: the module that claims its alias may.
        link::request_module(machine_, fmt::format("char-major-{}-{}", ttys_major, minor));
        driver = covering();
    }
    if (driver == nullptr) return kernel_error(-kerr::nodev);
    Line& line = *driver->lines[static_cast<std::size_t>(minor - driver->record->minor)];
    if (line.port == nullptr) return kernel_error(-kerr::nxio);
    uart_port* port = line.port;
    const ::module* owner = driver->record->owner;
    // From here on, every failing path must drop this reference. For an opened file, close drops
    // it.
    if (!link::module_get(machine_, owner)) return kernel_error(-kerr::nodev);

    // The first open builds a fresh tty and points its hooks at this line. Later opens share that
    // tty and only raise the count.
    if (line.open_count == 0) {
        line.tty = std::make_shared<Tty>(static_cast<int>(line.index));
        line.tty->raw()->driver_data = &line;
        line.tty->set_hooks(TtyHooks{
            .throttle = [this, &line] { throttle(line); },
            .unthrottle = [this, &line] { unthrottle(line); },
            .hangup = [this, &line] { request_hangup(line); },
            .secure_attention = {},
            .stop_output = [this, &line] { stop_output(line); },
            .start_output = [this, &line] { restart_output(line); },
            .echo = [this, &line](std::span<const unsigned char> bytes) { queue_echo(line, bytes); },
            .flush_output = [this, &line] { discard_output(line); },
        });
        line.tty->set_termios(line.termios);
        line.state = core_port_state{};
        line.state.tty = line.tty->raw();
        line.state.transmit_ring.buf = line.ring.data();
        init_wait_queue(line.state.open_wait);
        init_wait_queue(line.state.modem_change_wait);
        init_wait_queue(line.write_wait);
        // The port's core_state is pointed at this state only once the tty, ring and queues are in
        // place, because the driver reaches them through it.
        port->core_state = &line.state;
        line.active = true;
        line.open_count = 1;
        // Power goes to full before startup and back to off on failure, so the power state follows
        // whether the port runs.
        change_pm(line, pm_full_power);
        const int error = startup(line, true);
        // Undoes the first-open setup and leaves the line as if never opened. Its termios stays
        // for the next open.
        if (error != 0) {
            line.open_count = 0;
            line.active = false;
            release_tty(line);
            change_pm(line, pm_off);
            link::module_put(machine_, owner);
            return kernel_error(error);
        }
    } else {
        ++line.open_count;
    }

    auto file = std::make_unique<OpenFile>();
    file->line = &line;
    file->tty = line.tty;
    file->owner = owner;
    file->nonblocking = mode == OpenMode::nonblocking;
    // Signals the tty raised before this open count as already seen, so take_signals reports only
    // later ones.
    file->signals_seen = line.tty != nullptr ? line.tty->signals().size() : 0;
    OpenFile& opened = *file;
    const FileHandle handle{next_file_id_++};
    files_.emplace(handle.id, std::move(file));

    // No wait happens for a non-blocking open, for a port with no known type, or when CLOCAL says
    // modem lines are ignored.
    if (!opened.nonblocking && !line.io_error && !(line.termios.c_cflag & CLOCAL)) {
        const int error = wait_for_carrier(line, opened, limit);
        if (error != 0) {
            (void)close(handle);  // the wait's error is the one the open reports
            return kernel_error(error);
        }
    }
    return handle;
}

// Raises DTR and RTS unless the speed is B0, then loops. It returns EAGAIN once the file or line
// is hung up, 0 once the driver reports carrier, and EINTR on a signal or when the limit is spent.
// Between checks it runs the machine until open_wait is woken or a hang-up is requested.
int SerialCore::wait_for_carrier(Line& line, OpenFile& file, MachineDuration limit) {
    uart_port* port = line.port;
    if (line.termios.c_cflag & CBAUD) update_mctrl(line, TIOCM_DTR | TIOCM_RTS, 0);
    const auto carrier = [&] {
        PortLockGuard guard(port);
        return (driver::get_mctrl(port) & TIOCM_CAR) != 0;
    };
    const auto start = link::now(machine_);
    while (true) {
        if (file.hung_up || !line.active) return -kerr::again;
        if (carrier()) return 0;
        const MachineDuration spent = link::now(machine_) - start;
        if (spent >= limit || link::signal_pending(machine_)) return -kerr::intr;
        // The wake counter is sampled before the run, so any wake-up during it ends the run even
        // if carrier has dropped again by then.
        const unsigned long seen = line.state.open_wait.wake_count;
        run_until([&] { return line.state.open_wait.wake_count != seen || line.hangup_pending; },
                  limit - spent);
        // A requested hang-up is carried out here, so the next pass sees the file hung up or the
        // line inactive and returns EAGAIN.
        run_deferred_work();
    }
}

// The handle is erased first, so a second close of it gives EBADF. Only the line's last user
// drains output, shuts the port and releases the tty.
Result<> SerialCore::close(FileHandle handle, MachineDuration limit) {
    run_deferred_work();
    auto found = files_.find(handle.id);
    if (found == files_.end()) return kernel_error(-kerr::badf);
    std::unique_ptr<OpenFile> file = std::move(found->second);
    files_.erase(found);
    // The module reference goes last, whatever path the close takes.
    struct ModuleReference {
        Machine& machine;
        const ::module* owner;
        ~ModuleReference() { link::module_put(machine, owner); }
    } reference{machine_, file->owner};
    // A hung-up file, or one whose driver is gone, has nothing left to undo; a hang-up already
    // reset the open count.
    if (file->hung_up || file->line == nullptr) return {};
    Line& line = *file->line;
    if (line.open_count > 1) {
        --line.open_count;
        return {};
    }

    uart_port* port = line.port;
    // closing_wait_none skips the drain, and zero means waiting up to the caller's limit. Any
    // other value means the shorter of the two: 3000 ms with a 1 s limit waits at most 1 s.
    if (line.settings.closing_wait_ms != closing_wait_none && line.initialized) {
        MachineDuration wait = limit;
        if (line.settings.closing_wait_ms != 0)
            wait = std::min(wait, MachineDuration(std::chrono::milliseconds(line.settings.closing_wait_ms)));
        wait_until_sent(line, wait);
    }
    if (line.initialized) {
        // Stop taking input, then let the transmitter finish before the lines drop.
        {
            PortLockGuard guard(port);
            driver::stop_rx(port);
        }
        // fifo_timeout is in ticks here and caps how long the poll of tx_empty may run.
        wait_transmitter_empty(line, port->fifo_timeout);
    }
    shutdown(line);
    {
        PortLockGuard guard(port);
        // Anything the drain left in the ring is dropped under the port lock, so the next open
        // starts with an empty ring.
        line.state.transmit_ring.head = line.state.transmit_ring.tail = 0;
    }
    line.open_count = 0;
    line.active = false;
    release_tty(line);
    change_pm(line, pm_off);
    // Wakes anything sleeping in wait_for_carrier on this line.
    __wake_up(&line.state.open_wait, TASK_INTERRUPTIBLE, 1, nullptr);
    return {};
}

// Nothing happens if the port is already running. A port with no type (uart_type 0) returns 0 with
// io_error still set: the open succeeds, and later I/O fails with EIO. With apply_settings, the
// stored termios goes to the driver, and RTS and DTR are raised unless the speed is B0.
int SerialCore::startup(Line& line, bool apply_settings) {
    if (line.initialized) return 0;
    uart_port* port = line.port;
    line.io_error = true;
    if (port->uart_type == 0) return 0;
    line.state.transmit_ring.head = line.state.transmit_ring.tail = 0;
    // The flow flags are set before startup, which may wait for the flow input they name.
    update_flow_flags(line);
    const int error = driver::startup(port);
    if (error != 0) return error;
    line.initialized = true;
    if (apply_settings) {
        change_speed(line, nullptr);
        if (line.termios.c_cflag & CBAUD) update_mctrl(line, TIOCM_RTS | TIOCM_DTR, 0);
    }
    // If a flow input named by the flow flags is absent at startup, output starts modem-stopped,
    // and start_output will not kick the transmitter while that bit stays set.
    if (line.state.flags & (state_cts_flow | state_dsr_flow)) {
        PortLockGuard guard(port);
        const unsigned int lines = driver::get_mctrl(port);
        const bool cts_missing = (line.state.flags & state_cts_flow) && !(lines & TIOCM_CTS);
        const bool dsr_missing = (line.state.flags & state_dsr_flow) && !(lines & TIOCM_DSR);
        if (cts_missing || dsr_missing) line.tty->raw()->stopped_bits |= modem_stopped;
    }
    line.io_error = false;
    return 0;
}

// HUPCL, or the lack of a tty, decides whether DTR and RTS drop. Waiters on modem_change_wait are
// woken before the driver stops. io_error then makes I/O fail until the next startup.
void SerialCore::shutdown(Line& line) {
    if (!line.initialized) return;
    uart_port* port = line.port;
    // DTR and RTS drop first, so that the other end sees the hang-up before the port goes.
    if (line.tty == nullptr || (line.termios.c_cflag & HUPCL)) update_mctrl(line, 0, TIOCM_DTR | TIOCM_RTS);
    __wake_up(&line.state.modem_change_wait, TASK_INTERRUPTIBLE, 1, nullptr);
    driver::shutdown(port);
    line.initialized = false;
    line.io_error = true;
}

// Detaches the line in both directions. The driver loses core_state, and the tty loses its hooks
// and driver_data, so open files still holding the shared tty cannot reach the line through it.
void SerialCore::release_tty(Line& line) {
    if (line.port != nullptr) line.port->core_state = nullptr;
    line.state.tty = nullptr;
    if (line.tty != nullptr) {
        line.tty->set_hooks({});
        line.tty->raw()->driver_data = nullptr;
        line.tty.reset();
    }
}

// Flushes output, shuts the port and marks every open file of the line hung up, then resets the
// count without closing those files. Their later close only drops the module reference. Both wait
// queues are woken before the tty is released.
void SerialCore::hang_up(Line& line) {
    if (!line.active) return;
    uart_port* port = line.port;
    {
        PortLockGuard guard(port);
        line.state.transmit_ring.head = line.state.transmit_ring.tail = 0;
    }
    shutdown(line);
    for (auto& [id, file] : files_)
        if (file->line == &line) file->hung_up = true;
    line.open_count = 0;
    line.active = false;
    __wake_up(&line.state.open_wait, TASK_INTERRUPTIBLE, 1, nullptr);
    __wake_up(&line.state.modem_change_wait, TASK_INTERRUPTIBLE, 1, nullptr);
    release_tty(line);
}

void SerialCore::request_hangup(Line& line) {
    // Called from the driver's interrupt path: the hang-up itself sleeps (it shuts the port
    // down), so a worker carries it out soon after.
    line.hangup_pending = true;
    // The core-wide flag lets carry_out_hangups return at once, without scanning every line, when
    // no request is pending.
    hangups_pending_ = true;
    link::queue_work(machine_, this, [this] { carry_out_hangups(); });
}

// Runs the queued work, then any hang-up still marked, so a request is honoured even when its work
// item has not run.
void SerialCore::run_deferred_work() {
    link::run_pending_work(machine_);
    carry_out_hangups();
}

void SerialCore::carry_out_hangups() {
    if (!hangups_pending_) return;
    // A hang-up shuts its port down and may run the machine, which may ask for another: the
    // mark goes first so that a request made meanwhile is not lost.
    hangups_pending_ = false;
    for (auto& driver : drivers_) {
        for (auto& line : driver->lines) {
            if (!line->hangup_pending) continue;
            line->hangup_pending = false;
            // A line whose port is gone has its request cleared with nothing else done.
            if (line->port != nullptr) hang_up(*line);
        }
    }
}

}  // namespace sim::kernel
