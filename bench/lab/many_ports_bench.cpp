// 32 ports moving data both ways at once at 115200 bit/s: the PC's four legacy ports (two
// pairs of them sharing irq 4 and irq 3) and seven four-port boards, each sharing its line,
// every port joined to a neighbour by a null-modem cable. Each round refills every transmit
// ring, runs 10 ms of machine time and reads what arrived, as 32 busy programs would.
//
// x_real_time is machine time per host (CPU) second: how much faster than real time the
// machine runs. rss_growth_kib shows whether memory stays flat as the run goes on.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/lab/lab_rig.h"
#include "bench/support/allocation_counter.h"

namespace lab_bench {
namespace {

using namespace std::chrono_literals;

constexpr unsigned port_count = 32;

// `checks`: the machine's lock checks on (as a machine comes) or off.
std::string many_ports_script(bool checks) {
    std::string script = checks ? "" : "machine pc checks=off\n";
    script +=
        "chip add 16550A io=0x3e8 irq=4 name=com3\n"
        "chip add 16550A io=0x2e8 irq=3 name=com4\n";
    constexpr std::array<unsigned, 7> lines{5, 7, 9, 10, 11, 12, 15};
    std::string boards;
    std::string cables = "cable com1 com2\ncable com3 com4\n";
    for (unsigned b = 0; b < lines.size(); ++b) {
        const std::string name(1, static_cast<char>('a' + b));
        script += fmt::format("board add fourport io={:#x} irq={} names={n}0,{n}1,{n}2,{n}3 name=four{n}\n",
                              0x100 + 0x20 * b, lines[b], fmt::arg("n", name));
        boards += " four" + name;
        cables += fmt::format("cable {n}0 {n}1\ncable {n}2 {n}3\n", fmt::arg("n", name));
    }
    script += "platform add serial8250" + boards + "\n";
    script += fmt::format("insmod 8250 nr_uarts={}\n", port_count);
    script += cables;
    return script;
}

struct ManyPorts {
    explicit ManyPorts(bool checks) : rig{many_ports_script(checks)} { start(); }

    LabRig rig;
    std::vector<sim::kernel::FileHandle> files;
    std::vector<unsigned char> pattern = std::vector<unsigned char>(4096);
    std::size_t received = 0;
    sim::kernel::ReadResult buffer;  // one read buffer, as a program keeps its own

    void start() {
        if (!rig.error().empty()) return;
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 7 + 3);
        auto& core = rig.core();
        for (unsigned line = 0; line < port_count; ++line) {
            const std::string device = fmt::format("ttyS{}", line);
            auto opened = core.open(device, sim::kernel::OpenMode::nonblocking);
            if (!opened.ok()) {
                error = "open " + device + " failed";
                return;
            }
            ktermios settings = *core.get_termios(*opened);
            settings.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
            settings.c_iflag = 0;
            settings.c_oflag = 0;
            settings.c_lflag = 0;
            if (core.set_termios(*opened, settings) != 0) {
                error = "raw 115200 8N1 on " + device + " refused";
                return;
            }
            files.push_back(*opened);
        }
    }

    // One round: every ring topped up, `machine_time` run, everything that arrived read.
    void round(sim::hw::Duration machine_time) {
        auto& core = rig.core();
        for (sim::kernel::FileHandle file : files) {
            auto written = core.write(file, pattern, 0ms);
            benchmark::DoNotOptimize(written);
        }
        rig.machine().run_for(machine_time);
        for (sim::kernel::FileHandle file : files) {
            auto got =
                core.read_into(file, sim::kernel::ReadRequest{.max = 4096, .min = 0, .limit = 0ms}, buffer);
            if (got.ok()) received += *got;
        }
    }

    std::string error;
};

// Argument: 1 with the machine's lock checks on, 0 with them off.
void BM_ManyPortsFullDuplex(benchmark::State& state) {
    ManyPorts ports(state.range(0) != 0);
    if (!ports.rig.error().empty() || !ports.error.empty()) {
        state.SkipWithError((ports.rig.error() + ports.error).c_str());
        return;
    }
    constexpr auto slice = 10ms;
    for (int i = 0; i < 10; ++i) ports.round(slice);  // the rings and queues reach working size
    const std::size_t received_before = ports.received;
    const std::size_t allocations_before = allocations_so_far();
    const std::size_t resident_before = resident_kib();
    const auto started = ports.rig.machine().now();
    for (auto _ : state) ports.round(slice);
    const double machine_seconds = std::chrono::duration<double>(ports.rig.machine().now() - started).count();
    const auto characters = static_cast<double>(ports.received - received_before);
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
