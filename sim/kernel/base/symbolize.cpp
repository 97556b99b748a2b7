/*
 * Turns a code address into the name, offset and file of the dynamic symbol that contains it, for
 * readable reports. symbol_at asks the dynamic linker and checks the answer against the symbol's
 * size; describe_address formats what was found.
 */
#include "sim/kernel/base/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace sim::kernel {
namespace {

std::string demangled(const char* name) {
    int status = 0;
    // The demangler returns a malloc'd buffer, freed here; for a plain C name it fails and the
    // name is returned unchanged.
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(name);
}

std::string base_name(const char* path) {
    if (path == nullptr) return {};
    std::string_view text(path);
    const auto slash = text.rfind('/');
    // "/usr/lib/libc.so.6" gives "libc.so.6"; a path without a slash is kept whole.
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace

SymbolHit symbol_at(const void* address) {
    SymbolHit hit;
    Dl_info info{};
    ElfW(Sym)* symbol = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0) {
        return hit;
    }
    hit.object = base_name(info.dli_fname);
    // Only the object is known here, so the hit keeps an empty name.
    if (info.dli_sname == nullptr || info.dli_saddr == nullptr) return hit;
    const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    const auto where = reinterpret_cast<std::uintptr_t>(address);
    if (where < start) return hit;
    // dladdr answers with the nearest symbol below; a static object lying after it has no
    // dynamic symbol of its own and must not be taken for part of it.
    if (symbol != nullptr && symbol->st_size != 0 && where - start >= symbol->st_size) return hit;
    hit.name = demangled(info.dli_sname);
    hit.offset = where - start;
    return hit;
}

std::string describe_address(const void* address) {
    const SymbolHit hit = symbol_at(address);
    if (hit.name.empty()) {
        return hit.object.empty() ? fmt::format("{}", address) : fmt::format("{} [{}]", address, hit.object);
    }
    // An address with no symbol is shown raw, with its object when known; otherwise as in
    // "open+0x1c [libfoo.so]".
    return fmt::format("{}+{:#x} [{}]", hit.name, hit.offset, hit.object);
}

}  // namespace sim::kernel
