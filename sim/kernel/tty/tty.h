// The tty a serial port feeds: received characters travel with a flag each, first into receive
// ("flip") buffers that the driver fills, then, once the driver pushes them, through the line
// discipline (line_discipline.h) into the read queue a process reads from.
//
// Behaviour, as a tty layer of this kernel generation has it:
// - Flip buffers hold `flip_buffer_size` (character, flag) pairs each. The driver stores into the
//   current buffer itself while it has room (`tty_insert_flip_char`); when it is full
//   `tty_insert_flip_string_flags` starts the next one. All buffers together never hold more
//   than `flip_memory_limit` pairs: past that, characters are dropped and counted, as a kernel
//   that cannot allocate another buffer drops them.
// - `tty_flip_buffer_push` commits what the buffers hold and hands it, in order, to the line
//   discipline, whose read queue holds at most `read_queue_capacity` characters. What does not
//   fit stays in the flip buffers and follows as the reader makes room: received data is held
//   back, not dropped. The discipline runs in the pusher's context (the driver pushes with its
//   port lock free), so a STOP received stops output before the handler sends more.
// - The discipline acts on the tty's settings (`set_termios`); a new tty has them all clear,
//   which is raw: characters reach the reader as they were received, flags beside them. Each
//   character the reader takes carries the flag of the received character it came from.
// - Throttling: when fewer than `throttle_room` places are left in the read queue the tty asks
//   its owner to throttle the sender (the serial core drops RTS under CRTSCTS, or sends STOP
//   under IXOFF); once the reader has brought the queue down to `unthrottle_level` pairs it asks
//   to unthrottle. A line still being edited does not count: only its end lets the reader in.
// - Output stop: the record's `output_stopped` bit. STOP under IXON and tcflow set it through
//   the owner's hooks; START clears it unless tcflow stopped the output.
// - Signals the discipline raises (INTR, QUIT, SUSP, a break under BRKINT) are recorded in
//   order for the processes reading (`signals`).
// - Hang-up and the secure attention key are recorded as events and passed to the owner's
//   hooks. The hooks run in the caller's context, which may be an interrupt handler holding the
//   port lock: an owner that has heavy work to do (a hang-up shuts the port down) defers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "drivers/serial/kernel/termios.h"
#include "drivers/serial/kernel/tty.h"
#include "sim/kernel/tty/line_discipline.h"

namespace sim::kernel {

struct TtyLimits {
    std::size_t flip_buffer_size = 512;
    std::size_t flip_memory_limit = 64 * 1024;
    std::size_t read_queue_capacity = 4096;
    std::size_t throttle_room = 128;
    std::size_t unthrottle_level = 128;
};

enum class TtyEvent : std::uint8_t { throttle, unthrottle, hangup, secure_attention, signal };

// What the tty asks of its owner. Each hook may be empty; without the output hooks the tty
// only sets and clears its stop bit, and echo goes nowhere.
struct TtyHooks {
    std::function<void()> throttle{};
    std::function<void()> unthrottle{};
    std::function<void()> hangup{};
    std::function<void()> secure_attention{};
    // Set `output_stopped` and stop the transmitter / clear it and restart the transmitter.
    std::function<void()> stop_output{};
    std::function<void()> start_output{};
    // Echo for the port's output, processed already.
    std::function<void(std::span<const unsigned char>)> echo{};
    // Discard what waits to be sent (a signal character without NOFLSH).
    std::function<void()> flush_output{};
};

class Tty final : private DisciplineLink {
public:
    explicit Tty(int index, TtyLimits limits = {});
    ~Tty();
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;

    // The record the driver sees. Its address stays the same for the tty's life.
    tty_struct* raw() { return &record_; }
    const tty_struct* raw() const { return &record_; }
    // The tty whose record this is; null for a record no live tty owns.
    static Tty* from(const tty_struct* record);

    void set_hooks(TtyHooks hooks) { hooks_ = std::move(hooks); }

    // The settings the line discipline acts on.
    const ktermios& termios() const { return discipline_.termios(); }
    void set_termios(const ktermios& settings);

    // Driver side (the seam functions of the same names land here).
    std::size_t insert_flip_string_flags(std::span<const unsigned char> chars, std::span<const char> flags);
    void flip_buffer_push();
    void hangup();
    void secure_attention();

