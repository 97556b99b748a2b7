// Writing a file the lab makes (a waveform, a diagram) so that a failure leaves no half-written
// file behind and whatever was there before in place.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "tools/serial-lab/status.h"

namespace lab {

// Writes `path` through `write`; the error names the file as the user gave it (`shown`).
Result<void> write_whole_file(const std::filesystem::path& path, const std::string& shown,
                              const std::function<void(std::ostream&)>& write);

}  // namespace lab
