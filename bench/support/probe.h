// For the probes run under `valgrind --tool=callgrind --collect-atstart=no`: instruction
// collection switched on and off around the measured part (without callgrind's header it does
// nothing), and the probes' common command line, `PROBE WHAT AMOUNT [checks=off]`.
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

inline void toggle_callgrind_collection() {
#ifdef CALLGRIND_TOGGLE_COLLECT
    CALLGRIND_TOGGLE_COLLECT;
#endif
}

struct ProbeRequest {
    std::string_view what;
    long amount = 0;  // above 0
    bool checks = true;
};

// Nothing when the words are not `WHAT AMOUNT [checks=off]` with a positive amount.
inline std::optional<ProbeRequest> parse_probe_request(int argc, char** argv) {
    if (argc != 3 && argc != 4) return std::nullopt;
    ProbeRequest request{argv[1], std::strtol(argv[2], nullptr, 10), true};
    if (request.amount <= 0) return std::nullopt;
    if (argc == 4) {
        if (std::string_view(argv[3]) != "checks=off") return std::nullopt;
        request.checks = false;
    }
    return request;
}
