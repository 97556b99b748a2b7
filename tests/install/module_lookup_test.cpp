// Where serial-lab finds its module, tried with the built program placed as an installation, as
// a copied build tree and on its own: --module-dir (or SERIAL_LAB_MODULE_DIR) first, then the
// installation's module folder beside the program, then the build tree it runs from; a path is
// taken as it is; a folder the user named that cannot serve stops the lab before anything runs.

#include "command.h"
#include "installed_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace install_test {

using test_support::CommandResult;
using test_support::run_command;
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The file a `modinfo` output names.
std::string filename_line(const std::string& modinfo_output) {
    // Reads the output line by line and returns what follows the first line that starts with
    // "filename:". An empty result means no such line, for example when the lab failed.
    std::istringstream stream(modinfo_output);
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind("filename:", 0) == 0) {
            // sizeof of the literal counts its terminating NUL, so the subtraction gives 9, the
            // length of "filename:". The search for a non-blank starts there and skips the
            // padding, so "filename:   /t/8250.ko" gives "/t/8250.ko".
            return line.substr(line.find_first_not_of(' ', sizeof "filename:" - 1));
        }
    }
    return {};
}

// Each test gets a fresh folder in top_ to lay out programs, modules and scripts in. TearDown
// removes that folder again.
class ModuleLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable
        // array and not a string literal.
        char folder_template[] = "/tmp/corvane2-module-lookup-XXXXXX";
        ASSERT_NE(mkdtemp(folder_template), nullptr);
        top_ = folder_template;
    }
    void TearDown() override {
        // Removal errors are swallowed so that teardown never throws and never masks the test's
        // own result.
        std::error_code ignored;
        fs::remove_all(top_, ignored);
    }

    // The built program at `relative`; a hard link where it can be, so that nothing is copied.
    fs::path place_program(const fs::path& relative) {
        // The lab decides where to look from where its program file sits, so placing the built
        // program at `relative` is enough to make it look installed, copied or lone.
        const fs::path path = top_ / relative;
        fs::create_directories(path.parent_path());
        std::error_code error;
        // A hard link fails across file systems, for example when /tmp is on another mount than
        // the build tree; the copy then takes its place.
        fs::create_hard_link(SERIAL_LAB_PATH, path, error);
        if (error) {
            fs::copy_file(SERIAL_LAB_PATH, path);
        }
        return path;
    }
    fs::path place_module(const fs::path& folder) {
        fs::create_directories(top_ / folder);
        // The module is always named 8250.ko, the name the lab's commands use; copy_file throws if
        // that file already exists.
        const fs::path path = top_ / folder / "8250.ko";
        fs::copy_file(MODULE_BUILD_PATH, path);
        return path;
    }
    fs::path place_file(const fs::path& relative, const std::string& contents) {
        const fs::path path = top_ / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, before the path
        // is returned.
        std::ofstream(path) << contents;
        return path;
    }

    // The program run through env(1), with `variables` added to the environment and `folder`
    // as its working folder.
    static CommandResult lab(const fs::path& program, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& variables = {}, const fs::path& folder = "/") {
        // Unsetting SERIAL_LAB_MODULE_DIR keeps a value from the test runner's own environment
        // from steering the lookup. The NAME=VALUE assignments must come after env's options and
        // before the program.
        std::vector<std::string> command{"env", "-u", "SERIAL_LAB_MODULE_DIR", "-C", folder.string()};
        command.insert(command.end(), variables.begin(), variables.end());
        command.push_back(program.string());
        command.insert(command.end(), arguments.begin(), arguments.end());
        return run_command(command);
    }
    static std::string found_by(const fs::path& program, const std::vector<std::string>& options = {},
                                const std::vector<std::string>& variables = {}) {
        std::vector<std::string> arguments = options;
        // modinfo reports the file it chose, so its filename line shows which folder the lookup
        // settled on.
        arguments.insert(arguments.end(), {"-c", "modinfo 8250"});
        const CommandResult result = lab(program, arguments, variables);
        // A failed run is recorded but still parsed; its empty filename then fails the caller's
        // comparison too.
        EXPECT_EQ(result.exit_status, 0) << result.standard_error;
        return filename_line(result.standard_output);
    }

    fs::path top_;
};

TEST_F(ModuleLookupTest, TheBuiltProgramFindsTheModuleOfItsBuildTree) {
    // Comparing against the normal form means '.' or '..' in the build path do not matter.
    EXPECT_EQ(found_by(SERIAL_LAB_PATH), fs::path(MODULE_BUILD_PATH).lexically_normal().string());
}

