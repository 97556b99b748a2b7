// Fixed amounts of work for counting host instructions under callgrind, where Google
// Benchmark's self-timed loops would not be repeatable. Collection is switched on only around
// the measured part (run under `valgrind --tool=callgrind --collect-atstart=no`), and the
// program prints how much work that part did and how many heap allocations it made:
//
//   driver_probe characters N   N characters written on ttyS0 and read on ttyS1 (16550A pair)
//   driver_probe timer SECONDS  a polled port (no interrupt line) idle for SECONDS of machine time
//   ... checks=off              the same on a machine without its lock checks
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/driver/pair_rig.h"
#include "bench/support/allocation_counter.h"
#include "bench/support/probe.h"

namespace {

using namespace std::chrono_literals;

int usage() {
    std::fputs("usage: driver_probe characters N [checks=off] | driver_probe timer SECONDS [checks=off]\n",
               stderr);
    return 2;
}

std::vector<unsigned char> pattern(std::size_t length) {
    std::vector<unsigned char> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + 7);
    return bytes;
}

using Checks = driver_bench::PairRig::Checks;
using Wiring = driver_bench::PairRig::Wiring;

int characters(std::size_t count, Checks checks) {
    driver_bench::PairRig rig(Wiring::interrupts, checks);
    if (!rig.error().empty()) {
        std::fprintf(stderr, "%s\n", rig.error().c_str());
        return 1;
    }
    const std::vector<unsigned char> chunk = pattern(256);
    // Warm up: the queues, rings and caches reach their working size.
    for (int i = 0; i < 8; ++i) {
        if (!rig.move(chunk)) return 1;
    }
    const std::size_t allocations_before = allocations_so_far();
    toggle_callgrind_collection();
    std::size_t moved = 0;
    bool ok = true;
    while (ok && moved < count) {
        ok = rig.move(chunk);
        moved += chunk.size();
    }
    toggle_callgrind_collection();
    const std::size_t allocations = allocations_so_far() - allocations_before;
    if (!ok) {
        std::fputs("the characters did not arrive unchanged\n", stderr);
        return 1;
    }
    std::printf("characters %zu\nallocations %zu\n", moved, allocations);
    return 0;
}

int timer(long seconds, Checks checks) {
    driver_bench::PairRig rig(Wiring::polled, checks);
    if (!rig.error().empty()) {
        std::fprintf(stderr, "%s\n", rig.error().c_str());
        return 1;
    }
    sim::kernel::Machine& machine = rig.machine;
    machine.run_for(1s);  // warm up
    const std::uint64_t callbacks_before = machine.timers().callbacks_run();
    const std::size_t allocations_before = allocations_so_far();
    toggle_callgrind_collection();
    machine.run_for(std::chrono::seconds(seconds));
    toggle_callgrind_collection();
    const std::size_t allocations = allocations_so_far() - allocations_before;
    std::printf("callbacks %llu\nallocations %zu\n",
                static_cast<unsigned long long>(machine.timers().callbacks_run() - callbacks_before),
                allocations);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto request = parse_probe_request(argc, argv);
    if (!request) return usage();
    const Checks checks = request->checks ? Checks::on : Checks::off;
    if (request->what == "characters") return characters(static_cast<std::size_t>(request->amount), checks);
    if (request->what == "timer") return timer(request->amount, checks);
    return usage();
}
