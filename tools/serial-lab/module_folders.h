// Where the lab looks for module files, in order:
//   1. the folder given with --module-dir, or else in SERIAL_LAB_MODULE_DIR;
//   2. the installation's module folder, found from the program's own place:
//      <prefix>/bin/serial-lab -> <prefix>/lib/modules/<release>/kernel/drivers/serial;
//   3. the build tree's modules/ folder, only when the program runs from that build tree
//      (<build>/bin/serial-lab beside <build>/CMakeCache.txt).
// Nothing is fixed when the program is built, so an installation or a copied build tree never
// loads a module from the tree the program was compiled in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/serial-lab/status.h"

namespace lab {

inline constexpr char module_dir_variable[] = "SERIAL_LAB_MODULE_DIR";

// The folder a user named: `option` (from --module-dir) wins over `variable` (the environment
// variable's value, or null). Refused with the path and the reason when it is not a folder the
// lab can read.
Result<std::optional<std::filesystem::path>> given_module_folder(const std::optional<std::string>& option,
                                                                 const char* variable);

// The folders to search, in order, for the program at `program`.
std::vector<std::filesystem::path> module_folders(const std::optional<std::filesystem::path>& given,
                                                  const std::filesystem::path& program);

// The running program's own file, symbolic links resolved; `argv0` serves where /proc is not
// mounted (a bare chroot).
std::filesystem::path running_program(const char* argv0);

}  // namespace lab
