// Reading a file of the host for the lab: scripts and data to send. Whatever can be read to an
// end is taken (regular files, pipes and FIFOs, /dev/stdin, a shell's <(...) process
// substitution, "-" for standard input), always only up to a size that fits comfortably in
// memory, so a directory, a device such as /dev/zero that never ends, or a huge file is one
// clear refusal rather than an exception or endless growth.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/serial-lab/status.h"

namespace lab {

inline constexpr std::uint64_t host_file_limit = 64u << 20;  // 64 MiB

// The name that stands for standard input where a file is named, as for cat and most tools.
inline constexpr std::string_view standard_input_name = "-";

// The whole file, or an error naming it and the reason.
Result<std::string> read_host_file(const std::filesystem::path& path, std::uint64_t limit = host_file_limit);
// Standard input to its end (a script piped or redirected in), bounded the same way.
Result<std::string> read_standard_input(std::uint64_t limit = host_file_limit);

}  // namespace lab
