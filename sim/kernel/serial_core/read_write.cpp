// Reading, writing and polling an open ttyS file.
#include <algorithm>
#include <functional>

#include "drivers/serial/kernel/errors.h"
#include "sim/hw/virtual_time.h"
#include "sim/kernel/serial_core/driver_calls.h"
#include "sim/kernel/serial_core/line.h"
#include "sim/kernel/serial_core/machine_link.h"

namespace sim::kernel {

namespace {

std::size_t ring_space(const circ_buf& ring) {
    return static_cast<std::size_t>((ring.tail - ring.head - 1) & (uart_xmit_size - 1));
}

}  // namespace

Result<SerialCore::OpenFile*> SerialCore::file_for(FileHandle handle) {
    auto found = files_.find(handle.id);
    if (found == files_.end()) return kernel_error(-kerr::badf);
    return found->second.get();
}

Result<SerialCore::Line*> SerialCore::live_line(FileHandle handle, bool needs_hardware) {
    run_deferred_work();
    auto* const file = TRY(file_for(handle));
    if (file->hung_up || file->line == nullptr) return kernel_error(-kerr::io);
    Line* line = file->line;
    if (needs_hardware && line->io_error) return kernel_error(-kerr::io);
    return line;
}

// What one read(2) came to.
struct SerialCore::ReadOutcome {
    enum class Kind {
        took,         // characters (none: an end of file, or MIN 0 with nothing there)
        would_block,  // non-blocking, nothing there
        interrupted,  // a signal, or the wait's limit, with nothing taken
        hung_up,
    } kind;
};

namespace {

constexpr MachineDuration decisecond = std::chrono::milliseconds(100);

}  // namespace

// One read(2): the line discipline says what it waits for (a line, MIN characters, TIME), and
// the wait runs here, in the machine's time.
SerialCore::ReadOutcome SerialCore::read_once(OpenFile& file, std::size_t max, std::size_t still_wanted,
                                              MachineDuration limit, std::size_t signals_before,
                                              ReadResult& result) {
    using Kind = ReadOutcome::Kind;
    using Wait = LineDiscipline::ReadWait::Kind;
    Tty* tty = file.tty.get();
    const LineDiscipline::ReadWait plan = tty->read_wait(max, still_wanted);
    const MachineDuration gap = decisecond * plan.deciseconds;
    const auto deadline = hw::later_by(hw::TimePoint{link::now(machine_)}, limit).time_since_epoch();
    const auto gone = [&] { return file.hung_up || file.line == nullptr; };
    // A signal from the line (^C under isig) or one for the process ends the wait alike.
    // The run loop asks after every step, so what it reads is captured by value: one load each.
    const auto signalled = [tty, signals_before, &machine = machine_] {
        return tty->signal_count() != signals_before || machine.signal_pending();
    };
    // A hang-up runs as deferred work inside the wait, and marks the file hung up there.
    const auto wait = [&](auto done, MachineDuration most) {
        const MachineDuration left = deadline - link::now(machine_);
        const auto finished = [done, signalled, &hung_up = file.hung_up] {
            return done() || hung_up || signalled();
        };
        run_until(finished, std::min(most, left));
        run_deferred_work();
    };
    const auto ready = [&] { return tty->read_satisfied(plan); };

    if (file.nonblocking) {
        if (!tty->line_ready()) return {Kind::would_block};
    } else {
        switch (plan.kind) {
        case Wait::none:
            break;
        case Wait::first_or_time:
            if (!tty->line_ready()) wait([&] { return tty->line_ready(); }, gap);
            break;
        // The run loop asks after every step; the kind cannot change during the wait, so its
        // test is picked here rather than looked up each time.
        case Wait::line:
            wait([tty] { return tty->line_ready(); }, limit);
            break;
        case Wait::count:
            wait([tty, count = plan.count] { return tty->readable() >= count; }, limit);
            break;
        case Wait::count_with_gaps:
            // The first character is waited for; TIME runs from each one after it.
            wait([&] { return tty->readable() > 0; }, limit);
            while (!gone() && !signalled() && tty->readable() > 0 && !ready() &&
                   link::now(machine_) < deadline) {
                const std::size_t seen = tty->readable();
                const auto before = link::now(machine_);
                wait([&] { return tty->readable() != seen; }, gap);
                if (tty->readable() == seen && link::now(machine_) - before >= gap) break;
            }
            break;
        }
    }
    if (gone()) return {Kind::hung_up};
    const bool something = tty->line_ready();
    if (!something && !file.nonblocking &&
        (signalled() || (plan.waits_for_data() && link::now(machine_) >= deadline)))
        return {Kind::interrupted};
    tty->read_into(max, result.bytes, result.flags);
    return {Kind::took};
}

Result<ReadResult> SerialCore::read(FileHandle handle, ReadRequest request) {
    ReadResult result;
    TRY(read_into(handle, request, result));
    return result;
}

Result<std::size_t> SerialCore::read_into(FileHandle handle, ReadRequest request, ReadResult& result) {
    result.bytes.clear();
    result.flags.clear();
    run_deferred_work();
    OpenFile& opened = *TRY(file_for(handle));
    if (opened.hung_up || opened.line == nullptr) return std::size_t{0};  // end of file
    Line& line = *opened.line;
    if (line.io_error) return kernel_error(-kerr::io);
    if (request.max == 0) return std::size_t{0};

    // A process that wants `min` bytes reads again until it has them (or the limit passes).
    const std::size_t wanted = std::clamp<std::size_t>(request.min, 1, request.max);
    const std::size_t signals_before = opened.tty->signal_count();
    const auto start = link::now(machine_);
    while (result.bytes.size() < wanted) {
        // An end of file after some bytes is the next read's.
        if (!result.bytes.empty() && opened.tty->end_of_file_next()) break;
        const MachineDuration spent = link::now(machine_) - start;
        const std::size_t before = result.bytes.size();
        const ReadOutcome outcome = read_once(opened, request.max - before, wanted - before,
                                              request.limit - spent, signals_before, result);
        using Kind = ReadOutcome::Kind;
        if (outcome.kind == Kind::hung_up) break;
        if (outcome.kind == Kind::would_block) {
            if (result.bytes.empty()) return kernel_error(-kerr::again);
            break;
        }
        if (outcome.kind == Kind::interrupted) {
            if (result.bytes.empty()) return kernel_error(-kerr::intr);
            break;
        }
        if (result.bytes.size() == before) break;  // read(2) returned 0
        if (opened.nonblocking) break;
    }
    return result.bytes.size();
}

Result<std::size_t> SerialCore::write(FileHandle handle, std::span<const unsigned char> bytes,
                                      MachineDuration limit) {
    Line& line = *TRY(live_line(handle, true));
    OpenFile& opened = **file_for(handle);
    const auto start = link::now(machine_);
    std::size_t written = 0;
    std::vector<unsigned char> processed;
    while (written < bytes.size()) {
        {
            PortLockGuard guard(line.port);
            circ_buf& ring = line.state.transmit_ring;
            const auto copy_in = [&](std::span<const unsigned char> part) {
                std::size_t copied = 0;
                while (copied < part.size()) {
                    const std::size_t to_end = static_cast<std::size_t>(uart_xmit_size - ring.head);
                    const std::size_t now = std::min(to_end, part.size() - copied);
                    std::copy_n(part.begin() + static_cast<std::ptrdiff_t>(copied), now,
                                ring.buf + ring.head);
                    ring.head = (ring.head + static_cast<int>(now)) & (uart_xmit_size - 1);
                    copied += now;
                }
            };
            if (line.tty->passes_output_unchanged()) {
                const std::size_t now = std::min(ring_space(ring), bytes.size() - written);
                copy_in(bytes.subspan(written, now));
                written += now;
            } else {
                processed.clear();
                written += line.tty->process_output(bytes.subspan(written), ring_space(ring), processed);
                copy_in(processed);
            }
        }
        start_output(line);
        if (written == bytes.size() || opened.nonblocking) break;

        const MachineDuration spent = link::now(machine_) - start;
        if (spent >= limit || link::signal_pending(machine_)) break;
        // Sleep as a writer does: until the ring has drained below the wake-up mark.
        run_until(
            [&] {
                return uart_circ_chars_pending(&line.state.transmit_ring) < static_cast<int>(wakeup_chars) ||
                       line.hangup_pending || !line.initialized;
            },
            limit - spent);
        run_deferred_work();
        if (opened.hung_up || !line.initialized) break;
    }
    if (written == 0 && !bytes.empty()) {
        if (opened.hung_up || !line.initialized) return kernel_error(-kerr::io);
        return kernel_error(opened.nonblocking ? -kerr::again : -kerr::intr);
    }
    return written;
}

Result<PollState> SerialCore::poll(FileHandle handle) {
    run_deferred_work();
    OpenFile& opened = *TRY(file_for(handle));
    if (opened.hung_up || opened.line == nullptr)
        return PollState{.readable = true, .writable = true, .hangup = true, .error = true};
    Line& line = *opened.line;
    if (line.io_error) return PollState{.readable = true, .writable = true, .error = true};
    const circ_buf& ring = line.state.transmit_ring;
    PollState state;
    const ktermios& settings = line.tty->termios();
    if (settings.c_lflag & ICANON) {
        state.readable = line.tty->line_ready();
    } else {
        // With MIN and no TIME, a reader waits for MIN characters: only then is there enough.
        const std::size_t enough =
            settings.c_cc[VTIME] == 0 ? std::max<std::size_t>(settings.c_cc[VMIN], 1) : 1;
        state.readable = line.tty->readable() >= enough;
    }
    state.writable = uart_circ_chars_pending(&ring) < static_cast<int>(wakeup_chars) && ring_space(ring) > 0;
    return state;
}

Result<std::size_t> SerialCore::output_pending(FileHandle handle) {
    auto* const line = TRY(live_line(handle, false));
    return static_cast<std::size_t>(uart_circ_chars_pending(&line->state.transmit_ring));
}

Result<std::size_t> SerialCore::input_pending(FileHandle handle) {
    auto* const line = TRY(live_line(handle, false));
    return line->tty->readable();
}

Result<std::vector<int>> SerialCore::take_signals(FileHandle handle) {
    run_deferred_work();
    OpenFile& opened = *TRY(file_for(handle));
    const std::span<const int> all = opened.tty->signals();
    std::vector<int> fresh(
        all.begin() + static_cast<std::ptrdiff_t>(std::min(opened.signals_seen, all.size())), all.end());
    opened.signals_seen = all.size();
    return fresh;
}

Tty* SerialCore::tty_of(FileHandle handle) {
    auto file = file_for(handle);
    if (!file) return nullptr;
    return (*file)->tty.get();
}

Result<unsigned int> SerialCore::line_of(FileHandle handle) const {
    auto found = files_.find(handle.id);
    if (found == files_.end()) return kernel_error(-kerr::badf);
    if (found->second->line == nullptr) return kernel_error(-kerr::io);
    return found->second->line->index;
}

}  // namespace sim::kernel
