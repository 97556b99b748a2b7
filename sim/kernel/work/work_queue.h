// Deferred kernel work, as the kernel's shared work queue runs it: an interrupt handler or a
// timer that has something to do which may sleep (shut a port down, free an interrupt line)
// queues it here, and a worker runs it soon after in process context. The machine's run loop
// is that worker: it runs what is queued before each of its steps and once more at the end, so
// queued work never waits for a process to make a call.
#pragma once

#include <deque>
#include <functional>
#include <utility>

namespace sim::kernel {

class WorkQueue {
public:
    // Whoever queued the work; `cancel` takes back everything of one owner (an owner going away
    // must not leave work behind that reaches for it).
    using Owner = const void*;

    WorkQueue() = default;
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void queue(Owner owner, std::function<void()> work) { items_.emplace_back(owner, std::move(work)); }
    void cancel(Owner owner);
    bool empty() const { return items_.empty(); }

    // Runs what is queued, oldest first, including work queued meanwhile. Work that runs the
    // machine itself (it waits for something) does not start the queue again from inside.
    void run_pending();

private:
    std::deque<std::pair<Owner, std::function<void()>>> items_;
    bool running_ = false;
};

}  // namespace sim::kernel
