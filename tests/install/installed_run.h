#pragma once

// Runs a program of the unpacked package as a user of the installation would: in a private mount
// namespace where the source and build trees are empty tmpfs folders, so that nothing the
// program does can reach them.

#include "private_mounts.h"

#include <filesystem>
#include <string>
#include <vector>

namespace install_test {

// `program` is below the unpacked root ("usr/bin/serial-lab"); `folder` is the working folder.
test_support::RunResult run_installed(const std::filesystem::path& root, const std::string& program,
                                      const std::vector<std::string>& arguments,
                                      const std::filesystem::path& folder = "/");

// What a hidden tree looks like from inside: the names in it (none, when it is hidden).
test_support::RunResult list_hidden_tree(const std::filesystem::path& tree);

// The folders hidden from the installed programs.
std::vector<std::string> hidden_trees();

}  // namespace install_test
