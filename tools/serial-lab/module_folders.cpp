/*
 * Turns the user's choice of module folder and the running program's own place into the ordered
 * list of folders to search for modules. given_module_folder checks the option or environment
 * value with stat and access and returns it as an absolute, normalized path. running_program finds
 * the executable through /proc/self/exe, or else through argv0 and PATH. module_folders starts
 * from the given folder, then adds the installation folder and the build tree's modules/ found two
 * levels above the program, each only when it exists.
 */
#include "tools/serial-lab/module_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace lab {
namespace {

namespace fs = std::filesystem;

// Why `path` is no folder to take modules from, or nothing when it is one.
std::optional<std::string> unusable_folder(const fs::path& path) {
    // stat follows symbolic links, so a link to a folder is accepted; the reason returned is the C
    // library's message for the failing errno.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
    // Read permission lets the folder be listed and search permission lets files inside it be
    // opened, so both are required.
    if (access(path.c_str(), R_OK | X_OK) != 0) return std::strerror(errno);
    return std::nullopt;
}

// The error_code overload turns a failure to look, such as a denied permission, into false instead
// of an exception.
bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// A command name without a slash is found the way the shell found it: along PATH.
fs::path search_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    // For PATH "/usr/bin:/bin" the first turn tries /usr/bin/NAME and leaves "/bin"; that last
    // entry has no colon, so rest becomes empty and the loop ends after trying it.
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        // An empty entry met in the loop, as in a leading colon, stands for the current folder.
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
        if (is_file(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // An empty path means not found, and running_program then gives up with an empty path too.
    return {};
}

}  // namespace

Result<std::optional<fs::path>> given_module_folder(const std::optional<std::string>& option,
                                                    const char* variable) {
    // origin names the source of the value in every error message below.
    std::string origin = "--module-dir";
    std::string text;
    if (option) {
        text = *option;
    } else if (variable != nullptr && *variable != '\0') {
        origin = module_dir_variable;
        text = variable;
    } else {
        return std::optional<fs::path>{};
    }
    if (text.empty()) return error(fmt::format("{}: an empty folder name", origin));
    if (const auto reason = unusable_folder(text)) {
        return error(fmt::format("{} {}: {}", origin, text, *reason));
    }
    std::error_code ignored;
    // The path is made absolute so it keeps its meaning if the working folder changes;
    // lexically_normal removes "." and "x/.." parts without touching the disk.
    return std::optional<fs::path>{fs::absolute(text, ignored).lexically_normal()};
}

std::vector<fs::path> module_folders(const std::optional<fs::path>& given, const fs::path& program) {
    std::vector<fs::path> folders;
    if (given) folders.push_back(*given);
    // For /opt/x/bin/serial-lab, top is /opt/x.
    const fs::path top = program.parent_path().parent_path();
    // A program path with fewer than two parent levels yields only the given folder.
    if (program.empty() || top.empty()) return folders;
    if (const fs::path installed = top / SERIAL_MODULE_INSTALL_DIR; is_folder(installed)) {
        folders.push_back(installed);
    }
    // The build puts its programs in bin/ and the modules it builds in modules/.
    if (const fs::path built = top / "modules"; is_file(top / "CMakeCache.txt") && is_folder(built)) {
        folders.push_back(built);
    }
    return folders;
}

fs::path running_program(const char* argv0) {
    std::error_code error;
    // /proc/self/exe already names the resolved file, so it is returned as it is.
    if (fs::path own = fs::read_symlink("/proc/self/exe", error); !error) return own;
    if (argv0 == nullptr || *argv0 == '\0') return {};
    const std::string_view name(argv0);
    // An argv0 containing a slash is a path relative to the working folder; a bare name is looked
    // up along PATH.
    const fs::path found = name.find('/') != std::string_view::npos ? fs::path(name) : search_path(name);
    if (found.empty()) return {};
    // weakly_canonical resolves links for the leading parts that exist; any failure yields an
    // empty path.
    fs::path resolved = fs::weakly_canonical(fs::absolute(found, error), error);
    return error ? fs::path{} : resolved;
}

}  // namespace lab
