/*
 * Writes a file through a caller's stream callback into a temporary file in the target's folder,
 * then renames it over the target. On a failure at any step the temporary is removed, so whatever
 * file was already at the path stays as it was.
 */
#include "tools/serial-lab/wave/output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace lab {

Result<void> write_whole_file(const std::filesystem::path& path, const std::string& shown,
                              const std::function<void(std::ostream&)>& write) {
    namespace fs = std::filesystem;
    std::error_code code;
    // The error_code form keeps a failing check from throwing; a check that fails counts as "not a
    // folder".
    if (fs::is_directory(path, code)) return error(fmt::format("cannot write {}: it is a folder", shown));
    // Written beside the target and renamed over it once complete.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The temporary sits in the same folder so the rename does not cross file systems. The process
    // id keeps two processes writing the same target from sharing one partial file, and the
    // leading dot hides it from plain listings.
    const fs::path partial = folder / fmt::format(".{}.{}.part", path.filename().string(), ::getpid());
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) return error(fmt::format("cannot write {}: {}", shown, std::strerror(errno)));
        write(out);
        // Flushing before the check makes write errors still in the buffer show up. errno is saved
        // before close and remove can overwrite it.
        out.flush();
        if (!out) {
            const int failure = errno;
            out.close();
            fs::remove(partial, code);
            return error(fmt::format("cannot write {}: {}", shown, std::strerror(failure)));
        }
    }
    // The stream was closed when its scope ended, so the whole contents are on disk before the
    // rename replaces any existing target. If the rename fails, the partial file is removed and
    // the target is left untouched.
    fs::rename(partial, path, code);
    if (code) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return error(fmt::format("cannot write {}: {}", shown, code.message()));
    }
    return ok();
}

}  // namespace lab
