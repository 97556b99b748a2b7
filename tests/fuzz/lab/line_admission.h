// Which lab statements the command-line fuzzer may run. The fuzzer drives a whole lab inside
// its own process; a statement is kept out when it could reach the host rather than the
// simulated machine, or run the machine for long:
//
// - Host files. A word with a '/' is a path; it is admitted only where the lab reads the
//   kernel's virtual files (cat, ls, and the target of echo's '>') or names a device
//   (/dev/ttySN). Any other file the lab opens is named without a folder, and so is taken from
//   the lab's script folder: the fuzzer's own temporary folder, emptied before each input.
// - Host programs and sockets: the commands that start them are not run.
// - Time: a duration word is at most `longest_run`, a transfer at most `largest_transfer`
//   bytes; 'wait' must say 'within'. An input as a whole runs at most `input_time_budget` of
//   virtual time, checked before each statement.
// - exit and quit end the input.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "tools/serial-lab/tokenizer.h"

namespace lab_fuzz {

inline constexpr std::chrono::seconds longest_run{1};
inline constexpr std::uint64_t largest_transfer = 4096;
inline constexpr std::chrono::seconds input_time_budget{5};

enum class Admission : std::uint8_t {
    run,        // run it
    skip,       // leave it out, go on with the next statement
    end_input,  // stop this input here
};

Admission admit(const lab::Words& words);

}  // namespace lab_fuzz
