/*
 * Runs queued work oldest first; running_ stops re-entry from work that runs the machine, and a
 * scope guard clears it even if work throws.
 */
#include "sim/kernel/work/work_queue.h"

#include <algorithm>

namespace sim::kernel {

void WorkQueue::cancel(Owner owner) {
    std::erase_if(items_, [owner](const auto& item) { return item.first == owner; });
}

void WorkQueue::run_pending() {
    if (running_) return;
    running_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{running_};
    while (!items_.empty()) {
        std::function<void()> work = std::move(items_.front().second);
        items_.pop_front();
        work();
    }
}

}  // namespace sim::kernel
