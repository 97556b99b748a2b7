// A host pseudo-terminal standing in for a simulated ttyS, so that real programs (pyserial,
// stty, minicom) can use the port. This header and its sources (with unlisted_rate) are the only
// parts of the lab that see the host's terminal interface; the kernel's termios names would
// clash with it, so line settings cross this boundary as plain values.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace lab::bridge {

// Line settings of the pty as a program made them (speed, framing, flow control).
struct PtyLineSettings {
    unsigned baud = 0;           // 0 when the program chose a rate the table lacks
    unsigned unlisted_baud = 0;  // that rate, when the program set it by number (12345)
    unsigned data_bits = 8;      // 5..8
    bool parity = false;
    bool odd_parity = false;
    bool mark_space = false;  // CMSPAR: stick parity
    bool two_stop_bits = false;
    bool rts_cts = false;
    bool xon_xoff_out = false;  // IXON: a stop character from the far end holds what is sent
    bool xon_xoff_in = false;   // IXOFF: the port asks the far end to pause when it is full
    bool local = false;         // CLOCAL
    bool receiver_on = true;    // CREAD
    bool operator==(const PtyLineSettings&) const = default;
};

class HostPty {
public:
    // Opens a pty pair in raw mode at the port's settings `start` (as far as the host's ptys
    // carry them), with no program on it yet, so that a program asking the pty first finds the
    // port's rate. nullopt (and a reason in `failure`) when the host has none.
    static std::optional<HostPty> open(const PtyLineSettings& start, std::string& failure);
    ~HostPty();
    HostPty(HostPty&& other) noexcept;
    HostPty& operator=(HostPty&& other) noexcept;
    HostPty(const HostPty&) = delete;
    HostPty& operator=(const HostPty&) = delete;

    // "/dev/pts/7": what the program opens.
    const std::string& path() const { return path_; }
    // Links `link` to the pty's path, replacing only an old link to a pty; false with errno on
    // failure (EEXIST for anything else there).
    bool make_link(const std::string& link) const;
    // Removes `link` if it still points to this pty.
    void remove_link(const std::string& link) const;

    // Whether a program holds the pty open. The bridge holds only the master side, which sees
    // a hang-up while no one has the other side open.
    bool program_present() const;
    // Whether a program wrote something not yet read (also after it closed the pty).
    bool has_input() const;
    // Drops what the bridge wrote that no program read, as a port's last close drops its
    // input: the next program starts with nothing old waiting.
    void discard_unread() const;

    // What a program wrote, without blocking; 0 when nothing is there.
    std::size_t read_available(std::span<unsigned char> into);
    // Whether the program discarded its input (tcflush TCIFLUSH, as pyserial does when it opens
    // a port) since the last call: what waits for it in the port is then to be dropped too.
    bool take_input_flush();
    // Hands bytes to the program; returns how many the pty took without blocking.
    std::size_t write_some(std::span<const unsigned char> bytes);
    // The settings the program last made. A standard rate set by number (termios2's BOTHER,
    // as several serial libraries set every rate) is that rate.
    PtyLineSettings settings() const;
    // Puts the port's settings on the pty while no program holds it, so that the next one
    // finds them (stty -F on the pty, a program's first tcgetattr). Flow control by
    // characters stays off: the pty itself must pass every byte.
    void show_settings(const PtyLineSettings& port);
    // Whether this host's ptys keep data bits and parity as a program sets them. Newer Linux
    // kernels hold every pty at 8 bits without parity, whatever a program asks for.
    bool carries_framing();

    // What the bridge waits on: readable when the program wrote, writable when it read.
    int master_descriptor() const { return master_; }

private:
    HostPty(int master, std::string path);
    // Settings go through the master, which sets and reports those of the program's side.
    int master_ = -1;
    std::string path_;
    bool input_flushed_ = false;
};

}  // namespace lab::bridge
