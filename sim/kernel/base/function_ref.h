// A callable passed down for the length of one call, without a copy: the run loops ask their
// "done yet?" after every step, and a std::function around the caller's lambda would cost an
// extra indirection per question (and an allocation, for a lambda that captures much).
//
//     bool wait(FunctionRef<bool()> done);
//     wait([&] { return tty.readable() > 0; });   // the lambda lives until wait returns
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace sim::kernel {

template <typename Signature>
class FunctionRef;

template <typename Result, typename... Args>
class FunctionRef<Result(Args...)> {
public:
    template <typename Callable>
    requires(!std::is_same_v<std::remove_cvref_t<Callable>, FunctionRef> &&
             std::is_invocable_r_v<Result, Callable&, Args...>) FunctionRef(Callable&& callable)
    noexcept  // NOLINT: converts like std::function does
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* object, Args... args) -> Result {
              return std::invoke(*static_cast<std::remove_reference_t<Callable>*>(object),
                                 std::forward<Args>(args)...);
          }) {}

    Result operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    Result (*call_)(void*, Args...);
};

}  // namespace sim::kernel
