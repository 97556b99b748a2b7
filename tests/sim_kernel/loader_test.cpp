// The module loader: parameters, module information, fresh state on every load, exports, the
// parameter files, failure paths that leave nothing loaded, and on-demand loading by alias.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/kernel/machine.h"
#include "sim/kernel/module/modinfo.h"

namespace sim::kernel {
namespace {

using ::testing::HasSubstr;

// Points the loader at the folder holding the test module, which is set at build time.
MachineSettings test_settings() {
    MachineSettings settings;
    settings.module_dir = TEST_MODULE_DIR;
    return settings;
}

class LoaderTest : public ::testing::Test {
protected:
    // Reads one parameter file of the loaded testmod. Values come back with a trailing newline.
    std::string param(const std::string& name) {
        return machine.files().read("/sys/module/testmod/parameters/" + name).value();
    }
    // Calls testmod's exported counter of init runs. It returns 0 when the symbol is absent, which
    // means the module is not loaded.
    unsigned inits_seen() {
        auto* function = machine.symbols().function<unsigned()>("testmod_inits_seen");
        return function != nullptr ? function() : 0;
    }
    // Nothing is left behind in any of the three places: the loader's list, the symbol table and
    // the module's sysfs folder.
    void expect_nothing_loaded() {
        EXPECT_FALSE(machine.modules().loaded("testmod"));
        EXPECT_EQ(machine.symbols().find("testmod_inits_seen"), nullptr);
        EXPECT_TRUE(machine.files().list("/sys/module/testmod/").empty());
    }

