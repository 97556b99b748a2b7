// The standard line discipline: what stands between the characters a port receives and the
// process that reads them, and between what the process writes and the port. It acts on the
// termios flags as serial users know them from stty:
//
// Input, character by character, in this order:
// - Characters with an error flag from the driver: a break is dropped under IGNBRK, raises
//   SIGINT under BRKINT, and otherwise arrives as 0 (preceded by 0377 0 under PARMRK). A parity
//   or framing error under INPCK is dropped under IGNPAR, arrives as 0377 0 c under PARMRK and
//   as 0 otherwise; without INPCK the character arrives as it is. An overrun's place-holder is
//   counted and dropped. These characters skip the rest of the processing (no echo, no editing).
// - ISTRIP keeps 7 bits; IUCLC (with IEXTEN) maps upper case to lower (ASCII and Latin-1
//   letters alike; OLCUC and WERASE's words know the same letters).
// - IXON: STOP stops output and START restarts it (the same character toggles); neither reaches
//   the reader. IXANY: any other character restarts output stopped by STOP as well (not output
//   stopped with tcflow).
// - ISIG: INTR, QUIT and SUSP raise SIGINT, SIGQUIT and SIGTSTP. Unless NOFLSH, input and
//   output queues are flushed; the character is echoed (^C) and is not read.
// - IGNCR drops CR, ICRNL maps CR to NL, INLCR maps NL to CR.
// - ICANON: input is collected into lines, which the reader gets whole (one line per read). NL,
//   EOL and EOL2 (with IEXTEN) end a line and are part of it; EOF ends it without being part of
//   it, so EOF on an empty line reads as end of file. ERASE removes the last character, KILL the
//   line, WERASE (with IEXTEN) the last word (a character that is several of these is ERASE
//   first, then WERASE, then KILL); LNEXT (with IEXTEN) takes the next character
//   literally; REPRINT (with IEXTEN and ECHO) shows the line again. A line holds at most
//   capacity - 1 characters: beyond that characters are dropped (IMAXBEL rings the bell).
//   Without ICANON everything is readable at once, and MIN and TIME decide what a read waits
//   for (`read_wait`); the reader's side does the waiting, in the machine's time.
// - ECHO sends each character back out of the port, control characters as ^X under ECHOCTL
//   (but TAB, and NL where it ends a line; LNEXT shows as ^ and a backspace there, and as
//   nothing without ECHOCTL);
//   ERASE shows as "\b \b" under ECHOE (between \ and / under ECHOPRT), KILL erases the line
//   visibly under ECHOKE (with ECHOE and ECHOK) or shows KILL and a new line under ECHOK alone.
//   ECHONL echoes NL under ICANON even without ECHO. IUTF8 makes erasing take whole UTF-8
//   characters. Echo goes through the output processing below; without OPOST its column is
//   still followed, so that erasing a tab backs up to where the tab began.
// A character value of 0 in c_cc disables that function.
//
// Output (what a process writes, and echo), under OPOST: OLCUC maps lower case to upper, ONLCR
// sends NL as CR NL, OCRNL sends CR as NL, ONOCR sends no CR at column 0, ONLRET takes NL as
// going to column 0, TAB3 expands tabs to spaces up to the next multiple of 8. The delay flags
// (NLDLY, CRDLY, BSDLY, VTDLY, FFDLY, OFILL, OFDEL) are kept and shown but add no fill.
//
// Shown but without effect here, as on the kernels this one stands in for: XCASE, TOSTOP
// (there is no job control), FLUSHO and DISCARD, PENDIN, EXTPROC, SWTC.
//
// With raw input settings (no input mapping, no IXON, no ISIG, no ICANON, no ECHO, and error
// flags that would pass unchanged) received characters go to the reader as they are, with no
// per-character work: `passes_input_unchanged`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "drivers/serial/kernel/termios.h"
#include "drivers/serial/kernel/tty.h"
#include "sim/kernel/tty/growing_ring.h"
#include "sim/kernel/tty/received_char.h"
#include "sim/kernel/tty/received_ring.h"

namespace sim::kernel {

// Signal numbers as the reader sees them.
inline constexpr int signal_interrupt = 2;  // SIGINT
inline constexpr int signal_quit = 3;       // SIGQUIT
inline constexpr int signal_stop = 20;      // SIGTSTP

// What the discipline reaches through its tty: the port's output and the processes reading.
class DisciplineLink {
public:
    // Echo bytes, output processing done; what does not fit is lost, as on a full line.
    virtual void echo(std::span<const unsigned char> bytes) = 0;
    virtual bool output_stopped() const = 0;
    virtual void stop_output() = 0;
    // Restarts output stopped by STOP; output stopped with tcflow stays stopped.
    virtual void start_output() = 0;
    virtual void flush_output() = 0;
    virtual void raise_signal(int number) = 0;

protected:
    ~DisciplineLink() = default;
};

class LineDiscipline {
public:
    LineDiscipline(DisciplineLink& link, std::size_t capacity);

    // All flags clear: raw, nothing echoed, MIN and TIME 0.
    const ktermios& termios() const { return termios_; }
    void set_termios(const ktermios& settings);

