/*
 * A host end of a serial cable that queues bytes, breaks and idle gaps and sends them one at a
 * time. Each item goes as a LineFrame, either straight to the device through DeviceInput or
 * through a LineSink set by send_through, and done is scheduled at the item's end to start the
 * next one. Frames from the device go to the receiver, which decodes them into characters stamped
 * with the event time. Each modem output reaches the device's matching input only while the path
 * carries its pair: RTS feeds CTS, and DTR feeds DSR, RI and DCD.
 */
#include "sim/hw/line/host_endpoint.h"

#include "sim/hw/logging.h"

namespace sim::hw {

namespace {

Picoseconds bit_for(std::uint32_t baud) {
    if (baud == 0) fatal("a line speed of 0 bit/s");
    // Rounds to the nearest picosecond count by adding half the divisor before dividing.
    return (picoseconds_per_second + baud / 2) / baud;
}

}  // namespace

HostEndpoint::HostEndpoint(EventQueue& events, HostSettings settings)
    : events_(events),
      settings_(settings),
      bit_ps_(bit_for(settings.baud)),
      receiver_(events, CharacterSink::to<&HostEndpoint::character_received>(this)) {
    // The receiver decodes at the same format and bit time the host sends with.
    receiver_.set_format(settings_.format, bit_ps_);
}

void HostEndpoint::character_received(const ReceivedCharacter& c) {
    const CapturedCharacter captured{c.data, c.parity_error, c.framing_error, c.break_condition,
                                     events_.now()};
    received_.push_back(captured);
    if (on_receive_) on_receive_(captured);
}

HostEndpoint::~HostEndpoint() { disconnect(); }

void HostEndpoint::connect(SerialDevice& device) {
    // Releases any earlier device first, lowering its modem inputs.
    disconnect();
    peer_ = &device;
    peer_->attach_line(this);
    // Early frames are joined only on a direct cable, with no sink standing between the two ends.
    if (through_ == nullptr) join_early_ends(static_cast<EarlyFrameEnd&>(*this), *peer_, true);
    for (ModemSignal s : {ModemSignal::cts, ModemSignal::dsr, ModemSignal::ri, ModemSignal::dcd}) {
        // Gives the new device the current state of all four inputs.
        drive_modem_input(s);
    }
    // Anything queued before a device was connected starts now.
    start_next();
}

void HostEndpoint::disconnect() {
    if (!peer_) return;
    SerialDevice* peer = peer_;
    // Cleared before the calls below, so DeviceInput and drive_modem_input no longer forward
    // anything to the departing device.
    peer_ = nullptr;
    join_early_ends(static_cast<EarlyFrameEnd&>(*this), *peer, false);
    peer->attach_line(nullptr);
    for (ModemSignal s : {ModemSignal::cts, ModemSignal::dsr, ModemSignal::ri, ModemSignal::dcd}) {
        peer->set_modem_input(s, false);
    }
    // The device's RTS is forgotten, so with flow control on, bytes wait until a new device
    // asserts RTS.
    peer_rts_ = false;
    peer_dtr_ = false;
}

void HostEndpoint::send_through(LineSink* line) {
    through_ = line;
    // Our pairs as we drive them: what stands in between keeps them to hand back after a drop.
    LineSink& first = line != nullptr ? *line : device_input_;
    first.line_rts(true);
    first.line_dtr(true);
    // Joins the early ends only when the line is direct and parts them when something stands
    // between.
    if (peer_ != nullptr) join_early_ends(static_cast<EarlyFrameEnd&>(*this), *peer_, line == nullptr);
}

void HostEndpoint::DeviceInput::line_frame(const LineFrame& frame) {
    if (host_.peer_ != nullptr) host_.peer_->receive_frame(frame);
}

void HostEndpoint::DeviceInput::line_rts(bool carried) {
    rts_ = carried;
    host_.drive_modem_input(ModemSignal::cts);
}

void HostEndpoint::DeviceInput::line_dtr(bool carried) {
    dtr_ = carried;
    // DTR gates three of the device's inputs.
    for (ModemSignal s : {ModemSignal::dsr, ModemSignal::ri, ModemSignal::dcd}) host_.drive_modem_input(s);
}

void HostEndpoint::drive_modem_input(ModemSignal signal) {
    if (peer_ == nullptr) return;
    // An input is asserted only if the host output is set and the path carries the matching pair.
    peer_->set_modem_input(signal,
                           modem_out_[static_cast<unsigned>(signal)] && device_input_.carries(signal));
}

void HostEndpoint::set_settings(HostSettings settings) {
    bit_ps_ = bit_for(settings.baud);
    settings_ = settings;
    receiver_.set_format(settings_.format, bit_ps_);
}

void HostEndpoint::enqueue(const Item& item) {
    // Items are never erased one by one; once every queued item has been sent, the queue is
    // emptied and head_ restarts at zero.
    if (head_ > 0 && head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
    }
    queue_.push_back(item);
    start_next();
}

void HostEndpoint::send(std::span<const std::uint8_t> bytes) {
    if (head_ > 0 && head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
    }
    queue_.reserve(queue_.size() + bytes.size());
    for (std::uint8_t b : bytes) queue_.push_back(Item{Item::Kind::byte, b, FrameFault::none, {}});
    start_next();
}

void HostEndpoint::send(std::string_view text) {
    send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void HostEndpoint::send_byte(std::uint8_t byte, FrameFault fault) {
    enqueue(Item{Item::Kind::byte, byte, fault, {}});
}

void HostEndpoint::send_break(Duration length) {
    enqueue(Item{Item::Kind::brk, 0, FrameFault::none, length});
}

void HostEndpoint::send_idle(Duration length) {
    enqueue(Item{Item::Kind::idle, 0, FrameFault::none, length});
}

void HostEndpoint::set_flow_control(bool honour_rts) {
    flow_control_ = honour_rts;
    start_next();
}

void HostEndpoint::set_modem_output(ModemSignal signal, bool asserted) {
    modem_out_[static_cast<unsigned>(signal)] = asserted;
    drive_modem_input(signal);
}

void HostEndpoint::start_next() {
    if (busy_ || !peer_ || head_ == queue_.size()) return;
    const Item& item = queue_[head_];
    // Flow control holds only bytes, since breaks and idle gaps go regardless of RTS. head_ is
    // left unchanged, so the same byte is tried again on the next start_next.
    if (item.kind == Item::Kind::byte && flow_control_ && !peer_rts_) return;
    ++head_;
    const Picoseconds now = to_picoseconds(events_.now());
    LineSink& line = through_ != nullptr ? *through_ : device_input_;
    Picoseconds end = now;
    switch (item.kind) {
    case Item::Kind::byte: {
        const LineFrame frame = make_frame(item.byte, settings_.format, bit_ps_, now, item.fault);
        line.line_frame(frame);
        end = frame.end();
        break;
    }
    case Item::Kind::brk: {
        // The duration's count is scaled by 1000 into picoseconds.
        const Picoseconds length = static_cast<Picoseconds>(item.length.count()) * 1000;
        line.line_frame(make_break(now, length));
        // The line stays busy for the break plus two bit times before the next item starts.
        end = now + length + 2 * bit_ps_;
        break;
    }
    case Item::Kind::idle:
        // An idle gap sends nothing; it only delays the next item.
        end = now + static_cast<Picoseconds>(item.length.count()) * 1000;
        break;
    }
    busy_ = true;
    // Rounding up keeps done from firing before the item ends.
    event_.schedule_at(ceil_to_time(end), EventCall::to<&HostEndpoint::done>(this));
}

void HostEndpoint::done() {
    busy_ = false;
    start_next();
}

void HostEndpoint::line_frame(const LineFrame& frame) {
    if (log_frames_) frames_.push_back(frame);
    receiver_.frame_arrived(frame);
}

void HostEndpoint::line_rts(bool asserted) {
    peer_rts_ = asserted;
    // A rising RTS can release a byte that flow control was holding.
    start_next();
}

void HostEndpoint::line_dtr(bool asserted) { peer_dtr_ = asserted; }

std::vector<std::uint8_t> HostEndpoint::received_bytes() const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(received_.size());
    for (const CapturedCharacter& c : received_) bytes.push_back(c.data);
    return bytes;
}

void HostEndpoint::clear_received() {
    received_.clear();
    // Clears the frame log along with the captured characters.
    frames_.clear();
}

}  // namespace sim::hw
