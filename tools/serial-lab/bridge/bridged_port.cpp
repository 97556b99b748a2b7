// The kernel side (serial core, termios) meets the host's terminals here only through
// host_pty.h, whose plain settings record keeps the two worlds apart.
#include "tools/serial-lab/bridge/bridged_port.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sim/kernel/serial_core/baud.h"
#include "sim/kernel/serial_core/speed_flags.h"
#include "tools/serial-lab/kernel_errors.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/machine/line_format_words.h"
#include "tools/serial-lab/tty/pass_through.h"

namespace lab::bridge {
namespace {

// Bytes from the program that may wait for room in the port's transmit ring.
constexpr std::size_t to_port_limit = 4096;
// Bytes from the port that may wait for the program before the port is no longer read.
constexpr std::size_t to_pty_limit = 4096;
// Room the bridge leaves in the port's transmit ring, as a writer that never blocks does.
constexpr std::size_t transmit_ring_room = 4095;

constexpr std::array<tcflag_t, 4> character_sizes{CS5, CS6, CS7, CS8};

ktermios with_framing(ktermios settings, const sim::hw::LineFormat& framing) {
    using sim::hw::Parity;
    settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    settings.c_cflag |= character_sizes[std::clamp<unsigned>(framing.data_bits, 5, 8) - 5];
    if (framing.stop_half_bits > 2) settings.c_cflag |= CSTOPB;
    switch (framing.parity) {
    case Parity::none:
        break;
    case Parity::odd:
        settings.c_cflag |= PARENB | PARODD;
        break;
    case Parity::even:
        settings.c_cflag |= PARENB;
        break;
    case Parity::mark:
        settings.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case Parity::space:
        settings.c_cflag |= PARENB | CMSPAR;
        break;
    }
    return settings;
}

ktermios with_pty_settings(ktermios settings, const PtyLineSettings& pty, bool carries_framing,
                           const std::optional<sim::hw::LineFormat>& framing) {
    settings.c_cflag &= ~(CRTSCTS | CLOCAL | CREAD);
    if (framing) {
        settings = with_framing(settings, *framing);
    } else {
        settings.c_cflag &= ~CSTOPB;
        // A host whose ptys drop data bits and parity leaves the port's own.
        if (carries_framing) {
            settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR);
            settings.c_cflag |= character_sizes[std::clamp(pty.data_bits, 5u, 8u) - 5];
            if (pty.parity) settings.c_cflag |= PARENB;
            if (pty.odd_parity) settings.c_cflag |= PARODD;
            if (pty.mark_space) settings.c_cflag |= CMSPAR;
        }
        if (pty.two_stop_bits) settings.c_cflag |= CSTOPB;
    }
    if (pty.rts_cts) settings.c_cflag |= CRTSCTS;
    if (pty.local) settings.c_cflag |= CLOCAL;
    if (pty.receiver_on) settings.c_cflag |= CREAD;
    // No rate (0) keeps the port's own: the kernel's code for 0 would hang the line up.
    if (const auto code = sim::kernel::baud::code_of(pty.baud); code && pty.baud != 0)
        settings.c_cflag = (settings.c_cflag & ~CBAUD) | *code;
    settings = passing_bytes(settings);
    // Software flow control belongs to the port: the far end's stop character must hold the
    // line there, as the UART sends, not at the pty, where the port's transmit ring has long
    // taken what the program wrote.
    if (pty.xon_xoff_out) settings.c_iflag |= IXON;
    if (pty.xon_xoff_in) settings.c_iflag |= IXOFF;
    return settings;
}

PtyLineSettings pty_settings_of(const ktermios& port) {
    PtyLineSettings shown;
    shown.baud = sim::kernel::baud::rate_of(port.c_cflag).value_or(0);
    const auto size = std::find(character_sizes.begin(), character_sizes.end(), port.c_cflag & CSIZE);
    shown.data_bits = 5 + static_cast<unsigned>(size - character_sizes.begin());
    shown.parity = (port.c_cflag & PARENB) != 0;
    shown.odd_parity = (port.c_cflag & PARODD) != 0;
    shown.mark_space = (port.c_cflag & CMSPAR) != 0;
    shown.two_stop_bits = (port.c_cflag & CSTOPB) != 0;
    shown.rts_cts = (port.c_cflag & CRTSCTS) != 0;
    shown.xon_xoff_out = (port.c_iflag & IXON) != 0;
    shown.xon_xoff_in = (port.c_iflag & IXOFF) != 0;
    shown.local = (port.c_cflag & CLOCAL) != 0;
    shown.receiver_on = (port.c_cflag & CREAD) != 0;
    return shown;
}

}  // namespace