    Machine machine{test_settings()};
};

TEST_F(LoaderTest, LoadsWithDefaultsAndShowsParameterFiles) {
    const Result<void> result = machine.modules().load("testmod");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(machine.modules().loaded("testmod"));
    // Defaults after a load with no parameter string. An empty array prints as a lone newline, and
    // "init 1" is the first init seen.
    EXPECT_EQ(param("count"), "3\n");
    EXPECT_EQ(param("limit"), "100\n");
    EXPECT_EQ(param("bases"), "\n");
    // A parameter of mode 0 has no file.
    EXPECT_FALSE(machine.files().exists("/sys/module/testmod/parameters/leave_timer"));
    EXPECT_TRUE(machine.log().contains("testmod: init 1 count 3"));
    EXPECT_THAT(machine.files().read("/proc/modules").value(), HasSubstr("testmod "));
}

TEST_F(LoaderTest, AppliesTheParameterString) {
    // A hex value is accepted on input but printed back in decimal: 0x20 reads back as 32, and
    // 0x100 and 0x2e8 as 256 and 744.
    ASSERT_TRUE(machine.modules().load("testmod", "count=8 limit=0x20 bases=0x100,0x2e8"));
    EXPECT_EQ(param("count"), "8\n");
    EXPECT_EQ(param("limit"), "32\n");
    EXPECT_EQ(param("bases"), "256,744\n");
}

TEST_F(LoaderTest, WritesParametersAsTheirModeAllows) {
    ASSERT_TRUE(machine.modules().load("testmod"));
    // A write takes effect without running init again, so the init count stays 1. The trailing
    // newline in "12\n" is accepted.
    EXPECT_EQ(machine.files().write("/sys/module/testmod/parameters/count", "12\n"), 0);
    EXPECT_EQ(param("count"), "12\n");
    EXPECT_EQ(machine.symbols().function<unsigned()>("testmod_inits_seen")(), 1u);
    // Mode 0444: refused with a permission error, value unchanged.
    EXPECT_EQ(machine.files().write("/sys/module/testmod/parameters/limit", "5"), -kerr::acces);
    EXPECT_EQ(param("limit"), "100\n");
    // A malformed value for a writable one is refused and changes nothing.
    EXPECT_EQ(machine.files().write("/sys/module/testmod/parameters/count", "12x"), -kerr::inval);
    EXPECT_EQ(param("count"), "12\n");
}

// One bad parameter string together with the log line it must produce.
struct BadParameters {
    const char* parameters;
    const char* log_line;
};

class LoaderBadParameterTest : public LoaderTest, public ::testing::WithParamInterface<BadParameters> {};

// Every case fails the whole load with -inval, logs its own reason, and leaves nothing loaded.
TEST_P(LoaderBadParameterTest, FailsWithInvalidAndLeavesNothingLoaded) {
    const Result<void> result = machine.modules().load("testmod", GetParam().parameters);
    EXPECT_EQ(result.error().number, -kerr::inval);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_TRUE(machine.log().contains(GetParam().log_line)) << machine.log().dmesg();
    expect_nothing_loaded();
    // The module's init never ran.
    EXPECT_FALSE(machine.log().contains("testmod: init"));
}

// The cases cover: an unknown name, alone or after a good one; a non-number; an empty value, where
// a bare name counts as empty; a negative number; one past the unsigned 32-bit range; 08, refused
// although 8 alone would fit; one past 64 bits for limit; a fifth element for the four-element
// array; and an empty array element.
INSTANTIATE_TEST_SUITE_P(
    Table, LoaderBadParameterTest,
    ::testing::Values(BadParameters{"foo=1", "testmod: Unknown parameter `foo'"},
                      BadParameters{"count=1 foo", "testmod: Unknown parameter `foo'"},
                      BadParameters{"count=abc", "testmod: `abc' invalid for parameter `count'"},
                      BadParameters{"count=", "testmod: `' invalid for parameter `count'"},
                      BadParameters{"count", "testmod: `' invalid for parameter `count'"},
                      BadParameters{"count=-1", "testmod: `-1' invalid for parameter `count'"},
                      BadParameters{"count=4294967296",
                                    "testmod: `4294967296' invalid for parameter `count'"},
                      BadParameters{"count=08", "testmod: `08' invalid for parameter `count'"},
                      BadParameters{"limit=18446744073709551616", "invalid for parameter `limit'"},
                      BadParameters{"bases=1,2,3,4,5", "bases: can only take 4 arguments"},
                      BadParameters{"bases=1,,2", "testmod: `1,,2' invalid for parameter `bases'"}));

TEST_F(LoaderTest, TakesQuotedValuesAndDashesForUnderscores) {
    // Quotes around a whole name=value pair are stripped, and fail-with matches the parameter
    // fail_with. fail_with=0 still loads.
    ASSERT_TRUE(machine.modules().load("testmod", "\"count=7\" fail-with=0"));
    EXPECT_EQ(param("count"), "7\n");
}

TEST_F(LoaderTest, EveryLoadStartsFromFreshStaticState) {
    ASSERT_TRUE(machine.modules().load("testmod", "count=9"));
    EXPECT_EQ(inits_seen(), 1u);
    ASSERT_TRUE(machine.modules().unload("testmod"));
    expect_nothing_loaded();
    EXPECT_TRUE(machine.log().contains("testmod: exit"));
    ASSERT_TRUE(machine.modules().load("testmod"));
    // The counter and the parameter are the file's again, not what the first load left.
    EXPECT_EQ(inits_seen(), 1u);
    EXPECT_EQ(param("count"), "3\n");
}

TEST_F(LoaderTest, AFailingInitFailsTheLoadWithItsError) {
    // A nonzero fail_with makes init fail. The load then returns init's error, 19 as -nodev, and
    // keeps nothing.
    const Result<void> result = machine.modules().load("testmod", "fail_with=19");
    EXPECT_EQ(result.error().number, -kerr::nodev);
    expect_nothing_loaded();
    // A later load is fresh: the failed one's state went with it.
    ASSERT_TRUE(machine.modules().load("testmod"));
    EXPECT_EQ(inits_seen(), 1u);
}

TEST_F(LoaderTest, RefusesASecondLoadAndUnknownModules) {
    ASSERT_TRUE(machine.modules().load("testmod"));
    // The refused second load never runs init, so the count stays 1. An unknown name gives -noent
    // for both load and unload.
    EXPECT_EQ(machine.modules().load("testmod").error().number, -kerr::exist);
    EXPECT_EQ(machine.modules().load("nosuchmodule").error().number, -kerr::noent);
    EXPECT_EQ(machine.modules().unload("nosuchmodule").error().number, -kerr::noent);
    EXPECT_EQ(inits_seen(), 1u);
}

// A tool holding one of a module's records reads its fields by the names the module gives them,
// at their own widths; a name the module does not describe reads as nothing.
TEST_F(LoaderTest, ReadsTheFieldsAModuleDescribesByName) {
    ASSERT_TRUE(machine.modules().load("testmod"));
    const void* record = machine.modules().symbol("testmod", "testmod_state");
    ASSERT_NE(record, nullptr);
    const ModuleLoader& modules = machine.modules();
    struct Case {
        std::string_view field;
        std::uint64_t value;
    };
    // Each field is read at its own width: 8, 16, 32 and 64 bits.
    for (const Case& c : {Case{"narrow", 0xa1}, Case{"half", 0xb2c3}, Case{"word", 0xd4e5f607},
                          Case{"wide", 0x0123456789abcdefULL}}) {
        EXPECT_EQ(modules.read_record_field("testmod", record, "testmod_record", c.field), c.value)
            << c.field;
    }
    // An unknown field, record type or module, or a null record, gives nullopt rather than an
    // error.
    EXPECT_EQ(modules.read_record_field("testmod", record, "testmod_record", "missing"), std::nullopt);
    EXPECT_EQ(modules.read_record_field("testmod", record, "other_record", "narrow"), std::nullopt);
    EXPECT_EQ(modules.read_record_field("nosuchmodule", record, "testmod_record", "narrow"), std::nullopt);
    EXPECT_EQ(modules.read_record_field("testmod", nullptr, "testmod_record", "narrow"), std::nullopt);
    ASSERT_TRUE(machine.modules().unload("testmod"));
    // modules stays usable after unload because it refers to the machine's own loader. The
    // module's field descriptions went with the unload.
    EXPECT_EQ(modules.record_field("testmod", "testmod_record", "narrow"), std::nullopt)
        << "gone with the module";
}

TEST_F(LoaderTest, AModuleInUseCannotBeUnloaded) {
    ASSERT_TRUE(machine.modules().load("testmod"));
    const auto* record = static_cast<const ::module*>(machine.modules().symbol("testmod", "__this_module"));
    ASSERT_NE(record, nullptr);
    // try_get holds a reference to the module, so unload refuses with -busy until put releases it.
    ASSERT_TRUE(machine.modules().try_get(record));
    EXPECT_EQ(machine.modules().unload("testmod").error().number, -kerr::busy);
    machine.modules().put(record);
    EXPECT_TRUE(machine.modules().unload("testmod"));
}

TEST_F(LoaderTest, WhatAModuleLeavesBehindIsReportedAndRemoved) {
    // leave_timer=1 makes the module leave a timer pending. Unload removes it and logs it.
    ASSERT_TRUE(machine.modules().load("testmod", "leave_timer=1"));
    EXPECT_EQ(machine.timers().pending_count(), 1u);
    ASSERT_TRUE(machine.modules().unload("testmod"));
    EXPECT_EQ(machine.timers().pending_count(), 0u);
    EXPECT_TRUE(machine.log().contains("testmod: unloaded with pending timer"));
    // Nothing calls into the module that is gone.
    machine.run_for(std::chrono::seconds(10));
}

TEST_F(LoaderTest, RequestModuleLoadsByAlias) {
    machine.modules().set_default_options("testmod", "count=5");
    // The alias char-major-250-3 matches the module's char-major-250-* entry. The default options
    // set beforehand apply, which is why count reads 5.
    EXPECT_EQ(machine.modules().request_module("char-major-250-3"), 0);
    EXPECT_TRUE(machine.modules().loaded("testmod"));
    EXPECT_EQ(param("count"), "5\n");
    // Already there: nothing more happens.
    EXPECT_EQ(machine.modules().request_module("char-major-250-4"), 0);
    EXPECT_EQ(inits_seen(), 1u);
    EXPECT_EQ(machine.modules().request_module("char-major-251-0"), -kerr::noent);
}

// Module names are looked up folder by folder; the first file of that name is the one loaded,
// or refused, and a name found nowhere is reported with every folder that was looked in.
class ModuleFoldersTest : public ::testing::Test {
protected:
    // Gives each test its own folder named after the test, removing any leftovers first. empty_
    // holds no module, and broken_ holds a testmod.ko that is not a module.
    ModuleFoldersTest() {
        std::filesystem::remove_all(top_);
        std::filesystem::create_directories(empty_);
        std::filesystem::create_directories(broken_);
        std::ofstream(broken_ / "testmod.ko") << "not a module\n";
    }
    ~ModuleFoldersTest() override { std::filesystem::remove_all(top_); }

