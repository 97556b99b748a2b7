/*
 * Runs programs from the unpacked package in a private setup where the source and build trees are
 * covered, so an installed program that still reached into them fails here. hidden_trees chooses
 * the folders to cover. run_installed and list_hidden_tree both go through run_hidden, which adds
 * the test's environment without the module-folder variable.
 */
#include "installed_run.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace install_test {
namespace {

namespace fs = std::filesystem;

// The test's own environment, less the variable that would point the lab at a module folder.
std::vector<std::string> environment() {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Without this variable the lab has to find its module where the package put it.
        if (!std::string_view(*entry).starts_with("SERIAL_LAB_MODULE_DIR=")) {
            variables.emplace_back(*entry);
        }
    }
    return variables;
}

test_support::RunResult run_hidden(const std::string& program, const std::vector<std::string>& arguments,
                                   const fs::path& folder) {
    return test_support::run_privately({.program = program,
                                        .arguments = arguments,
                                        .environment = environment(),
                                        .tmpfs_folders = hidden_trees(),
                                        .working_directory = folder.string(),
                                        .prepare = {}});
}

}  // namespace

std::vector<std::string> hidden_trees() {
    // A tree inside another is hidden with it.
    std::vector<fs::path> trees{fs::weakly_canonical(SOURCE_TREE), fs::weakly_canonical(BUILD_TREE)};
    // Sorting puts an outer folder before any folder inside it, so only folders already kept need
    // checking: with /src and /src/build, only /src is covered.
    std::sort(trees.begin(), trees.end());
    std::vector<std::string> hidden;
    for (const fs::path& tree : trees) {
        const bool inside_one = std::any_of(hidden.begin(), hidden.end(), [&tree](const std::string& outer) {
            const fs::path relative = tree.lexically_relative(outer);
            // Equal trees give ".", which also counts as inside, so a build tree that is the
            // source tree is covered once.
            return !relative.empty() && *relative.begin() != "..";
        });
        if (!inside_one) {
            hidden.push_back(tree.string());
        }
    }
    return hidden;
}

test_support::RunResult run_installed(const fs::path& root, const std::string& program,
                                      const std::vector<std::string>& arguments, const fs::path& folder) {
    return run_hidden((root / program).string(), arguments, folder);
}

test_support::RunResult list_hidden_tree(const fs::path& tree) {
    return run_hidden("/bin/ls", {"-A", tree}, "/");
}

}  // namespace install_test
