// Checks of command-line values that several of the lab's modes take.
#pragma once

#include <chrono>
#include <optional>

#include <CLI/CLI.hpp>

namespace lab {

// A wall-time limit is a number of seconds above 0; anything else (a negative or zero limit, a
// word, not-a-number, or more seconds than the clock counts) is refused rather than taken as no
// limit or as an instant stop.
CLI::Validator wall_seconds();
// The limit as a duration, or none when the option was not given (0).
std::optional<std::chrono::milliseconds> wall_limit(double seconds);

// A seed is a whole number of 64 bits as written: a sign or more digits than fit is refused
// rather than wrapped or cut to the largest.
CLI::Validator whole_seed();

}  // namespace lab
