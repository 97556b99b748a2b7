// The unpacked package used as a user of the installation uses it, with the source and build
// trees hidden: the lab finds the packaged module, the installed examples run from another
// working folder with the data they send, and the bridge and the server start and stop.

#include "built_package.h"
#include "installed_layout.h"
#include "installed_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace install_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class InstalledProgramTest : public PackageTest {
protected:
    // A run that could not be set up has shown nothing.
    test_support::RunResult lab(const std::vector<std::string>& arguments, const fs::path& folder = "/") {
        // Runs the unpacked serial-lab with the source and build trees hidden and
        // SERIAL_LAB_MODULE_DIR dropped, so it can only use what the package carries.
        test_support::RunResult result = run_installed(package().root, installed_lab, arguments, folder);
        EXPECT_THAT(result.setup_error, IsEmpty()) << "serial-lab was not started";
        return result;
    }
};

TEST_F(InstalledProgramTest, TheTreesItWasBuiltInAreHidden) {
    for (const std::string& tree : hidden_trees()) {
        // Each tree is listed under the same private setup the lab runs under; empty output means
        // an empty mount covers it.
        const test_support::RunResult listed = list_hidden_tree(tree);
        ASSERT_THAT(listed.setup_error, IsEmpty());
        EXPECT_EQ(listed.exit_status, 0) << listed.standard_error;
        EXPECT_THAT(listed.standard_output, IsEmpty()) << tree << " is still there";
    }
}

TEST_F(InstalledProgramTest, InsmodFindsThePackagedModuleAndModinfoNamesIt) {
    // lsmod prints the module name at the start of a line, hence the leading newline in the match.
    // modinfo must name the file inside the unpacked root, which shows the module came from the
    // package.
    const test_support::RunResult result = lab({"-c", "insmod 8250; lsmod; modinfo 8250"});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_THAT(result.standard_output, HasSubstr("\n8250 "));
    EXPECT_THAT(result.standard_output,
                HasSubstr("filename:       " + (package().root / installed_module).string() + "\n"));
    EXPECT_THAT(result.standard_error, IsEmpty());
}

TEST_F(InstalledProgramTest, TheDemoRunsFromAnotherFolderAndSendsItsFile) {
    const fs::path demo = package().root / installed_examples / "demo.lab";
    // The expected size comes from the examples in the source tree, read by the test itself, which
    // is not hidden from it.
    const auto size = fs::file_size(fs::path(EXAMPLES_DIR) / "data/uart-notes.txt");
    const test_support::RunResult result = lab({demo.string()}, "/");
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_THAT(result.standard_output, HasSubstr("ttyS0 -> ttyS1: uart-notes.txt (" + std::to_string(size) +
                                                  " bytes) at 115200 bit/s\n"));
    EXPECT_THAT(result.standard_output, HasSubstr("sent " + std::to_string(size) + " bytes, received " +
                                                  std::to_string(size) + " bytes, all equal"));
    EXPECT_THAT(result.standard_error, IsEmpty());
}

TEST_F(InstalledProgramTest, EveryInstalledExampleRuns) {
    const fs::path folder = package().root / installed_examples;
    std::vector<fs::path> scripts;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".lab") {
            scripts.push_back(entry.path());
        }
    }
    ASSERT_FALSE(scripts.empty());
    for (const fs::path& script : scripts) {
        // The package's temporary folder is the working folder, away from the examples.
        const test_support::RunResult result = lab({script.string()}, package().work);
        EXPECT_EQ(result.exit_status, 0) << script << ": " << result.standard_error;
    }
}

TEST_F(InstalledProgramTest, TheBridgeStartsAndStops) {
    const test_support::RunResult result = lab({"bridge", "ttyS0", "--for", "0.5"});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_THAT(result.standard_output, StartsWith("ttyS0 is /dev/pts/"));
    EXPECT_THAT(result.standard_output,
                ContainsRegex("\nttyS0: [0-9]+ bytes? from the pty, [0-9]+ bytes? to it\n$"));
}

TEST_F(InstalledProgramTest, TheServerStartsAndStops) {
    const test_support::RunResult result = lab({"serve", "ttyS0=0", "--for", "0.5"});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_THAT(result.standard_output, StartsWith("ttyS0 is rfc2217://127.0.0.1:"));
    // The reported wall time must begin with 0.5, the duration asked for.
    EXPECT_THAT(result.standard_output, ContainsRegex("\nserved for 0.5[0-9]* s of wall time"));
}

}  // namespace
}  // namespace install_test