PtyLineSettings port_settings(Lab& lab, unsigned line) {
    auto& core = lab.machine().serial_core();
    std::optional<ktermios> current;
    if (const auto held = lab.machine().open_file(line)) {
        if (auto taken = core.get_termios(*held)) current = *taken;
    }
    if (!current) current = core.line_termios(line);
    return current ? pty_settings_of(*current) : PtyLineSettings{};
}

BridgedPort::BridgedPort(Lab& lab, unsigned line, HostPty pty, std::optional<sim::hw::LineFormat> framing)
    : lab_(lab), line_(line), pty_(std::move(pty)), framing_(framing) {
    carries_framing_ = pty_.carries_framing();
    // A port the lab itself holds open stays open between programs: it passes bytes unchanged
    // from now on, so that nothing is echoed or edited there while no program is on the pty.
    auto& core = lab_.machine().serial_core();
    if (const auto held = lab_.machine().open_file(line_)) {
        if (auto current = core.get_termios(*held)) {
            ktermios passing = passing_bytes(*current);
            if (framing_) passing = with_framing(passing, *framing_);
            (void)core.set_termios(*held, passing);
        }
    }
    // The pty was made at the port's settings: that is the baseline, and the port keeps its
    // own until a program changes the pty's.
    shown_ = port_settings(lab_, line_);
    applied_ = pty_.settings();
}

void BridgedPort::show_port_settings() {
    const PtyLineSettings now = port_settings(lab_, line_);
    if (now == shown_) return;
    shown_ = now;
    pty_.show_settings(now);
    applied_ = pty_.settings();
}

BridgedPort::~BridgedPort() { close_now(); }

void BridgedPort::look() {
    const bool present = pty_.program_present();
    if (present && !present_) {
        refused_ = false;  // a new program: the port is tried again
        present_seen_ = true;
        visit_ = {};
    }
    present_ = present;
    if (!file_ && !present && !pty_.has_input() && pty_.settings() == applied_) show_port_settings();
    if (!file_ && !refused_) {
        // A program that came and went between two looks left its settings or its bytes: the
        // port opens for them as it would have for the program, and closes again.
        if (present || pty_.has_input() || !(pty_.settings() == applied_)) {
            // Settings a program made and put back before it left (socat restores its own at
            // close) are gone from the pty: its bytes can only go at the port's settings, and
            // the user hears so rather than finding them at another speed on the line.
            const bool visit_unseen = !present && pty_.settings() == applied_;
            if (!open_port()) {
                refused_ = true;
            } else if (visit_unseen) {
                const auto taken = lab_.machine().serial_core().get_termios(*file_);
                lab_.console().print(
                    "ttyS{}: a program came and went between two looks; its bytes go at the port's own {}: "
                    "settings it made and put back meanwhile go unseen (a program that stays open while it "
                    "sends, or stty -F ttyS{} at the prompt, sets the port)\n",
                    line_, taken ? describe_line(*taken) : std::string("settings"), line_);
            }
        }
    }
    if (!file_) {
        // Nowhere to go: what a program writes to a port it could not open is lost.
        std::array<unsigned char, 4096> dropped{};
        while (pty_.read_available(dropped) > 0) {
        }
        pty_.take_input_flush();
        if (!present) refused_ = false;
        applied_ = pty_.settings();
        return;
    }
    follow_settings();
}

void BridgedPort::follow_settings() {
    if (!file_) return;
    if (const auto wanted = pty_.settings(); !(wanted == applied_)) {
        if (present_) {
            apply_settings(wanted);
            put_back_.reset();
        } else {
            // A program that puts its settings back as it leaves (socat, stty) did so after its
            // last write: what it wrote goes at the settings it wrote under, and the put-back
            // reaches the port once that has gone out.
            put_back_ = wanted;
        }
    }
}

