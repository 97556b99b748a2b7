/*
 * Keeps every piece of the lab's simulated hardware by name: boards with the chips in their
 * sockets, host endpoints, null-modem cables, loopback plugs and impaired lines. add_board checks
 * the placement, the chip models and the names before it builds anything, then builds each chip,
 * the board device that puts them on the bus, and the bus claim that later placements are checked
 * against. Cables, plugs and hosts each set a chip's attached name, which is how a second
 * connection to the same chip is refused and how removing a board is refused while one is in
 * place. An impairment stands between a chip or host and the far end of its line; adding one parts
 * the two chips' early-frame ends and clearing it joins them again when neither direction stays
 * impaired.
 */
#include "tools/serial-lab/machine/hardware.h"

#include "sim/hw/line/early_frames.h"
#include "tools/serial-lab/text_table.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "sim/hw/logging.h"

namespace lab {
namespace {

using sim::hw::InterruptGate;
using sim::hw::InterruptWiring;

// Each byte is cast to unsigned char before tolower, because a negative char value passed to
// tolower is undefined.
std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// clang-format off
constexpr std::array<std::pair<BoardKind, std::string_view>, 6> board_kinds{{
    {BoardKind::pc, "pc"}, {BoardKind::rsa, "rsa"}, {BoardKind::fourport, "fourport"},
    {BoardKind::hub6, "hub6"}, {BoardKind::mmio, "mmio"}, {BoardKind::iirword, "iirword"}}};

// The chip a board carries when the user names none.
std::string_view default_model(BoardKind kind) {
    // An RSA board defaults to "rsa-16550a", every other kind to "16550a".
    return kind == BoardKind::rsa ? "rsa-16550a" : "16550a";
}
// clang-format on

unsigned chip_count(const BoardRequest& request) {
    // A fourport board always has 4 sockets; a hub6 board has one per model given and at least
    // one; every other kind has exactly one.
    switch (request.kind) {
    case BoardKind::fourport:
        return 4;
    case BoardKind::hub6:
        return std::max<unsigned>(1, static_cast<unsigned>(request.models.size()));
    default:
        return 1;
    }
}

// The address range a board takes on its bus.
std::pair<std::uint64_t, std::uint64_t> board_range(const BoardRequest& request) {
    // Example: an RSA board whose UART is at 0x3f8 claims 0x3f0 to 0x3ff; an mmio board with
    // reg_shift 2 claims 8 << 2 = 32 bytes; a fourport board claims four 8-port chips, 0x20 ports.
    switch (request.kind) {
    case BoardKind::pc:
        return {request.base, 8};
    case BoardKind::rsa:
        return {request.base - 8, 16};
    case BoardKind::fourport:
        return {request.base, 0x20};
    case BoardKind::hub6:
        return {request.base, 2};
    case BoardKind::mmio:
        return {request.base, std::uint64_t{8} << request.reg_shift};
    case BoardKind::iirword:
        return {request.base, 8};
    }
    return {request.base, 8};
}

// Memory boards claim memory addresses and the rest I/O ports; claims in different spaces never
// overlap each other.
bool is_memory_board(BoardKind kind) { return kind == BoardKind::mmio || kind == BoardKind::iirword; }

std::string wiring_text(const InterruptWiring& wiring) {
    if (!wiring.line) return "irq none";
    return fmt::format("irq {} {}", static_cast<std::uint32_t>(*wiring.line),
                       wiring.trigger == sim::hw::Trigger::edge ? "edge" : "level");
}

std::string address_text(const ChipAddress& address) {
    switch (address.access) {
    case RegisterAccess::port_io:
        return fmt::format("io {:#x}", address.base);
    case RegisterAccess::hub6:
        // The shift undoes the encoding chip_address uses: a hub6_index of 9 is shown as port 1.
        return fmt::format("hub6 {:#x} port {}", address.base, address.hub6_index >> 3);
    case RegisterAccess::mem8:
        return fmt::format("mem {:#x} shift {} width 1", address.base, address.reg_shift);
    case RegisterAccess::mem32:
        return fmt::format("mem {:#x} shift {} width 4", address.base, address.reg_shift);
    case RegisterAccess::mem8_quirk:
        return fmt::format("mem {:#x} (IIR in word lane)", address.base);
    }
    return {};
}

}  // namespace

// make_chip sets exactly one of the two: a socket for a real chip, an AbsentUart for the model
// "none".
sim::hw::UartRegisters& PlacedChip::registers() {
    if (socket) return *socket;
    return *absent;
}

// A kind missing from the table is named "?".
std::string_view board_kind_name(BoardKind kind) {
    for (const auto& [known, name] : board_kinds) {
        if (known == kind) return name;
    }
    return "?";
}

// The match ignores case, so "FourPort" finds fourport; an unknown name yields nothing.
std::optional<BoardKind> board_kind_from_name(std::string_view name) {
    const std::string wanted = lower(name);
    for (const auto& [kind, known] : board_kinds) {
        if (known == wanted) return kind;
    }
    return std::nullopt;
}

Hardware::Hardware(sim::hw::EventQueue& events, sim::hw::Bus& bus, sim::hw::InterruptController& controller)
    : events_(events), bus_(bus), controller_(controller) {}

// The key is copied before each call because clear_impairment erases the entry it came from; each
// call removes one entry, so the loop ends.
Hardware::~Hardware() {
    // Endpoints and cables let go of the chips' lines first, then boards release their bus
    // claims and their chips, then the chips go.
    while (!impairments_.empty()) clear_impairment(std::string(impairments_.begin()->first));
    hosts_.clear();
    cables_.clear();
    loopback_plugs_.clear();
    boards_.clear();
    chips_.clear();
}

// A name must be non-empty, made only of letters, digits, '-' and '_', must not start with ttyS,
// and must not already name a chip, board or host.
Result<void> Hardware::check_name_free(std::string_view name) const {
    if (name.empty()) return error("a name must not be empty");
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return error(fmt::format("bad name '{}' (letters, digits, '-' and '_')", name));
        }
    }
    // Names beginning with ttyS would mix with the device names that device_names offers beside
    // the hardware's.
    if (name.starts_with("ttyS")) return error(fmt::format("'{}' is a device name; choose another", name));
    const auto names_now = names();
    if (std::find(names_now.begin(), names_now.end(), name) != names_now.end()) {
        return error(fmt::format("the name '{}' is taken", name));
    }
    return ok();
}

