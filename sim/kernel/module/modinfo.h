// The module information of a module file: the NUL-terminated "key=value" strings of its
// ".modinfo" section, read from the ELF section headers (any ELF file will do, as for the
// distribution's modinfo tool). A file that is not a sound 64-bit little-endian ELF image is
// refused with a reason; nothing outside the image is ever read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/kernel/base/result.h"

namespace sim::kernel {

struct ModInfo {
    std::vector<std::pair<std::string, std::string>> entries;  // in file order

    std::vector<std::string> values(std::string_view key) const;
    std::optional<std::string> value(std::string_view key) const;
};

// A refused file's error message says why; it carries no error number.
Result<ModInfo> parse_modinfo(std::span<const std::byte> image);
Result<ModInfo> read_modinfo(const std::filesystem::path& path);

}  // namespace sim::kernel