void BridgedPort::settle() {
    if (!file_) return;
    if (losses_) losses_->look();
    if (present_) {
        ++visit_.looks;
        closing_ = false;
        closing_deadline_.reset();
        return;
    }
    if (present_seen_ && visit_.wrote && visit_.looks <= 1 && !visit_.settings_seen) {
        // Seen at one look only, at the settings it found: it may have made settings, written
        // and put them back between that look and this one.
        const auto taken = lab_.machine().serial_core().get_termios(*file_);
        lab_.console().print(
            "ttyS{}: a program left within one look of coming; its bytes go at the port's own {}: settings "
            "it "
            "made and put back meanwhile go unseen (a program that stays open while it sends, or stty -F "
            "ttyS{} at the prompt, sets the port)\n",
            line_, taken ? describe_line(*taken) : std::string("settings"), line_);
    }
    present_seen_ = false;
    visit_ = {};
    release(false);
}

bool BridgedPort::open_port() {
    auto& core = lab_.machine().serial_core();
    // Opening loads the module by its alias should someone have unloaded it at the prompt.
    auto opened = core.open(fmt::format("ttyS{}", line_), sim::kernel::OpenMode::nonblocking);
    if (!opened) {
        lab_.console().error_line(fmt::format("ttyS{}: cannot open it for the program on {} ({})", line_,
                                              pty_.path(), describe_kernel_error(opened.error().number)));
        return false;
    }
    file_ = *opened;
    // The lab's prompt reaches the port through a file of its own meanwhile; whatever it does
    // with it, the program's stays open.
    prompt_open_.emplace(lab_, line_);
    losses_.emplace(lab_.console(), core, line_, *file_);
    if (auto current = core.get_termios(*file_)) {
        ktermios passing = passing_bytes(*current);
        if (framing_) passing = with_framing(passing, *framing_);
        (void)core.set_termios(*file_, passing);
    }
    if (const auto wanted = pty_.settings(); !(wanted == applied_)) apply_settings(wanted);
    const auto taken = core.get_termios(*file_);
    lab_.console().print("ttyS{}: open for the program on {}: {}\n", line_, pty_.path(),
                         taken ? describe_line(*taken) : std::string("?"));
    // A byte waiting at the first open surprises a user: it came while the lab held the port
    // open before any program did. (A program that flushes its input at open never sees it.)
    if (!opened_before_) {
        opened_before_ = true;
        if (auto waiting = core.input_pending(*file_); waiting && *waiting > 0) {
            lab_.console().print(
                "ttyS{}: {} byte{} already waiting, received while the port was open before this program "
                "came\n",
                line_, *waiting, *waiting == 1 ? " was" : "s were");
        }
    }
    return true;
}

void BridgedPort::apply_settings(const PtyLineSettings& wanted, sim::kernel::SettingsWhen when) {
    if (present_) visit_.settings_seen = true;
    auto& core = lab_.machine().serial_core();
    auto current = core.get_termios(*file_);
    if (!current) return;
    PtyLineSettings asked = wanted;
    std::optional<unsigned> custom_rate;
    if (wanted.baud == 0 && wanted.unlisted_baud != 0) {
        custom_rate = run_at_custom_rate(wanted.unlisted_baud);
        // Under the custom divisor a request for 38400 bit/s stands for the custom rate.
        if (custom_rate) asked.baud = 38400;
    } else if (wanted.baud != 0) {
        end_custom_rate();
    }
    if (asked.baud == 0) {
        // The rest of what the program set (flow control, stop bits) still reaches the port.
        const std::string rate =
            wanted.unlisted_baud != 0 ? fmt::format("{} bit/s", wanted.unlisted_baud) : std::string("a rate");
        const unsigned kept = sim::kernel::baud::rate_of(current->c_cflag).value_or(0);
        lab_.console().print(
            "ttyS{}: the pty asks for {}, which this kernel has no code for; the port stays at "
            "{} bit/s\n",
            line_, rate, kept);
    }
    const ktermios settings = with_pty_settings(*current, asked, carries_framing_, framing_);
    if (auto set = core.set_termios(*file_, settings, when); !set) {
        lab_.console().error_line(
            fmt::format("ttyS{}: settings from the pty refused ({})", line_, set.error().number));
    } else {
        // The serial core may have kept another rate than asked: what the port took is shown.
        const auto read_back = core.get_termios(*file_);
        const ktermios taken = read_back ? *read_back : settings;
        lab_.console().print("ttyS{}: settings from the pty: {}{}\n", line_, describe_line(taken),
                             custom_rate ? fmt::format(" (38400 standing for {} bit/s)", *custom_rate) : "");
        const unsigned rate = sim::kernel::baud::rate_of(taken.c_cflag).value_or(0);
        if (asked.baud != 0 && rate != asked.baud) {
            lab_.console().error_line(fmt::format("ttyS{}: the port cannot run at {} bit/s; it stays at {}",
                                                  line_, wanted.baud, rate));
        }
    }
    applied_ = wanted;
}

