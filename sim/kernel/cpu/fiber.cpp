/*
 * Gives each simulated processor a stack and register set of its own through ucontext, and
 * switches between them on one host thread. The constructor allocates the stack and points a fresh
 * context at `entry`. `switch_to` saves the running registers and resumes the target. `entry` runs
 * the body once, then jumps to `on_return` for good. Around each swap the address sanitizer is
 * told which stack is about to be live, and told again on arrival that the switch finished.
 * `switching_from` carries the fiber being left across the swap, so that the arriving side can
 * record the thread stack's bounds, which are learnt only when that stack is first left.
 */
#include "sim/kernel/cpu/fiber.h"

#include <cstdint>
#include <utility>

#include "sim/kernel/base/panic.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SIM_FIBER_ASAN 1
#endif

#ifdef SIM_FIBER_ASAN
extern "C" void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, std::size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                                std::size_t* size_old);
#endif

namespace sim::kernel {
namespace {

// The context being left, for the one being entered to learn the stack it came from.
Fiber* switching_from = nullptr;

// Without the sanitizer these wrappers compile to nothing, so the callers need no conditional code
// of their own.
void start_switch([[maybe_unused]] void** fake_stack_save, [[maybe_unused]] const void* bottom,
                  [[maybe_unused]] std::size_t size) {
#ifdef SIM_FIBER_ASAN
    __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#endif
}

void finish_switch_into([[maybe_unused]] void* fake_stack, [[maybe_unused]] const void** bottom_old,
                        [[maybe_unused]] std::size_t* size_old) {
#ifdef SIM_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, bottom_old, size_old);
#endif
}

}  // namespace

Fiber::Fiber(std::function<void()> body, Fiber& on_return, std::size_t stack_bytes)
    : stack_(std::make_unique_for_overwrite<std::byte[]>(stack_bytes)),
      stack_bytes_(stack_bytes),
      stack_bottom_(stack_.get()),
      stack_size_(stack_bytes),
      body_(std::move(body)),
      on_return_(&on_return) {
    // makecontext only rewrites a context that getcontext has already filled with the current
    // registers.
    if (getcontext(&context_) != 0) kernel_panic("getcontext failed for a processor's context");
    context_.uc_stack.ss_sp = stack_.get();
    context_.uc_stack.ss_size = stack_bytes_;
    // `entry` never returns; it always leaves through setcontext, so no successor context is
    // needed.
    context_.uc_link = nullptr;
    // makecontext passes int arguments only: the record's address goes in two halves.
    const auto address = reinterpret_cast<std::uintptr_t>(this);
    // A 64-bit address such as 0x00007f1234567890 is passed as high 0x7f12 and low 0x34567890.
    makecontext(&context_, reinterpret_cast<void (*)()>(&Fiber::entry), 2,
                static_cast<unsigned>(address >> 32), static_cast<unsigned>(address & 0xffffffffu));
}

Fiber::~Fiber() = default;

void Fiber::entry(unsigned high, unsigned low) {
    auto* self = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low);
    // This is the first thing to run on the new stack: it completes the sanitizer switch that
    // `switch_to` began.
    self->finish_switch();
    self->body_();
    // This is set before leaving, so `switch_to` refuses to re-enter the fiber and `finished()`
    // reports it.
    self->finished_ = true;
    Fiber& next = *self->on_return_;
    // This lets `next`'s `finish_switch` record this fiber's stack if needed; here that stack is
    // already known.
    switching_from = self;
    // A null save: this stack is done with, its fake frames may go.
    start_switch(nullptr, next.stack_bottom_, next.stack_size_);
    setcontext(&next.context_);
    kernel_panic("a finished processor context was resumed");
}

void Fiber::finish_switch() {
    Fiber* from = switching_from;
    const void* bottom = nullptr;
    std::size_t size = 0;
    finish_switch_into(fake_stack_, &bottom, &size);
    // The thread's own stack is known only once it has been left.
    if (from != nullptr && from->stack_bottom_ == nullptr) {
        // Only the thread's own fiber starts with a null bottom, because the constructor sets it
        // for the others. Its bounds are reported by the sanitizer once it has been left.
        from->stack_bottom_ = bottom;
        from->stack_size_ = size;
    }
}

void Fiber::switch_to(Fiber& from, Fiber& to) {
    // Without this, a sanitizer switch would be started with no swap to finish it.
    if (&from == &to) return;
    if (to.finished_) kernel_panic("switch to a processor context that has finished");
    switching_from = &from;
    // The left stack's fake-frame state is saved in `from.fake_stack_`, to be handed back when
    // `from` resumes.
    start_switch(&from.fake_stack_, to.stack_bottom_, to.stack_size_);
    swapcontext(&from.context_, &to.context_);
    // This runs only once something switches back to `from`. It finishes that switch and may learn
    // the bounds of the stack that was left.
    from.finish_switch();
}

}  // namespace sim::kernel
