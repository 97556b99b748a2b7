// What the lab's two prompts (the lab's own and the one beside a bridge or server) share in
// how they set up the line editor.
#pragma once

namespace lab {

// Call before installing a prompt. With the output piped (`serial-lab ... | tee log`) while the
// keys still come from a terminal, the editor's terminal codes would land in the log.
void prepare_line_editor();

}  // namespace lab
