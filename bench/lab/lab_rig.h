// A lab machine built by a lab script, for benchmarks that drive many ports from C++.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/kernel/serial_core/serial_core.h"
#include "tools/serial-lab/console.h"
#include "tools/serial-lab/lab.h"

namespace lab_bench {

class LabRig {
public:
    // Runs `script`; error() tells what failed, if anything.
    explicit LabRig(std::string_view script);

    const std::string& error() const { return error_; }
    lab::Lab& lab() { return lab_; }
    sim::kernel::Machine& machine() { return lab_.machine().kernel_machine(); }
    sim::kernel::SerialCore& core() { return lab_.machine().serial_core(); }
    // Runs one more lab line; false (and error() set) when it fails.
    bool run(std::string_view line);
    // The lab's output so far (dropped by clear_output, so long runs stay small).
    const std::string& output() const { return captured_.output; }
    void clear_output() { captured_.output.clear(); }

private:
    lab::CapturedConsole captured_;
    lab::Lab lab_{captured_.console};
    std::string error_;
};

// Resident memory of this process in KiB, from /proc/self/statm.
std::size_t resident_kib();

}  // namespace lab_bench