std::optional<unsigned> BridgedPort::run_at_custom_rate(unsigned rate) {
    // Said once: a later change of other settings keeps the rate as it is.
    if (speed_flags_before_ && custom_rate_ && custom_rate_->asked == rate) return custom_rate_->runs_at;
    auto& core = lab_.machine().serial_core();
    auto info = core.get_serial_info(*file_);
    if (!info || info->req_baud_base <= 0) return std::nullopt;
    const auto base = static_cast<unsigned>(info->req_baud_base);
    const unsigned divisor = std::clamp((base + rate / 2) / rate, 1u, 0xffffu);
    if (!speed_flags_before_)
        speed_flags_before_ = static_cast<std::uint32_t>(info->flags) & sim::kernel::speed_flags::mask;
    info->flags = static_cast<std::int32_t>(
        (static_cast<std::uint32_t>(info->flags) & ~sim::kernel::speed_flags::mask) |
        sim::kernel::speed_flags::cust);
    info->custom_divisor = static_cast<std::int32_t>(divisor);
    if (!core.set_serial_info(*file_, *info)) {
        end_custom_rate();
        return std::nullopt;
    }
    const unsigned runs_at = base / divisor;
    custom_rate_ = CustomRate{rate, runs_at};
    // The kernel of this generation has no way to ask for a rate by number; its serial core
    // gets there through the port's custom divisor, which gives the nearest rate the clock has.
    lab_.console().print(
        "ttyS{}: the pty asks for {} bit/s, which this kernel has no code for; the port runs at {} bit/s, "
        "the "
        "nearest its clock gives (baud_base {} / divisor {})\n",
        line_, rate, runs_at, base, divisor);
    return runs_at;
}

void BridgedPort::end_custom_rate() {
    if (!speed_flags_before_ || !file_) return;
    auto& core = lab_.machine().serial_core();
    if (auto info = core.get_serial_info(*file_)) {
        info->flags = static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(info->flags) & ~sim::kernel::speed_flags::mask) |
            *speed_flags_before_);
        (void)core.set_serial_info(*file_, *info);
    }
    speed_flags_before_.reset();
    custom_rate_.reset();
}

