#include "sim/kernel/tty/tty.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace sim::kernel {

struct Tty::FlipBuffer {
    explicit FlipBuffer(std::size_t size) : chars(size), flags(size) {
        header.char_buf_ptr = chars.data();
        header.flag_buf_ptr = flags.data();
        header.size = static_cast<int>(size);
    }
    tty_buffer header{};
    std::vector<unsigned char> chars;
    std::vector<char> flags;
};

namespace {

// The seam hands the tty layer bare records; this finds the live tty behind one. Machines may
// run on several threads in one test program, so the table is locked.
class TtyRegistry {
public:
    static TtyRegistry& instance() {
        static TtyRegistry registry;
        return registry;
    }
    void add(const tty_struct* record, Tty* tty) {
        std::lock_guard guard(mutex_);
        table_[record] = tty;
        changes_.fetch_add(1, std::memory_order_release);
    }
    void remove(const tty_struct* record) {
        std::lock_guard guard(mutex_);
        table_.erase(record);
        changes_.fetch_add(1, std::memory_order_release);
    }
    // Drivers push to the same ttys over and over: each thread keeps its recent answers while
    // the table stands unchanged, two places for each mix of a record's address, so that a
    // machine with many ports finds its ttys without the lock.
    Tty* find(const tty_struct* record) {
        thread_local std::array<Answer, 2 * answer_pairs> answers{};
        Answer* const pair = &answers[2 * pair_of(record)];
        const std::uint64_t changes = changes_.load(std::memory_order_acquire);
        if (pair[0].record == record && pair[0].changes == changes && record != nullptr) [[likely]]
            return pair[0].tty;
        // The one asked last goes first in its pair.
        if (pair[1].record == record && pair[1].changes == changes && record != nullptr) {
            std::swap(pair[0], pair[1]);
            return pair[0].tty;
        }
        std::lock_guard guard(mutex_);
        auto found = table_.find(record);
        Tty* tty = found == table_.end() ? nullptr : found->second;
        pair[1] = pair[0];
        pair[0] = Answer{record, tty, changes_.load(std::memory_order_relaxed)};
        return tty;
    }

private:
    struct Answer {
        const tty_struct* record = nullptr;
        Tty* tty = nullptr;
        std::uint64_t changes = 0;
    };
    static constexpr unsigned answer_pair_bits = 6;
    static constexpr std::size_t answer_pairs = std::size_t{1} << answer_pair_bits;
    // Ttys are large and alike, so their addresses share their low bits: all of them are mixed.
    static std::size_t pair_of(const tty_struct* record) {
        const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(record));
        return static_cast<std::size_t>((address * 0x9e3779b97f4a7c15u) >> (64 - answer_pair_bits));
    }
    std::mutex mutex_;
    std::unordered_map<const tty_struct*, Tty*> table_;
    // Moves on with every change of the table.
    std::atomic<std::uint64_t> changes_{1};
};

}  // namespace

namespace {

// A buffer must hold something and the read queue must leave room for the throttle test.
TtyLimits sound(TtyLimits limits) {
    limits.flip_buffer_size = std::max<std::size_t>(limits.flip_buffer_size, 1);
    limits.flip_memory_limit = std::max(limits.flip_memory_limit, limits.flip_buffer_size);
    limits.read_queue_capacity = std::max<std::size_t>(limits.read_queue_capacity, 1);
    return limits;
}

}  // namespace

Tty::Tty(int index, TtyLimits limits)
    : limits_(sound(limits)), discipline_(*this, limits_.read_queue_capacity) {
    record_.index = index;
    TtyRegistry::instance().add(&record_, this);
}

Tty::~Tty() { TtyRegistry::instance().remove(&record_); }

Tty* Tty::from(const tty_struct* record) { return TtyRegistry::instance().find(record); }

void Tty::relink() {
    tty_buffer* previous = nullptr;
    for (auto& buffer : buffers_) {
        buffer->header.next = nullptr;
        if (previous != nullptr) previous->next = &buffer->header;
        previous = &buffer->header;
    }
    record_.buf.head = buffers_.empty() ? nullptr : &buffers_.front()->header;
    record_.buf.tail = buffers_.empty() ? nullptr : &buffers_.back()->header;
}

