/*
 * Clips a probe onto each watched chip, placed in front of whatever probe the chip already had,
 * which goes on receiving every event. When a chip's interrupt output asserts, rose passes the
 * rise on only if the line is edge-triggered, the serial core has not started the port, the chip's
 * board carries the output onto the line, and the line has handlers. It then tells the race
 * detector, with a callback that names those handlers. A chip is named to the detector as a source
 * at io + 3 when it is watched, and retired when its port is about to close.
 */
#include "tools/serial-lab/stress/edge_sources.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "sim/hw/board/four_port_board.h"
#include "sim/hw/board/pc_card.h"
#include "sim/hw/wave/pin_probe.h"
#include "sim/kernel/base/symbolize.h"
#include "sim/kernel/machine.h"
#include "sim/kernel/race/race_detector.h"
#include "sim/kernel/serial_core/serial_core.h"
#include "tools/serial-lab/machine/hardware.h"
#include "tools/serial-lab/machine/lab_machine.h"

namespace lab {

// Forwards each event to the probe it displaced, then acts only on an asserted intr pin while its
// chip is present; chip_gone unlinks both pointers.
struct EdgeSourceWatch::ChipProbe final : sim::hw::PinProbe {
    EdgeSourceWatch* watch = nullptr;
    std::string name;  // the chip's, as placed
    std::string described;
    std::uint32_t io = 0;
    unsigned tty = 0;
    unsigned line = 0;
    sim::hw::UartChip* chip = nullptr;
    sim::hw::PinProbe* beside = nullptr;  // the probe that was on the chip before

    void pin_frame(sim::hw::UartPin pin, const sim::hw::LineFrame& frame) override {
        if (beside != nullptr) beside->pin_frame(pin, frame);
    }
    void character_sampled(const sim::hw::ReceivedCharacter& character) override {
        if (beside != nullptr) beside->character_sampled(character);
    }
    void pin_level(sim::hw::UartPin pin, bool asserted) override {
        if (beside != nullptr) beside->pin_level(pin, asserted);
        // chip is null after chip_gone, so a probe still in chips_ for a removed chip never
        // reports a rise.
        if (pin == sim::hw::UartPin::intr && asserted && chip != nullptr) watch->rose(*this);
    }
    void chip_gone() override {
        if (beside != nullptr) beside->chip_gone();
        chip = nullptr;
        beside = nullptr;
    }
};

EdgeSourceWatch::EdgeSourceWatch(LabMachine& machine) : machine_(machine) {}

// Gives the chip back to the displaced probe only while ours is still the one installed; if
// another probe has since been placed on top, the chip is left as it is.
EdgeSourceWatch::~EdgeSourceWatch() {
    for (const auto& probe : chips_) {
        if (probe->chip != nullptr && probe->chip->pin_probe() == probe.get())
            probe->chip->set_pin_probe(probe->beside);
    }
}

void EdgeSourceWatch::watch_chip(const std::string& name, std::uint32_t io, unsigned tty, unsigned line) {
    PlacedChip* placed = machine_.hardware().chip(name);
    if (placed == nullptr || !placed->chip) return;
    sim::hw::UartChip* chip = placed->chip.get();
    auto probe = std::make_unique<ChipProbe>();
    probe->watch = this;
    probe->name = name;
    probe->described = fmt::format("{} at {:#x} (ttyS{})", name, io, tty);
    probe->io = io;
    probe->tty = tty;
    probe->line = line;
    probe->chip = chip;
    probe->beside = chip->pin_probe();
    // Watched again (after a reload): the old probe of ours steps aside for the new one.
    for (const auto& old : chips_) {
        // Passes over our own earlier probe for this chip, so the chain never runs events through
        // a probe that the erase below destroys.
        if (old.get() == probe->beside) probe->beside = old->beside;
    }
    chip->set_pin_probe(probe.get());
    if (sim::kernel::RaceDetector* races = machine_.kernel_machine().races())
        races->name_source(line, static_cast<std::uint16_t>(io + 3), probe->described);
    // Drops any earlier entry under this name before adding the new one, so chips_ holds one probe
    // per name.
    std::erase_if(chips_, [&name](const auto& old) { return old->name == name; });
    chips_.push_back(std::move(probe));
}

void EdgeSourceWatch::port_closing(const std::string& name) {
    sim::kernel::RaceDetector* races = machine_.kernel_machine().races();
    if (races == nullptr) return;
    for (const auto& probe : chips_) {
        if (probe->name == name)
            races->source_retired(probe->line, static_cast<std::uint16_t>(probe->io + 3));
    }
}

bool EdgeSourceWatch::drives_line(const ChipProbe& probe) const {
    const PlacedChip* placed = machine_.hardware().chip(probe.name);
    if (placed == nullptr) return false;
    PlacedBoard* board = machine_.hardware().board(placed->board);
    if (board == nullptr) return false;
    // A four-port board passes chip k's output when the board register has enable_bit set and also
    // bit k, where k is the chip's index in the board's chip list; for example, the third chip
    // needs 0x04.
    if (auto* four = std::get_if<std::unique_ptr<sim::hw::FourPortBoard>>(&board->device); four && *four) {
        const auto at = std::find(board->chips.begin(), board->chips.end(), probe.name);
        if (at == board->chips.end()) return false;
        const std::uint8_t requests = (*four)->board_register();
        const auto bit = static_cast<std::uint8_t>(1u << (at - board->chips.begin()));
        return (requests & sim::hw::FourPortBoard::enable_bit) && (requests & bit);
    }
    if (auto* card = std::get_if<std::unique_ptr<sim::hw::PcSerialCard>>(&board->device); card && *card)
        return (*card)->interrupt_asserted();
    return false;
}

std::string EdgeSourceWatch::handlers_on(unsigned line) {
    std::vector<std::string> handlers;
    for (const sim::kernel::IrqActionInfo& action : machine_.kernel_machine().interrupts().actions(line)) {
        handlers.push_back(fmt::format(
            "{} for {}", sim::kernel::describe_address(reinterpret_cast<const void*>(action.handler)),
            sim::kernel::describe_address(action.dev_id)));
    }
    return fmt::format("{}", fmt::join(handlers, ", "));
}

void EdgeSourceWatch::rose(const ChipProbe& probe) {
    sim::kernel::Machine& kernel = machine_.kernel_machine();
    sim::kernel::RaceDetector* races = kernel.races();
    if (races == nullptr) return;
    const auto line = static_cast<sim::hw::InterruptLine>(probe.line);
    // Level-triggered lines are ignored: only rises on edge lines are reported.
    if (kernel.interrupt_controller().trigger(line) != sim::hw::Trigger::edge) return;
    // A started port is one its driver serves by then; what rises while the port is being
    // started (or was never opened) is the one a handler run must be seen to look at.
    if (machine_.serial_core().line_started(probe.tty)) return;
    if (!drives_line(probe)) return;
    if (kernel.interrupts().actions(probe.line).empty()) return;
    races->source_rises(probe.line, static_cast<std::uint16_t>(probe.io + 3), probe.described,
                        [this, line = probe.line] { return handlers_on(line); });
}

}  // namespace lab
