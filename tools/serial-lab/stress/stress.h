// The stress runner: ports on shared edge lines, a shared level line and polled ports, cabled in
// pairs, worked by a task on each processor at once (open, settings, writes and reads checked
// byte by byte at the far end, settings changed mid-transfer, modem lines, breaks, close), with
// the module unloaded and loaded again between epochs and a last unload that must leave nothing
// behind. Everything follows from the seed: the same seed gives the same run, byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hw/virtual_time.h"
#include "sim/kernel/race/race_mode.h"
#include "tools/serial-lab/status.h"

namespace lab {

class Lab;
class Session;

struct StressOptions {
    unsigned cpus = 2;
    std::uint64_t seed = 1;
    // Seeds seed, seed + 1, ...: one run each on a fresh machine.
    std::uint64_t seeds = 1;
    sim::hw::Duration duration = std::chrono::seconds(2);  // virtual time of each run
    // The schedule's rounds: preemption points each (0: 50 for a run in phases, 100 for one of
    // busy workers), and priority changes in each plus one.
    std::uint64_t pct_points = 0;
    unsigned pct_depth = 3;
    // Kinds of port pair: "edge", "level", "polled"; and "fourport", a board that phases take
    // out of the machine and put back (asked for by name: the default mix keeps the runs its
    // seeds are known by).
    std::vector<std::string> ports{"edge", "level", "polled"};
    // On a failure, show the shared lines' last events and their chips' state (for finding out
    // why; it traces every bus access, so runs are slower).
    bool dump = false;
    // The part of the seeds this process runs: the shard-th of `shards` parts of equal size
    // (within one seed), in order, so that the parts of 1/N .. N/N together are the whole range.
    std::uint64_t shard = 1;
    std::uint64_t shards = 1;
    // One JSON object a line for each seed and for the summary, instead of text.
    bool json = false;
    // The race detector: off, stopping the machine at the first race, or counting the races of
    // every seed and reporting each, the sweep going on.
    sim::kernel::RaceMode races = sim::kernel::RaceMode::off;
};

// "K/N", K from 1 to N: the shard and the number of shards; otherwise why not.
struct StressShard {
    std::uint64_t shard = 1;
    std::uint64_t shards = 1;
};
Result<StressShard> parse_stress_shard(std::string_view text);

// The seeds one shard runs: [first, first + count).
struct SeedRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};
SeedRange shard_seeds(const StressOptions& options);

std::string_view race_mode_name(sim::kernel::RaceMode mode);

// "500ms", "2s", "1500us": a virtual duration of at least a millisecond.
std::optional<sim::hw::Duration> parse_stress_duration(std::string_view text);

// The command that replays one seed of a run with `options`.
std::string stress_replay_command(const StressOptions& options, std::uint64_t seed);

// Runs every seed; prints a line per seed and, on the first failure, the seed and the command
// that replays it. Returns the program's exit status.
int run_stress(Lab& lab, Session& session, const StressOptions& options);

}  // namespace lab