    // ---- Input ----
    bool passes_input_unchanged() const { return raw_input_; }
    // Whether a received character can be taken now; otherwise it waits in the flip buffers
    // until the reader makes room.
    bool can_take() const;
    // The raw path: the character goes to the reader as it is, while there is room.
    bool has_room() const { return buffer_.size() < capacity_; }
    std::size_t room() const { return buffer_.size() < capacity_ ? capacity_ - buffer_.size() : 0; }
    void take_unchanged(ReceivedChar received) { buffer_.push_back(received); }
    // `count` pairs at once, from the flip buffer's two arrays (at most room()).
    void take_unchanged(const unsigned char* chars, const char* flags, std::size_t count) {
        buffer_.append(chars, flags, count);
    }
    void receive(ReceivedChar received);
    // Hands the echo collected while receiving to the port.
    void commit_echo();

    // ---- Reader ----
    // Characters the reader can take now: complete lines under ICANON, everything otherwise.
    std::size_t readable() const { return canonical_ ? committed_ : buffer_.size(); }
    // Under ICANON: a line (or an end of file) is complete. Otherwise: something is there.
    bool line_ready() const { return canonical_ ? !line_lengths_.empty() : !buffer_.empty(); }
    // The next line is an end of file (EOF typed on an empty line).
    bool end_of_file_next() const {
        return canonical_ && !line_lengths_.empty() && line_lengths_.front() == 0;
    }
    // One read: under ICANON at most one line (an end of file reads as nothing), otherwise up
    // to `max` characters.
    std::vector<ReceivedChar> read(std::size_t max);
    // The same, appended to the caller's vectors: a reader that keeps them allocates nothing.
    void read_into(std::size_t max, std::vector<unsigned char>& bytes, std::vector<char>& flags);
    // Places used, as far as throttling the sender goes: an unfinished line does not count,
    // since only its end lets the reader take it.
    std::size_t used_for_throttle() const { return canonical_ ? committed_ : buffer_.size(); }
    std::size_t held() const { return buffer_.size(); }

    // What one read(2) waits for, as ICANON, MIN and TIME decide.
    struct ReadWait {
        enum class Kind {
            line,             // ICANON: a complete line, or an end of file
            none,             // MIN 0, TIME 0: whatever is there, at once
            first_or_time,    // MIN 0, TIME t: the first character, or t, whichever comes first
            count,            // MIN m, TIME 0: `count` characters
            count_with_gaps,  // MIN m, TIME t: the first character, then `count` of them unless t
                              // passes after one with no other
        } kind = Kind::line;
        std::size_t count = 0;
        unsigned int deciseconds = 0;  // TIME
        // Whether the read waits for data at all (a time-out without any is then no success).
        bool waits_for_data() const {
            return kind == Kind::line || kind == Kind::count || kind == Kind::count_with_gaps;
        }
    };
    // For a read of at most `max` by a caller that goes on reading until it has `still_wanted`.
    ReadWait read_wait(std::size_t max, std::size_t still_wanted) const;
    // Whether what `wait` waits for is there now.
    bool read_satisfied(const ReadWait& wait) const;
    void flush_input();
    unsigned long overruns() const { return overruns_; }

    // ---- Output ----
    bool passes_output_unchanged() const { return !(termios_.c_oflag & OPOST); }
    // Output processing of `input` into `out`, at most `room` bytes; returns how many input
    // bytes it took (a character whose expansion does not fit waits).
    std::size_t process_output(std::span<const unsigned char> input, std::size_t room,
                               std::vector<unsigned char>& out);
    unsigned int column() const { return column_; }

private:
    // Takes up to `max` characters off the count of readable ones (and off the line under ICANON).
    std::size_t take_for_read(std::size_t max);
    enum class EraseKind { erase, word, line };

    bool input(tcflag_t mask) const { return (termios_.c_iflag & mask) != 0; }
    bool local(tcflag_t mask) const { return (termios_.c_lflag & mask) != 0; }
    bool output(tcflag_t mask) const { return (termios_.c_oflag & mask) != 0; }
    bool is(unsigned char c, int control) const;
    bool continuation(unsigned char c) const;

    void receive_char(unsigned char c, char flag);
    void receive_break(ReceivedChar received);
    void receive_error(ReceivedChar received);
    void receive_signal(int number, unsigned char c);
    void receive_canonical(unsigned char c, char flag);
    void store(unsigned char c, char flag);
    void store_marked(unsigned char c, char flag);  // doubles 0377 under PARMRK
    void end_line(bool store_char, unsigned char c, char flag);
    bool line_full() const;
    std::size_t partial_length() const { return buffer_.size() - committed_; }

    void erase(EraseKind kind, unsigned char c);
    void erase_tab();
    void reprint();
    void finish_erasing();
    void echo_char(unsigned char c);
    void echo_output(unsigned char c);
    void note_line_start();

    // One character's output processing; false if it needs more than `room`.
    bool output_char(unsigned char c, std::size_t room, std::vector<unsigned char>& out);

    DisciplineLink& link_;
    std::size_t capacity_;
    ktermios termios_{};
    bool raw_input_ = true;
    bool canonical_ = false;

    ReceivedRing buffer_;                    // complete lines first, then the line being edited
    std::size_t committed_ = 0;              // characters of complete lines (ICANON)
    GrowingRing<std::size_t> line_lengths_;  // each complete line's length; 0 for an end of file
    bool literal_next_ = false;
    bool erasing_ = false;                // between \ and / under ECHOPRT
    unsigned int column_ = 0;             // where the port's output stands on the far screen
    unsigned int line_start_column_ = 0;  // the column the line being edited began at
    std::vector<unsigned char> echo_;
    unsigned long overruns_ = 0;
};

}  // namespace sim::kernel
