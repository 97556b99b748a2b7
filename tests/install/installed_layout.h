#pragma once

// Where the installation puts things, below its prefix's parent ("usr/..." for the package).

namespace install_test {

inline constexpr char installed_lab[] = "usr/bin/serial-lab";
inline constexpr char installed_module_dir[] =
    "usr/lib/modules/" MODULE_KERNEL_RELEASE "/kernel/drivers/serial";
inline constexpr char installed_module[] =
    "usr/lib/modules/" MODULE_KERNEL_RELEASE "/kernel/drivers/serial/8250.ko";
inline constexpr char installed_examples[] = "usr/share/doc/corvane2-native/examples";
inline constexpr char installed_manual_pages[] = "usr/share/man/man1";

}  // namespace install_test
