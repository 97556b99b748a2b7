// The host's terminal interface lives here (and, for rates set by number, in unlisted_rate.cpp):
// no kernel-interface header may be included.
#include "tools/serial-lab/bridge/host_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "tools/serial-lab/bridge/unlisted_rate.h"

namespace lab::bridge {
namespace {

struct RateCode {
    unsigned rate;
    speed_t code;
};

// clang-format off
constexpr std::array<RateCode, 30> host_rates{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};
// clang-format on

unsigned rate_of(speed_t code) {
    for (const auto& entry : host_rates) {
        if (entry.code == code) return entry.rate;
    }
    return 0;
}

speed_t code_of(unsigned rate) {
    for (const auto& entry : host_rates) {
        if (entry.rate == rate) return entry.code;
    }
    return B0;
}

// Raw terminal settings carrying the port's rate, stop bits, hardware flow control, data bits
// and parity.
termios line_settings(const PtyLineSettings& port) {
    termios host{};
    cfmakeraw(&host);
    host.c_cflag |= CREAD | CLOCAL;
    if (!port.local) host.c_cflag &= ~CLOCAL;
    static constexpr std::array<tcflag_t, 4> sizes{CS5, CS6, CS7, CS8};
    host.c_cflag = (host.c_cflag & ~CSIZE) | sizes[std::clamp(port.data_bits, 5u, 8u) - 5];
    if (port.parity) host.c_cflag |= PARENB;
    if (port.odd_parity) host.c_cflag |= PARODD;
    if (port.mark_space) host.c_cflag |= CMSPAR;
    if (port.two_stop_bits) host.c_cflag |= CSTOPB;
    if (port.rts_cts) host.c_cflag |= CRTSCTS;
    const speed_t code = code_of(port.baud);
    // A rate the host's codes lack stays at the pty's customary 38400 ("no particular rate").
    cfsetispeed(&host, code == B0 ? B38400 : code);
    cfsetospeed(&host, code == B0 ? B38400 : code);
    return host;
}

// Puts the port's settings on a pty. A host that refuses data bits or parity on its ptys
// refuses the whole change: the rest goes again at 8 bits without parity, which every host
// takes, so that the pty is raw and at the port's rate whatever the port's framing.
void put_line_settings(int descriptor, const PtyLineSettings& port) {
    termios host = line_settings(port);
    if (tcsetattr(descriptor, TCSANOW, &host) == 0) return;
    host.c_cflag = (host.c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR)) | CS8;
    tcsetattr(descriptor, TCSANOW, &host);
}

short master_events(int master) {
    pollfd entry{master, POLLIN, 0};
    return poll(&entry, 1, 0) > 0 ? entry.revents : 0;
}

}  // namespace

std::optional<HostPty> HostPty::open(const PtyLineSettings& start, std::string& failure) {
    int master = -1;
    int slave = -1;
    std::array<char, 256> name{};
    // Raw, so nothing is echoed or edited before a program takes the pty over; at the port's
    // rate, so that a program asking for another one makes a change the bridge sees, and one
    // asking for the port's own finds it already there.
    if (openpty(&master, &slave, name.data(), nullptr, nullptr) != 0) {
        failure = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return std::nullopt;
    }
    put_line_settings(slave, start);
    // The program's side stays closed here: the master sees whether any program holds it only
    // while the bridge does not. The settings made above stay with the pty.
    close(slave);
    // Packet mode: the master also learns of the program's flushes, which a port must follow.
    int packet_mode = 1;
    ioctl(master, TIOCPKT, &packet_mode);
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    return HostPty(master, name.data());
}

HostPty::HostPty(int master, std::string path) : master_(master), path_(std::move(path)) {}

HostPty::~HostPty() {
    if (master_ >= 0) close(master_);
}

HostPty::HostPty(HostPty&& other) noexcept
    : master_(std::exchange(other.master_, -1)), path_(std::move(other.path_)) {}

