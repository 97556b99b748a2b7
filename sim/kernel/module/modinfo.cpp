/*
 * Turns a 64-bit little-endian ELF image into the key/value pairs of its ".modinfo" section.
 * read_at is the one bounded copy used for ELF headers. parse_modinfo checks the ELF header, then
 * the section header table, then the section name table, and then scans the section headers for
 * the first one named ".modinfo". That section's NUL-separated strings are split at their first
 * '='. read_modinfo checks the file's type and size before reading it whole and handing the bytes
 * to parse_modinfo, and the ModInfo lookups scan the entries in file order.
 */
#include "sim/kernel/module/modinfo.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace sim::kernel {
namespace {

// Refusals carry error number 0 and only a message; callers turn the message into their own error
// number.
Error refuse(std::string reason) { return Error{0, std::move(reason)}; }

template <typename T>
bool read_at(std::span<const std::byte> image, std::uint64_t offset, T& out) {
    // The test is written as a subtraction so that a huge offset cannot wrap offset + sizeof(T)
    // around and pass; for example, an offset of 70 in a 64-byte image fails the first test.
    if (offset > image.size() || image.size() - offset < sizeof(T)) return false;
    // memcpy copies into an aligned local, so fields at any offset in the byte buffer can be read.
    std::memcpy(&out, image.data() + offset, sizeof(T));
    return true;
}

}  // namespace

// Every entry with the key is returned, in file order; a module file may carry the same key
// several times (for example, several "alias" lines).
std::vector<std::string> ModInfo::values(std::string_view key) const {
    std::vector<std::string> found;
    for (const auto& [k, v] : entries) {
        if (k == key) found.push_back(v);
    }
    return found;
}

// Only the first entry with the key counts, and nullopt means the key is absent, not that its
// value is empty.
std::optional<std::string> ModInfo::value(std::string_view key) const {
    for (const auto& [k, v] : entries) {
        if (k == key) return v;
    }
    return std::nullopt;
}

Result<ModInfo> parse_modinfo(std::span<const std::byte> image) {
    Elf64_Ehdr header{};
    // An image shorter than an Elf64_Ehdr fails read_at and is refused the same way as a wrong
    // magic.
    if (!read_at(image, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return refuse("not an ELF file");
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return refuse("not a 64-bit little-endian ELF file");
    }
    // Requiring e_shentsize to equal sizeof(Elf64_Shdr) is what lets the code below index headers
    // as e_shoff + i * sizeof(Elf64_Shdr).
    if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr)) {
        return refuse("no section headers");
    }
    Elf64_Shdr first{};
    if (!read_at(image, header.e_shoff, first)) return refuse("section headers outside the file");
    // Past 0xff00 sections the counts live in the first section header.
    const std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
    const std::uint64_t names_index = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
    if (count > (image.size() - header.e_shoff) / sizeof(Elf64_Shdr)) {
        return refuse("section headers outside the file");
    }
    // This also refuses a table with a count of 0.
    if (names_index >= count) return refuse("no section name table");
    Elf64_Shdr names{};
    read_at(image, header.e_shoff + names_index * sizeof(Elf64_Shdr), names);
    // A SHT_NOBITS section occupies no bytes in the file, so its offset and size cannot be trusted
    // for reading.
    if (names.sh_type == SHT_NOBITS || names.sh_offset > image.size() ||
        names.sh_size > image.size() - names.sh_offset) {
        return refuse("section name table outside the file");
    }
    const std::string_view name_table(reinterpret_cast<const char*>(image.data()) + names.sh_offset,
                                      names.sh_size);
    for (std::uint64_t i = 0; i < count; ++i) {
        Elf64_Shdr section{};
        read_at(image, header.e_shoff + i * sizeof(Elf64_Shdr), section);
        // A name offset past the name table's end cannot name ".modinfo", so that section is
        // skipped rather than refused.
        if (section.sh_name >= name_table.size()) continue;
        const std::string_view rest = name_table.substr(section.sh_name);
        // If the table has no NUL after the offset, the name runs to the table's end.
        const std::string_view name = rest.substr(0, rest.find('\0'));
        if (name != ".modinfo") continue;
        if (section.sh_type == SHT_NOBITS || section.sh_offset > image.size() ||
            section.sh_size > image.size() - section.sh_offset) {
            return refuse(".modinfo section outside the file");
        }
        ModInfo info;
        std::string_view strings(reinterpret_cast<const char*>(image.data()) + section.sh_offset,
                                 section.sh_size);
        while (!strings.empty()) {
            const auto end = strings.find('\0');
            const std::string_view entry = strings.substr(0, end);
            // An entry with no terminating NUL takes the rest of the section, which ends the loop.
            strings.remove_prefix(end == std::string_view::npos ? strings.size() : end + 1);
            if (entry.empty()) continue;  // alignment padding between strings
            const auto equals = entry.find('=');
            if (equals == std::string_view::npos) {
                // An entry with no '=' is kept as a key with an empty value.
                info.entries.emplace_back(std::string(entry), std::string());
            } else {
                // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c".
                info.entries.emplace_back(std::string(entry.substr(0, equals)),
                                          std::string(entry.substr(equals + 1)));
            }
        }
        return info;
    }
    return refuse("no .modinfo section");
}

Result<ModInfo> read_modinfo(const std::filesystem::path& path) {
    // Only a regular file of a module's size is read: a folder or a device such as /dev/zero is
    // refused before a byte is read.
    constexpr std::uintmax_t largest_module = 64u << 20;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) return refuse("cannot open " + path.string());
    if (!std::filesystem::is_regular_file(status)) return refuse("not a regular file");
    // On error, file_size returns the largest uintmax_t, which already exceeds the limit; the
    // error is tested as well.
    if (std::filesystem::file_size(path, error) > largest_module || error)
        return refuse("too large for a module");
    std::ifstream file(path, std::ios::binary);
    if (!file) return refuse("cannot open " + path.string());
    // The whole file is read into memory; the size check above bounds this buffer at 64 MiB.
    std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return parse_modinfo(std::as_bytes(std::span(bytes)));
}

}  // namespace sim::kernel