    // Replaces the whole folder list before loading by name.
    Result<void> load_with(std::vector<std::filesystem::path> dirs) {
        machine.modules().set_module_dirs(std::move(dirs));
        return machine.modules().load("testmod");
    }

    // top_ is declared before empty_ and broken_ because both are built from it in declaration
    // order.
    const std::filesystem::path top_ =
        std::filesystem::path(::testing::TempDir()) /
        ("module-folders-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    const std::filesystem::path empty_ = top_ / "empty";
    const std::filesystem::path broken_ = top_ / "broken";
    Machine machine{test_settings()};
};

TEST_F(ModuleFoldersTest, TheFirstFolderHoldingTheNameWins) {
    // The search stops at the first folder holding testmod.ko, so the broken copy in the third
    // folder is never read.
    ASSERT_TRUE(load_with({empty_, TEST_MODULE_DIR, broken_}));
    EXPECT_EQ(machine.modules().info("testmod")->path, std::filesystem::path(TEST_MODULE_DIR) / "testmod.ko");
}

TEST_F(ModuleFoldersTest, ABadFileFirstIsRefusedNotPassedOver) {
    // The first file found is the one used. A bad one fails the load with -ENOEXEC even though a
    // later folder has a good copy.
    const Result<void> result = load_with({broken_, TEST_MODULE_DIR});
    EXPECT_EQ(result.error().number, -ENOEXEC);
    EXPECT_THAT(result.error().message,
                HasSubstr((broken_ / "testmod.ko").string() + ": invalid module format"));
    EXPECT_FALSE(machine.modules().loaded("testmod"));
}

TEST_F(ModuleFoldersTest, ANameFoundNowhereSaysWhereItWasLookedFor) {
    // top_ holds testmod.ko only inside its broken subfolder, and that file is not found: each
    // listed folder is searched at its own level only. The message lists the folders in the order
    // given.
    const Result<void> result = load_with({empty_, top_});
    EXPECT_EQ(result.error().number, -kerr::noent);
    EXPECT_EQ(result.error().message,
              "testmod: module not found; looked in " + empty_.string() + ", " + top_.string());
    EXPECT_EQ(load_with({}).error().message,
              "testmod: module not found; there is no module folder to look in");
}

TEST_F(ModuleFoldersTest, AFolderInPlaceOfTheFileIsRefused) {
    // A folder named testmod.ko in the first folder stops the search and is refused, even though
    // the next folder has the real file.
    std::filesystem::create_directories(empty_ / "testmod.ko");
    const Result<void> result = load_with({empty_, TEST_MODULE_DIR});
    EXPECT_EQ(result.error().number, -ENOEXEC);
    EXPECT_EQ(result.error().message, (empty_ / "testmod.ko").string() + ": not a regular file");
}

TEST_F(ModuleFoldersTest, OnDemandLoadingPassesOverFilesThatAreNotModules) {
    // Unlike load, request_module passes over broken_'s bad file and loads the real one from the
    // third folder.
    machine.modules().set_module_dirs({broken_, empty_, TEST_MODULE_DIR});
    EXPECT_EQ(machine.modules().request_module("char-major-250-3"), 0);
    EXPECT_EQ(machine.modules().info("testmod")->path, std::filesystem::path(TEST_MODULE_DIR) / "testmod.ko");
}

TEST(ModInfoTest, ReadsTheModinfoSection) {
    const Result<ModInfo> result = read_modinfo(TEST_MODULE_PATH);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->value("license"), "GPL");
    EXPECT_EQ(result->value("alias"), "char-major-250-*");
    EXPECT_EQ(result->value("parmtype"), "count:uint");
    // An empty depends value is present and reads as "", while vermagic is absent and reads as
    // nullopt.
    EXPECT_EQ(result->value("depends"), "");
    EXPECT_EQ(result->value("vermagic"), std::nullopt);
}

TEST(ModInfoTest, RefusesDamagedImagesWithoutReadingOutsideThem) {
    std::ifstream file(TEST_MODULE_PATH, std::ios::binary);
    const std::vector<char> good{std::istreambuf_iterator<char>(file), {}};
    ASSERT_GT(good.size(), 64u);
    // Every truncation of the image either still finds the section or refuses it: no crash,
    // no read past the end (the sanitizer build checks that part).
    for (std::size_t length = 0; length < good.size(); length += 97) {
        const std::vector<char> cut(good.begin(), good.begin() + static_cast<long>(length));
        const Result<ModInfo> result = parse_modinfo(std::as_bytes(std::span(cut)));
        if (!result) {
            EXPECT_FALSE(result.error().message.empty());
        }
    }
    std::vector<char> wrong_magic = good;
    // Changing one magic byte is refused before any section is read.
    wrong_magic[1] = 'X';
    EXPECT_EQ(parse_modinfo(std::as_bytes(std::span(wrong_magic))).error().message, "not an ELF file");
    // Section headers said to lie far past the end.
    std::vector<char> bad_offset = good;
    bad_offset[0x28 + 7] = 0x7f;
    EXPECT_FALSE(parse_modinfo(std::as_bytes(std::span(bad_offset))));
    // A path that does not exist fails to read instead of returning an empty ModInfo.
    EXPECT_FALSE(read_modinfo("/nonexistent/file.ko"));
}

}  // namespace
}  // namespace sim::kernel