HostPty& HostPty::operator=(HostPty&& other) noexcept {
    if (this != &other) {
        if (master_ >= 0) close(master_);
        master_ = std::exchange(other.master_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool HostPty::program_present() const { return (master_events(master_) & POLLHUP) == 0; }

bool HostPty::has_input() const { return (master_events(master_) & POLLIN) != 0; }

void HostPty::discard_unread() const {
    // Only the program's side can drop its own input: opened for a moment, without becoming
    // this process's controlling terminal.
    const int side = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (side < 0) return;
    // In packet mode the master would hear of this flush as of a program's, and the bridge
    // would open the port again for a program that is not there: packet mode is off meanwhile.
    int packet_mode = 0;
    ioctl(master_, TIOCPKT, &packet_mode);
    tcflush(side, TCIFLUSH);
    close(side);
    packet_mode = 1;
    ioctl(master_, TIOCPKT, &packet_mode);
}

bool HostPty::make_link(const std::string& link) const {
    // Only a link to a pseudo-terminal (one an earlier bridge left) is replaced; a file, a
    // folder or a link to anything else is someone's and stays.
    std::array<char, 256> target{};
    const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
    if (length >= 0) {
        if (std::string_view(target.data(), static_cast<std::size_t>(length)).rfind("/dev/pts/", 0) != 0) {
            errno = EEXIST;
            return false;
        }
        unlink(link.c_str());
    } else if (errno != ENOENT) {
        if (errno == EINVAL) errno = EEXIST;  // there, and not a link
        return false;
    }
    return symlink(path_.c_str(), link.c_str()) == 0;
}

void HostPty::remove_link(const std::string& link) const {
    // Gone already, or replaced by someone else meanwhile: not ours to remove.
    std::array<char, 256> target{};
    const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
    if (length >= 0 && std::string_view(target.data(), static_cast<std::size_t>(length)) == path_)
        unlink(link.c_str());
}

std::size_t HostPty::read_available(std::span<unsigned char> into) {
    // In packet mode each read starts with a status byte: data follows a zero one; any other
    // reports what the program did to its terminal, without data.
    std::array<unsigned char, 4097> packet{};
    const std::size_t wanted = std::min(into.size(), packet.size() - 1) + 1;
    while (true) {
        const ssize_t got = ::read(master_, packet.data(), wanted);
        if (got <= 0) return 0;
        if (packet[0] == TIOCPKT_DATA) {
            std::copy_n(packet.begin() + 1, got - 1, into.begin());
            return static_cast<std::size_t>(got - 1);
        }
        // The program's output flushes stay with the pty: its tcdrain does not wait for the
        // line as a port's does, so a drain-then-flush would discard what the line still owes.
        if ((packet[0] & TIOCPKT_FLUSHREAD) != 0) input_flushed_ = true;
    }
}

bool HostPty::take_input_flush() { return std::exchange(input_flushed_, false); }

std::size_t HostPty::write_some(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return 0;
    const ssize_t put = ::write(master_, bytes.data(), bytes.size());
    return put > 0 ? static_cast<std::size_t>(put) : 0;
}

PtyLineSettings HostPty::settings() const {
    termios host{};
    PtyLineSettings result;
    if (tcgetattr(master_, &host) != 0) return result;
    result.baud = rate_of(cfgetospeed(&host));
    if (result.baud == 0) {
        // Set by number: a rate the table has is that rate, whichever way it was asked for.
        result.unlisted_baud = unlisted_rate(master_).value_or(0);
        if (code_of(result.unlisted_baud) != B0) result.baud = std::exchange(result.unlisted_baud, 0u);
    }
    switch (host.c_cflag & CSIZE) {
    case CS5:
        result.data_bits = 5;
        break;
    case CS6:
        result.data_bits = 6;
        break;
    case CS7:
        result.data_bits = 7;
        break;
    default:
        result.data_bits = 8;
        break;
    }
    result.parity = (host.c_cflag & PARENB) != 0;
    result.odd_parity = (host.c_cflag & PARODD) != 0;
    result.mark_space = (host.c_cflag & CMSPAR) != 0;
    result.two_stop_bits = (host.c_cflag & CSTOPB) != 0;
    result.rts_cts = (host.c_cflag & CRTSCTS) != 0;
    result.xon_xoff_out = (host.c_iflag & IXON) != 0;
    result.xon_xoff_in = (host.c_iflag & IXOFF) != 0;
    result.local = (host.c_cflag & CLOCAL) != 0;
    result.receiver_on = (host.c_cflag & CREAD) != 0;
    return result;
}

void HostPty::show_settings(const PtyLineSettings& port) { put_line_settings(master_, port); }

bool HostPty::carries_framing() {
    termios before{};
    if (tcgetattr(master_, &before) != 0) return false;
    termios probe = before;
    probe.c_cflag = (probe.c_cflag & ~CSIZE) | CS7 | PARENB;
    cfsetospeed(&probe, cfgetospeed(&before) == B38400 ? B19200 : B38400);  // a change the host keeps
    tcsetattr(master_, TCSANOW, &probe);
    termios after{};
    const bool kept =
        tcgetattr(master_, &after) == 0 && (after.c_cflag & CSIZE) == CS7 && (after.c_cflag & PARENB) != 0;
    tcsetattr(master_, TCSANOW, &before);
    return kept;
}

}  // namespace lab::bridge
