// Every example script runs with the shipped serial-lab and shows what its expectation file
// lists: each line there must appear as a whole output line, in that order (other lines may
// come between). A script without an expectation file is a failure: nothing goes unchecked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> expectations(const fs::path& file) {
    std::ifstream stream(file);
    std::vector<std::string> wanted;
    for (std::string line; std::getline(stream, line);) {
        if (line.empty() || line.starts_with("#")) continue;
        wanted.push_back(line);
    }
    return wanted;
}

std::vector<fs::path> example_scripts() {
    std::vector<fs::path> scripts;
    for (const auto& entry : fs::directory_iterator(LAB_EXAMPLES_DIR)) {
        if (entry.path().extension() == ".lab") scripts.push_back(entry.path());
    }
    std::sort(scripts.begin(), scripts.end());
    return scripts;
}

class ExampleScript : public ::testing::TestWithParam<fs::path> {};

TEST_P(ExampleScript, RunsAndShowsWhatItsExpectationFileLists) {
    const fs::path script = GetParam();
    const fs::path expected_file = fs::path(LAB_EXPECTED_DIR) / (script.stem().string() + ".expect");
    ASSERT_TRUE(fs::exists(expected_file)) << "no expectation file " << expected_file;
    const auto wanted = expectations(expected_file);
    ASSERT_FALSE(wanted.empty()) << expected_file << " lists nothing";

    const test_support::CommandResult run =
        test_support::run_command_interleaved({SERIAL_LAB_PATH, script.string()});
    EXPECT_EQ(run.exit_status, 0) << run.start_error << run.standard_output;
    const auto shown = lines_of(run.standard_output);
    std::size_t position = 0;
    for (const auto& line : wanted) {
        while (position < shown.size() && shown[position] != line) ++position;
        ASSERT_LT(position, shown.size()) << "missing, or out of order: \"" << line << "\"\n--- output ---\n"
                                          << run.standard_output;
        ++position;
    }
}

std::string test_name(const ::testing::TestParamInfo<fs::path>& info) {
    std::string name = info.param.stem().string();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleScript, ::testing::ValuesIn(example_scripts()), test_name);

// The README's picture is drawn by a script from an example; the script must keep working with
// the lab as it is, so the picture can always be made again.
TEST(Examples, TheReadmePictureIsDrawnByItsScript) {
    const fs::path picture =
        fs::temp_directory_path() / ("waveform-picture-" + std::to_string(::getpid()) + ".png");
    const auto run = test_support::run_command(
        {(fs::path(LAB_EXAMPLES_DIR) / ".." / "scripts" / "waveform-picture").string(), picture.string(),
         SERIAL_LAB_PATH});
    EXPECT_TRUE(run.succeeded()) << run.start_error << run.standard_output << run.standard_error;
    ASSERT_TRUE(fs::exists(picture));
    EXPECT_GT(fs::file_size(picture), 10'000u);
    fs::remove(picture);
}

TEST(Examples, TheDemoIsThere) { EXPECT_TRUE(fs::exists(fs::path(LAB_EXAMPLES_DIR) / "demo.lab")); }

}  // namespace
