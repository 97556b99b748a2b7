// 32 ports moving data both ways at once at 115200 bit/s (see many_ports_rig.h), 10 ms of
// machine time a round.
//
// x_real_time is machine time per host (CPU) second: how much faster than real time the
// machine runs. rss_growth_kib shows whether memory stays flat as the run goes on.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/lab/many_ports_rig.h"
#include "bench/support/allocation_counter.h"

namespace lab_bench {
namespace {

using namespace std::chrono_literals;

// Argument: 1 with the machine's lock checks on, 0 with them off.
void BM_ManyPortsFullDuplex(benchmark::State& state) {
    ManyPorts ports(state.range(0) != 0);
    if (!ports.error().empty()) {
        state.SkipWithError(ports.error().c_str());
        return;
    }
    constexpr auto slice = 10ms;
    for (int i = 0; i < 10; ++i) ports.round(slice);  // the rings and queues reach working size
    const std::size_t received_before = ports.received();
    const std::size_t allocations_before = allocations_so_far();
    const std::size_t resident_before = resident_kib();
    const auto started = ports.machine().now();
    for (auto _ : state) ports.round(slice);
    const double machine_seconds = std::chrono::duration<double>(ports.machine().now() - started).count();
    const auto characters = static_cast<double>(ports.received() - received_before);
    state.counters["x_real_time"] = benchmark::Counter(machine_seconds, benchmark::Counter::kIsRate);
    state.counters["chars_per_machine_s"] = characters / machine_seconds;
    state.counters["allocs_per_char"] =
        characters > 0 ? static_cast<double>(allocations_so_far() - allocations_before) / characters : -1;
    state.counters["rss_growth_kib"] =
        static_cast<double>(resident_kib()) - static_cast<double>(resident_before);
    state.SetItemsProcessed(static_cast<std::int64_t>(characters));
}
BENCHMARK(BM_ManyPortsFullDuplex)->ArgName("checks")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lab_bench
