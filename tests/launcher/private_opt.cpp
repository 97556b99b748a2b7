/*
 * Runs a program in a private mount namespace whose /opt is a fresh tmpfs, after building the
 * script layout a test asks for. run_with_private_opt passes the program, arguments and
 * environment to test_support::run_privately, and its prepare callback runs lay_out in the child
 * before the program starts. lay_out returns nullptr when the layout is built, or a fixed message
 * naming the step that failed. write_file and write_all create each file exclusively and write
 * every byte of it.
 */
#include "private_opt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace launcher_test {
namespace {

constexpr char cannot_make_folders[] = "cannot make the script's folders in the tmpfs";
constexpr char cannot_write_script[] = "cannot write the script into the tmpfs";

// Loops because write may take only part of the bytes. An interrupted call (EINTR) is simply
// retried; any other error gives false and leaves errno set.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A partial write only drops what was written: 10 bytes with 4 written leaves 6 for the
        // next call.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// The file is closed before the program starts: exec of a file still open for writing fails with
// ETXTBSY.
bool write_file(const char* path, std::string_view contents, mode_t mode) {
    // O_EXCL makes the call fail if the path already exists, so nothing on the tmpfs is ever
    // written over. O_CLOEXEC keeps the descriptor out of the program that is started later. 0600
    // holds only until fchmod sets the wanted mode.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // fchmod rather than open's mode, which the umask would cut down.
    const bool written = write_all(fd, contents) && fchmod(fd, mode) == 0;
    // close may change errno, so the error from write or fchmod is saved and put back for the
    // caller.
    const int saved_error = errno;
    close(fd);
    errno = saved_error;
    return written;
}

// Runs in the child, on the fresh tmpfs over /opt: system calls only.
const char* lay_out(const ScriptLayout& layout) {
    // Leaves the tmpfs empty, so /opt/corvane2 does not exist at all.
    if (layout.kind == ScriptKind::absent) {
        return nullptr;
    }
    if (mkdir("/opt/corvane2", 0755) != 0) {
        return cannot_make_folders;
    }
    // The scripts path becomes a regular file, so any lookup of xentop.py beneath it has to pass
    // through a file.
    if (layout.kind == ScriptKind::scripts_folder_is_file) {
        return write_file("/opt/corvane2/scripts", layout.contents, layout.mode) ? nullptr
                                                                                 : cannot_write_script;
    }
    if (mkdir("/opt/corvane2/scripts", 0755) != 0) {
        return cannot_make_folders;
    }
    // The folder gets layout.mode, so a test can also choose the mode of the folder that stands in
    // the script's place.
    if (layout.kind == ScriptKind::folder) {
        return mkdir(script_path, layout.mode) == 0 ? nullptr : cannot_make_folders;
    }
    return write_file(script_path, layout.contents, layout.mode) ? nullptr : cannot_write_script;
}

}  // namespace

RunResult run_with_private_opt(const std::string& program, const ScriptLayout& layout,
                               const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment) {
    return test_support::run_privately({.program = program,
                                        .arguments = arguments,
                                        .environment = environment,
                                        .tmpfs_folders = {"/opt"},
                                        .working_directory = {},
                                        .prepare = [&layout] { return lay_out(layout); }});
}

}  // namespace launcher_test