// Tries the stem with 0, 1, 2 and so on; with chip0 and chip1 placed and chip2 in also_taken, the
// stem "chip" gives chip3. The loop always ends, as only finitely many names are taken.
std::string Hardware::next_name(std::string_view stem, const std::vector<std::string>& also_taken) const {
    const auto names_now = names();
    for (unsigned number = 0;; ++number) {
        std::string candidate = fmt::format("{}{}", stem, number);
        const auto taken = [&](const std::vector<std::string>& list) {
            return std::find(list.begin(), list.end(), candidate) != list.end();
        };
        if (!taken(names_now) && !taken(also_taken)) return candidate;
    }
}

// Ranges are half-open, so a new range at 0x400 does not overlap a claim from 0x3f8 of length 8,
// which ends at 0x3ff; a new one at 0x3fc does.
Result<void> Hardware::check_range_free(bool memory, std::uint64_t base, std::uint64_t length) const {
    for (const auto& claim : claims_) {
        if (claim.memory != memory) continue;
        if (base < claim.base + claim.length && claim.base < base + length) {
            return error(fmt::format("{} {:#x}-{:#x} would overlap {}", memory ? "memory" : "I/O ports", base,
                                     base + length - 1, claim.board));
        }
    }
    return ok();
}

namespace {

// The chip models, one a socket, with the board's default where none is given.
Result<std::vector<std::string>> chip_models(const BoardRequest& request, unsigned count) {
    // A missing or empty model takes the board's default; the model "none" leaves the socket
    // empty; any other unknown model is refused with the list of known ones.
    std::vector<std::string> models;
    for (unsigned index = 0; index < count; ++index) {
        std::string model = index < request.models.size() && !request.models[index].empty()
                                ? lower(request.models[index])
                                : std::string(default_model(request.kind));
        if (model != "none" && !sim::hw::uart_model_by_key(model)) {
            std::string known;
            for (const auto& preset : sim::hw::uart_presets()) known += fmt::format(" {}", preset.key);
            // The driver's type name NS16550A is the super-I/O part's, not the plain 16550A's.
            const std::string hint =
                model == "ns16550a" ? " (the type NS16550A is found on 'pc87338'; a plain 16550A is '16550a')"
                                    : fmt::format(" (models:{} none)", known);
            return error(fmt::format("no chip model '{}'{}", request.models[index], hint));
        }
        // The RSA board is built on a real chip, so an empty socket is refused here, before
        // anything is made.
        if (request.kind == BoardKind::rsa && model == "none") return error("an RSA board needs its UART");
        models.push_back(std::move(model));
    }
    return models;
}

// Where the registers of chip `index` of the board answer.
ChipAddress chip_address(const BoardRequest& request, unsigned index) {
    // Every chip starts at the board's base with I/O port access; only the kinds below change
    // that.
    ChipAddress address;
    address.base = request.base;
    switch (request.kind) {
    case BoardKind::fourport:
        // Example: on a fourport board at 0x1a0, chip 2 answers at 0x1b0.
        address.base = request.base + 8 * index;
        break;
    case BoardKind::hub6:
        address.access = RegisterAccess::hub6;
        // The index byte the driver writes is hub6_index - 1 + register: card in bits
        // 7-6, port in bits 5-3 (card 0 here), so port n is reached with (n << 3) + 1.
        address.hub6_index = static_cast<std::uint8_t>((index << 3) + 1);
        break;
    case BoardKind::mmio:
        // A width of 4 selects 32-bit access; any other width selects 8-bit access.
        address.access = request.width == 4 ? RegisterAccess::mem32 : RegisterAccess::mem8;
        address.reg_shift = request.reg_shift;
        break;
    case BoardKind::iirword:
        address.access = RegisterAccess::mem8_quirk;
        break;
    default:
        break;
    }
    return address;
}

}  // namespace

