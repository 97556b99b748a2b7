// Builds the Debian package from the install step, as a release would, and looks at it with
// dpkg-deb: its control fields, its file list, and the programs inside it.

#include "built_package.h"
#include "elf_dynamic.h"
#include "installed_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace install_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char package_name[] = "corvane2-native";
constexpr bool sanitizer_build = SANITIZER_BUILD;

// A control field of the package; empty when it has none.
std::string field(const std::string& name) {
    const auto found = built_package().fields.find(name);
    return found == built_package().fields.end() ? std::string() : found->second;
}

// The package names of a Depends field, without version constraints.
std::vector<std::string> dependency_names(const std::string& depends) {
    std::vector<std::string> names;
    std::istringstream stream(depends);
    for (std::string entry; std::getline(stream, entry, ',');) {
        entry = trimmed(entry);
        names.push_back(entry.substr(0, entry.find_first_of(" (|")));
    }
    return names;
}

struct PackagedFile {
    std::string mode;
    std::string owner;
};

// `dpkg-deb --contents` lists "mode owner/group size date time ./path".
std::map<std::string, PackagedFile> regular_files(const std::string& listing) {
    std::map<std::string, PackagedFile> files;
    std::istringstream stream(listing);
    for (std::string line; std::getline(stream, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        if (mode.empty() || mode[0] != '-') {
            continue;
        }
        if (path.rfind("./", 0) == 0) {
            path.erase(0, 2);
        }
        files[path] = {mode, owner};
    }
    return files;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

TEST_F(PackageTest, ControlFieldsDescribeThePackage) {
    const std::string architecture = trimmed(run_command({"dpkg", "--print-architecture"}).standard_output);
    EXPECT_EQ(field("Package"), package_name);
    EXPECT_EQ(field("Version"), PACKAGE_VERSION);
    EXPECT_EQ(field("Architecture"), architecture);
    EXPECT_THAT(field("Maintainer"), MatchesRegex(".+ <.+@.+>"));
    EXPECT_EQ(field("Section"), "admin");
    EXPECT_EQ(field("Priority"), "optional");
    // A synopsis line, then an extended description that names what the package holds.
    const std::string& description = field("Description");
    EXPECT_THAT(description, StartsWith("native part of the Corvane2 Xen host installation\n"));
    EXPECT_THAT(description, ::testing::HasSubstr("xentop-launcher"));
    EXPECT_EQ(package().deb.filename().string(),
              std::string(package_name) + "_" + PACKAGE_VERSION + "_" + architecture + ".deb");
}

TEST_F(PackageTest, DependsOnTheDistributionLibrariesThatReplaceTheCarriedOnes) {
    const std::vector<std::string> names = dependency_names(field("Depends"));
    for (const char* carried :
         {"libavcodec59", "libavformat59", "libavutil57", "libswscale6", "libcairo2", "libpixman-1-0"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), carried), 1)
            << carried << " in Depends: " << field("Depends");
    }
    // What the programs themselves link against comes from dpkg-shlibdeps.
    EXPECT_EQ(std::count(names.begin(), names.end(), "libc6"), 1) << field("Depends");
    const std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size()) << "repeated entries: " << field("Depends");
    for (const std::string& name : names) {
        EXPECT_THAT(name, MatchesRegex("[a-z0-9][a-z0-9.+-]+")) << field("Depends");
        if (!sanitizer_build) {
            EXPECT_THAT(name, ::testing::Not(MatchesRegex("lib(a|ub|l|t)san.*")))
                << "a sanitizer runtime in a release package";
        }
    }
}

// The programs the README has the lab talk to are suggested, so that apt shows them beside it.
TEST_F(PackageTest, SuggestsThePeersTheLabTalksTo) {
    const std::vector<std::string> names = dependency_names(field("Suggests"));
    for (const char* peer : {"python3-serial", "lrzsz", "sigrok-cli"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), peer), 1)
            << peer << " in Suggests: " << field("Suggests");
    }
}

