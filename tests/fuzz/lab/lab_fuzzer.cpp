// libFuzzer target: arbitrary lab lines, run by a whole lab in this process. Each input starts
// a fresh lab (the legacy PC machine) and runs its statements in turn, those the admission
// rules let through (see line_admission.h). Any crash or sanitizer report is a finding; so is
// a refused statement after which the machine's snapshot differs from before, unless the
// statement ran the machine by design and its failure is an outcome (a wait that timed out, a
// transfer whose bytes did not all arrive): those are refusals only if the clock stood still.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tests/fuzz/lab/line_admission.h"
#include "tests/lab/machine_snapshot.h"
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
                                     const std::string& after, const std::string& errors) {
    std::fprintf(stderr,
                 "lab fuzzer: a refused statement changed the machine\n  statement: %.*s\n  error: %s",
                 static_cast<int>(statement.size()), statement.data(), errors.c_str());
    std::fprintf(stderr, "--- snapshot before ---\n%s--- snapshot after ---\n%s", before.c_str(),
                 after.c_str());
    std::abort();
}

void run_statement(lab::Lab& lab, lab::Session& session, lab::CapturedConsole& captured,
                   std::string_view statement, const lab::Words& words) {
    const std::string before = lab::testing::machine_snapshot(lab, session, captured);
    const auto time_before = lab.machine().kernel().now();
    captured.errors.clear();
    if (session.run_line(statement, lab::Location{"fuzz", 1})) return;
    const bool ran = lab.machine().kernel().now() != time_before;
    if (ran && runs_the_machine(words.front().text)) return;
    const std::string after = lab::testing::machine_snapshot(lab, session, captured);
    if (after != before) changed_by_refusal(statement, before, after, captured.errors);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A private, empty working folder: the only host folder a file name without '/' reaches.
    std::string pattern = (fs::temp_directory_path() / "lab-fuzzer-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        std::perror("lab fuzzer: working folder");
        std::abort();
    }
    work_folder() = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    empty_work_folder();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    lab::CapturedConsole captured;
    lab::Lab lab{captured.console};
    lab.set_module_folders({LAB_MODULE_DIR});
    lab.set_script_folder(work_folder());
    lab::Session session{lab};
    const auto start = lab.machine().kernel().now();
    std::size_t line_start = 0;
    while (line_start <= text.size()) {
        auto line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
        const std::string_view line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        // Statements one at a time, so that a refusal is judged on its own; a line that does
        // not split is run whole (and must be refused without a change).
        const auto statements = lab::split_statements(line);
        if (!statements) {
            const lab::Words none{{std::string("?"), false}};
            run_statement(lab, session, captured, line, none);
            continue;
        }
        for (const auto& statement : *statements) {
            if (lab.machine().kernel().now() - start > lab_fuzz::input_time_budget) return 0;
            const auto words = lab::tokenize(statement);
            if (!words || words->empty()) {
                if (!words) run_statement(lab, session, captured, statement, {{std::string("?"), false}});
                continue;
            }
            const auto admission = lab_fuzz::admit(*words);
            if (admission == lab_fuzz::Admission::end_input) return 0;
            if (admission == lab_fuzz::Admission::skip) continue;
            run_statement(lab, session, captured, statement, *words);
        }
        // What the lab printed is of no interest; it must not pile up over a long input.
        captured.output.clear();
    }
    return 0;
}
