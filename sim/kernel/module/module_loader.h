// The module loader: insmod, rmmod and modprobe's on-demand loading.
//
// Loading a module file: its ".modinfo" is read from the file, the file is opened as a shared
// object bound to the kernel services this program exports (the module is built without GNU
// unique symbols, so every load starts from the file's fresh static state), `__this_module` is
// looked up, the parameter string is applied through each parameter's set function, the
// module's exports enter the kernel symbol table, and its init entry runs. Any failure undoes
// all of that and closes the object again. After a load each parameter whose mode is not 0 is
// a file /sys/module/<name>/parameters/<param>, writable where its mode allows.
//
// Unloading runs the exit entry and closes the object. Whatever still points into the module's
// memory afterwards (a pending timer, an interrupt handler, a registered platform driver, or
// anything an unload check registered by another subsystem finds) is reported in the log and
// taken away, so that nothing ever calls into unmapped code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/serial/kernel/module.h"
#include "sim/kernel/base/result.h"
#include "sim/kernel/module/modinfo.h"

namespace sim::kernel {

class Machine;

// Where a loaded module lies in memory.
struct ModuleImage {
    std::string name;
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;  // one past the end
    bool contains(const void* address) const {
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        return at >= low && at < high;
    }
};

// Where a field of a module's own record lies, as the module describes it (`module::fields`).
struct RecordFieldPlace {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

struct LoadedModuleInfo {
    std::string name;
    std::filesystem::path path;
    ModInfo modinfo;
    ModuleImage image;
    unsigned references = 0;
};

class ModuleLoader {
public:
    // Finds what is left pointing into a module that is going away, takes it away, and returns
    // one description per item.
    using UnloadCheck = std::function<std::vector<std::string>(const ModuleImage& image)>;

    ModuleLoader(Machine& machine, std::filesystem::path module_dir);
    ModuleLoader(const ModuleLoader&) = delete;
    ModuleLoader& operator=(const ModuleLoader&) = delete;
    ~ModuleLoader();

    // `file` is a path (it holds a slash or ends in ".ko"), or a module name looked up as
    // <folder>/<name>.ko in each module folder in turn.
    // A failure carries the negative error number and one line saying why.
    Result<void> load(std::string_view file, std::string_view parameters = {});
    Result<void> unload(std::string_view name);
    void unload_all();

    // modprobe for an alias such as "char-major-4-64": loads the first module, folder by folder,
    // whose alias pattern matches, with its default options. 0 when such a module is loaded.
    int request_module(std::string_view alias);
    void set_default_options(std::string module_name, std::string parameters);

    bool loaded(std::string_view name) const;
    std::vector<std::string> names() const;
    std::optional<LoadedModuleInfo> info(std::string_view name) const;
    // The module that contains `address`, if any.
    std::optional<ModuleImage> image_containing(const void* address) const;
    // A symbol of the loaded module's own (dlsym), exported or not.
    void* symbol(std::string_view module_name, std::string_view symbol) const;

    // A field of one of the module's own records by name, for code that holds such a record
    // (a port the serial core hands out) and must not know its layout; nothing when the module
    // is not loaded or does not describe that field.
    std::optional<RecordFieldPlace> record_field(std::string_view module_name, std::string_view record,
                                                 std::string_view field) const;
    // The field's value in the record at `record_address` (a field of 1, 2, 4 or 8 bytes).
    std::optional<std::uint64_t> read_record_field(std::string_view module_name, const void* record_address,
                                                   std::string_view record, std::string_view field) const;

    // Module references, as try_module_get/module_put take them: a module in use cannot be
    // unloaded.
    bool try_get(const ::module* owner);
    void put(const ::module* owner);

    void add_unload_check(UnloadCheck check);

    // The folders a module name is looked up in, in order.
    const std::vector<std::filesystem::path>& module_dirs() const { return module_dirs_; }
    void set_module_dirs(std::vector<std::filesystem::path> dirs) { module_dirs_ = std::move(dirs); }
    // The file `file` stands for: a path as it is, a name as the first <folder>/<name>.ko that
    // exists; nothing when no module folder holds the name.
    std::optional<std::filesystem::path> resolve(std::string_view file) const;
    // For a name that was not found: "looked in A, B", or that there is no folder to look in.
    std::string where_looked() const;

    std::string proc_modules() const;

private:
    struct Loaded;

    Error fail(int error, std::string message, bool log_it);
    int apply_parameters(Loaded& module, std::string_view parameters, std::string& message);
    void add_parameter_files(Loaded& module);
    std::vector<std::string> run_unload_checks(const ModuleImage& image);
    void close(std::unique_ptr<Loaded> module);
    Loaded* find(std::string_view name) const;
    Loaded* find(const ::module* owner) const;

    Machine& machine_;
    std::vector<std::filesystem::path> module_dirs_;
    std::vector<std::unique_ptr<Loaded>> modules_;
    std::map<std::string, std::string, std::less<>> default_options_;
    std::vector<UnloadCheck> unload_checks_;
};

}  // namespace sim::kernel
