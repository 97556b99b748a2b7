/*
 * Defines the stress subcommand's options and turns them into the StressOptions that run_stress
 * takes. The constructor binds numeric options and the flag straight into options_, but binds
 * --for, --ports and --shard into strings. run() parses those strings only after the command line
 * has been read, so it must be called after parsing. Their errors print this command's own message
 * and return the usage exit status.
 */
#include "tools/serial-lab/stress/stress_command_line.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

#include "tools/serial-lab/command_line_checks.h"
#include "tools/serial-lab/exit_status.h"
#include "tools/serial-lab/lab.h"

namespace lab {

StressCommandLine::StressCommandLine(CLI::App& program)
    : command_(program.add_subcommand(
          "stress",
          "Work ports on shared edge lines, a shared level line and polled ports, cabled in pairs, from a\n"
          "task on every processor at once: opens, settings (also mid-transfer), writes checked byte by\n"
          "byte at the far end, counters, modem lines, breaks, closes, and a module reload. Every byte\n"
          "must arrive intact and in order, nothing may stay behind after the last unload, and the kernel\n"
          "must not stop. Opens and closes start together on several processors, some on a timer's tick,\n"
          "some meeting a refused interrupt request. The same seed gives the same run; a failure prints\n"
          "the command that replays it.")) {
    command_->add_option("--cpus", options_.cpus, "processors, 1 to 8 (default 2)")->check(CLI::Range(1, 8));
    command_->add_option("--seed", options_.seed, "the schedule's seed (default 1)")->check(whole_seed());
    command_->add_option("--seeds", options_.seeds, "run this many seeds from --seed on (default 1)")
        ->check(CLI::Range(1, 1000000));
    command_->add_option("--for", duration_, "virtual time of each run, e.g. 500ms, 2s (default 2s)")
        ->type_name("DURATION");
    // The range starts at 1, so the 0 that asks run_stress for its per-mode default (50 or 100)
    // comes only from leaving the option out.
    command_
        ->add_option(
            "--pct-points", options_.pct_points,
            "preemption points in each round of the schedule (default 50 for a run in phases, 100 otherwise)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1000000000}));
    command_
        ->add_option("--pct-depth", options_.pct_depth, "priority changes in a round, plus one (default 3)")
        ->check(CLI::Range(1u, 64u));
    command_->add_option("--ports", ports_, "kinds of port pair: edge,level,polled (default), fourport")
        ->type_name("KIND,...");
    command_
        ->add_option("--shard", shard_,
                     "run only the K-th of N equal parts of the seeds, for sweeps spread over processes or "
                     "machines (default 1/1); with --json, one object a seed and a summary")
        ->type_name("K/N");
    command_->add_flag(
        "--dump", options_.dump,
        "on a failure, show the shared lines' last events (each chip's interrupt output and the "
        "line, with processor, context and driver functions) and their chips' state");
    // CheckedTransformer maps each of the three names to its RaceMode and rejects any other word
    // while the command line is parsed.
    command_
        ->add_option("--races", options_.races,
                     "the race detector: off (default), stop (the machine stops at the first race) or "
                     "count (every race of every seed reported, the sweep going on)")
        ->transform(CLI::CheckedTransformer(
            std::map<std::string, sim::kernel::RaceMode>{{"off", sim::kernel::RaceMode::off},
                                                         {"stop", sim::kernel::RaceMode::stop},
                                                         {"count", sim::kernel::RaceMode::count}}))
        ->type_name("MODE");
    // Lets options this subcommand does not know fall through to the parent program, so they can
    // still follow the word stress.
    command_->fallthrough();
    command_->footer(
        "\nExamples:\n  serial-lab stress --cpus 4 --seed 1 --seeds 20 --for 1s\n"
        "  serial-lab stress --cpus 2 --seed 1 --seeds 1000 --for 1s --shard 3/8 --json");
}

int StressCommandLine::run(Lab& lab, Session& session) {
    // duration_ starts as "2s", so the default goes through the same parse and range check as a
    // given value.
    const auto duration = parse_stress_duration(duration_);
    if (!duration) {
        lab.console().error_line(
            fmt::format("serial-lab stress: --for {}: not a duration from 1ms to 24 hours, like 500ms or 2s "
                        "(units: us, ms, s)",
                        duration_));
        return exit_status::usage;
    }
    options_.duration = *duration;
    const auto shard = parse_stress_shard(shard_);
    if (!shard.ok()) {
        lab.console().error_line(
            fmt::format("serial-lab stress: --shard {}: {}", shard_, shard.error().message));
        return exit_status::usage;
    }
    options_.shard = shard->shard;
    options_.shards = shard->shards;
    // The JSON choice comes from the program-wide output setting, not from an option of this
    // subcommand.
    options_.json = lab.json_output();
    // The vector starts with the three default kinds; without clearing it, the parsed kinds would
    // be appended after them.
    options_.ports.clear();
    // Splits on commas and keeps empty pieces. For "edge,level" the first find gives 4, which
    // yields "edge" and sets at to 5. The second find fails and min clamps it to 10, which yields
    // "level" and sets at to 11, ending the loop. An empty string gives one empty piece.
    for (std::size_t at = 0; at <= ports_.size();) {
        const std::size_t comma = std::min(ports_.find(',', at), ports_.size());
        options_.ports.push_back(ports_.substr(at, comma - at));
        at = comma + 1;
    }
    return run_stress(lab, session, options_);
}

}  // namespace lab