Tty::FlipBuffer* Tty::append_buffer() {
    const std::size_t in_use = buffers_.size() * limits_.flip_buffer_size;
    if (in_use + limits_.flip_buffer_size > limits_.flip_memory_limit) return nullptr;
    if (spare_ != nullptr) {
        // A buffer the reader emptied before comes back instead of a new one.
        spare_->header = tty_buffer{};
        spare_->header.char_buf_ptr = spare_->chars.data();
        spare_->header.flag_buf_ptr = spare_->flags.data();
        spare_->header.size = static_cast<int>(spare_->chars.size());
        buffers_.push_back(std::move(spare_));
    } else {
        buffers_.push_back(std::make_unique<FlipBuffer>(limits_.flip_buffer_size));
    }
    relink();
    return buffers_.back().get();
}

std::size_t Tty::insert_flip_string_flags(std::span<const unsigned char> chars, std::span<const char> flags) {
    const std::size_t count = std::min(chars.size(), flags.size());
    std::size_t taken = 0;
    while (taken < count) {
        FlipBuffer* tail = buffers_.empty() ? nullptr : buffers_.back().get();
        if (tail == nullptr || tail->header.used >= tail->header.size) tail = append_buffer();
        if (tail == nullptr) break;
        tty_buffer& header = tail->header;
        const std::size_t room = static_cast<std::size_t>(header.size - header.used);
        const std::size_t now = std::min(room, count - taken);
        std::copy_n(chars.begin() + static_cast<std::ptrdiff_t>(taken), now,
                    tail->chars.begin() + header.used);
        std::copy_n(flags.begin() + static_cast<std::ptrdiff_t>(taken), now,
                    tail->flags.begin() + header.used);
        header.used += static_cast<int>(now);
        taken += now;
    }
    dropped_ += count - taken;
    return taken;
}

std::size_t Tty::held_in_flip_buffers() const {
    std::size_t held = 0;
    for (const auto& buffer : buffers_)
        held += static_cast<std::size_t>(buffer->header.used - buffer->header.read);
    return held;
}

void Tty::release_consumed_buffers() {
    bool changed = false;
    while (!buffers_.empty()) {
        tty_buffer& front = buffers_.front()->header;
        if (front.read < front.used) break;
        if (buffers_.size() == 1) {
            // The buffer being filled stays; once everything in it is delivered it starts over,
            // so a steady trickle of characters reuses one buffer.
            if (front.commit == front.used) front.used = front.commit = front.read = 0;
            break;
        }
        spare_ = std::move(buffers_.front());
        buffers_.erase(buffers_.begin());
        changed = true;
    }
    if (changed) relink();
}

namespace {

// Raw settings: a buffer's committed characters go straight into the read queue, all that fits.
template <typename Buffer>
void move_unchanged(Buffer& buffer, LineDiscipline& discipline) {
    tty_buffer& header = buffer.header;
    const auto at = static_cast<std::size_t>(header.read);
    const std::size_t committed =
        header.commit > header.read ? static_cast<std::size_t>(header.commit - header.read) : 0;
    const std::size_t count = std::min(committed, discipline.room());
    discipline.take_unchanged(buffer.chars.data() + at, buffer.flags.data() + at, count);
    header.read += static_cast<int>(count);
}

}  // namespace

void Tty::deliver() {
    const bool unchanged = discipline_.passes_input_unchanged();
    for (auto& buffer : buffers_) {
        tty_buffer& header = buffer->header;
        if (unchanged) {
            move_unchanged(*buffer, discipline_);
        } else {
            while (header.read < header.commit && discipline_.can_take()) {
                const auto at = static_cast<std::size_t>(header.read);
                discipline_.receive(ReceivedChar{buffer->chars[at], buffer->flags[at]});
                ++header.read;
            }
        }
        if (header.read < header.commit) break;  // the read queue is full
    }
    release_consumed_buffers();
    discipline_.commit_echo();
}

