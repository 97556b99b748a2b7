// libFuzzer target: arbitrary lab lines, run by a whole lab in this process. Each input starts
// a fresh lab (the legacy PC machine) and runs its statements in turn, those the admission
// rules let through (see line_admission.h). Any crash or sanitizer report is a finding; so is
// a statement the lab refused after which the machine's snapshot differs from before. Not
// judged: calls the kernel refused (the line was taken and acted on), and the commands that
// run the machine by design when their failure is an outcome (a wait that timed out, a
// transfer whose bytes did not all arrive) once the clock has moved.
//
// Taking a snapshot reads the ports, and a read is where the kernel serves a pending interrupt;
// so a snapshot can itself move a machine on. A difference is therefore confirmed by running
// the input again in a fresh lab, snapshots and all, with the refused statement left out: the
// statement changed the machine only if that run ends elsewhere.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "tests/fuzz/lab/line_admission.h"
#include "tests/lab/machine_snapshot.h"
#include "tools/serial-lab/commands/command_runner.h"
#include "tools/serial-lab/console.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/session.h"
#include "tools/serial-lab/tokenizer.h"

namespace {

namespace fs = std::filesystem;

// The commands that run the machine for a while and fail when what they waited for did not
// come; the machine has moved on by then.
bool runs_the_machine(std::string_view command) {
    return command == "run" || command == "wait" || command == "transfer" || command == "read" ||
           command == "break";
}

fs::path& work_folder() {
    static fs::path folder;
    return folder;
}

// Files an earlier input wrote (wave save) would make the next one depend on it.
void empty_work_folder() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(work_folder(), ignored))
        fs::remove_all(entry.path(), ignored);
}

[[noreturn]] void changed_by_refusal(std::string_view statement, const std::string& before,
                                     const std::string& after, const std::string& error) {
    std::fprintf(stderr,
                 "lab fuzzer: a refused statement changed the machine\n  statement: %.*s\n  error: %s\n",
                 static_cast<int>(statement.size()), statement.data(), error.c_str());
    std::fprintf(stderr, "--- snapshot without it ---\n%s--- snapshot after it ---\n%s", before.c_str(),
                 after.c_str());
    std::abort();
}

// One statement of the input, split and admitted beforehand.
struct Step {
    std::string text;
    lab::Words words;  // empty: the lab's tokenizer refuses the text
};

std::vector<Step> steps_of(std::string_view text) {
    std::vector<Step> steps;
    std::size_t line_start = 0;
    while (line_start <= text.size()) {
        auto line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
        const std::string_view line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        // Statements one at a time, so that a refusal is judged on its own.
        const auto statements = lab::split_statements(line);
        if (!statements) {
            steps.push_back({std::string(line), {}});
            continue;
        }
        for (const auto& statement : *statements) {
            auto words = lab::tokenize(statement);
            if (!words) {
                steps.push_back({statement, {}});
                continue;
            }
            if (words->empty()) continue;
            const auto admission = lab_fuzz::admit(*words);
            if (admission == lab_fuzz::Admission::end_input) return steps;
            if (admission == lab_fuzz::Admission::run) steps.push_back({statement, std::move(*words)});
        }
    }
    return steps;
}

// A refused statement after which the snapshot differed, to be confirmed.
struct Difference {
    std::size_t index;
    std::string after;
    std::string error;
};

// The steps of one input in a fresh lab. Only one lab runs at a time: the driver module is one
// object in the process, and two machines would share its static state.
class InputRun {
public:
    InputRun() {
        empty_work_folder();
        lab_.set_module_folders({LAB_MODULE_DIR});
        lab_.set_script_folder(work_folder());
    }

    // Runs the steps, judging the refusals from step `judge_from` on; stops at the first one
    // after which the snapshot differs. With `left_out`, stops there instead and gives the
    // snapshot taken where that step would have run.
    std::variant<std::monostate, Difference, std::string> run(const std::vector<Step>& steps,
                                                              std::size_t judge_from,
                                                              std::optional<std::size_t> left_out) {
        sim::hw::Duration ran_for{};
        for (std::size_t index = 0; index < steps.size(); ++index) {
            if (ran_for > lab_fuzz::input_time_budget) break;
            const std::string before = snapshot();
            if (index == left_out) return snapshot();
            const Step& step = steps[index];
            const lab::LabMachine* machine_before = &lab_.machine();
            const auto time_before = lab_.machine().kernel_machine().now();
            const lab::Result<void> status = execute(step);
            // A new machine starts its own clock; what the old one ran is not known any more.
            const auto ran = &lab_.machine() == machine_before
                                 ? lab_.machine().kernel_machine().now() - time_before
                                 : sim::hw::Duration::zero();
            ran_for += ran;
            captured_.output.clear();
            if (status || index < judge_from || !judged(step, status.error(), ran)) continue;
            std::string after = snapshot();
            if (after != before) return Difference{index, std::move(after), status.error().message};
        }
        return std::monostate{};
    }

private:
    std::string snapshot() { return lab::testing::machine_snapshot(lab_, session_, captured_); }

    // As the session runs a statement, keeping the result.
    lab::Result<void> execute(const Step& step) {
        if (step.words.empty()) {
            if (session_.run_line(step.text, lab::Location{"fuzz", 1})) {
                std::fprintf(stderr, "lab fuzzer: a line that does not split into words was taken\n");
                std::abort();
            }
            return lab::error("the line does not split into words");
        }
        const lab::Command* command = lab_.commands().find(step.words.front().text);
        if (command == nullptr) return lab::error("unknown command");
        return lab::run_command(lab_, *command, lab::Arguments(step.words).subspan(1));
    }

    static bool judged(const Step& step, const lab::Error& refusal, sim::hw::Duration ran) {
        // The kernel refused a call the line made: the line was taken and acted on (the module
        // may have been loaded on demand, time may have passed); whether the kernel undid its
        // part is the fault sweep's to check.
        if (refusal.number != 0) return false;
        if (step.words.empty()) return true;
        const std::string& command = step.words.front().text;
        return ran == sim::hw::Duration::zero() || !runs_the_machine(command);
    }

    lab::CapturedConsole captured_;
    lab::Lab lab_{captured_.console};
    lab::Session session_{lab_};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A private, empty folder as the lab's script folder: the lab takes every file name without
    // '/' from there, so it is the only host folder an admitted line reaches.
    std::string pattern = (fs::temp_directory_path() / "lab-fuzzer-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("lab fuzzer: working folder");
        std::abort();
    }
    work_folder() = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto steps = steps_of(std::string_view(reinterpret_cast<const char*>(data), size));
    std::size_t judge_from = 0;
    while (true) {
        auto outcome = InputRun().run(steps, judge_from, std::nullopt);
        const auto* difference = std::get_if<Difference>(&outcome);
        if (difference == nullptr) return 0;
        // The same steps with the refused one left out, in a lab of their own: equal snapshots
        // mean the difference came from the snapshots' own reads.
        const auto without = InputRun().run(steps, judge_from, difference->index);
        const auto* snapshot = std::get_if<std::string>(&without);
        if (snapshot != nullptr && *snapshot != difference->after)
            changed_by_refusal(steps[difference->index].text, *snapshot, difference->after,
                               difference->error);
        // Not the statement's doing: run again, judging only what comes after it.
        judge_from = difference->index + 1;
    }
}
