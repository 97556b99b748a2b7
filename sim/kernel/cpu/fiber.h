// An execution context of its own on the host thread: a stack and the registers saved when it
// is left. The simulated processors run on these, one host thread for all of them, so that which
// one runs when is the scheduler's choice alone and a run replays from its seed.
//
// The thread's own stack is a Fiber too (`Fiber(Fiber::OfThread{})`), the one every other is entered
// from first. Switches tell the address sanitizer which stack is live, so that it neither
// reports the switch nor loses track of the stacks.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace sim::kernel {

class Fiber {
public:
    // A context that runs `body` on a stack of its own once first switched to. When `body`
    // returns, the fiber switches to `on_return` and must never be entered again.
    Fiber(std::function<void()> body, Fiber& on_return, std::size_t stack_bytes = default_stack_bytes);
    // The context of the calling thread's own stack.
    struct OfThread {};
    explicit Fiber(OfThread) {}
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Leaves `from` (the running context) for `to`; returns when something switches back.
    static void switch_to(Fiber& from, Fiber& to);

    bool finished() const { return finished_; }

    static constexpr std::size_t default_stack_bytes = std::size_t{1} << 20;

private:
    static void entry(unsigned high, unsigned low);
    void finish_switch();

    ucontext_t context_{};
    std::unique_ptr<std::byte[]> stack_;
    std::size_t stack_bytes_ = 0;
    // Where the stack lies, for the sanitizer; for the thread's stack learnt on the first switch.
    const void* stack_bottom_ = nullptr;
    std::size_t stack_size_ = 0;
    void* fake_stack_ = nullptr;
    std::function<void()> body_;
    Fiber* on_return_ = nullptr;
    bool finished_ = false;
};

}  // namespace sim::kernel