// Checks run in this order and the first failure is returned; nothing is placed here.
Result<void> Hardware::check_placement(const BoardRequest& request) const {
    const unsigned count = chip_count(request);
    // A hub6 board's chip count comes from its models, so only the other kinds can be given more
    // models than they carry.
    if (request.kind != BoardKind::hub6 && request.models.size() > count) {
        return error(fmt::format("a {} board carries {} chip{}", board_kind_name(request.kind), count,
                                 count == 1 ? "" : "s"));
    }
    if (request.kind == BoardKind::hub6 && count > sim::hw::Hub6Board::max_ports) {
        return error(fmt::format("a hub6 board carries at most {} chips", sim::hw::Hub6Board::max_ports));
    }
    if (request.kind == BoardKind::fourport && request.base % 0x20 != 0) {
        return error(fmt::format("a fourport board sits at a multiple of 0x20, not {:#x}", request.base));
    }
    // With a base below 8 the range start, base minus 8, would wrap below 0.
    if (request.kind == BoardKind::rsa && request.base < 8)
        return error("an RSA board needs 8 ports below its UART");
    const auto [start, length] = board_range(request);
    const bool memory = is_memory_board(request.kind);
    // I/O ports end at 0xffff: a pc board at 0xfffc would run to 0x10003 and is refused; memory
    // boards skip this check.
    if (!memory && start + length > 0x10000) {
        return error(fmt::format("I/O ports {:#x}-{:#x} run past 0xffff", start, start + length - 1));
    }
    TRY(check_range_free(memory, start, length));
    if (request.wiring.line &&
        static_cast<std::uint32_t>(*request.wiring.line) >= sim::hw::interrupt_line_count) {
        return error(fmt::format("irq {} is past the last line ({})",
                                 static_cast<std::uint32_t>(*request.wiring.line),
                                 sim::hw::interrupt_line_count - 1));
    }
    // A clock is only checked when one is given; when none is, the chip model's own clock stays.
    if (request.clock_hz && *request.clock_hz == 0) return error("clock must not be 0");
    // Only chips already placed are compared; the error names the board whose chip set the line's
    // trigger mode.
    if (request.wiring.line) {
        // One line has one trigger mode: an ISA edge line cannot also be a level line.
        for (const auto& placed : chips_) {
            if (placed->wiring.line == request.wiring.line &&
                placed->wiring.trigger != request.wiring.trigger) {
                return error(fmt::format(
                    "irq {} is {}-triggered for {}", static_cast<std::uint32_t>(*request.wiring.line),
                    placed->wiring.trigger == sim::hw::Trigger::edge ? "edge" : "level", placed->board));
            }
        }
    }
    return ok();
}

