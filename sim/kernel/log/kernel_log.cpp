/*
 * Holds the kernel log as a deque of line records whose bytes count against a fixed capacity.
 * write splits text at newlines, start_line opens each record with the clock's time and an
 * optional priority, and append grows the newest record and drops the oldest while the total is
 * over capacity. Finished lines go to the sink, and format_record and dmesg render records as
 * text.
 */
#include "sim/kernel/log/kernel_log.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace sim::kernel {

namespace {
// "<6>[    0.000000] " before the text and the newline after it.
constexpr std::size_t line_overhead = 19;
// start_line adds the overhead to used_ and append adds the text, so subtracting this on eviction
// keeps used_ exact.
std::size_t line_bytes(const LogRecord& record) { return record.text.size() + line_overhead; }
}  // namespace

KernelLog::KernelLog(const hw::EventQueue& clock, std::size_t capacity_bytes)
    : clock_(clock), capacity_(std::max(capacity_bytes, smallest_log_bytes)) {}

void KernelLog::append(std::string_view text) {
    LogRecord& line = records_.back();
    // A line longer than the whole ring keeps its beginning.
    const std::size_t room = capacity_ - line_bytes(line);
    if (text.size() > room) text = text.substr(0, room);
    line.text.append(text);
    used_ += text.size();
    // The newest line always stays; having been cut to fit, it keeps used_ within capacity once it
    // is alone.
    while (used_ > capacity_ && records_.size() > 1) {
        used_ -= line_bytes(records_.front());
        records_.pop_front();
    }
}

void KernelLog::start_line(std::string_view text, std::size_t& consumed) {
    LogRecord record;
    record.time = clock_.now();
    // Only a line's first characters can carry the priority; "<N>" elsewhere is plain text.
    if (text.size() >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
        // "<3>oops" gives priority 3 and text "oops"; "<9>oops" keeps its prefix as text and gets
        // the default priority.
        record.priority = text[1] - '0';
        consumed = 3;
    } else {
        consumed = 0;
    }
    records_.push_back(std::move(record));
    used_ += line_overhead;
    // Appending nothing runs the eviction for the overhead just counted.
    append({});
}

void KernelLog::write(std::string_view text) {
    while (!text.empty()) {
        if (records_.empty() || records_.back().complete) {
            std::size_t consumed = 0;
            start_line(text, consumed);
            text.remove_prefix(consumed);
        }
        // Still valid after append: pop_front destroys only the front record, never this newest
        // one.
        LogRecord& line = records_.back();
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos) {
            append(text);
            return;
        }
        append(text.substr(0, newline));
        line.complete = true;
        text.remove_prefix(newline + 1);
        if (sink_) sink_(line);
    }
}

std::string KernelLog::format_record(const LogRecord& record, LogFormat format) {
    const auto since_boot =
        std::chrono::duration_cast<std::chrono::microseconds>(record.time.time_since_epoch()).count();
    const auto seconds = since_boot / 1000000;
    const auto micros = since_boot % 1000000;
    if (format == LogFormat::raw) {
        return fmt::format("<{}>[{:5}.{:06}] {}", record.priority, seconds, micros, record.text);
    }
    return fmt::format("[{:5}.{:06}] {}", seconds, micros, record.text);
}

std::string KernelLog::dmesg(LogFormat format) const {
    std::string out;
    for (const LogRecord& record : records_) {
        out += format_record(record, format);
        out += '\n';
    }
    return out;
}

bool KernelLog::contains(std::string_view text) const { return count_containing(text) != 0; }

std::size_t KernelLog::count_containing(std::string_view text) const {
    std::size_t count = 0;
    for (const LogRecord& record : records_) {
        if (record.text.find(text) != std::string::npos) ++count;
    }
    return count;
}

void KernelLog::clear() {
    records_.clear();
    used_ = 0;
}

void KernelLog::set_sink(std::function<void(const LogRecord&)> sink) { sink_ = std::move(sink); }

}  // namespace sim::kernel
