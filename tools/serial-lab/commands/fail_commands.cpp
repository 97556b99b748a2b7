// Kernel services failing on demand: the Nth call from now, every call, or calls drawn with a
// probability from a seed, each failing with the error the service reports (or one the user
// chooses). The driver's error paths can be walked by hand this way.
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "sim/kernel/base/faults.h"
#include "tools/serial-lab/arguments.h"
#include "tools/serial-lab/commands/commands.h"
#include "tools/serial-lab/completion/completion_words.h"
#include "tools/serial-lab/kernel_errors.h"
#include "tools/serial-lab/lab.h"
#include "tools/serial-lab/numbers.h"

namespace lab {
namespace {

using sim::kernel::FaultPoint;

// Ties the word a user types to the kernel fault point it drives; `what` is shown only in help.
struct Service {
    std::string_view name;
    FaultPoint point;
    std::string_view what;
};

// The order here is the order of the 'fail' listing, of the help text and of completion.
constexpr std::array<Service, 8> services{{
    {"allocation", FaultPoint::allocation, "kernel memory allocations (kmalloc)"},
    {"device-alloc", FaultPoint::platform_device_alloc, "platform_device_alloc (returns no device)"},
    {"device-add", FaultPoint::platform_device_add, "platform_device_add"},
    {"driver-register", FaultPoint::platform_driver_register, "platform_driver_register"},
    {"region", FaultPoint::request_region, "I/O and memory region claims (request_region)"},
    {"mapping", FaultPoint::ioremap, "ioremap of a register window (returns no mapping)"},
    {"request-irq", FaultPoint::request_irq, "request_irq"},
    {"add-port", FaultPoint::uart_add_one_port, "uart_add_one_port"},
}};

// The error names a user is likely to type, beside plain numbers.
constexpr std::array<std::pair<std::string_view, int>, 10> error_names{{
    {"EPERM", kerr::perm},
    {"EIO", kerr::io},
    {"ENXIO", kerr::nxio},
    {"EAGAIN", kerr::again},
    {"ENOMEM", kerr::nomem},
    {"EBUSY", kerr::busy},
    {"ENODEV", kerr::nodev},
    {"EINVAL", kerr::inval},
    {"ENOSPC", kerr::nospc},
    {"ETIMEDOUT", kerr::timedout},
}};

// The highest error number the kernel returns as an error pointer or value.
constexpr std::uint64_t max_error_number = 4095;

// Comma-separated names for error messages, for example "allocation, device-alloc, ...".
std::string service_names() {
    std::string names;
    for (const auto& service : services)
        names += fmt::format("{}{}", names.empty() ? "" : ", ", service.name);
    return names;
}

// Returns a pointer into the static table, so it stays valid for the program's life. An unknown
// name lists every service in the error.
Result<const Service*> find_service(std::string_view name) {
    for (const auto& service : services) {
        if (service.name == name) return &service;
    }
    return error(fmt::format("no service '{}' ({})", name, service_names()));
}

// A negative kernel error number from "ENOMEM", "12" or "-12".
Result<int> parse_error(std::string_view text) {
    // Names must match exactly, case included. A match returns the negated kernel number, the same
    // sign as a parsed number.
    for (const auto& [name, number] : error_names) {
        if (name == text) return -number;
    }
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    const auto number = parse_number(digits, "error", max_error_number);
    // Zero is refused because 0 stands for "the service's own error" in fail. So "0" and "-0"
    // fail, and "-12" gives -12.
    if (!number || *number == 0) {
        std::string names;
        for (const auto& [name, value] : error_names) names += fmt::format(" {}", name);
        return error(fmt::format("bad error '{}' (1 to {}, or one of{})", text, max_error_number, names));
    }
    return -static_cast<int>(*number);
}

// 0.25 or 25%.
Result<double> parse_probability(std::string_view text) {
    // "25%" drops the sign and divides by 100, giving 0.25. A trailing character such as "0.5x"
    // fails the end check. The !(scaled >= 0) form also rejects a NaN that from_chars may accept,
    // and scaled > 1 rejects infinity.
    const bool percent = text.ends_with('%');
    const std::string_view digits = percent ? text.substr(0, text.size() - 1) : text;
    double value = -1;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const double scaled = percent ? value / 100 : value;
    if (digits.empty() || failure != std::errc{} || end != digits.data() + digits.size() || !(scaled >= 0) ||
        scaled > 1) {
        return error(fmt::format("bad probability '{}' (0 to 1, or 0% to 100%)", text));
    }
    return scaled;
}

// `at_call` holds absolute call numbers; subtracting the calls made so far shows them from now.
// For example, with 5 calls made and a plan at call 7, the text is "call 2 from now". Parts are
// joined with "; ".
std::string plan_text(const sim::kernel::FaultPlanView& plan, unsigned calls) {
    std::string text;
    const auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    if (plan.always) add(fmt::format("every call ({})", describe_kernel_error(*plan.always)));
    for (const auto& [call, error] : plan.at_call)
        add(fmt::format("call {} from now ({})", call - calls, describe_kernel_error(error)));
    if (plan.probability)
        add(fmt::format("probability {} seed {} ({})", *plan.probability, plan.seed,
                        describe_kernel_error(plan.random_error)));
    return text.empty() ? "no failures planned" : text;
}

// One line per service in table order, with its call and failure counts and its plans.
Result<void> list(Lab& lab) {
    auto& faults = lab.machine().kernel_machine().faults();
    for (const auto& service : services) {
        const auto plan = faults.plan_view(service.point);
        lab.console().print("{:<16} {} call{}, {} failed: {}\n", service.name, plan.calls,
                            plan.calls == 1 ? "" : "s", plan.failures, plan_text(plan, plan.calls));
    }
    return ok();
}

// With no words it lists. "clear" takes at most one service, and no service clears every plan.
// Otherwise the first word names the service and the rest choose exactly one mode.
Result<void> fail(Lab& lab, Arguments arguments) {
    if (arguments.empty()) return list(lab);
    auto& faults = lab.machine().kernel_machine().faults();
    if (arguments[0].text == "clear") {
        TRY(expect_count(arguments, 1, 2));
        if (arguments.size() == 1) {
            faults.clear_all();
            return ok();
        }
        const Service* service = TRY(find_service(arguments[1].text));
        faults.clear(service->point);
        return ok();
    }
    const Service* service = TRY(find_service(arguments[0].text));
    // "always" is the one word without a value; the rest are KEY=VALUE.
    std::vector<Word> rest;
    bool always = false;
    for (const Word& word : arguments.subspan(1)) {
        // Only the first unquoted "always" is taken as the mode. A second one, or a quoted one,
        // goes on to Settings::parse like any other word.
        if (!word.quoted && word.text == "always" && !always) {
            always = true;
        } else {
            rest.push_back(word);
        }
    }
    const auto settings = TRY(Settings::parse(rest, {"nth", "probability", "seed", "error"}));
    // The bools add as 0 or 1. For example, "always nth=2" counts 2 and is refused, and error=
    // alone counts 0.
    const int chosen = always + settings.has("nth") + settings.has("probability");
    if (chosen != 1) {
        return error(
            fmt::format("give one of nth=N, always or probability=P seed=S (fail {} nth=1)", service->name));
    }
    int error_number = 0;  // the service's own
    // error= is parsed before the seed check, so a bad error name is reported first.
    if (const auto text = settings.text("error")) error_number = TRY(parse_error(*text));
    if (settings.has("seed") && !settings.has("probability")) return error("seed= goes with probability=");
    if (always) {
        faults.fail_always(service->point, error_number);
    } else if (settings.has("nth")) {
        // The upper bound keeps the current call count plus nth within 32 bits, since plans are
        // kept as absolute call numbers.
        const auto nth = TRY(settings.number("nth", 1, UINT32_MAX - faults.calls(service->point)));
        if (nth == 0) return error("nth counts from 1 (the next call)");
        faults.fail_nth(service->point, static_cast<unsigned>(nth), error_number);
    } else {
        // The probability is checked before the seed's presence, so a bad probability is reported
        // even when seed= is also missing.
        const auto probability = TRY(parse_probability(*settings.text("probability")));
        if (!settings.has("seed"))
            return error("probability= needs seed=S (the same seed fails the same calls)");
        // The seed is cast to 32 bits only after the range check, so the cast never truncates.
        const auto seed = TRY(settings.number("seed", 0, UINT32_MAX));
        faults.fail_randomly(service->point, probability, static_cast<std::uint32_t>(seed), error_number);
    }
    return ok();
}

// One indented line per service, appended to the command's details at registration.
std::string services_help() {
    std::string text;
    for (const auto& service : services) text += fmt::format("\n  {:<16} {}", service.name, service.what);
    return text;
}

// Completion, from the same words fail takes.
std::vector<std::string> complete_fail(Lab&, Arguments typed, std::string_view) {
    std::vector<std::string> names;
    for (const auto& service : services) names.emplace_back(service.name);
    if (typed.empty()) {
        names.emplace_back("clear");
        return names;
    }
    if (typed[0].text == "clear") return typed.size() == 1 ? names : std::vector<std::string>{};
    std::vector<std::string_view> errors;
    for (const auto& [name, number] : error_names) errors.push_back(name);
    auto words =
        settings_not_given(typed.subspan(1), {{"nth"}, {"probability"}, {"seed"}, {"error", errors}});
    words.emplace_back("always");
    return words;
}

}  // namespace

// The details string is built once here, with the service list appended from the table.
void add_fail_commands(CommandRegistry& registry) {
    registry.add(
        {.name = "fail",
         .group = "module and kernel",
         .synopsis = "fail SERVICE nth=N|always|probability=P seed=S [error=E] | fail clear [SERVICE] | fail",
         .summary = "make a kernel service fail on demand, to walk the driver's error paths",
         .details = "nth=N fails the Nth call from now, once; always fails every call until cleared;\n"
                    "probability=P seed=S fails each call with chance P (0.25 or 25%), the same\n"
                    "seed failing the same calls. error=E (ENOMEM, EBUSY, ... or a number) replaces\n"
                    "the service's own error. 'fail' alone lists calls, failures and plans; the\n"
                    "plans go with the machine ('machine' starts without any). Services:" +
                    services_help(),
         .example = "fail request-irq nth=1\nfail region always error=EBUSY\n"
                    "fail allocation probability=0.1 seed=42\nfail\nfail clear",
         .complete = complete_fail,
         .run = fail});
}

}  // namespace lab