// Given names are checked first and refused when taken or repeated; the names left empty are
// chosen after, avoiding both the placed names and those of this request.
Result<Hardware::BoardNames> Hardware::choose_names(const BoardRequest& request, unsigned count) const {
    BoardNames names{request.name, {}};
    const std::string& board_name = names.board;
    if (!board_name.empty()) TRY(check_name_free(board_name));
    std::vector<std::string>& chip_names = names.chips;
    for (unsigned index = 0; index < count; ++index) {
        std::string name = index < request.chip_names.size() ? request.chip_names[index] : std::string();
        // The one chip of a board that was given a name answers to that name too.
        if (name.empty() && count == 1 && request.chip_names.empty()) name = board_name;
        if (!name.empty()) {
            // A chip name equal to the board name is not checked again, as the board name was
            // already checked above.
            if (name != board_name) TRY(check_name_free(name));
            // A PC card and its one chip may share a name ("com1").
            const bool shares_board_name = name == board_name && count == 1;
            if (std::count(chip_names.begin(), chip_names.end(), name) > 0 ||
                (name == board_name && !shares_board_name)) {
                return error(fmt::format("the name '{}' is given twice", name));
            }
        }
        chip_names.push_back(std::move(name));
    }
    // Names still to choose are picked now that the given ones are known to be free.
    std::vector<std::string> taken = chip_names;
    taken.push_back(board_name);
    for (auto& name : chip_names) {
        if (!name.empty()) continue;
        name = next_name("chip", taken);
        taken.push_back(name);
    }
    // A lone chip on a pc board gives the board its own name; any other board gets its kind's name
    // and a number, such as fourport0.
    if (board_name.empty()) {
        names.board = request.kind == BoardKind::pc && count == 1
                          ? chip_names[0]
                          : next_name(board_kind_name(request.kind), taken);
    }
    return names;
}

// A "none" model gets only an AbsentUart; a real chip gets the hardware's acceleration setting,
// the requested clock if any, and a socket wrapping it.
std::unique_ptr<PlacedChip> Hardware::make_chip(const BoardRequest& request, unsigned index,
                                                const std::string& model, const BoardNames& names) {
    auto placed = std::make_unique<PlacedChip>();
    placed->name = names.chips[index];
    placed->model = model;
    placed->board = names.board;
    placed->wiring = request.wiring;
    if (model == "none") {
        placed->absent = std::make_unique<sim::hw::AbsentUart>();
    } else {
        placed->chip = std::make_unique<sim::hw::UartChip>(events_, *sim::hw::uart_model_by_key(model));
        placed->chip->set_acceleration(acceleration_);
        if (request.clock_hz) placed->chip->set_input_clock(*request.clock_hz);
        placed->clock_hz = placed->chip->input_clock();
        placed->socket = std::make_unique<sim::hw::UartSocket>(*placed->chip);
    }
    // Only an absent chip, or one that reports a clock of 0, reaches this: the requested clock,
    // else 1'843'200 Hz.
    if (placed->clock_hz == 0) placed->clock_hz = request.clock_hz.value_or(1'843'200);
    placed->address = chip_address(request, index);
    return placed;
}

// The board constructors report a bad configuration by throwing ConfigurationError, which is
// turned into an error result here.
Result<void> Hardware::make_board_device(PlacedBoard& board, const BoardRequest& request,
                                         std::span<const std::unique_ptr<PlacedChip>> made) {
    const std::string& board_name = board.name;
    try {
        // The cast keeps the low 16 bits; for I/O boards check_placement has already held the
        // whole range at or below 0xffff, and the memory boards use the full base instead.
        const auto base16 = static_cast<std::uint16_t>(request.base);
        switch (request.kind) {
        case BoardKind::pc:
            board.device = std::make_unique<sim::hw::PcSerialCard>(
                bus_, controller_, made[0]->registers(), base16, request.wiring, board_name,
                request.gate.value_or(InterruptGate::out2));
            break;
        // made[0]->chip is never null here, since chip_models refuses an RSA board with no UART.
        case BoardKind::rsa:
            board.device = std::make_unique<sim::hw::RsaBoard>(
                bus_, controller_, *made[0]->chip, base16, request.wiring, board_name, made[0]->socket.get());
            break;
        // chip_count gives a fourport board 4 chips, so made always has the four entries read
        // here.
        case BoardKind::fourport:
            board.device = std::make_unique<sim::hw::FourPortBoard>(
                bus_, controller_,
                std::array<sim::hw::UartRegisters*, 4>{&made[0]->registers(), &made[1]->registers(),
                                                       &made[2]->registers(), &made[3]->registers()},
                base16, request.wiring, board_name);
            break;
        case BoardKind::hub6: {
            std::vector<sim::hw::UartRegisters*> registers;
            for (auto& chip : made) registers.push_back(&chip->registers());
            board.device = std::make_unique<sim::hw::Hub6Board>(bus_, controller_, registers, base16,
                                                                request.wiring, 0, board_name);
            break;
        }
        case BoardKind::mmio:
            board.device = std::make_unique<sim::hw::MmioUartBoard>(
                bus_, controller_, made[0]->registers(), request.base, request.reg_shift, request.wiring,
                board_name, request.gate.value_or(InterruptGate::none));
            break;
        case BoardKind::iirword:
            board.device = std::make_unique<sim::hw::IirWordBoard>(bus_, controller_, made[0]->registers(),
                                                                   request.base, request.wiring, board_name);
            break;
        }
    } catch (const sim::hw::ConfigurationError& failure) {
        return error(failure.what());
    }
    return ok();
}

