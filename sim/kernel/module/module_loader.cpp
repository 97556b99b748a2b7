/*
 * Loads module shared objects into the simulated kernel with dlopen and treats each one's
 * "__this_module" symbol as its module record. load resolves a file name, checks the file and its
 * .modinfo, and dlopens it. It then measures the object's loaded address range, applies
 * parameters, registers exported symbols, runs init and publishes parameter files. unload undoes
 * these steps in reverse order after the exit entry. Each Loaded entry is owned by modules_ in
 * load order, and try_get/put keep reference counts that block unload. request_module looks for a
 * matching alias, first among loaded modules and then in module files on disk.
 */
#include "sim/kernel/module/module_loader.h"

#include <dlfcn.h>
#include <fnmatch.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "sim/kernel/base/panic.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/module/param_parse.h"
#include "sim/kernel/race/race_detector.h"

namespace sim::kernel {
namespace {

constexpr int error_noexec = 8;  // ENOEXEC: not a loadable module

// Carries the object to match (load base and name) into the dl_iterate_phdr callback and gathers
// the lowest start and highest end of its loadable segments; low starts at the maximum so that the
// first segment sets it.
struct SegmentSearch {
    std::uintptr_t base;
    const char* name;
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
};

// Returning 0 lets dl_iterate_phdr move on to the next object; returning 1 stops it once the
// matching object has been measured.
int collect_segments(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<SegmentSearch*>(data);
    if (info->dlpi_addr != search->base || info->dlpi_name == nullptr ||
        std::strcmp(info->dlpi_name, search->name) != 0) {
        return 0;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        // p_vaddr is relative to the load bias. With base 0x7f0000000000 and segments at 0 (size
        // 0x1000) and 0x2000 (size 0x500), the range is 0x7f0000000000 to 0x7f0000002500.
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        search->low = std::min(search->low, start);
        search->high = std::max(search->high, start + segment.p_memsz);
    }
    return 1;
}

// If dlinfo fails or no loadable segment is found, the image keeps low and high at 0.
ModuleImage image_of(void* handle, std::string name) {
    ModuleImage image{std::move(name), 0, 0};
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return image;
    SegmentSearch search{map->l_addr, map->l_name};
    dl_iterate_phdr(collect_segments, &search);
    if (search.high > search.low) {
        image.low = search.low;
        image.high = search.high;
    }
    return image;
}

bool still_mapped(const std::filesystem::path& path) {
    // RTLD_NOLOAD only returns a handle when the object is already in the process, and the dlclose
    // drops the reference that this probe added.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

template <typename Word>
std::uint64_t read_as(const unsigned char* bytes) {
    // The value is copied at the field's own width through memcpy, so unaligned addresses work,
    // and it is then widened to 64 bits.
    Word value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

struct ModuleLoader::Loaded {
    std::string name;
    std::filesystem::path path;
    ModInfo modinfo;
    void* handle = nullptr;
    ::module* record = nullptr;
    ModuleImage image;
    unsigned references = 0;
};

ModuleLoader::ModuleLoader(Machine& machine, std::filesystem::path module_dir) : machine_(machine) {
    // An empty folder is not recorded, so where_looked reports that there is none.
    if (!module_dir.empty()) module_dirs_.push_back(std::move(module_dir));
}

ModuleLoader::~ModuleLoader() {
    // The machine unloads modules while its subsystems still stand; whatever is left here
    // could not be unloaded (in use) and is closed without its exit entry.
    for (auto& module : modules_) {
        if (module->handle != nullptr) dlclose(module->handle);
    }
}

std::optional<std::filesystem::path> ModuleLoader::resolve(std::string_view file) const {
    // A name with a slash or a ".ko" suffix is used as a path as it stands, without checking that
    // it exists. A bare name "foo" becomes dir/foo.ko, and the first folder holding it wins.
    if (file.find('/') != std::string_view::npos || file.ends_with(".ko")) {
        return std::filesystem::path(file);
    }
    for (const auto& dir : module_dirs_) {
        std::filesystem::path candidate = dir / (std::string(file) + ".ko");
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    return std::nullopt;
}

std::string ModuleLoader::where_looked() const {
    if (module_dirs_.empty()) return "there is no module folder to look in";
    std::string text = "looked in";
    for (const auto& dir : module_dirs_) {
        // Only the first folder gets no comma, giving "looked in /a, /b".
        text += fmt::format("{} {}", &dir == &module_dirs_.front() ? "" : ",", dir.string());
    }
    return text;
}

Error ModuleLoader::fail(int error, std::string message, bool log_it) {
    // "<3>" is the kernel log's error level; the warnings below use "<4>".
    if (log_it) machine_.log().write("<3>" + message + "\n");
    return Error{error, std::move(message)};
}

ModuleLoader::Loaded* ModuleLoader::find(std::string_view name) const {
    for (const auto& module : modules_) {
        if (module->name == name) return module.get();
    }
    return nullptr;
}

ModuleLoader::Loaded* ModuleLoader::find(const ::module* owner) const {
    for (const auto& module : modules_) {
        if (module->record == owner) return module.get();
    }
    return nullptr;
}

// Arguments are applied in order and the first failure stops the loop, leaving earlier arguments
// set. The name lookup does not break, so when names repeat, the last matching param is used.
int ModuleLoader::apply_parameters(Loaded& module, std::string_view parameters, std::string& message) {
    const ::module& record = *module.record;
    for (const ParamArgument& argument : split_param_string(parameters)) {
        const kernel_param* param = nullptr;
        for (unsigned i = 0; i < record.num_params && record.params != nullptr; ++i) {
            if (record.params[i].name != nullptr && param_names_equal(record.params[i].name, argument.name)) {
                param = &record.params[i];
            }
        }
        // A param with no set handler is treated like an unknown one.
        if (param == nullptr || param->set == nullptr) {
            message = fmt::format("{}: Unknown parameter `{}'", module.name, argument.name);
            machine_.log().write("<3>" + message + "\n");
            return -kerr::inval;
        }
        const char* value = argument.value ? argument.value->c_str() : nullptr;
        // set takes a mutable kernel_param, while the record exposes a const table.
        const int result = param->set(value, const_cast<kernel_param*>(param));
        if (result != 0) {
            message = fmt::format("{}: `{}' {} for parameter `{}'", module.name, argument.value.value_or(""),
                                  result == -kerr::nospc ? "too large" : "invalid", param->name);
            machine_.log().write("<3>" + message + "\n");
            return result < 0 ? result : -kerr::inval;
        }
    }
    return 0;
}

void ModuleLoader::add_parameter_files(Loaded& module) {
    const ::module& record = *module.record;
    // Only params that have a name and a nonzero perm get a file.
    for (unsigned i = 0; i < record.num_params && record.params != nullptr; ++i) {
        auto* param = const_cast<kernel_param*>(&record.params[i]);
        if (param->name == nullptr || param->perm == 0) continue;
        VirtualFiles::Reader reader = [param]() {
            if (param->get == nullptr) return std::string();
            // The buffer has one byte more than param_buffer_size, and a longer returned length is
            // clamped, so the string never reads past the buffer.
            std::array<char, param_buffer_size + 1> buffer{};
            const int length = param->get(buffer.data(), param);
            if (length < 0) return std::string();
            return std::string(buffer.data(),
                               std::min<std::size_t>(static_cast<std::size_t>(length), param_buffer_size)) +
                   "\n";
        };
        VirtualFiles::Writer writer;
        // A writer is attached only when some write bit is set, so read-only params get a file
        // with no writer.
        if ((param->perm & 0222u) != 0) {
            writer = [param](std::string_view data) {
                const std::string value(data);
                const int result = param->set(value.c_str(), param);
                // A positive result from set counts as success.
                return result < 0 ? result : 0;
            };
        }
        // Only permission bits from perm are kept as the file's mode.
        machine_.files().add(fmt::format("/sys/module/{}/parameters/{}", module.name, param->name),
                             std::move(reader), std::move(writer), param->perm & 0777u);
    }
}

std::vector<std::string> ModuleLoader::run_unload_checks(const ModuleImage& image) {
    std::vector<std::string> leftovers;
    // Every check runs, and their leftovers are joined in the order the checks were added.
    for (const UnloadCheck& check : unload_checks_) {
        for (std::string& item : check(image)) leftovers.push_back(std::move(item));
    }
    return leftovers;
}

void ModuleLoader::close(std::unique_ptr<Loaded> module) {
    // The race detector stops watching the range before dlclose unmaps it.
    if (RaceDetector* races = machine_.races()) races->forget_memory(module->image.low, module->image.high);
    dlclose(module->handle);
    module->handle = nullptr;
    // If another reference keeps the object mapped, its globals keep their values for the next
    // load, so the module is reported rather than treated as fresh.
    if (still_mapped(module->path)) {
        machine_.log().write(fmt::format(
            "<4>{}: still mapped after unload; its static state will carry over\n", module->name));
    }
    machine_.locks().forget_address_classes();
}

Result<void> ModuleLoader::load(std::string_view file, std::string_view parameters) {
    const std::optional<std::filesystem::path> found = resolve(file);
    if (!found)
        return fail(-kerr::noent, fmt::format("{}: module not found; {}", file, where_looked()), false);
    const std::filesystem::path& path = *found;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // When status fails, the type it reports does not count as existing, so errors and missing
    // files both give -noent.
    if (!std::filesystem::exists(status)) {
        return fail(-kerr::noent, fmt::format("can't read '{}': No such file", path.string()), false);
    }
    if (!std::filesystem::is_regular_file(status)) {
        return fail(-error_noexec, fmt::format("{}: not a regular file", path.string()), false);
    }
    if (access(path.c_str(), R_OK) != 0) {
        // errno is saved before the formatting calls below can change it.
        const int reason = errno;
        return fail(-reason, fmt::format("can't read '{}': {}", path.string(), std::strerror(reason)), false);
    }
    Result<ModInfo> modinfo = read_modinfo(path);
    if (!modinfo) {
        return fail(-error_noexec,
                    fmt::format("{}: invalid module format: {}", path.string(), modinfo.error().message),
                    false);
    }
    // Loading counts as a sleeping context, so the lock checker can flag a caller that holds locks
    // that forbid sleeping.
    machine_.locks().might_sleep("init_module", nullptr);
    const std::string stem = path.stem().string();
    // dlopen of an object that is already mapped would return the same object without running it
    // afresh, so a second load of the same file is refused.
    if (still_mapped(path)) {
        return fail(-kerr::exist, fmt::format("{}: module file is already loaded", stem), false);
    }
    // Any older pending error is cleared so that the dlerror after a failed dlopen describes this
    // call.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        const std::string text = reason != nullptr ? reason : "unknown error";
        constexpr std::string_view marker = "undefined symbol: ";
        if (const auto at = text.find(marker); at != std::string::npos) {
            // The symbol name is cut at the first space, tab, comma or parenthesis, so "undefined
            // symbol: foo, version X" yields "foo".
            std::string symbol = text.substr(at + marker.size());
            if (const auto end = symbol.find_first_of(" \t,("); end != std::string::npos) {
                symbol.resize(end);
            }
            machine_.log().write(fmt::format("<4>{}: Unknown symbol {}\n", stem, symbol));
            return fail(-kerr::noent, fmt::format("{}: Unknown symbol {}", stem, symbol), false);
        }
        return fail(-error_noexec, fmt::format("{}: cannot load: {}", stem, text), true);
    }
    auto* record = static_cast<::module*>(dlsym(handle, "__this_module"));
    if (record == nullptr) {
        dlclose(handle);
        return fail(-error_noexec, fmt::format("{}: no module record (__this_module)", stem), true);
    }
    auto module = std::make_unique<Loaded>();
    // The record's name takes precedence over the file stem and is used for every later lookup.
    module->name = record->name != nullptr ? record->name : stem;
    module->path = path;
    module->modinfo = std::move(modinfo).value();
    module->handle = handle;
    module->record = record;
    module->image = image_of(handle, module->name);
    // The name is only known from the record after dlopen, so the duplicate check comes after
    // loading and closes the handle.
    if (find(module->name) != nullptr) {
        dlclose(handle);
        return fail(-kerr::exist, fmt::format("{}: a module of that name is already loaded", module->name),
                    false);
    }
    // A module built for it reports its memory accesses from its init on.
    if (RaceDetector* races = machine_.races()) races->watch_memory(module->image.low, module->image.high);

    std::string message;
    // Parameters are set before symbols are exported and before init runs. On failure the module
    // is not yet in modules_, and close undoes the race watch.
    if (const int result = apply_parameters(*module, parameters, message); result != 0) {
        close(std::move(module));
        return Error{result, message};
    }
    for (unsigned i = 0; i < record->num_symbols && record->symbols != nullptr; ++i) {
        const kernel_symbol& symbol = record->symbols[i];
        if (symbol.name == nullptr) continue;
        if (auto owner = machine_.symbols().owner(symbol.name)) {
            // This drops the symbols this module has already registered, so a partly exported
            // module leaves none behind.
            machine_.symbols().remove_owner(module->name);
            const std::string text = fmt::format("{}: exports duplicate symbol {} (owned by {})",
                                                 module->name, symbol.name, *owner);
            close(std::move(module));
            return fail(-error_noexec, text, true);
        }
        machine_.symbols().add(symbol.name, symbol.value, module->name);
    }

    Loaded* loading = module.get();
    // The entry joins modules_ before init, so lookups by record or address made during init find
    // it.
    modules_.push_back(std::move(module));
    // A module with no init counts as having succeeded.
    const int result = record->init != nullptr ? record->init() : 0;
    // init must return with no spin lock held and with interrupts enabled; a broken rule panics
    // the simulated kernel.
    machine_.locks().expect_no_spin_locks(process_context_id, fmt::format("{} init", loading->name));
    if (!machine_.cpu().irqs_enabled()) {
        kernel_panic(fmt::format("{} init returns with local interrupts disabled", loading->name));
    }
    if (result < 0) {
        machine_.symbols().remove_owner(loading->name);
        // A failed init is handled like an unload without exit: exports are dropped and whatever
        // the unload checks still find is logged.
        for (const std::string& item : run_unload_checks(loading->image)) {
            machine_.log().write(
                fmt::format("<3>{}: failed load left {} behind; removed\n", loading->name, item));
        }
        // Moving the entry out leaves a null slot in modules_, which the erase on the next line
        // removes.
        auto owned = std::move(*std::find_if(modules_.begin(), modules_.end(),
                                             [&](const auto& m) { return m.get() == loading; }));
        std::erase(modules_, nullptr);
        const std::string name = owned->name;
        close(std::move(owned));
        return Error{result, fmt::format("{}: init failed with error {}", name, result)};
    }
    // A positive return is only warned about, and the module stays loaded.
    if (result > 0) {
        machine_.log().write(
            fmt::format("<4>{0}: '{0}'->init suspiciously returned {1}, it should follow 0/-E convention\n"
                        "<4>{0}: loading module anyway...\n",
                        loading->name, result));
    }
    // Parameter files appear only once init has succeeded.
    add_parameter_files(*loading);
    return {};
}

Result<void> ModuleLoader::unload(std::string_view name) {
    Loaded* module = find(name);
    if (module == nullptr) {
        return fail(-kerr::noent, fmt::format("Module {} does not exist", name), false);
    }
    if (module->references != 0) {
        return fail(-kerr::busy, fmt::format("Module {} is in use", name), false);
    }
    // A module with init but no exit cannot be removed, while a module with neither init nor exit
    // can.
    if (module->record->init != nullptr && module->record->exit == nullptr) {
        return fail(-kerr::busy, fmt::format("Module {} has no exit entry", name), false);
    }
    machine_.locks().might_sleep("delete_module", nullptr);
    // The parameter files are removed before exit runs, so no file write can call a set handler
    // while exit runs or after it.
    machine_.files().remove_prefix(fmt::format("/sys/module/{}/", module->name));
    if (module->record->exit != nullptr) module->record->exit();
    machine_.locks().expect_no_spin_locks(process_context_id, fmt::format("{} exit", module->name));
    if (!machine_.cpu().irqs_enabled()) {
        kernel_panic(fmt::format("{} exit returns with local interrupts disabled", module->name));
    }
    // Exports are dropped only after exit, which may still use them.
    machine_.symbols().remove_owner(module->name);
    for (const std::string& item : run_unload_checks(module->image)) {
        machine_.log().write(
            fmt::format("<3>{}: unloaded with {} still in place; removed\n", module->name, item));
    }
    auto owned = std::move(
        *std::find_if(modules_.begin(), modules_.end(), [&](const auto& m) { return m.get() == module; }));
    std::erase(modules_, nullptr);
    close(std::move(owned));
    return {};
}

void ModuleLoader::unload_all() {
    while (!modules_.empty()) {
        // Newest first: a later module may use an earlier one's exports.
        const std::string name = modules_.back()->name;
        // Held references are ignored here. If unload still refuses (for example, with no exit
        // entry), the module is closed without running exit.
        modules_.back()->references = 0;
        if (!unload(name)) {
            auto owned = std::move(modules_.back());
            modules_.pop_back();
            close(std::move(owned));
        }
    }
}

// Returns 0 if a loaded module's alias pattern already matches. Otherwise the folders are searched
// in order, with the .ko files of each folder sorted by path, and the first file with a matching
// alias is loaded. Returns -noent when nothing matches.
int ModuleLoader::request_module(std::string_view alias) {
    const std::string wanted(alias);
    for (const auto& module : modules_) {
        for (const std::string& pattern : module->modinfo.values("alias")) {
            // Alias entries are fnmatch patterns, so "serial:*" matches "serial:abc".
            if (fnmatch(pattern.c_str(), wanted.c_str(), 0) == 0) return 0;
        }
    }
    std::vector<std::filesystem::path> files;
    for (const auto& dir : module_dirs_) {
        std::error_code error;
        std::vector<std::filesystem::path> in_dir;
        // With an error code, an unreadable or missing folder yields no entries instead of
        // throwing.
        for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
            if (entry.path().extension() == ".ko") in_dir.push_back(entry.path());
        }
        std::sort(in_dir.begin(), in_dir.end());
        files.insert(files.end(), in_dir.begin(), in_dir.end());
    }
    for (const auto& file : files) {
        const Result<ModInfo> modinfo = read_modinfo(file);
        // Files whose .modinfo cannot be read are skipped.
        if (!modinfo) continue;
        for (const std::string& pattern : modinfo->values("alias")) {
            if (fnmatch(pattern.c_str(), wanted.c_str(), 0) != 0) continue;
            const std::string stem = file.stem().string();
            const auto options = default_options_.find(stem);
            return load(file.string(),
                        options == default_options_.end() ? std::string_view{} : options->second)
                .error()
                .number;
        }
    }
    return -kerr::noent;
}

void ModuleLoader::set_default_options(std::string module_name, std::string parameters) {
    // Options are keyed by file stem, which is how request_module looks them up, and a later call
    // replaces the earlier options.
    default_options_[std::move(module_name)] = std::move(parameters);
}

bool ModuleLoader::loaded(std::string_view name) const { return find(name) != nullptr; }

std::vector<std::string> ModuleLoader::names() const {
    std::vector<std::string> out;
    for (const auto& module : modules_) out.push_back(module->name);
    return out;
}

std::optional<LoadedModuleInfo> ModuleLoader::info(std::string_view name) const {
    const Loaded* module = find(name);
    if (module == nullptr) return std::nullopt;
    // The returned fields are copies of the loader's record at the time of the call.
    return LoadedModuleInfo{module->name, module->path, module->modinfo, module->image, module->references};
}

std::optional<ModuleImage> ModuleLoader::image_containing(const void* address) const {
    for (const auto& module : modules_) {
        // The first loaded module whose range holds the address wins.
        if (module->image.contains(address)) return module->image;
    }
    return std::nullopt;
}

void* ModuleLoader::symbol(std::string_view module_name, std::string_view symbol) const {
    const Loaded* module = find(module_name);
    if (module == nullptr) return nullptr;
    // The lookup is made through this module's own handle.
    return dlsym(module->handle, std::string(symbol).c_str());
}

std::optional<RecordFieldPlace> ModuleLoader::record_field(std::string_view module_name,
                                                           std::string_view record,
                                                           std::string_view field) const {
    const Loaded* module = find(module_name);
    // The record field table is searched by record name and field name, and the first match gives
    // its offset and size.
    if (module == nullptr || module->record->fields == nullptr) return std::nullopt;
    const std::span fields(module->record->fields, module->record->num_fields);
    for (const ::record_field& described : fields) {
        if (described.record != nullptr && described.name != nullptr && record == described.record &&
            field == described.name) {
            return RecordFieldPlace{described.offset, described.size};
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ModuleLoader::read_record_field(std::string_view module_name,
                                                             const void* record_address,
                                                             std::string_view record,
                                                             std::string_view field) const {
    const std::optional<RecordFieldPlace> place = record_field(module_name, record, field);
    if (!place || record_address == nullptr) return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(record_address) + place->offset;
    // Read at the field's own width, so that the value is the one the module stored whatever
    // the machine's byte order.
    switch (place->size) {
    case 1:
        return read_as<std::uint8_t>(bytes);
    case 2:
        return read_as<std::uint16_t>(bytes);
    case 4:
        return read_as<std::uint32_t>(bytes);
    case 8:
        return read_as<std::uint64_t>(bytes);
    // Widths other than 1, 2, 4 and 8 bytes give no value.
    default:
        return std::nullopt;
    }
}

bool ModuleLoader::try_get(const ::module* owner) {
    // An unknown owner fails, so a caller cannot take a reference on a module that is not loaded;
    // each success must be matched by one put.
    if (owner == nullptr) return true;  // built in: always there
    Loaded* module = find(owner);
    if (module == nullptr) return false;
    ++module->references;
    return true;
}

void ModuleLoader::put(const ::module* owner) {
    if (owner == nullptr) return;
    Loaded* module = find(owner);
    // Releasing a reference that was never taken panics instead of letting the count wrap.
    if (module == nullptr || module->references == 0) {
        kernel_panic(fmt::format("module_put of a module reference nobody holds ({})",
                                 static_cast<const void*>(owner)));
    }
    --module->references;
}

void ModuleLoader::add_unload_check(UnloadCheck check) { unload_checks_.push_back(std::move(check)); }

std::string ModuleLoader::proc_modules() const {
    std::string out;
    for (const auto& module : modules_) {
        // One line per module in load order: name, range size, references, "- Live", and the base
        // as 0x followed by 16 zero-padded hex digits.
        out += fmt::format("{} {} {} - Live {:#018x}\n", module->name, module->image.high - module->image.low,
                           module->references, module->image.low);
    }
    return out;
}

}  // namespace sim::kernel
