// The lab's exit statuses: one meaning each, so that a calling script tells a refused line from
// a driver bug the kernel caught, from a user's Ctrl-C.
#pragma once

namespace lab::exit_status {

inline constexpr int success = 0;
// A line was refused (or a script, a module folder or standard input could not be read); the
// error line on standard error says which and why.
inline constexpr int bad_line = 1;
// The command line itself could not be understood (an unknown option, a missing value).
inline constexpr int usage = 2;
// The kernel caught a bug (a fatal assertion, a lock misused, a sleep in atomic context) and
// stopped the machine; the "kernel stopped at" line on standard error says where.
inline constexpr int machine_stopped = 3;
// `serial-lab stress` found a broken invariant (bytes lost or corrupted, counters that disagree,
// no progress, something left after the last unload); it printed the seed and the replay command.
inline constexpr int stress_failed = 4;
// Ctrl-C (SIGINT) stopped a command or a script: 128 + the signal's number, as shells report it.
inline constexpr int interrupted = 130;

}  // namespace lab::exit_status
