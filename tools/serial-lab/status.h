// Results of lab commands: success, or one error that the session reports as one line.
#pragma once

#include <string>
#include <utility>

#include "sim/kernel/base/result.h"

namespace lab {

// What went wrong with one line. `number` holds the negative error number when a kernel call
// refused; the message then says what was being done.
using sim::kernel::Error;
using sim::kernel::Result;

inline Error error(std::string message) { return Error{0, std::move(message)}; }
inline Error kernel_refused(std::string message, int negative_errno) {
    return Error{negative_errno, std::move(message)};
}
inline Error kernel_refused(std::string message, const Error& refused) {
    return Error{refused.number, std::move(message)};
}

inline Result<void> ok() { return {}; }

}  // namespace lab
