// The kernel log. Each line carries its priority, taken from a leading "<N>" as the kernel's
// printk does (a line without one gets the default priority 4), and the virtual time at which
// it was started. A message without a trailing newline leaves its line open; the next message
// continues it. The log is a ring of bytes, as the kernel's buffer is: when it is full the
// oldest lines make room, each line counted as the bytes `dmesg -r` would print for it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "sim/hw/event_queue.h"

namespace sim::kernel {

inline constexpr int default_message_priority = 4;
inline constexpr std::size_t default_log_bytes = 128 * 1024;
inline constexpr std::size_t smallest_log_bytes = 4 * 1024;

struct LogRecord {
    int priority = default_message_priority;
    hw::TimePoint time{};
    std::string text;       // without the priority prefix and the newline
    bool complete = false;  // the newline has been written
};

enum class LogFormat : std::uint8_t {
    plain,  // "[    0.000000] text", as dmesg prints it
    raw,    // "<6>[    0.000000] text", as dmesg -r prints it
};

class KernelLog {
public:
    explicit KernelLog(const hw::EventQueue& clock, std::size_t capacity_bytes = default_log_bytes);

    // printk's behaviour on already formatted text.
    void write(std::string_view text);

    const std::deque<LogRecord>& records() const { return records_; }
    std::string dmesg(LogFormat format = LogFormat::plain) const;
    static std::string format_record(const LogRecord& record, LogFormat format);
    // True when any line contains `text`.
    bool contains(std::string_view text) const;
    std::size_t count_containing(std::string_view text) const;
    void clear();
    std::size_t capacity_bytes() const { return capacity_; }
    std::size_t bytes_used() const { return used_; }

    // Called with each line once its newline is written (echo to a terminal, for instance).
    void set_sink(std::function<void(const LogRecord&)> sink);

private:
    void start_line(std::string_view text_from_line_start, std::size_t& consumed);
    // Appends to the newest line what fits in the whole ring, then drops the oldest lines
    // until the ring holds what it has.
    void append(std::string_view text);

    const hw::EventQueue& clock_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    std::deque<LogRecord> records_;
    std::function<void(const LogRecord&)> sink_;
};

}  // namespace sim::kernel
