#include "tools/serial-lab/prompt_open.h"

#include <fmt/format.h>

#include "tools/serial-lab/lab.h"

namespace lab {

PromptOpen::PromptOpen(Lab& lab, unsigned line) : lab_(lab), line_(line) {
    if (lab_.machine().open_file(line_)) return;
    // Without blocking, as the program's own: the open must not wait for carrier.
    auto opened =
        lab_.machine().serial_core().open(fmt::format("ttyS{}", line_), sim::kernel::OpenMode::nonblocking);
    if (!opened) return;  // the prompt then says "not open", as it would without the program
    file_ = *opened;
    lab_.machine().remember_open(line_, *file_);
}

PromptOpen::~PromptOpen() {
    if (!file_ || lab_.machine().open_file(line_) != file_) return;
    lab_.machine().forget_open(line_);
    // Not the port's last close while the program holds it: nothing drains, nothing drops.
    (void)lab_.machine().serial_core().close(*file_, std::chrono::milliseconds(100));
}

}  // namespace lab