// Debian's own checker, as the distribution runs it on every upload: nothing it calls an error or
// a warning; what it would say of the package by design is overridden, each with its reason.
TEST_F(PackageTest, LintianFindsNoErrorAndNoWarning) {
    const CommandResult lintian =
        run_command({"lintian", "--tag-display-limit", "0", package().deb.string()});
    ASSERT_TRUE(lintian.start_error.empty()) << "lintian is missing: install Debian's lintian";
    std::istringstream lines(lintian.standard_output + lintian.standard_error);
    std::vector<std::string> complaints;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("E: ") || line.starts_with("W: ")) complaints.push_back(line);
    }
    EXPECT_THAT(complaints, IsEmpty()) << lintian.standard_output << lintian.standard_error;

    std::ifstream overrides(package().root / "usr/share/lintian/overrides" / package_name);
    std::string previous;
    for (std::string line; std::getline(overrides, line); previous = line) {
        if (line.empty() || line.starts_with("#")) continue;
        EXPECT_TRUE(previous.starts_with("#")) << "an override without its reason: " << line;
    }
}

TEST_F(PackageTest, HoldsExactlyTheInstalledFilesWithOrdinaryModes) {
    const std::string program = "-rwxr-xr-x";
    const std::string data = "-rw-r--r--";
    std::map<std::string, std::string> expected{
        {"usr/bin/xentop-launcher", program},
        {"usr/bin/corvane2-check-install", program},
        {"usr/share/man/man1/xentop-launcher.1.gz", data},
        {"usr/share/man/man1/corvane2-check-install.1.gz", data},
        {"usr/bin/serial-lab", program},
        {"usr/share/man/man1/serial-lab.1.gz", data},
        {"usr/share/doc/corvane2-native/copyright", data},
        {"usr/share/doc/corvane2-native/changelog.gz", data},
        {"usr/share/lintian/overrides/corvane2-native", data},
        {installed_module, data},
    };
    // The example scripts, and the data they send.
    for (const auto& entry : fs::recursive_directory_iterator(EXAMPLES_DIR)) {
        const fs::path relative = entry.path().lexically_relative(EXAMPLES_DIR);
        if (entry.is_regular_file() && (entry.path().extension() == ".lab" || *relative.begin() == "data")) {
            expected[std::string(installed_examples) + "/" + relative.string()] = data;
        }
    }

    const std::map<std::string, PackagedFile> files = regular_files(package().listing);
    std::map<std::string, std::string> modes;
    for (const auto& [path, file] : files) {
        modes[path] = file.mode;
        EXPECT_EQ(file.owner, "root/root") << path;
    }
    // The modes compared in full: no set-user-ID or set-group-ID bit, nothing writable by others.
    EXPECT_EQ(modes, expected) << package().listing;
}

TEST_F(PackageTest, PackagedLauncherLinksAgainstTheCLibraryAlone) {
    const launcher_test::ElfDynamicInfo info =
        launcher_test::read_elf_dynamic_info((package().root / "usr/bin/xentop-launcher").string());
    ASSERT_THAT(info.error, IsEmpty());
    EXPECT_THAT(info.needed, ElementsAre("libc.so.6"));
}

TEST_F(PackageTest, ModuleFileIsPackagedUnchanged) {
    const std::string packaged = file_bytes(package().root / installed_module);
    ASSERT_FALSE(packaged.empty());
    // Stripping would take the symbol tables the module is bound through.
    EXPECT_TRUE(packaged == file_bytes(MODULE_BUILD_PATH));
}

TEST_F(PackageTest, PackagedInstallationCheckReportsEveryLibrary) {
    const CommandResult check = run_command({(package().root / "usr/bin/corvane2-check-install").string()});
    ASSERT_THAT(check.start_error, IsEmpty());
    std::vector<std::string> subjects;
    std::istringstream stream(check.standard_output);
    std::string last_line;
    for (std::string line; std::getline(stream, line);) {
        subjects.push_back(line.substr(0, line.find(": ")));
        last_line = line;
    }
    EXPECT_THAT(subjects, ElementsAre("libavutil.so.57", "libavcodec.so.59", "libavformat.so.59",
                                      "libswscale.so.6", "libcairo.so.2", "libpixman-1.so.0",
                                      "/opt/corvane2/scripts/xentop.py", "check-install"));
    EXPECT_EQ(check.exit_status == 0,
              last_line == "check-install: everything the installation relies on is present")
        << check.standard_output;
}

}  // namespace
}  // namespace install_test
