#include "tools/serial-lab/kernel_errors.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"

namespace lab {
namespace {

// The kernel's numbering is Linux's; the texts are the C library's, so the lab's messages read
// like those of insmod, stty and setserial. A table rather than strerror keeps them the same on
// any host.
constexpr std::array<std::pair<int, std::string_view>, 21> error_texts{{
    {kerr::perm, "Operation not permitted"},
    {kerr::noent, "No such file or directory"},
    {kerr::intr, "Interrupted system call"},
    {kerr::io, "Input/output error"},
    {kerr::nxio, "No such device or address"},
    {kerr::noexec, "Exec format error"},
    {kerr::badf, "Bad file descriptor"},
    {kerr::again, "Resource temporarily unavailable"},
    {kerr::nomem, "Cannot allocate memory"},
    {kerr::acces, "Permission denied"},
    {kerr::fault, "Bad address"},
    {kerr::busy, "Device or resource busy"},
    {kerr::exist, "File exists"},
    {kerr::nodev, "No such device"},
    {kerr::isdir, "Is a directory"},
    {kerr::inval, "Invalid argument"},
    {kerr::notty, "Inappropriate ioctl for device"},
    {kerr::nospc, "No space left on device"},
    {kerr::range, "Numerical result out of range"},
    {kerr::nosys, "Function not implemented"},
    {kerr::timedout, "Connection timed out"},
}};

}  // namespace

std::string describe_kernel_error(int error_number) {
    const int magnitude = std::abs(error_number);
    for (const auto& [number, text] : error_texts) {
        if (number == magnitude) return fmt::format("-{} {}", magnitude, text);
    }
    return fmt::format("-{} Unknown error {}", magnitude, magnitude);
}

}  // namespace lab
