// A kernel panic: the substitute caught a kernel bug (a lock misused, a sleeping call in
// atomic context, a corrupted list, a timer that was never set up). A real kernel would hang or
// corrupt memory; here the machine stops at once with a message that says what and where.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sim::kernel {

// Where a stop was called from. std::source_location would say the same, but GCC 12's library
// offers it only to compilers with __builtin_source_location, which clang gained in version 15;
// these builtins are in both GCC and clang 14. As a default argument, `here()` names the line
// that called the function taking it.
struct CallSite {
    const char* file = "";
    const char* function = "";
    unsigned line = 0;

    static constexpr CallSite here(const char* file = __builtin_FILE(),
                                   const char* function = __builtin_FUNCTION(),
                                   unsigned line = __builtin_LINE()) noexcept {
        return CallSite{file, function, line};
    }
};

// Prints "kernel stopped at <file>:<line> (<function>): <message>" on stderr, after what the
// program already wrote to stdout, and aborts (or exits, see below).
[[noreturn]] void kernel_panic(std::string_view message, CallSite where = CallSite::here());

// Called with the message just before the machine stops, e.g. to show the kernel log first.
void set_panic_hook(std::function<void(std::string_view message)> hook);

// A program that runs the machine for a user ends with this status when the machine stops,
// instead of aborting: the stop is a bug the kernel caught and reported, not a crash of the
// program, and whoever runs it tells the two apart by the status.
void set_panic_exit_status(int status);

}  // namespace sim::kernel
