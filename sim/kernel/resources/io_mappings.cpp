/*
 * Reserves host address space that cannot be touched for each I/O window and records which
 * physical range the window stands for, so a pointer handed out by map can be turned back into a
 * bus address by physical. map reserves whole pages with PROT_NONE and returns the reservation
 * start plus the physical address's offset within its page. unmap and the destructor release
 * reservations. Entries are keyed by the returned address, which physical searches with
 * upper_bound.
 */
#include "sim/kernel/resources/io_mappings.h"

#include <sys/mman.h>
#include <unistd.h>

namespace sim::kernel {
namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

IoMappings::~IoMappings() {
    for (const auto& [address, mapping] : mappings_) {
        munmap(reinterpret_cast<void*>(mapping.reserved_base), mapping.reserved_length);
    }
}

void* IoMappings::map(std::uint64_t physical, std::size_t length) {
    // Refuses a zero length and any range whose last byte would wrap past the top of the 64-bit
    // bus.
    if (length == 0 || physical + length - 1 < physical) return nullptr;
    const std::size_t page = page_size();
    const std::size_t offset = static_cast<std::size_t>(physical % page);
    // Keeps the page rounding below from overflowing size_t.
    if (length > SIZE_MAX - offset - page) return nullptr;
    // With 4096-byte pages, physical 0x3f8 and length 8 give offset 1016 and (1016 + 8 + 4095) /
    // 4096 * 4096 = 4096, one page; the returned address shares the physical address's low bits.
    const std::size_t reserved = (offset + length + page - 1) / page * page;
    void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    const IoMapping mapping{start, reserved, start + offset, physical, length};
    mappings_.emplace(mapping.address, mapping);
    return reinterpret_cast<void*>(mapping.address);
}

bool IoMappings::unmap(const volatile void* address) {
    const auto found = mappings_.find(reinterpret_cast<std::uintptr_t>(address));
    if (found == mappings_.end()) return false;
    munmap(reinterpret_cast<void*>(found->second.reserved_base), found->second.reserved_length);
    mappings_.erase(found);
    return true;
}

std::optional<std::uint64_t> IoMappings::physical(const volatile void* address, unsigned width) const {
    const auto where = reinterpret_cast<std::uintptr_t>(address);
    // upper_bound finds the first mapping starting above `where`; stepping back gives the nearest
    // one starting at or below it.
    auto found = mappings_.upper_bound(where);
    if (found == mappings_.begin()) return std::nullopt;
    --found;
    const IoMapping& mapping = found->second;
    // The whole access must fit: for an 8-byte window at A, a 4-byte access at A + 6 gives 6 + 4 =
    // 10 > 8 and is refused.
    if (where - mapping.address + width > mapping.length) return std::nullopt;
    return mapping.physical + (where - mapping.address);
}

}  // namespace sim::kernel