// Until the board device is built, the chips and board live only in locals, so a failure leaves
// chips_, claims_ and boards_ as they were.
Result<std::string> Hardware::add_board(const BoardRequest& request) {
    // Everything is checked before anything is built.
    TRY(check_placement(request));
    const unsigned count = chip_count(request);
    const auto models = TRY(chip_models(request, count));
    const auto names = TRY(choose_names(request, count));

    auto board = std::make_unique<PlacedBoard>();
    board->name = names.board;
    board->kind = request.kind;
    std::vector<std::unique_ptr<PlacedChip>> made;
    for (unsigned index = 0; index < count; ++index) {
        made.push_back(make_chip(request, index, models[index], names));
        board->chips.push_back(made.back()->name);
    }
    TRY(make_board_device(*board, request, made));
    // The clock is read again after the board is built, as the board can change the chip's input
    // clock.
    for (auto& chip : made) {
        // The RSA board runs its UART from the board's clock in FIFO mode; the chip reports it.
        if (chip->chip) chip->clock_hz = chip->chip->input_clock();
        chips_.push_back(std::move(chip));
    }
    const auto [start, length] = board_range(request);
    // The claim is what check_range_free tests later boards against; it goes when remove_board
    // erases the claims under this board's name.
    claims_.push_back(Claim{is_memory_board(request.kind), start, length, names.board});
    boards_.push_back(std::move(board));
    return names.board;
}

// A board name is looked up first, so where a pc board and its chip share a name, the board is
// found.
Result<void> Hardware::remove_board(std::string_view name) {
    PlacedBoard* found = board(name);
    if (found == nullptr) {
        // A chip's name removes the board it sits on when it is the only chip there; a chip that
        // shares its board goes only with the board, which the refusal names.
        if (PlacedChip* placed = chip(name)) {
            PlacedBoard* holder = board(placed->board);
            if (holder != nullptr && holder->chips.size() == 1) found = holder;
            if (holder != nullptr && holder->chips.size() > 1) {
                return error(
                    fmt::format("{} sits on {} with {} other chips; remove the board (board remove {})", name,
                                holder->name, holder->chips.size() - 1, holder->name));
            }
        }
    }
    if (found == nullptr) return error(fmt::format("no chip or board '{}' (see 'hardware')", name));
    // A board goes only when none of its chips has a cable, plug or host on it.
    for (const auto& chip_name : found->chips) {
        const PlacedChip* placed = chip(chip_name);
        if (placed != nullptr && !placed->attached.empty()) {
            return error(
                fmt::format("{} is connected to {}; remove that first", chip_name, placed->attached));
        }
    }
    // Both are copied because erasing the board from boards_ destroys the record they came from.
    const std::string board_name = found->name;
    const std::vector<std::string> chip_names = found->chips;
    // Boards go before their chips and claims are dropped with them, so a board never outlives a
    // chip it holds.
    std::erase_if(boards_, [&](const auto& board) { return board->name == board_name; });
    std::erase_if(claims_, [&](const Claim& claim) { return claim.board == board_name; });
    std::erase_if(chips_, [&](const auto& chip) {
        return std::find(chip_names.begin(), chip_names.end(), chip->name) != chip_names.end();
    });
    return ok();
}

// Both ends must be distinct real chips with nothing attached; the cable is stored under the first
// chip's name and each end records the other's name.
Result<void> Hardware::connect_cable(std::string_view first_chip, std::string_view second_chip) {
    PlacedChip* first = chip(first_chip);
    PlacedChip* second = chip(second_chip);
    if (first == nullptr) return error(fmt::format("no chip '{}'", first_chip));
    if (second == nullptr) return error(fmt::format("no chip '{}'", second_chip));
    if (first == second) return error("a cable needs two different chips");
    for (PlacedChip* end : {first, second}) {
        if (!end->chip) return error(fmt::format("{} is an empty socket", end->name));
        if (!end->attached.empty())
            return error(fmt::format("{} is already connected to {}", end->name, end->attached));
    }
    cables_.emplace(first->name, std::make_unique<sim::hw::NullModemCable>(*first->chip, *second->chip));
    first->attached = second->name;
    second->attached = first->name;
    return ok();
}

