#pragma once

// Runs a program in a private mount namespace with a fresh tmpfs over /opt, after laying out
// /opt/corvane2/scripts/xentop.py there as a test asks (see private_mounts.h). The machine's own
// /opt is never touched.

#include "private_mounts.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace launcher_test {

inline constexpr char script_path[] = "/opt/corvane2/scripts/xentop.py";

enum class ScriptKind {
    absent,                 // nothing under /opt at all
    file,                   // the script, with the given contents and mode
    folder,                 // a folder where the script should be
    scripts_folder_is_file  // /opt/corvane2/scripts is a plain file
};

struct ScriptLayout {
    ScriptKind kind = ScriptKind::absent;
    std::string contents;
    mode_t mode = 0755;
};

using test_support::RunResult;

// `arguments` follow argv[0], which is the program's path; `environment` is its whole
// environment, in "NAME=value" form.
RunResult run_with_private_opt(const std::string& program, const ScriptLayout& layout,
                               const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment);

}  // namespace launcher_test
