// Errors as values: a result is either a value or an Error, and an Error carries the kernel's
// negative error number (when a kernel call refused) and a message (when there is more to say).
// The substitute's process side and the lab both speak it; numbers become return codes only at
// the kernel seam, and messages become one line of the lab's output.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "sim/kernel/base/panic.h"

namespace sim::kernel {

struct Error {
    int number = 0;       // the negative error number (-kerr::inval, ...); 0 when none applies
    std::string message;  // one line saying what went wrong; may be empty when the number says it
};

// A failed kernel call: the number alone, as a system call returns it.
inline Error kernel_error(int negative_errno) { return Error{negative_errno, {}}; }

// Either a value or an Error (std::expected is C++23). Ignoring one drops a failure on the floor,
// so the compiler says so.
template <typename T = void>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::move(value)) {}          // NOLINT: implicit by design
    Result(Error failure) : state_(std::move(failure)) {}  // NOLINT: implicit by design

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }

    // The failure; a success has no number (0) and no message.
    const Error& error() const& {
        const Error* failure = std::get_if<Error>(&state_);
        return failure != nullptr ? *failure : no_error();
    }
    Error error() && {
        Error* failure = std::get_if<Error>(&state_);
        return failure != nullptr ? std::move(*failure) : Error{};
    }

    T& value() & {
        if (!ok()) kernel_panic("value() of a failed result: " + std::get<Error>(state_).message);
        return std::get<T>(state_);
    }
    const T& value() const& {
        if (!ok()) kernel_panic("value() of a failed result: " + std::get<Error>(state_).message);
        return std::get<T>(state_);
    }
    T&& value() && {
        if (!ok()) kernel_panic("value() of a failed result: " + std::get<Error>(state_).message);
        return std::get<T>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

private:
    static const Error& no_error() {
        static const Error none;
        return none;
    }

    std::variant<T, Error> state_;
};

// A result with nothing to hand back but success or failure.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error failure) : failure_(std::move(failure)), failed_(true) {}  // NOLINT: implicit
    template <typename T>
    requires(!std::is_void_v<T>) Result(const Result<T>& other)
        : failure_(other.error()), failed_(!other.ok()) {}  // NOLINT

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return failure_; }
    Error error() && { return std::move(failure_); }
    void value() const {
        if (failed_) kernel_panic("value() of a failed result: " + failure_.message);
    }

private:
    Error failure_;
    bool failed_ = false;
};

// A kernel call's return code as a result: 0 succeeded, a negative error number failed.
inline Result<void> errno_result(int code) {
    if (code == 0) return {};
    return kernel_error(code);
}

}  // namespace sim::kernel

// Forwarding: `TRY(expression)` evaluates a Result; a failure returns its Error from the calling
// function (whose own Result type takes it), a success gives the value. A macro because only a
// macro can return from its caller; the ({ }) form is a GCC extension that clang shares.
#define TRY(expression)                                          \
    ({                                                           \
        auto try_result_ = (expression);                         \
        if (!try_result_) return std::move(try_result_).error(); \
        std::move(try_result_).value();                          \
    })