Result<void> Hardware::plug_loopback(std::string_view chip_name) {
    PlacedChip* target = chip(chip_name);
    if (target == nullptr) return error(fmt::format("no chip '{}'", chip_name));
    if (!target->chip) return error(fmt::format("{} is an empty socket", target->name));
    if (!target->attached.empty())
        return error(fmt::format("{} is already connected to {}", target->name, target->attached));
    // The chip's attached name becomes the plug's name, so other connections are refused until
    // remove_cable takes the plug out.
    loopback_plugs_.emplace(target->name, std::make_unique<sim::hw::LoopbackPlug>(*target->chip));
    target->attached = loopback_plug_name;
    return ok();
}

// Impairments come off first so the chip is joined back to its own far end before the cable or
// plug that end belongs to goes.
Result<void> Hardware::remove_cable(std::string_view chip_name) {
    PlacedChip* end = chip(chip_name);
    if (end == nullptr) return error(fmt::format("no chip '{}'", chip_name));
    clear_impairment(end->name);
    // A plug is tried first; only when there is none is a cable to another chip looked for.
    if (loopback_plugs_.erase(end->name) > 0) {
        end->attached.clear();
        return ok();
    }
    PlacedChip* other = end->attached.empty() ? nullptr : chip(end->attached);
    if (other == nullptr) return error(fmt::format("no cable on {}", chip_name));
    clear_impairment(other->name);
    // The cable is stored under whichever chip was first when connected, so both names are tried.
    if (!cables_.erase(end->name)) cables_.erase(other->name);
    end->attached.clear();
    other->attached.clear();
    return ok();
}

// The host gets the next free "host" name when none is given; honour_rts sets the endpoint's flow
// control before it is connected to the chip.
Result<std::string> Hardware::attach_host(const HostRequest& request) {
    PlacedChip* target = chip(request.chip);
    if (target == nullptr) return error(fmt::format("no chip '{}'", request.chip));
    if (!target->chip) return error(fmt::format("{} is an empty socket", target->name));
    if (!target->attached.empty()) {
        return error(fmt::format("{} is already connected to {}", target->name, target->attached));
    }
    std::string name = request.name;
    if (name.empty()) {
        name = next_name("host", {});
    } else if (auto free = check_name_free(name); !free) {
        return free.error();
    }
    auto placed = std::make_unique<PlacedHost>();
    placed->name = name;
    placed->chip = target->name;
    placed->endpoint = std::make_unique<sim::hw::HostEndpoint>(events_, request.settings);
    placed->endpoint->set_flow_control(request.honour_rts);
    placed->endpoint->connect(*target->chip);
    target->attached = name;
    hosts_.push_back(std::move(placed));
    return name;
}

// Both directions' impairments are cleared, the host's and its chip's, before the endpoint
// disconnects and is erased.
Result<void> Hardware::detach_host(std::string_view name) {
    PlacedHost* found = host(name);
    if (found == nullptr) return error(fmt::format("no host endpoint '{}'", name));
    clear_impairment(found->name);
    clear_impairment(found->chip);
    if (PlacedChip* target = chip(found->chip)) target->attached.clear();
    found->endpoint->disconnect();
    const std::string gone(name);
    std::erase_if(hosts_, [&](const auto& placed) { return placed->name == gone; });
    return ok();
}

namespace {

// A chip with a socket is a real chip, since only the model "none" leaves it without one.
Result<PlacedChip*> socketed_chip(Hardware& hardware, std::string_view name) {
    PlacedChip* placed = hardware.chip(name);
    if (placed == nullptr) return error(fmt::format("no chip '{}'", name));
    if (!placed->socket) return error(fmt::format("{} is an empty socket", placed->name));
    return placed;
}

}  // namespace

// The socket is unplugged before the chip resets, and plug_chip resets before plugging, so a reset
// chip is what the board sees when it is in.
Result<void> Hardware::unplug_chip(std::string_view name) {
    PlacedChip* placed = TRY(socketed_chip(*this, name));
    if (!placed->socket->plugged()) return error(fmt::format("{} is already unplugged", placed->name));
    placed->socket->unplug();
    // Without power the chip drives nothing: its modem outputs drop and its transmitter stops.
    placed->chip->reset();
    return ok();
}

