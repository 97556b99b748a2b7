#pragma once

// The Debian package, built once per test program by CPack from the install step, as a release
// is, into a folder of its own (so that nothing from an earlier or a parallel run is looked at),
// read back with dpkg-deb and unpacked with dpkg -x into a root of its own.

#include "command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace install_test {

using test_support::CommandResult;
using test_support::run_command;

struct BuiltPackage {
    std::string error;  // empty when the package was built, read and unpacked
    std::filesystem::path work;
    std::filesystem::path deb;
    std::filesystem::path root;  // where it is unpacked: root / "usr/bin/serial-lab" ...
    std::map<std::string, std::string> fields;
    std::string listing;  // dpkg-deb --contents
};

// Built on first use; the folder goes when the program ends.
const BuiltPackage& built_package();

// `text` without the blanks and line ends around it.
std::string trimmed(const std::string& text);

// The words of a command, for messages.
std::string command_text(const std::vector<std::string>& command);

// Fails the test, once with the reason and then briefly, when the package could not be had.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override;

    static const BuiltPackage& package() { return built_package(); }
};

}  // namespace install_test
