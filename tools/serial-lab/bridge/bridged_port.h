// One simulated ttyS exposed as a host pty. The ttyS device is open while a program holds the
// pty, as a real port is while a process holds it: the program's open raises DTR and RTS and
// brings its settings, its last close drops them (under hupcl) once what it wrote has gone out.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "sim/hw/line/line_frame.h"
#include "sim/kernel/serial_core/serial_core.h"
#include "tools/serial-lab/bridge/host_pty.h"
#include "tools/serial-lab/machine/loss_report.h"
#include "tools/serial-lab/prompt_open.h"

namespace lab {
class Lab;
}

namespace lab::bridge {

// The settings ttyS `line` holds now (those its next open starts from), as a pty can show them.
PtyLineSettings port_settings(Lab& lab, unsigned line);

class BridgedPort {
public:
    // `framing`, when given, is the wire framing of the port whatever the program sets on the
    // pty (`bridge --line 8E1`): the host's ptys may carry no parity or data bits at all.
    BridgedPort(Lab& lab, unsigned line, HostPty pty, std::optional<sim::hw::LineFormat> framing = {});
    ~BridgedPort();
    BridgedPort(const BridgedPort&) = delete;
    BridgedPort& operator=(const BridgedPort&) = delete;

    // A look is taken in steps over all the ports at once, so that what a program did to one
    // pty reaches the machine in the order it did it across ptys: it may set the far port's
    // rate and then write to the near one, and a real far port would be at that rate before the
    // first bit arrived.
    //
    // Follows the program's arrival: opens the port when one came (or came and went, leaving
    // settings or bytes) and applies the settings it made. No bytes move yet.
    void look();
    // Takes what the program wrote from the pty, to be handed to the port by `deliver`.
    void gather();
    // Applies settings the program made on the pty since; a gathered byte was written after
    // every settings change this finds on any pty that was made before it.
    void follow_settings();
    // Moves what is waiting in both directions without blocking.
    void deliver();
    // Ends a look: closes the port once its program left and what it wrote has gone out.
    void settle();
    // Closes the port at once, what the program wrote and the line has not sent discarded.
    void close_now();

    // What the loop waits on for this port: the pty while a program holds it and data can move.
    pollfd wait_entry() const;

    unsigned line() const { return line_; }
    bool carries_framing() const { return carries_framing_; }
    HostPty& pty() { return pty_; }
    std::size_t bytes_in() const { return bytes_in_; }
    std::size_t bytes_out() const { return bytes_out_; }
    // Bytes the port lost to overruns or a full tty while programs held it.
    std::uint64_t bytes_lost() const { return bytes_lost_ + (losses_ ? losses_->total_lost() : 0); }

private:
    bool open_port();
    void apply_settings(const PtyLineSettings& wanted,
                        sim::kernel::SettingsWhen when = sim::kernel::SettingsWhen::now);
    // Closes once what the program wrote has gone out on the line, or the port's closing wait
    // has passed, or `now`. True once closed.
    bool release(bool now);
    // Runs the port at the nearest rate its clock gives to `rate` (through the custom
    // divisor, the only way this kernel has to a rate it has no code for); the rate it runs at,
    // or nullopt when the port refused.
    std::optional<unsigned> run_at_custom_rate(unsigned rate);
    // Puts the port's own speed flags back after a custom rate.
    void end_custom_rate();
    // While no program holds the pty, it shows the port's settings as they are now (the last
    // program's, or what stty at the prompt made), so that the next program starts from them.
    void show_port_settings();

    Lab& lab_;
    unsigned line_;
    HostPty pty_;
    bool carries_framing_ = true;
    std::optional<sim::hw::LineFormat> framing_;       // fixed wire framing, whatever the pty says
    PtyLineSettings shown_;                            // the port's settings as last put on the pty
    std::optional<std::uint32_t> speed_flags_before_;  // the port's own, while a custom rate runs
    struct CustomRate {
        unsigned asked;
        unsigned runs_at;
    };
    std::optional<CustomRate> custom_rate_;
    PtyLineSettings applied_;  // the pty's settings the port last took
    std::optional<sim::kernel::FileHandle> file_;
    // The prompt's own file of this ttyS while the program holds it.
    std::optional<PromptOpen> prompt_open_;
    // What the port loses while the program holds it, told as it happens.
    std::optional<LossReport> losses_;
    std::uint64_t bytes_lost_ = 0;  // by programs that have left
    bool present_ = false;          // a program held the pty at the last look
    bool refused_ = false;          // the port would not open for the program now on the pty
    bool opened_before_ = false;    // the port was opened for a program earlier in this run
    // Settings the pty took back after the program left; the port takes them once what the
    // program wrote has gone out, just before it closes.
    std::optional<PtyLineSettings> put_back_;
    // What the looks saw of the program now holding the pty (or that just left it).
    struct Visit {
        unsigned looks = 0;          // looks that found it there
        bool settings_seen = false;  // it changed the settings at one of them
        bool wrote = false;          // bytes came from it
    };
    Visit visit_;
    bool present_seen_ = false;  // a look saw the program come (a visit is being followed)
    std::optional<std::chrono::steady_clock::time_point> closing_deadline_;
    bool closing_ = false;
    std::deque<unsigned char> to_port_;  // from the program, not yet taken by the port
    std::deque<unsigned char> to_pty_;   // from the port, not yet taken by the pty
    std::size_t bytes_in_ = 0;
    std::size_t bytes_out_ = 0;
};

}  // namespace lab::bridge
