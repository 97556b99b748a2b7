#include "tools/serial-lab/machine/real_time_run.h"

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "tools/serial-lab/interruption.h"
#include "tools/serial-lab/lab.h"

namespace lab {
namespace {

volatile std::sig_atomic_t stop_flag = 0;

extern "C" void request_stop(int /*signal*/) { stop_flag = 1; }

extern "C" void interrupt_and_stop(int /*signal*/) {
    raise_interrupt();
    stop_flag = 1;
}

void install(int signal, void (*handler)(int), struct sigaction& before) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, &before);
}

}  // namespace

StopSignals::StopSignals() {
    stop_flag = 0;
    install(SIGINT, interrupt_and_stop, interrupt_before_);
    install(SIGTERM, request_stop, terminate_before_);
    install(SIGPIPE, SIG_IGN, pipe_before_);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &interrupt_before_, nullptr);
    sigaction(SIGTERM, &terminate_before_, nullptr);
    sigaction(SIGPIPE, &pipe_before_, nullptr);
    take_interrupt();
}

bool StopSignals::stop_requested() { return stop_flag != 0; }

RealTimeRun::RealTimeRun(Lab& lab, Session& session, std::string holder)
    : lab_(lab), prompt_(lab, session), pacer_(lab.machine().kernel_machine()) {
    lab_.hold_machine(std::move(holder));
}

RealTimeRun::~RealTimeRun() {
    prompt_.stop_reading();
    lab_.hold_machine({});
}

void RealTimeRun::run(RealTimeDoor& door, std::optional<std::chrono::milliseconds> run_for) {
    std::vector<pollfd> waits;
    while (!StopSignals::stop_requested() && !lab_.quit_requested()) {
        const auto wall_elapsed = pacer_.wall_elapsed();
        if (run_for && wall_elapsed >= *run_for) break;
        door.before_catch_up();
        pacer_.catch_up();
        door.after_catch_up();
        std::fflush(stdout);

        // Sleep until the machine has something due, a program or the prompt has something, or
        // the door wants to look again.
        waits.clear();
        waits.push_back(pollfd{prompt_.descriptor(), POLLIN, 0});
        door.add_waits(waits);
        int timeout = pacer_.milliseconds_to_next_event();
        if (const int door_limit = door.longest_sleep_ms();
            door_limit >= 0 && (timeout < 0 || timeout > door_limit))
            timeout = door_limit;
        if (run_for) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*run_for - wall_elapsed);
            const int left_ms = static_cast<int>(std::max<long long>(left.count(), 0));
            timeout = timeout < 0 ? left_ms : std::min(timeout, left_ms);
        }
        if (poll(waits.data(), waits.size(), timeout) <= 0) continue;
        if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) prompt_.take_input();
        door.on_ready(waits);
    }
    // A line half typed at the prompt ends here, so the closing lines start on lines of their own.
    prompt_.stop_reading();
    // The Ctrl-C that stopped the run is spent: the closing runs of the machine go on.
    take_interrupt();
}

}  // namespace lab
