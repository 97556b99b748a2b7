// Every manual page in the package speaks of what exists: its program is installed, each option
// and subcommand its synopsis and option lists name is one the installed program accepts, and
// each lab command serial-lab's page names is a command of the lab.

#include "built_package.h"
#include "installed_layout.h"
#include "installed_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace install_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// roff's escapes as a reader sees them: "\-" is "-", font changes and "\&" vanish.
std::string plain(const std::string& roff) {
    std::string text;
    for (std::size_t at = 0; at < roff.size(); ++at) {
        if (roff[at] != '\\' || at + 1 >= roff.size()) {
            text += roff[at];
        } else if (roff[at + 1] == 'f' && at + 2 < roff.size()) {
            at += 2;
        } else if (roff[at + 1] == '&') {
            at += 1;
        } else {
            text += roff[++at];
        }
    }
    return text;
}

// The arguments of a macro line, double quotes grouping blanks.
std::vector<std::string> macro_arguments(const std::string& line) {
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false;
    bool started = false;
    for (std::size_t at = line.find(' '); at != std::string::npos && at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') {
            quoted = !quoted;
            started = true;
        } else if (c == ' ' && !quoted) {
            if (started) {
                arguments.push_back(current);
            }
            current.clear();
            started = false;
        } else {
            current += c;
            started = true;
        }
    }
    if (started) {
        arguments.push_back(current);
    }
    return arguments;
}

// The words a macro line sets in bold: all of .B, every other argument of .BR/.BI (from the
// first) and of .RB/.IB (from the second).
std::vector<std::string> bold_words(const std::string& line) {
    const std::string macro = line.substr(0, line.find(' '));
    const std::vector<std::string> arguments = macro_arguments(line);
    std::vector<std::string> words;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const bool bold = macro == ".B" || ((macro == ".BR" || macro == ".BI") && index % 2 == 0) ||
                          ((macro == ".RB" || macro == ".IB") && index % 2 == 1);
        if (!bold) {
            continue;
        }
        std::istringstream stream(plain(arguments[index]));
        for (std::string word; stream >> word;) {
            words.push_back(word);
        }
    }
    return words;
}

struct ManualPage {
    std::string program;
    std::map<std::string, std::vector<std::string>> sections;  // the lines of each .SH section
};

ManualPage read_page(const fs::path& file) {
    ManualPage page{file.stem().stem().string(), {}};
    const CommandResult text = run_command({"gzip", "-dc", file.string()});
    std::istringstream stream(text.standard_output);
    std::string section;
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            section = plain(line.substr(4));
            if (section.size() > 1 && section.front() == '"') {
                section = section.substr(1, section.size() - 2);
            }
        } else if (!section.empty()) {
            page.sections[section].push_back(line);
        }
    }
    return page;
}

// The bold words on the lines that open a .TP paragraph: the options a section lists.
std::vector<std::string> listed_options(const std::vector<std::string>& lines) {
    std::vector<std::string> options;
    for (std::size_t index = 0; index + 1 < lines.size(); ++index) {
        if (lines[index] != ".TP") {
            continue;
        }
        for (const std::string& word : bold_words(lines[index + 1])) {
            if (word.starts_with("-")) {
                options.push_back(word.back() == ',' ? word.substr(0, word.size() - 1) : word);
            }
        }
    }
    return options;
}