void Tty::check_throttle() {
    if (throttled_) return;
    const std::size_t used = std::min(discipline_.used_for_throttle(), limits_.read_queue_capacity);
    if (limits_.read_queue_capacity - used >= limits_.throttle_room) return;
    throttled_ = true;
    events_.push_back(TtyEvent::throttle);
    if (hooks_.throttle) hooks_.throttle();
}

void Tty::check_unthrottle() {
    if (!throttled_ || discipline_.used_for_throttle() > limits_.unthrottle_level) return;
    throttled_ = false;
    events_.push_back(TtyEvent::unthrottle);
    if (hooks_.unthrottle) hooks_.unthrottle();
}

void Tty::set_termios(const ktermios& settings) {
    const bool had_ixon = (discipline_.termios().c_iflag & IXON) != 0;
    discipline_.set_termios(settings);
    // Without IXON nothing could send START any more: output stopped by STOP goes on.
    if (had_ixon && !(settings.c_iflag & IXON)) start_output();
    deliver();
    check_throttle();
    check_unthrottle();
}

void Tty::flip_buffer_push() {
    if (buffers_.size() == 1 && discipline_.passes_input_unchanged()) [[likely]] {
        deliver_one_raw_buffer();
    } else {
        for (auto& buffer : buffers_) buffer->header.commit = buffer->header.used;
        deliver();
    }
    check_throttle();
}

// What `deliver` does for the steady state of a driver pushing as it receives: one buffer and
// raw settings, hence no echo and nothing to release but the buffer's own start.
void Tty::deliver_one_raw_buffer() {
    FlipBuffer& only = *buffers_.front();
    tty_buffer& header = only.header;
    header.commit = header.used;
    move_unchanged(only, discipline_);
    if (header.read == header.used) header.used = header.commit = header.read = 0;
}

std::vector<ReceivedChar> Tty::read(std::size_t max) {
    std::vector<ReceivedChar> taken = discipline_.read(max);
    deliver();
    check_unthrottle();
    return taken;
}

void Tty::read_into(std::size_t max, std::vector<unsigned char>& bytes, std::vector<char>& flags) {
    discipline_.read_into(max, bytes, flags);
    deliver();
    check_unthrottle();
}

void Tty::flush_input() {
    discipline_.flush_input();
    buffers_.clear();
    relink();
    if (throttled_) {
        throttled_ = false;
        events_.push_back(TtyEvent::unthrottle);
        if (hooks_.unthrottle) hooks_.unthrottle();
    }
}

void Tty::hangup() {
    ++hangups_;
    events_.push_back(TtyEvent::hangup);
    if (hooks_.hangup) hooks_.hangup();
}

void Tty::set_flow_stopped(bool stopped) {
    if (stopped) {
        flow_stopped_ = true;
        stop_output();
        return;
    }
    if (!flow_stopped_) return;
    flow_stopped_ = false;
    start_output();
}

void Tty::echo(std::span<const unsigned char> bytes) {
    if (hooks_.echo) hooks_.echo(bytes);
}

void Tty::stop_output() {
    if (output_stopped()) return;
    if (hooks_.stop_output)
        hooks_.stop_output();
    else
        record_.stopped_bits |= ::output_stopped;
}

void Tty::start_output() {
    if (!output_stopped() || flow_stopped_) return;
    if (hooks_.start_output)
        hooks_.start_output();
    else
        record_.stopped_bits &= static_cast<std::uint8_t>(~::output_stopped);
}

void Tty::flush_output() {
    if (hooks_.flush_output) hooks_.flush_output();
}

void Tty::raise_signal(int number) {
    signals_.push_back(number);
    events_.push_back(TtyEvent::signal);
}

void Tty::secure_attention() {
    ++secure_attentions_;
    events_.push_back(TtyEvent::secure_attention);
    if (hooks_.secure_attention) hooks_.secure_attention();
}

}  // namespace sim::kernel
