// The lab's transfer command between com1 and com2 of the legacy PC at 115200 bit/s: host
// work and heap allocations per character moved, as a user of the lab pays them.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/lab/lab_rig.h"
#include "bench/support/allocation_counter.h"

namespace lab_bench {
namespace {

constexpr const char* transfer_script =
    "insmod 8250\n"
    "cable com1 com2\n"
    "open ttyS0\n"
    "open ttyS1\n"
    "stty -F ttyS0 115200 cs8 -parenb -cstopb clocal raw\n"
    "stty -F ttyS1 115200 cs8 -parenb -cstopb clocal raw\n";

void BM_LabTransfer(benchmark::State& state) {
    LabRig rig(transfer_script);
    if (!rig.error().empty()) {
        state.SkipWithError(rig.error().c_str());
        return;
    }
    const std::string command = "transfer ttyS0 ttyS1 size=" + std::to_string(state.range(0));
    if (!rig.run(command)) {
        state.SkipWithError(rig.error().c_str());
        return;
    }
    const std::size_t allocations_before = allocations_so_far();
    const auto started = rig.machine().now();
    for (auto _ : state) {
        rig.clear_output();
        if (!rig.run(command)) {
            state.SkipWithError(rig.error().c_str());
            return;
        }
    }
    const double characters = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
    const double machine_seconds = std::chrono::duration<double>(rig.machine().now() - started).count();
    state.counters["x_real_time"] = benchmark::Counter(machine_seconds, benchmark::Counter::kIsRate);
    const auto allocations = static_cast<double>(allocations_so_far() - allocations_before);
    state.counters["allocs_per_char"] = allocations / characters;
    // The command's own work (its line parsed, its progress and summary printed) allocates the
    // same for any size; scripts/bench takes the cost per character from two sizes.
    state.counters["allocs_per_transfer"] = allocations / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<std::int64_t>(characters));
}
BENCHMARK(BM_LabTransfer)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lab_bench