TEST_F(ModuleLookupTest, AnInstalledProgramFindsTheInstallationsModule) {
    const fs::path program = place_program(installed_lab);
    const fs::path module = place_module(installed_module_dir);
    EXPECT_EQ(found_by(program), module.string());
    // Started through a link elsewhere, it is still the installation's program.
    fs::create_directories(top_ / "elsewhere");
    // The expectation is the same module through the symlink: the lookup follows the program's
    // real place, not the link's folder.
    fs::create_symlink(program, top_ / "elsewhere/serial-lab");
    EXPECT_EQ(found_by(top_ / "elsewhere/serial-lab"), module.string());
    // Opening a port with no driver loads the module by its alias, from the same folder.
    const CommandResult opened = lab(program, {"-c", "open ttyS0; lsmod"});
    EXPECT_EQ(opened.exit_status, 0) << opened.standard_error;
    // The leading newline makes "8250" begin a line after lsmod's first line, not merely appear
    // inside another name.
    EXPECT_THAT(opened.standard_output, HasSubstr("\n8250 "));
}

TEST_F(ModuleLookupTest, ACopiedBuildTreeUsesItsOwnModules) {
    const fs::path program = place_program("copy/bin/serial-lab");
    // An empty CMakeCache.txt beside bin/ is what marks the copy as a build tree; its content is
    // not read here.
    place_file("copy/CMakeCache.txt", "");
    EXPECT_EQ(found_by(program), place_module("copy/modules").string());
}

TEST_F(ModuleLookupTest, AProgramOnItsOwnHasNowhereToLookAndSaysSo) {
    const fs::path program = place_program("lone/bin/serial-lab");
    // A modules/ folder beside bin/ is not a build tree without the build's cache file.
    place_module("lone/modules");
    // "echo not reached" shows that the failed insmod ends the -c script, hence the empty standard
    // output.
    const CommandResult result = lab(program, {"-c", "insmod 8250; echo not reached"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.standard_output, IsEmpty());
    EXPECT_EQ(
        result.standard_error,
        "-c:1: insmod: could not insert module 8250: module not found; there is no module folder to look in "
        "(serial-lab runs neither from an installation nor from its build tree: give --module-dir DIR or "
        "set SERIAL_LAB_MODULE_DIR) (-2 No such file or directory)\n");
}

TEST_F(ModuleLookupTest, AGivenFolderComesFirst) {
    const fs::path program = place_program(installed_lab);
    place_module(installed_module_dir);
    const fs::path option_module = place_module("option");
    const fs::path variable_module = place_module("variable");
    // The variable names the folder that holds the module, not the module file.
    const std::string variable = "SERIAL_LAB_MODULE_DIR=" + variable_module.parent_path().string();
    // Each source alone wins over the installation's folder; with both given, the option beats the
    // variable.
    EXPECT_EQ(found_by(program, {"--module-dir", option_module.parent_path().string()}),
              option_module.string());
    EXPECT_EQ(found_by(program, {}, {variable}), variable_module.string());
    EXPECT_EQ(found_by(program, {"--module-dir", option_module.parent_path().string()}, {variable}),
              option_module.string());
    // The bridge takes the option after its own words too.
    const CommandResult bridge = lab(program, {"bridge", "ttyS0", "--module-dir", "/nonexistent"});
    EXPECT_EQ(bridge.exit_status, 1);
    EXPECT_EQ(bridge.standard_error, "serial-lab: --module-dir /nonexistent: No such file or directory\n");
}

TEST_F(ModuleLookupTest, AModuleFoundNowhereIsReportedWithEveryFolderLookedIn) {
    const fs::path program = place_program(installed_lab);
    fs::create_directories(top_ / installed_module_dir);
    fs::create_directories(top_ / "empty");
    const CommandResult result =
        lab(program, {"--module-dir", (top_ / "empty").string(), "-c", "insmod 8250"});
    EXPECT_EQ(result.exit_status, 1);
    // The folders are listed in the order they were tried: the given folder first, then the
    // installation's.
    EXPECT_EQ(result.standard_error,
              "-c:1: insmod: could not insert module 8250: module not found; looked in " +
                  (top_ / "empty").string() + ", " + (top_ / installed_module_dir).string() +
                  " (-2 No such file or directory)\n");
    const CommandResult info =
        lab(program, {"--module-dir", (top_ / "empty").string(), "-c", "modinfo 8250"});
    EXPECT_EQ(info.exit_status, 1);
    EXPECT_THAT(info.standard_error,
                HasSubstr("modinfo: module 8250 not found; looked in " + (top_ / "empty").string()));
}

// One bad module folder: `name` names the test instance, `through_variable` picks the variable
// over the option, and `reason` is the system's error text expected after the path.
struct BadFolder {
    const char* name;
    bool through_variable;
    const char* folder;  // below the test's folder
    const char* reason;
};

// Lets googletest print a parameter by its name instead of its raw bytes.
void PrintTo(const BadFolder& bad, std::ostream* out) { *out << bad.name; }

class BadModuleFolderTest : public ModuleLookupTest, public ::testing::WithParamInterface<BadFolder> {};

// One line naming the path and the reason, status 1, and nothing run or loaded.
TEST_P(BadModuleFolderTest, StopsTheLabBeforeAnythingRuns) {
    // A plain file, so that "a-file" and "a-file/below" both fail with "Not a directory".
    place_file("a-file", "not a folder\n");
    const fs::path folder = top_ / GetParam().folder;
    // "echo ran" comes first: any output would show that commands ran before the folder was
    // refused.
    const std::vector<std::string> commands{"-c", "echo ran; insmod 8250"};
    std::vector<std::string> arguments;
    std::vector<std::string> variables;
    if (GetParam().through_variable) {
        variables.push_back("SERIAL_LAB_MODULE_DIR=" + folder.string());
    } else {
        arguments = {"--module-dir", folder.string()};
    }
    arguments.insert(arguments.end(), commands.begin(), commands.end());
    const CommandResult result = lab(SERIAL_LAB_PATH, arguments, variables);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.standard_output, IsEmpty());
    EXPECT_EQ(result.standard_error,
              std::string("serial-lab: ") +
                  (GetParam().through_variable ? "SERIAL_LAB_MODULE_DIR " : "--module-dir ") +
                  folder.string() + ": " + GetParam().reason + "\n");
}

