#include "sim/kernel/base/panic.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace sim::kernel {
namespace {

std::function<void(std::string_view)>& stop_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

std::optional<int>& stop_exit_status() {
    static std::optional<int> status;
    return status;
}

}  // namespace

void set_panic_hook(std::function<void(std::string_view message)> hook) { stop_hook() = std::move(hook); }

void set_panic_exit_status(int status) { stop_exit_status() = status; }

void kernel_panic(std::string_view message, CallSite where) {
    // The hook may itself stop the machine; take it out first so that cannot loop.
    auto hook = std::exchange(stop_hook(), nullptr);
    if (hook) hook(message);
    // What the program printed before the stop comes first, as it would on a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "kernel stopped at %s:%u (%s): %.*s\n", where.file, where.line, where.function,
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // Nothing else runs: no destructors or exit handlers over a machine whose state is broken.
    if (const auto status = stop_exit_status()) std::_Exit(*status);
    std::abort();
}

}  // namespace sim::kernel