Result<void> Hardware::plug_chip(std::string_view name) {
    PlacedChip* placed = TRY(socketed_chip(*this, name));
    if (placed->socket->plugged()) return error(fmt::format("{} is not unplugged", placed->name));
    // Whatever reached its pins while it was out is gone: power-on state.
    placed->chip->reset();
    placed->socket->plug();
    return ok();
}

// A linear search by name; nullptr when nothing placed has that name.
PlacedChip* Hardware::chip(std::string_view name) {
    for (auto& placed : chips_) {
        if (placed->name == name) return placed.get();
    }
    return nullptr;
}

PlacedBoard* Hardware::board(std::string_view name) {
    for (auto& placed : boards_) {
        if (placed->name == name) return placed.get();
    }
    return nullptr;
}

PlacedHost* Hardware::host(std::string_view name) {
    for (auto& placed : hosts_) {
        if (placed->name == name) return placed.get();
    }
    return nullptr;
}

// Only addresses in the same space are compared. A hub6 chip matches only another hub6 address
// with the same base and index, since several share one base; other chips match by base alone.
PlacedChip* Hardware::chip_at(const ChipAddress& address) {
    for (auto& placed : chips_) {
        const ChipAddress& here = placed->address;
        if (here.is_memory() != address.is_memory()) continue;
        if (here.access == RegisterAccess::hub6 || address.access == RegisterAccess::hub6) {
            if (here.access == address.access && here.base == address.base &&
                here.hub6_index == address.hub6_index) {
                return placed.get();
            }
            continue;
        }
        if (here.base == address.base) return placed.get();
    }
    return nullptr;
}

// As this asks for port I/O access, it never finds a hub6 chip.
PlacedChip* Hardware::chip_at_io(std::uint64_t base) {
    return chip_at(ChipAddress{RegisterAccess::port_io, base, 0, 0});
}

PlacedChip* Hardware::chip_at_memory(std::uint64_t phys) {
    return chip_at(ChipAddress{RegisterAccess::mem8, phys, 0, 0});
}

std::vector<const PlacedChip*> Hardware::chips() const {
    std::vector<const PlacedChip*> result;
    for (const auto& placed : chips_) result.push_back(placed.get());
    return result;
}

std::vector<const PlacedBoard*> Hardware::boards() const {
    std::vector<const PlacedBoard*> result;
    for (const auto& placed : boards_) result.push_back(placed.get());
    return result;
}

std::vector<const PlacedHost*> Hardware::hosts() const {
    std::vector<const PlacedHost*> result;
    for (const auto& placed : hosts_) result.push_back(placed.get());
    return result;
}

// Chips come first, then boards whose name no chip already has (a pc board sharing its chip's name
// appears once), then hosts.
std::vector<std::string> Hardware::names() const {
    std::vector<std::string> result;
    for (const auto& placed : chips_) result.push_back(placed->name);
    for (const auto& placed : boards_) {
        if (std::find(result.begin(), result.end(), placed->name) == result.end())
            result.push_back(placed->name);
    }
    for (const auto& placed : hosts_) result.push_back(placed->name);
    return result;
}

// An existing impairment under the name is returned as it is; otherwise a host name or a chip name
// gets a new one with default settings.
Result<sim::hw::ImpairedLine*> Hardware::impaired_line(std::string_view name) {
    if (auto found = impairments_.find(name); found != impairments_.end()) return found->second.get();
    if (PlacedHost* placed = host(name)) {
        // The endpoint parts from its chip as an early-frame end itself, so that the chip
        // samples what arrives as it comes.
        sim::hw::HostEndpoint& endpoint = *placed->endpoint;
        // The host's impaired line delivers to the endpoint's own device input, and the endpoint
        // sends through it.
        auto line = std::make_unique<sim::hw::ImpairedLine>(events_, endpoint.device_input(),
                                                            sim::hw::ImpairmentSettings{});
        endpoint.send_through(line.get());
        return impairments_.emplace(placed->name, std::move(line)).first->second.get();
    }
    PlacedChip* placed = chip(name);
    if (placed == nullptr) return error(fmt::format("no chip or host endpoint '{}' (see 'hardware')", name));
    if (auto found = impairments_.find(placed->name); found != impairments_.end()) return found->second.get();
    // A chip needs a real chip, something attached and a line to deliver to before an impairment
    // can stand on that line.
    if (!placed->chip) return error(fmt::format("{} is an empty socket", placed->name));
    sim::hw::LineSink* far = placed->chip->line();
    if (placed->attached.empty() || far == nullptr) {
        return error(fmt::format("{} has no line to impair (connect a cable or a host first: cable {} CHIP)",
                                 placed->name, placed->name));
    }
    // Something now stands between the two ends, so they part as early-frame peers: every
    // stretch the chip sends goes through the impairment as it begins, and both chips' own
    // sampling decides what arrives.
    join_early_ends_of(*placed, false);
    // The new line delivers to the chip's former far end, and the chip is then attached to the
    // line instead.
    auto line = std::make_unique<sim::hw::ImpairedLine>(events_, *far, sim::hw::ImpairmentSettings{});
    placed->chip->attach_line(line.get());
    return impairments_.emplace(placed->name, std::move(line)).first->second.get();
}

