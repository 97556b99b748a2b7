/*
 * Holds virtual files in a map keyed by path, whose transparent comparator lets string_view
 * lookups avoid a copy. Folders are not stored: a path is a folder when some file path starts with
 * it plus a slash. Because all such paths sort together right after that prefix, one `lower_bound`
 * answers the question. Reads and writes call the file's stored functions and return negated error
 * numbers.
 */
#include "sim/kernel/files/virtual_files.h"

#include <utility>

#include "drivers/serial/kernel/errors.h"

namespace sim::kernel {

bool VirtualFiles::add(std::string path, Reader reader, Writer writer, unsigned mode) {
    // A mode of 0 means the default: 0644 with a writer, 0444 without one.
    if (mode == 0) mode = writer ? 0644u : 0444u;
    // `emplace` leaves an existing entry untouched, so adding the same path again returns false.
    return files_.emplace(std::move(path), File{std::move(reader), std::move(writer), mode}).second;
}

bool VirtualFiles::remove(std::string_view path) {
    const auto found = files_.find(path);
    if (found == files_.end()) return false;
    files_.erase(found);
    return true;
}

void VirtualFiles::remove_prefix(std::string_view prefix) {
    // This is a plain text match: the prefix "/proc/irq/1" also removes
    // "/proc/irq/10/smp_affinity".
    std::erase_if(files_, [prefix](const auto& entry) { return entry.first.starts_with(prefix); });
}

bool VirtualFiles::exists(std::string_view path) const { return files_.find(path) != files_.end(); }

unsigned VirtualFiles::mode(std::string_view path) const {
    const auto found = files_.find(path);
    return found == files_.end() ? 0u : found->second.mode;
}

bool VirtualFiles::is_folder(std::string_view path) const {
    if (path.empty()) return false;
    std::string prefix(path);
    if (!prefix.ends_with('/')) prefix += '/';
    // For "/proc/irq", the prefix "/proc/irq/" finds "/proc/irq/0/smp_affinity", so the answer is
    // true. For "/proc/ir", the prefix "/proc/ir/" lands on a "/proc/irq/..." path that does not
    // start with it, so the answer is false.
    const auto next = files_.lower_bound(prefix);
    return next != files_.end() && next->first.starts_with(prefix);
}

Result<std::string> VirtualFiles::read(std::string_view path) const {
    const auto found = files_.find(path);
    if (found == files_.end()) return kernel_error(is_folder(path) ? -kerr::isdir : -kerr::noent);
    // A file with no reader reads as empty.
    return found->second.reader ? found->second.reader() : std::string();
}

int VirtualFiles::write(std::string_view path, std::string_view data) const {
    const auto found = files_.find(path);
    if (found == files_.end()) return is_folder(path) ? -kerr::isdir : -kerr::noent;
    // A cleared write bit refuses the write even when a writer is present.
    if (!found->second.writer || (found->second.mode & 0222u) == 0) return -kerr::acces;
    return found->second.writer(data);
}

std::vector<std::string> VirtualFiles::list(std::string_view prefix) const {
    std::vector<std::string> paths;
    for (const auto& [path, file] : files_) {
        // Results come in map order, sorted by path. An empty prefix lists every file.
        if (path.starts_with(prefix)) paths.push_back(path);
    }
    return paths;
}

}  // namespace sim::kernel
