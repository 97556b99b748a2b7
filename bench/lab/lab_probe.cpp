// Fixed amounts of whole-machine work for counting host instructions under callgrind (run it
// under `valgrind --tool=callgrind --collect-atstart=no`): collection is switched on only
// around the measured part, and the program prints how much work that part did.
//
//   lab_probe many-ports MACHINE_MS [checks=off]
//       the 32-port full-duplex run (many_ports_rig.h) for MACHINE_MS of machine time, in
//       rounds of 10 ms, after a warm-up; prints the characters moved and the allocations made
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/lab/many_ports_rig.h"
#include "bench/support/allocation_counter.h"
#include "bench/support/probe.h"

namespace {

using namespace std::chrono_literals;

int usage() {
    std::fputs("usage: lab_probe many-ports MACHINE_MS [checks=off]\n", stderr);
    return 2;
}

int many_ports(long machine_ms, bool checks) {
    lab_bench::ManyPorts ports(checks);
    if (!ports.error().empty()) {
        std::fprintf(stderr, "%s\n", ports.error().c_str());
        return 1;
    }
    constexpr auto slice = 10ms;
    for (int i = 0; i < 10; ++i) ports.round(slice);  // the rings and queues reach working size
    const std::size_t received_before = ports.received();
    const std::size_t allocations_before = allocations_so_far();
    const long rounds = (machine_ms + 9) / 10;
    toggle_callgrind_collection();
    for (long i = 0; i < rounds; ++i) ports.round(slice);
    toggle_callgrind_collection();
    const std::size_t allocations = allocations_so_far() - allocations_before;
    std::printf("characters %zu\nallocations %zu\n", ports.received() - received_before, allocations);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto request = parse_probe_request(argc, argv);
    if (!request) return usage();
    if (request->what == "many-ports") return many_ports(request->amount, request->checks);
    return usage();
}