// A name with no impairment changes nothing.
void Hardware::clear_impairment(std::string_view name) {
    const auto found = impairments_.find(name);
    if (found == impairments_.end()) return;
    if (PlacedHost* placed = host(name)) {
        placed->endpoint->send_through(nullptr);
        impairments_.erase(found);
        return;
    }
    PlacedChip* placed = chip(name);
    // The chip is put back on its far end before the impairment is erased, because that far end is
    // reached through the impairment.
    if (placed != nullptr && placed->chip) placed->chip->attach_line(&found->second->far());
    impairments_.erase(found);
    // Joining happens only after the erase, so this direction no longer counts as impaired in
    // join_early_ends_of.
    if (placed != nullptr) join_early_ends_of(*placed, true);
}

// Returns the early end of another chip cabled to this one; nothing when nothing is attached or
// the attached name is not a real chip.
sim::hw::EarlyFrameEnd* Hardware::far_early_end(const PlacedChip& placed) {
    if (placed.attached.empty()) return nullptr;
    if (PlacedChip* other = chip(placed.attached); other != nullptr && other->chip)
        return &other->chip->early_end();
    // A host endpoint takes nothing early, so what a chip sends to it goes through the line as
    // it begins, impaired or not: there is nothing to part.
    return nullptr;
}

// Parting always proceeds; joining again is skipped while either this chip's or its peer's
// impairment remains.
void Hardware::join_early_ends_of(PlacedChip& placed, bool joined) {
    sim::hw::EarlyFrameEnd* far = far_early_end(placed);
    if (!placed.chip || far == nullptr) return;
    // Two plain-cabled ends join again only when neither direction is impaired.
    if (joined) {
        if (impairments_.contains(placed.name)) return;
        if (PlacedChip* other = chip(placed.attached); other != nullptr && impairments_.contains(other->name))
            return;
    }
    sim::hw::join_early_ends(placed.chip->early_end(), *far, joined);
}

// An impairment counts as from a host when its name is a host's name; every other one is keyed by
// the sending chip.
std::vector<ImpairedSender> Hardware::impairments() const {
    std::vector<ImpairedSender> lines;
    for (const auto& entry : impairments_) {
        const std::string& name = entry.first;
        const bool from_host = std::any_of(hosts_.begin(), hosts_.end(),
                                           [&](const auto& placed) { return placed->name == name; });
        lines.push_back(ImpairedSender{name, from_host, entry.second.get()});
    }
    return lines;
}

// The text is "no hardware placed" when there are no chips, even if host endpoints exist.
std::string Hardware::describe() const {
    if (chips_.empty()) return "no hardware placed\n";
    TextTable table;
    for (auto& row : chip_rows()) table.add(std::move(row));
    return table.text();
}

// Rows follow board order and each board's chip order. The last column joins the clock (left out
// for an empty socket), the attached name and an unplugged mark, for example "clock 1843200, to
// chip1".
std::vector<std::vector<std::string>> Hardware::chip_rows() const {
    std::vector<std::vector<std::string>> rows;
    for (const auto& board : boards_) {
        for (const auto& chip_name : board->chips) {
            const auto found = std::find_if(chips_.begin(), chips_.end(),
                                            [&](const auto& chip) { return chip->name == chip_name; });
            if (found == chips_.end()) continue;
            const PlacedChip& placed = **found;
            std::string model =
                placed.chip ? std::string(placed.chip->features().part) : std::string("(empty socket)");
            rows.push_back(
                {placed.name, model, std::string(board_kind_name(board->kind)), address_text(placed.address),
                 wiring_text(placed.wiring),
                 fmt::format("{}{}{}", placed.chip ? fmt::format("clock {}", placed.clock_hz) : std::string(),
                             placed.attached.empty() ? "" : fmt::format(", to {}", placed.attached),
                             placed.socket && !placed.socket->plugged() ? ", unplugged" : "")});
        }
    }
    return rows;
}

}  // namespace lab