void BridgedPort::gather() {
    if (!file_ || to_port_.size() >= to_port_limit) return;
    std::array<unsigned char, 4096> buffer{};
    const std::size_t got = pty_.read_available(std::span(buffer).first(to_port_limit - to_port_.size()));
    to_port_.insert(to_port_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    if (got > 0) visit_.wrote = true;
}

void BridgedPort::deliver() {
    if (!file_) return;
    auto& core = lab_.machine().serial_core();
    std::array<unsigned char, 4096> buffer{};
    if (pty_.take_input_flush()) {
        // The program dropped its input: what waits for it here and in the port goes too, as
        // its tcflush on a port would have dropped it.
        to_pty_.clear();
        (void)core.flush(*file_, sim::kernel::FlushQueues::input);
    }
    if (!to_port_.empty()) {
        auto pending = core.output_pending(*file_);
        const std::size_t room = pending && *pending < transmit_ring_room ? transmit_ring_room - *pending : 0;
        const std::size_t count = std::min(room, to_port_.size());
        if (count > 0) {
            std::vector<unsigned char> chunk(to_port_.begin(),
                                             to_port_.begin() + static_cast<std::ptrdiff_t>(count));
            auto written = core.write(*file_, chunk, std::chrono::nanoseconds(0));
            if (written) {
                to_port_.erase(to_port_.begin(), to_port_.begin() + static_cast<std::ptrdiff_t>(*written));
                bytes_in_ += *written;
            }
        }
    }
    // Only a program reads: after it left, what arrives stays in the port until the close
    // drops it.
    if (!present_) return;
    // What the program has not read stays in the port's tty, which throttles the line as the
    // settings say (RTS under crtscts, XOFF under ixoff) or, without flow control, overflows at
    // the UART as a real port does.
    const std::size_t room = to_pty_.size() < to_pty_limit ? to_pty_limit - to_pty_.size() : 0;
    if (auto available = core.input_pending(*file_); available && *available > 0 && room > 0) {
        const std::size_t wanted = std::min(*available, room);
        auto got = core.read(*file_, sim::kernel::ReadRequest{wanted, 1, std::chrono::nanoseconds(0)});
        if (got) to_pty_.insert(to_pty_.end(), got->bytes.begin(), got->bytes.end());
    }
    while (!to_pty_.empty()) {
        const std::size_t count = std::min(to_pty_.size(), buffer.size());
        std::copy_n(to_pty_.begin(), count, buffer.begin());
        const std::size_t put = pty_.write_some(std::span(buffer).first(count));
        if (put == 0) break;
        to_pty_.erase(to_pty_.begin(), to_pty_.begin() + static_cast<std::ptrdiff_t>(put));
        bytes_out_ += put;
    }
}

bool BridgedPort::release(bool now) {
    if (!file_) return true;
    auto& core = lab_.machine().serial_core();
    const auto clock_now = std::chrono::steady_clock::now();
    if (!closing_) {
        closing_ = true;
        // A close waits for the line to send what the program wrote, at most the port's
        // closing wait ("none": not at all; 0: as long as it takes).
        const auto wait = core.line_settings(line_).closing_wait_ms;
        if (wait == sim::kernel::closing_wait_none) {
            closing_deadline_ = clock_now;
        } else if (wait != 0) {
            closing_deadline_ = clock_now + std::chrono::milliseconds(wait);
        }
    }
    // The line sends in real time; a close that waited for it would run the machine ahead of
    // the clock, so the bridge looks again until it is done.
    const auto pending = core.output_pending(*file_);
    const bool sent = !pending || (*pending == 0 && to_port_.empty() && !pty_.has_input());
    const bool waited_enough = closing_deadline_ && clock_now >= *closing_deadline_;
    if (!sent && !now && !waited_enough) return false;
    if (!sent) (void)core.flush(*file_, sim::kernel::FlushQueues::output);
    if (put_back_) {
        // The last characters are still in the UART: they go out at the settings they were
        // written under, as the close waits for them anyway.
        if (!(*put_back_ == applied_)) apply_settings(*put_back_, sim::kernel::SettingsWhen::after_drain);
        put_back_.reset();
    }
    // The prompt's file goes first, so that the program's close is the port's last, as the
    // program's own would have been.
    prompt_open_.reset();
    // A custom rate was the program's: the port's own speed flags come back for the next one.
    end_custom_rate();
    if (losses_) {
        losses_->finish();
        bytes_lost_ += losses_->total_lost();
        losses_.reset();
    }
    (void)core.close(*file_, std::chrono::milliseconds(100));
    file_.reset();
    closing_ = false;
    closing_deadline_.reset();
    to_port_.clear();
    to_pty_.clear();
    if (present_) {
        lab_.console().print("ttyS{}: closed as the bridge ends\n", line_);
    } else {
        pty_.discard_unread();
        // The next program finds the port's settings on the pty, as it would on the port.
        shown_ = {};
        show_port_settings();
        lab_.console().print("ttyS{}: closed; no program holds {}; waiting for the next one\n", line_,
                             pty_.path());
    }
    return true;
}

void BridgedPort::close_now() { release(true); }

pollfd BridgedPort::wait_entry() const {
    // A pty no program holds reports a hang-up at every look: the loop's regular look finds
    // the next program instead.
    if (!present_ || !file_) return pollfd{-1, 0, 0};
    short events = to_port_.size() < to_port_limit ? POLLIN : 0;
    if (!to_pty_.empty()) events |= POLLOUT;
    return pollfd{pty_.master_descriptor(), events, 0};
}

}  // namespace lab::bridge