// An option as a word of a help text: "-c" in "-c,--commands", not in "--commands".
bool mentions_option(const std::string& help, const std::string& option) {
    for (std::size_t at = help.find(option); at != std::string::npos; at = help.find(option, at + 1)) {
        const bool starts = at == 0 || help[at - 1] == ' ' || help[at - 1] == ',' || help[at - 1] == '\n';
        const std::size_t end = at + option.size();
        const bool ends = end == help.size() || help[end] == ' ' || help[end] == ',' || help[end] == '\n';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

class ManualPagesTest : public PackageTest {
protected:
    std::vector<ManualPage> pages() {
        std::vector<ManualPage> found;
        for (const auto& entry : fs::directory_iterator(package().root / installed_manual_pages)) {
            found.push_back(read_page(entry.path()));
        }
        return found;
    }
    // `program [subcommand] --help` as installed; its help text, or a failure.
    std::string help_of(const std::string& program, const std::string& subcommand = {}) {
        std::vector<std::string> arguments;
        if (!subcommand.empty()) {
            arguments.push_back(subcommand);
        }
        arguments.push_back("--help");
        const test_support::RunResult run = run_installed(package().root, "usr/bin/" + program, arguments);
        EXPECT_THAT(run.setup_error, IsEmpty());
        EXPECT_EQ(run.exit_status, 0) << program << " " << subcommand << " --help: " << run.standard_error;
        return run.standard_output;
    }
};

TEST_F(ManualPagesTest, EverySynopsisAndOptionListNamesWhatTheProgramAccepts) {
    const std::vector<ManualPage> found = pages();
    ASSERT_FALSE(found.empty());
    for (const ManualPage& page : found) {
        SCOPED_TRACE(page.program + "(1)");
        EXPECT_TRUE(fs::is_regular_file(package().root / "usr/bin" / page.program)) << "no such program";
        std::vector<std::string> options;
        std::vector<std::string> subcommands;
        for (const std::string& line :
             page.sections.count("SYNOPSIS") ? page.sections.at("SYNOPSIS") : std::vector<std::string>{}) {
            if (line.rfind(".B ", 0) != 0) {
                continue;
            }
            for (const std::string& word : bold_words(line)) {
                if (word.starts_with("-")) {
                    options.push_back(word);
                } else if (word != page.program) {
                    subcommands.push_back(word);
                }
            }
        }
        if (page.sections.count("OPTIONS")) {
            for (const std::string& option : listed_options(page.sections.at("OPTIONS"))) {
                options.push_back(option);
            }
        }
        // A program that names no option is never started here: the launcher ignores its
        // arguments and starts its script.
        if (!options.empty() || !subcommands.empty()) {
            const std::string help = help_of(page.program);
            for (const std::string& option : options) {
                EXPECT_TRUE(mentions_option(help, option)) << option << " is not in --help:\n" << help;
            }
        }
        for (const std::string& subcommand : subcommands) {
            const std::string help = help_of(page.program, subcommand);
            // A word the program does not know as a subcommand gets the program's own help.
            EXPECT_THAT(help, HasSubstr("Usage: " + page.program + " " + subcommand + " "))
                << subcommand << " is no subcommand of " << page.program << ":\n"
                << help;
            // A subcommand's own section lists its options.
            std::string section = subcommand;
            for (char& c : section) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            if (page.sections.count(section)) {
                for (const std::string& option : listed_options(page.sections.at(section))) {
                    EXPECT_TRUE(mentions_option(help, option)) << subcommand << " " << option << ":\n"
                                                               << help;
                }
            }
        }
    }
}

TEST_F(ManualPagesTest, TheLabCommandsSerialLabsPageNamesAreTheLabs) {
    const ManualPage page = read_page(package().root / installed_manual_pages / "serial-lab.1.gz");
    ASSERT_TRUE(page.sections.count("COMMANDS"));
    std::string helps;
    for (const std::string& line : page.sections.at("COMMANDS")) {
        if (line.rfind(".B ", 0) != 0 && line.rfind(".BR ", 0) != 0) {
            continue;
        }
        // "stty -F": the command is the first word.
        const std::vector<std::string> words = bold_words(line);
        if (!words.empty() && !words.front().starts_with("-")) {
            helps += "help " + words.front() + "; ";
        }
    }
    ASSERT_FALSE(helps.empty());
    const test_support::RunResult run = run_installed(package().root, installed_lab, {"-c", helps});
    EXPECT_THAT(run.setup_error, IsEmpty());
    EXPECT_EQ(run.exit_status, 0) << helps << "\n" << run.standard_error;
}

}  // namespace
}  // namespace install_test
