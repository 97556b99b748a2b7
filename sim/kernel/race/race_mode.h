// What the race detector does when it finds a race (see race_detector.h).
#pragma once

namespace sim::kernel {

// off: races go unwatched; stop: the machine stops at the first; count: every race is reported
// and counted, the machine going on.
enum class RaceMode { off, stop, count };

}  // namespace sim::kernel
