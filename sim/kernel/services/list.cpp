// The kernel's list primitives, with the corruption checks of a debugging kernel: a broken ring
// stops the machine where it is found instead of spreading.
#include "drivers/serial/kernel/list.h"

#include <fmt/format.h>

#include "sim/kernel/base/panic.h"
#include "sim/kernel/base/symbolize.h"

namespace {

// Recognises the two values list_del writes into a removed entry.
bool poisoned(const list_head* link) {
    const auto at = reinterpret_cast<unsigned long>(link);
    return at == list_poison_next || at == list_poison_prev;
}

std::string where(const void* caller) { return sim::kernel::describe_address(caller); }

}  // namespace

// Inserts entry directly after head. Every check runs before any pointer is written, so a panic
// leaves the ring as it was found.
extern "C" void list_add(list_head* entry, list_head* head) {
    const void* caller = __builtin_return_address(0);
    if (entry == nullptr || head == nullptr) {
        sim::kernel::kernel_panic(fmt::format("list_add with a null link; called from {}", where(caller)));
    }
    list_head* next = head->next;
    // head->next must be a live link that points back at head; otherwise the ring is already
    // broken.
    if (next == nullptr || poisoned(next) || next->prev != head) {
        sim::kernel::kernel_panic(
            fmt::format("list_add corruption: head {} has next {} whose prev is not the head; called from {}",
                        static_cast<const void*>(head), static_cast<const void*>(next), where(caller)));
    }
    // Adding the head or its current successor again would link an entry to itself and cut the
    // ring.
    if (entry == head || entry == next) {
        sim::kernel::kernel_panic(fmt::format("list_add of {} next to itself; called from {}",
                                              static_cast<const void*>(entry), where(caller)));
    }
    next->prev = entry;
    entry->next = next;
    entry->prev = head;
    head->next = entry;
}

// The poison check comes before the neighbour check, so removing an entry twice is reported as a
// double removal and not as generic corruption.
extern "C" void list_del(list_head* entry) {
    const void* caller = __builtin_return_address(0);
    if (entry == nullptr) {
        sim::kernel::kernel_panic(fmt::format("list_del of a null link; called from {}", where(caller)));
    }
    if (poisoned(entry->next) || poisoned(entry->prev)) {
        sim::kernel::kernel_panic(
            fmt::format("list_del of {}, which was already removed; called "
                        "from {}",
                        static_cast<const void*>(entry), where(caller)));
    }
    // Both neighbours must point back at the entry; unlinking against stale neighbours would
    // corrupt other entries.
    if (entry->next == nullptr || entry->prev == nullptr || entry->prev->next != entry ||
        entry->next->prev != entry) {
        sim::kernel::kernel_panic(
            fmt::format("list_del corruption: the neighbours of {} do not point back at it; called from {}",
                        static_cast<const void*>(entry), where(caller)));
    }
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
    // Poisoning the removed entry makes a later list_del of it fail the check above.
    entry->next = reinterpret_cast<list_head*>(list_poison_next);
    entry->prev = reinterpret_cast<list_head*>(list_poison_prev);
}