    // Reader side.
    // Characters the reader can take now (complete lines under ICANON).
    std::size_t readable() const { return discipline_.readable(); }
    // Characters received and not yet read, an unfinished line under ICANON included.
    std::size_t held() const { return discipline_.held(); }
    // A read would return now: a line or an end of file under ICANON, any character otherwise.
    bool line_ready() const { return discipline_.line_ready(); }
    // The next read is an end of file (EOF typed on an empty line).
    bool end_of_file_next() const { return discipline_.end_of_file_next(); }
    // What one read waits for, as the line discipline's settings decide (see there).
    LineDiscipline::ReadWait read_wait(std::size_t max, std::size_t still_wanted) const {
        return discipline_.read_wait(max, still_wanted);
    }
    bool read_satisfied(const LineDiscipline::ReadWait& wait) const {
        return discipline_.read_satisfied(wait);
    }
    // Pairs received but not yet pushed, or pushed but waiting for room in the read queue.
    std::size_t held_in_flip_buffers() const;
    // One read: up to `max` pairs from the read queue, at most one line under ICANON. Refills
    // the queue from the flip buffers and unthrottles when it has drained far enough.
    std::vector<ReceivedChar> read(std::size_t max);
    // The same, appended to the caller's vectors: a reader that keeps them allocates nothing.
    void read_into(std::size_t max, std::vector<unsigned char>& bytes, std::vector<char>& flags);
    // Discards the read queue and everything held in the flip buffers (TCIFLUSH, hang-up).
    void flush_input();
    // Signals raised for the readers so far, oldest first (signal_interrupt, ...).
    std::span<const int> signals() const { return signals_; }
    std::size_t signal_count() const { return signals_.size(); }

    // Writer side: output processing of what a process writes (see line_discipline.h).
    bool passes_output_unchanged() const { return discipline_.passes_output_unchanged(); }
    std::size_t process_output(std::span<const unsigned char> input, std::size_t room,
                               std::vector<unsigned char>& out) {
        return discipline_.process_output(input, room, out);
    }
    // tcflow: output stopped (or restarted) by a process; START does not restart it.
    void set_flow_stopped(bool stopped);
    bool flow_stopped() const { return flow_stopped_; }

    bool throttled() const { return throttled_; }
    std::uint8_t stopped_bits() const { return record_.stopped_bits; }
    void set_stopped_bits(std::uint8_t bits) { record_.stopped_bits = bits; }

    bool hung_up() const { return hangups_ != 0; }
    unsigned long hangups() const { return hangups_; }
    unsigned long secure_attentions() const { return secure_attentions_; }
    // Characters lost because the flip buffers were at their memory limit.
    unsigned long dropped() const { return dropped_; }
    std::span<const TtyEvent> events() const { return events_; }
    const TtyLimits& limits() const { return limits_; }
    // Overruns the discipline counted (the driver's place-holders it dropped).
    unsigned long overruns() const { return discipline_.overruns(); }

private:
    struct FlipBuffer;

    FlipBuffer* append_buffer();
    void release_consumed_buffers();
    void deliver();  // moves committed pairs through the discipline while it has room
    void deliver_one_raw_buffer();
    void check_throttle();
    void check_unthrottle();
    void relink();

    // What the discipline reaches through the tty.
    void echo(std::span<const unsigned char> bytes) override;
    bool output_stopped() const override { return (record_.stopped_bits & ::output_stopped) != 0; }
    void stop_output() override;
    void start_output() override;
    void flush_output() override;
    void raise_signal(int number) override;

    tty_struct record_{};
    TtyLimits limits_;
    TtyHooks hooks_;
    LineDiscipline discipline_;
    // Oldest first; record_.buf mirrors it. A handful at most (the flip memory limit), so a
    // vector, which allocates nothing once grown.
    std::vector<std::unique_ptr<FlipBuffer>> buffers_;
    std::unique_ptr<FlipBuffer> spare_;  // the last one emptied, kept for the next
    bool throttled_ = false;
    bool flow_stopped_ = false;
    std::vector<int> signals_;
    unsigned long hangups_ = 0;
    unsigned long secure_attentions_ = 0;
    unsigned long dropped_ = 0;
    std::vector<TtyEvent> events_;
};

}  // namespace sim::kernel
