/*
 * Builds the Debian package once per test program and keeps the results for the package tests. A
 * temporary folder is made, CPack writes exactly one .deb into its out folder, dpkg-deb reads the
 * control fields and the file listing, and dpkg -x unpacks the package into root. A failing step
 * leaves its reason in error and stops the steps after it. The folder is removed when the static
 * package object is destroyed at exit. PackageTest::SetUp reads error, so a package test fails
 * instead of looking at a partial tree.
 */
#include "built_package.h"

#include <stdlib.h>

#include <sstream>

namespace install_test {
namespace {

namespace fs = std::filesystem;

// "Name: value" lines; a line that starts with a space continues the field before it.
std::map<std::string, std::string> control_fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::string current;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // A continuation line with no field before it is dropped. Otherwise its text after the one
        // leading space goes on a new line, so "Description: short" followed by " more" gives
        // "short\nmore".
        if (!line.empty() && line[0] == ' ' && !current.empty()) {
            fields[current] += '\n' + line.substr(1);
            continue;
        }
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            current = line.substr(0, colon);
            // A repeated field name overwrites the earlier value, and a line with no colon that is
            // not a continuation is ignored.
            fields[current] = trimmed(line.substr(colon + 1));
        }
    }
    return fields;
}

// Removes the package's folder when the program ends.
struct OwnedPackage : BuiltPackage {
    OwnedPackage() = default;
    OwnedPackage(const OwnedPackage&) = delete;
    OwnedPackage& operator=(const OwnedPackage&) = delete;
    ~OwnedPackage() {
        // work stays empty when mkdtemp failed, so nothing is removed then; removal errors go into
        // ignored, so the destructor does not throw.
        if (!work.empty()) {
            std::error_code ignored;
            fs::remove_all(work, ignored);
        }
    }

    // Runs a step; false, with the reason kept, when it fails.
    bool step(const std::vector<std::string>& command, std::string* output = nullptr) {
        const CommandResult result = run_command(command);
        // A command that could not start and one that exited non-zero both count as failures; the
        // message keeps both output streams for the test report.
        if (!result.start_error.empty() || result.exit_status != 0) {
            error = command_text(command) + " failed (" + result.start_error + " status " +
                    std::to_string(result.exit_status) + ")\n" + result.standard_output +
                    result.standard_error;
            return false;
        }
        if (output != nullptr) {
            *output = result.standard_output;
        }
        return true;
    }

    void build() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array,
        // and afterwards it holds the folder's name.
        char folder_template[] = "/tmp/corvane2-package-test-XXXXXX";
        if (mkdtemp(folder_template) == nullptr) {
            error = "cannot make a folder for the package";
            return;
        }
        work = folder_template;
        if (!step({CPACK_COMMAND, "-G", "DEB", "--config", CPACK_CONFIG, "-B", (work / "out").string()})) {
            return;
        }
        std::vector<fs::path> debs;
        for (const auto& entry : fs::directory_iterator(work / "out")) {
            if (entry.path().extension() == ".deb") {
                debs.push_back(entry.path());
            }
        }
        // Zero .deb files and several .deb files both fail, rather than one being picked.
        if (debs.size() != 1) {
            error = "expected one .deb, found " + std::to_string(debs.size());
            return;
        }
        deb = debs.front();
        root = work / "root";
        std::string field_text;
        // The && chain stops at the first failing step, so fields stays empty unless all three
        // succeed; listing may already be filled when the unpack fails, but error is set then.
        if (step({"dpkg-deb", "--field", deb.string()}, &field_text) &&
            step({"dpkg-deb", "--contents", deb.string()}, &listing) &&
            step({"dpkg", "-x", deb.string(), root.string()})) {
            fields = control_fields(field_text);
        }
    }
};

}  // namespace

const BuiltPackage& built_package() {
    static OwnedPackage package;
    // The comma expression runs build on the first call, under the language's one-time
    // initialisation of function statics; built exists only to carry that call.
    static const bool built = (package.build(), true);
    static_cast<void>(built);
    return package;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) {
        return {};
    }
    // Example: for "  a b \n", first is 2 and the last non-blank is at 4, so substr(2, 3) gives "a
    // b".
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

std::string command_text(const std::vector<std::string>& command) {
    std::string text;
    for (const std::string& word : command) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

void PackageTest::SetUp() {
    // reported is shared by every PackageTest in the program, so only the first failing SetUp
    // repeats the build error; later ones point back to it.
    static bool reported = false;
    if (!package().error.empty()) {
        const bool first = !reported;
        reported = true;
        GTEST_FAIL() << "the package was not built"
                     << (first ? ": " + package().error : std::string(" (see above)"));
    }
}

}  // namespace install_test
