/*
 * Wraps a lab built from a script. Each script or line runs through a fresh lab::Session over the
 * same lab_, and a failure copies the captured console's error text into error_.
 */
#include "bench/lab/lab_rig.h"

#include <unistd.h>
#include <fstream>
#include <optional>

#include "tools/serial-lab/module_folders.h"
#include "tools/serial-lab/session.h"

namespace lab_bench {

LabRig::LabRig(std::string_view script) {
    // The benchmarks run from the build tree, where the lab finds the module it built.
    lab_.set_module_folders(lab::module_folders(std::nullopt, lab::running_program(nullptr)));
    lab::Session session(lab_);
    // A nonzero result from run_script marks failure.
    if (session.run_script(script, "bench") != 0) error_ = captured_.errors;
}

bool LabRig::run(std::string_view line) {
    lab::Session session(lab_);
    if (session.run_line(line, lab::Location{"bench", 1})) return true;
    error_ = captured_.errors;
    return false;
}

std::size_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    // The second statm field counts pages, so it is scaled by the page size; 5000 pages of 4096
    // bytes give 20000 KiB. An unreadable file leaves 0.
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

}  // namespace lab_bench