// The lambda gives each instance its `name` as the test name suffix, so names must stay letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Folders, BadModuleFolderTest,
    ::testing::Values(BadFolder{"missing", false, "missing", "No such file or directory"},
                      BadFolder{"file", false, "a-file", "Not a directory"},
                      BadFolder{"below_a_file", false, "a-file/below", "Not a directory"},
                      BadFolder{"missing_by_variable", true, "missing", "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleLookupTest, AFileThatIsNoModuleIsRefusedWithItsPathAndNothingIsLoaded) {
    // The file has the module's name but is text, so it is found and then rejected as no ELF file.
    const fs::path broken = place_file("broken/8250.ko", "not a module\n");
    const CommandResult result =
        lab(SERIAL_LAB_PATH, {"--module-dir", broken.parent_path().string(), "-c", "insmod 8250; lsmod"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.standard_output, IsEmpty());
    EXPECT_EQ(result.standard_error, "-c:1: insmod: could not insert module 8250: " + broken.string() +
                                         ": invalid module format: not an ELF file (-8 Exec format error)\n");
}

TEST_F(ModuleLookupTest, APathIsTakenAsItIs) {
    // A lone program has no module folder, so only an explicit path can load anything here.
    const fs::path program = place_program("lone/bin/serial-lab");
    place_module("work/x");
    // The run starts in top_/work, so "./x/8250.ko" names top_/work/x/8250.ko.
    const CommandResult from_folder = lab(program, {"-c", "insmod ./x/8250.ko; lsmod"}, {}, top_ / "work");
    EXPECT_EQ(from_folder.exit_status, 0) << from_folder.standard_error;
    EXPECT_THAT(from_folder.standard_output, HasSubstr("\n8250 "));
    // In a script, a relative path starts at the script's folder, wherever the lab was started.
    const fs::path script =
        place_file("work/scripts/load.lab", "insmod ../x/8250.ko\nmodinfo ../x/8250.ko\n");
    const CommandResult from_script = lab(program, {script.string()});
    EXPECT_EQ(from_script.exit_status, 0) << from_script.standard_error;
    // The expected path has no "..", so modinfo must report the resolved form.
    EXPECT_EQ(filename_line(from_script.standard_output), (top_ / "work/x/8250.ko").string());
}

TEST(SerialLabProgram, TellsItsVersion) {
    const CommandResult result = run_command({SERIAL_LAB_PATH, "--version"});
    EXPECT_EQ(result.exit_status, 0);
    // PACKAGE_VERSION must expand to a string literal for this concatenation to compile.
    EXPECT_EQ(result.standard_output, "serial-lab (corvane2-native) " PACKAGE_VERSION "\n");
    EXPECT_THAT(
        run_command({SERIAL_LAB_PATH, "--help"}).standard_output,
        ::testing::AllOf(HasSubstr("--module-dir"), HasSubstr("--version"), Not(HasSubstr("check-install"))));
}

}  // namespace
}  // namespace install_test
