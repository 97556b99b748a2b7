/*
 * Checks whether the shared libraries and the host script the installation relies on are in place.
 * For each row of a fixed table it loads the library through a HostAccess, confirms that every
 * required symbol resolves, reads the version through the library's own version function, and runs
 * an optional library-specific probe; the script's file state is checked last. Each check yields a
 * Finding holding the subject, an ok flag, a detail text and the Debian package to install.
 * print_report writes one line per finding and a summary naming the packages, and returns 0 or 1.
 * No function in a library is called until all of its required symbols have been found.
 */
#include "check_install.h"

#include <array>
#include <ostream>

namespace check_install {
namespace {

// Checked by check_script and named again in the report's summary when it is missing or not
// executable.
constexpr char script_path[] = "/opt/corvane2/scripts/xentop.py";

// Chooses how version_of turns the version function's result into text.
enum class VersionKind {
    packed,  // FFmpeg: unsigned major << 16 | minor << 8 | micro
    text,    // cairo, pixman: a version string
};

// A library-specific check beyond the symbols' presence; returns what is wrong, or "".
using ExtraCheck = std::string (*)(const LoadedLibrary& library);

// One row of library_checks. check_library tests required_symbols before it calls version_function
// or extra_check; offers is shown on the ok line, and a null extra_check means no further probe.
struct LibraryCheck {
    const char* shared_object;
    const char* debian_package;
    const char* version_function;
    VersionKind version_kind;
    std::span<const char* const> required_symbols;
    const char* offers;
    ExtraCheck extra_check;
};

// The FFmpeg call signatures used here, written out so that no FFmpeg header is needed. The
// descriptor record has begun with the codec id, an int-sized enum, in every libavcodec since 54.
using CodecDescriptorByName = const int* (*)(const char* name);
using CodecDescriptorById = const int* (*)(int codec_id);
using FindCodecById = const void* (*)(int codec_id);
using FindCodecByName = const void* (*)(const char* name);

// Casts a symbol's address to the given function type. It is only used for names that
// check_library has already found, or after version_of's own presence test.
template <typename Function>
Function function_at(const LoadedLibrary& library, const char* name) {
    return reinterpret_cast<Function>(library.symbol(name));
}

// The carried libavcodec registered exactly the MJPEG encoder and decoder, and the installation
// uses both.
std::string check_mjpeg(const LoadedLibrary& library) {
    // Every function looked up in this probe is listed in avcodec_symbols, so check_library has
    // confirmed them all before it calls this.
    const auto descriptor_by_name =
        function_at<CodecDescriptorByName>(library, "avcodec_descriptor_get_by_name");
    const int* descriptor = descriptor_by_name("mjpeg");
    if (descriptor == nullptr) {
        return "knows no MJPEG codec";
    }
    // Reads the leading int of the descriptor record as the codec id, as the layout note above
    // describes.
    const int mjpeg_id = *descriptor;
    // Guards the record layout read above: the id must lead back to the same descriptor.
    const auto descriptor_by_id = function_at<CodecDescriptorById>(library, "avcodec_descriptor_get");
    if (descriptor_by_id(mjpeg_id) != descriptor) {
        return "describes its codecs in a layout this check does not know";
    }
    // A codec counts as present only when both the lookup by id and the lookup by name find it.
    const bool encoder =
        function_at<FindCodecById>(library, "avcodec_find_encoder")(mjpeg_id) != nullptr &&
        function_at<FindCodecByName>(library, "avcodec_find_encoder_by_name")("mjpeg") != nullptr;
    const bool decoder =
        function_at<FindCodecById>(library, "avcodec_find_decoder")(mjpeg_id) != nullptr &&
        function_at<FindCodecByName>(library, "avcodec_find_decoder_by_name")("mjpeg") != nullptr;
    // The both-missing case is tested first, so one message covers it instead of only the encoder
    // message.
    if (!encoder && !decoder) {
        return "has neither an MJPEG encoder nor an MJPEG decoder";
    }
    if (!encoder) {
        return "has no MJPEG encoder";
    }
    if (!decoder) {
        return "has no MJPEG decoder";
    }
    return {};
}

// Each name must resolve, or the library is reported as incomplete with the absent names listed.
constexpr std::array avcodec_symbols{
    "avcodec_version",
    "avcodec_descriptor_get",
    "avcodec_descriptor_get_by_name",
    "avcodec_find_encoder",
    "avcodec_find_decoder",
    "avcodec_find_encoder_by_name",
    "avcodec_find_decoder_by_name",
    "avcodec_alloc_context3",
    "avcodec_open2",
    "avcodec_free_context",
};
constexpr std::array avformat_symbols{
    "avformat_version",
    "avformat_alloc_context",
    "avformat_free_context",
};
constexpr std::array avutil_symbols{
    "avutil_version", "av_malloc", "av_free", "av_frame_alloc", "av_frame_free",
};
// Today's libavcodec no longer holds the picture-scaling functions the carried build had.
constexpr std::array swscale_symbols{
    "swscale_version", "sws_getContext", "sws_getCachedContext", "sws_scale", "sws_freeContext",
};
// Includes the Xlib surface functions, so a cairo built without Xlib support fails here.
constexpr std::array cairo_symbols{
    "cairo_version_string",
    "cairo_image_surface_create",
    "cairo_image_surface_create_from_png",
    "cairo_surface_write_to_png",
    "cairo_ps_surface_create",
    "cairo_pdf_surface_create",
    "cairo_svg_surface_create",
    "cairo_xlib_surface_create",
    "cairo_xlib_surface_create_with_xrender_format",
};
constexpr std::array pixman_symbols{
    "pixman_version_string",
    "pixman_image_create_bits",
    "pixman_image_unref",
};

// libavutil first: the other FFmpeg libraries need it, so its line explains theirs.
const std::array<LibraryCheck, 6> library_checks{{
    {"libavutil.so.57", "libavutil57", "avutil_version", VersionKind::packed, avutil_symbols,
     "memory and frame helpers", nullptr},
    {"libavcodec.so.59", "libavcodec59", "avcodec_version", VersionKind::packed, avcodec_symbols,
     "MJPEG encoder and decoder", check_mjpeg},
    {"libavformat.so.59", "libavformat59", "avformat_version", VersionKind::packed, avformat_symbols,
     "format context", nullptr},
    {"libswscale.so.6", "libswscale6", "swscale_version", VersionKind::packed, swscale_symbols,
     "sws_getContext, sws_getCachedContext, sws_scale, sws_freeContext", nullptr},
    {"libcairo.so.2", "libcairo2", "cairo_version_string", VersionKind::text, cairo_symbols,
     "image, PNG, PostScript, PDF, SVG and Xlib surfaces", nullptr},
    {"libpixman-1.so.0", "libpixman-1-0", "pixman_version_string", VersionKind::text, pixman_symbols,
     "image creation", nullptr},
}};

// Returns "unknown" when the version function is absent. Otherwise it decodes the result according
// to version_kind.
std::string version_of(const LoadedLibrary& library, const LibraryCheck& check) {
    if (library.symbol(check.version_function) == nullptr) {
        return "unknown";
    }
    if (check.version_kind == VersionKind::packed) {
        const unsigned version = function_at<unsigned (*)()>(library, check.version_function)();
        // The packed form keeps one byte each for minor and micro above and below; for example,
        // 3876196 is 59<<16 | 37<<8 | 100 and gives "59.37.100".
        return std::to_string(version >> 16) + '.' + std::to_string((version >> 8) & 0xff) + '.' +
               std::to_string(version & 0xff);
    }
    const char* version = function_at<const char* (*)()>(library, check.version_function)();
    // A null string from the library is reported as "unknown" rather than turned into a
    // std::string.
    return version != nullptr ? version : "unknown";
}

// Load, then symbols, then version, then the extra probe; each stage returns early with its own
// detail text.
Finding check_library(HostAccess& host, const LibraryCheck& check) {
    // Starts as failed with the package filled in, so every early return is reported as failing,
    // with the install hint.
    Finding finding{check.shared_object, false, {}, check.debian_package};
    const LoadResult loaded = host.load(check.shared_object);
    if (!loaded.library) {
        // The loader's message repeats the name the line already starts with.
        std::string reason = loaded.error;
        // rfind at position 0 is a starts-with test; for example, "libcairo.so.2: cannot open
        // shared object file" becomes "missing (cannot open shared object file)".
        if (const std::string prefix = std::string(check.shared_object) + ": ";
            reason.rfind(prefix, 0) == 0) {
            reason.erase(0, prefix.size());
        }
        finding.detail = "missing (" + reason + ")";
        return finding;
    }

    std::string missing;
    // Collects every absent name rather than stopping at the first, separated by ", ".
    for (const char* symbol : check.required_symbols) {
        if (loaded.library->symbol(symbol) == nullptr) {
            missing += missing.empty() ? symbol : std::string(", ") + symbol;
        }
    }
    // Calling into a library is only safe once every function the call needs is known to exist.
    if (!missing.empty()) {
        finding.detail = "incomplete, lacks " + missing;
        return finding;
    }
    // The version is read before the extra probe, so a failed probe still names it, as in
    // "incomplete, version 59.37.100 has no MJPEG encoder".
    const std::string version = version_of(*loaded.library, check);
    if (check.extra_check != nullptr) {
        if (std::string problem = check.extra_check(*loaded.library); !problem.empty()) {
            finding.detail = "incomplete, version " + version + " " + problem;
            return finding;
        }
    }
    finding.ok = true;
    finding.detail = "ok, version " + version + ": " + check.offers;
    return finding;
}

// The finding has no package, which print_report treats as the script case.
Finding check_script(HostAccess& host) {
    // The script belongs to the host installation, not to any Debian package.
    Finding finding{script_path, false, {}, {}};
    // Each of the three FileState values sets its own detail; only executable is ok.
    switch (host.file_state(script_path)) {
    case FileState::executable:
        finding.ok = true;
        finding.detail = "ok, present and executable";
        break;
    case FileState::not_executable:
        finding.detail = "not executable by this user; xentop-launcher cannot start it";
        break;
    case FileState::missing:
        finding.detail = "missing; xentop-launcher has no script to start";
        break;
    }
    return finding;
}

}  // namespace

// Findings follow table order, with the script last; with the table of six, that makes seven
// findings.
std::vector<Finding> check_installation(HostAccess& host) {
    std::vector<Finding> findings;
    for (const LibraryCheck& check : library_checks) {
        findings.push_back(check_library(host, check));
    }
    findings.push_back(check_script(host));
    return findings;
}

// Prints one line per finding, then a summary. Returns 0 when nothing failed and 1 otherwise.
int print_report(std::span<const Finding> findings, std::ostream& out) {
    std::size_t problems = 0;
    std::string packages;
    bool script_missing = false;
    for (const Finding& finding : findings) {
        out << finding.subject << ": " << finding.detail;
        // The install hint is added only to failing lines that have a package.
        if (!finding.ok && !finding.debian_package.empty()) {
            out << "; install " << finding.debian_package;
        }
        out << '\n';
        if (finding.ok) {
            continue;
        }
        ++problems;
        // A failing finding without a package can only be the script's, so it is counted
        // separately from the packages.
        if (finding.debian_package.empty()) {
            script_missing = true;
        } else {
            // The leading space lets the names follow "apt-get install" directly, for example
            // "apt-get install libavcodec59 libcairo2".
            packages += ' ' + finding.debian_package;
        }
    }
    if (problems == 0) {
        out << "check-install: everything the installation relies on is present\n";
        return 0;
    }
    // For example, "check-install: 2 of 7 checks failed".
    out << "check-install: " << problems << " of " << findings.size() << " checks failed";
    if (!packages.empty()) {
        out << "; to fix: apt-get install" << packages;
    }
    if (script_missing) {
        // Joined with "; and " when an apt-get clause came before it, otherwise with "; ".
        out << (packages.empty() ? "; " : "; and ") << "install the host-monitoring script at "
            << script_path;
    }
    out << '\n';
    return 1;
}

// Gathers every finding first, then prints them, so the report is written in one pass.
int run_check_install(std::ostream& out, HostAccess& host) {
    const std::vector<Finding> findings = check_installation(host);
    return print_report(findings, out);
}

}  // namespace check_install
