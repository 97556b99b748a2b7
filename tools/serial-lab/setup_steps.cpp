/*
 * Runs the named scripts, then the -c texts, through one session, returning the first nonzero
 * status.
 */
#include "tools/serial-lab/setup_steps.h"

#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/session.h"

namespace lab {

int SetupSteps::run(Lab& lab, Session& session) const {
    for (const auto& script : scripts) {
        if (const int status = session.run_script_file(script); status != 0) return status;
        // A quit ends the steps with success, so no later script or command text runs.
        if (lab.quit_requested()) return exit_status::success;
    }
    for (const auto& text : commands) {
        if (const int status = session.run_command_string(text); status != 0) return status;
        if (lab.quit_requested()) return exit_status::success;
    }
    return exit_status::success;
}

}  // namespace lab
