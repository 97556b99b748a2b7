#include "tools/serial-lab/line_editor.h"

#include <unistd.h>

#include <readline/readline.h>

namespace lab {

void prepare_line_editor() {
    // Bracketed paste brackets every prompt in an escape pair that only a terminal understands.
    if (isatty(STDOUT_FILENO) == 0) rl_variable_bind("enable-bracketed-paste", "off");
}

}  // namespace lab
