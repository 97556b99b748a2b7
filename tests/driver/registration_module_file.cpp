// The module file as the distribution's tools and the kernel's loader see it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"

namespace {

using test_support::CommandResult;
using test_support::run_command;

// Splits on newlines with getline, so a trailing newline adds no empty last entry and an empty
// string gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reads the list whose path the build passes in as SERIAL_KERNEL_SERVICES_LIST, one name per line,
// skipping blank lines and lines that start with '#'. If the file cannot be opened the set comes
// back empty, and the ASSERT_FALSE in the test below then stops the test instead of reporting
// every import as foreign.
std::set<std::string> kernel_interface_names() {
    std::set<std::string> names;
    std::ifstream in(SERIAL_KERNEL_SERVICES_LIST);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() != '#') names.insert(line);
    }
    return names;
}

// Names the toolchain's start-up files and the sanitizer runtime bring into any shared object;
// the program that loads the module provides or ignores them.
bool toolchain_name(const std::string& name) {
    for (const char* weak :
         {"__cxa_finalize", "__gmon_start__", "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable"}) {
        if (name == weak) return true;
    }
    // The sanitizer prefixes only count in a sanitized build, so an unsanitized module that
    // imports a name such as __asan_init is reported as foreign.
    if (SERIAL_SANITIZED) {
        for (const char* prefix : {"__asan_", "__ubsan_", "__sanitizer_", "__lsan_"}) {
            // rfind with start position 0 is a prefix test: it can only match at index 0, so
            // "__asan_init" matches "__asan_" and "x__asan_" does not.
            if (name.rfind(prefix, 0) == 0) return true;
        }
    }
    return false;
}

TEST(ModuleFile, ImportsOnlyKernelInterfaceNames) {
    // -D reads the dynamic symbol table and --undefined-only keeps the names the module needs from
    // whoever loads it; each line is a kind letter followed by the name, optionally versioned as
    // name@VER.
    const CommandResult nm =
        run_command({SERIAL_NM_PROGRAM, "-D", "--undefined-only", SERIAL_8250_MODULE_PATH});
    ASSERT_TRUE(nm.succeeded()) << "nm could not read the module: " << nm.start_error << nm.standard_error;
    const std::set<std::string> interface = kernel_interface_names();
    ASSERT_FALSE(interface.empty());

    std::vector<std::string> foreign;
    std::size_t imports = 0;
    for (const std::string& line : lines_of(nm.standard_output)) {
        std::istringstream fields(line);
        std::string kind, name;
        fields >> kind >> name;
        // A line without a second field names nothing and is not counted as an import.
        if (name.empty()) continue;
        // Drops any version suffix, so "name@VER" is compared as "name"; a name without '@' is
        // kept whole because find returns npos.
        name = name.substr(0, name.find('@'));
        ++imports;
        if (!interface.contains(name) && !toolchain_name(name)) foreign.push_back(name);
    }
    // Without this check, nm output in an unexpected layout would yield zero parsed imports and
    // the emptiness check below would pass on nothing.
    EXPECT_GT(imports, 0u);
    EXPECT_TRUE(foreign.empty()) << "imports outside the kernel interface: "
                                 << ::testing::PrintToString(foreign);
}

// Debian's modinfo (kmod) prints the module information exactly as the loader reads it.
TEST(ModuleFile, ModinfoPrintsTheModuleInformation) {
    const CommandResult modinfo = run_command({"modinfo", SERIAL_8250_MODULE_PATH});
    if (!modinfo.start_error.empty())
        GTEST_SKIP() << "modinfo (kmod) is not installed: " << modinfo.start_error;
    ASSERT_EQ(modinfo.exit_status, 0) << modinfo.standard_error;

    std::vector<std::string> lines;
    for (const std::string& line : lines_of(modinfo.standard_output)) {
        // The filename line carries the module's path in the build tree, which differs between
        // builds, so it is left out of the comparison.
        if (line.rfind("filename:", 0) != 0) lines.push_back(line);
    }
    const std::vector<std::string> expected = {
        "alias:          char-major-4-*",
        "description:    Generic 8250/16x50 serial driver $Revision: 1.90 $",
        "license:        GPL",
        "depends:        serial_core",
        "vermagic:       2.6.18-xen SMP mod_unload ",
        "parm:           share_irqs:Share IRQs with other non-8250/16x50 devices (unsafe) (uint)",
        "parm:           nr_uarts:Maximum number of UARTs supported. (1-32) (uint)",
        "parm:           probe_rsa:Probe I/O ports for RSA (array of ulong)",
    };
    // The comparison is order-sensitive and exact, including the trailing space at the end of the
    // vermagic line.
    EXPECT_EQ(lines, expected);
}

}  // namespace
