/*
 * Carries one Telnet client's bytes to and from a ttyS file of the simulated serial core. Socket
 * input goes through libtelnet: data collects in to_port_, Com Port Control subnegotiations go to
 * control_, and everything libtelnet wants sent collects in outbound_. Each pump moves to_port_
 * into the port's transmit ring, sends modem and line notifications once the option is agreed,
 * reads port input through telnet_send and flushes outbound_ to the socket, with every queue
 * bounded. end logs the reason with the port counters and drops the socket; release_port closes
 * the file, waiting for written data up to the port's closing wait unless told to close now.
 */
#include "tools/serial-lab/serve/client_connection.h"

#include <libtelnet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "drivers/serial/kernel/errors.h"
#include "tools/serial-lab/kernel_errors.h"
#include "tools/serial-lab/tty/pass_through.h"

namespace lab::serve {
namespace {

// What the server agrees to: binary data both ways (every byte value is data), no go-ahead,
// and the Com Port Control Option. Anything else is refused, as Telnet has it.
constexpr std::array<telnet_telopt_t, 4> telnet_options{{
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {com_port_option, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
}};

// How much may wait on each side before the other side stops being read.
constexpr std::size_t to_port_limit = 4096;
constexpr std::size_t outbound_limit = 16 * 1024;
// write_to_port never lets the port's pending output pass this many bytes.
constexpr std::size_t transmit_ring_room = 4095;

}  // namespace

// Lets the unique_ptr free the libtelnet state with telnet_free.
void ClientConnection::TelnetDeleter::operator()(telnet_t* telnet) const { telnet_free(telnet); }

ClientConnection::ClientConnection(Console& console, sim::kernel::SerialCore& core, unsigned line,
                                   Accepted client, sim::kernel::FileHandle file)
    : console_(console),
      core_(core),
      line_(line),
      socket_(std::move(client.socket)),
      peer_(std::move(client.peer)),
      file_(file),
      control_(core, file, line),
      telnet_(telnet_init(telnet_options.data(), &ClientConnection::telnet_event, 0, this)) {
    // telnet_init can return null; the connection then ends at once as an error.
    if (!telnet_) {
        end("cannot set up Telnet for it", true);
        return;
    }
    // The server offers and asks for binary and suppress-go-ahead both ways at once; libtelnet
    // hands these requests back as send events into outbound_, and the flush below puts them on
    // the socket.
    telnet_negotiate(telnet_.get(), TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_.get(), TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_.get(), TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_.get(), TELNET_DO, TELNET_TELOPT_SGA);
    flush_socket();
}

ClientConnection::~ClientConnection() { release_port(true); }

void ClientConnection::telnet_event(telnet_t* /*telnet*/, telnet_event_t* event, void* self) {
    // self is the this pointer given to telnet_init, so libtelnet's C callback reaches the member
    // function.
    static_cast<ClientConnection*>(self)->on_telnet_event(*event);
}

void ClientConnection::on_telnet_event(const telnet_event_t& event) {
    switch (event.type) {
    case TELNET_EV_DATA: {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(event.data.buffer);
        // Client data is bound for the port, and is also counted for the closing message.
        to_port_.insert(to_port_.end(), bytes, bytes + event.data.size);
        bytes_from_client_ += event.data.size;
        break;
    }
    case TELNET_EV_SEND: {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(event.data.buffer);
        outbound_.insert(outbound_.end(), bytes, bytes + event.data.size);
        break;
    }
    case TELNET_EV_WILL:
    case TELNET_EV_DO:
        // Agreement in either direction turns on the modem and line notifications in pump.
        if (event.neg.telopt == com_port_option) com_port_agreed_ = true;
        break;
    case TELNET_EV_SUBNEGOTIATION:
        if (event.sub.telopt == com_port_option) {
            on_subnegotiation(
                std::span(reinterpret_cast<const std::uint8_t*>(event.sub.buffer), event.sub.size));
        } else {
            end(fmt::format("subnegotiation of option {}, which was never agreed", event.sub.telopt), true);
        }
        break;
    case TELNET_EV_ERROR:
        end(fmt::format("Telnet protocol error: {}", event.error.msg), true);
        break;
    default:
        break;
    }
}

void ClientConnection::on_subnegotiation(std::span<const std::uint8_t> bytes) {
    // One telnet_recv buffer can hold several events, and an earlier one may already have ended
    // the connection.
    if (ended_) return;
    auto outcome = control_.handle(bytes);
    if (!outcome) {
        end(outcome.error().message, true);
        return;
    }
    if (outcome->purged) {
        // The server's own buffers are part of what the client asked to throw away.
        if (*outcome->purged != purge_value::receive) to_port_.clear();
    }
    if (!outcome->settings_changed.empty())
        console_.print("ttyS{}: {} set {}\n", line_, peer_, outcome->settings_changed);
    // The client hears the port's own value back; the lab's user hears why.
    if (!outcome->refused.empty()) console_.print("ttyS{}: {} {}\n", line_, peer_, outcome->refused);
    if (!outcome->reply.empty()) send_com_port(outcome->reply);
}

void ClientConnection::send_com_port(std::span<const std::uint8_t> reply) {
    telnet_subnegotiation(telnet_.get(), com_port_option, reinterpret_cast<const char*>(reply.data()),
                          reply.size());
}

void ClientConnection::end(const std::string& reason, bool as_error) {
    // end acts only once; later calls keep the first reason and its log line.
    if (ended_) return;
    ended_ = true;
    std::string line = fmt::format("ttyS{}: {}: {}; connection closed", line_, peer_, reason);
    // When the counters cannot be read, the line goes out without them.
    if (auto counters = core_.get_counters(file_)) {
        line += fmt::format(" (port counters: rx {} tx {} frame {} parity {} overrun {} break {})",
                            counters->rx_chars, counters->tx_chars, counters->frame_errors,
                            counters->parity_errors, counters->overruns, counters->breaks);
    }
    if (as_error) {
        console_.error_line(line);
        // A client that broke the protocol gets what was already answered, and nothing more.
        flush_socket();
    } else {
        console_.print("{}\n", line);
    }
    // Resetting the socket stops flush_socket's loop, and ended_ makes receive and pump return
    // early from now on.
    socket_.reset();
}

void ClientConnection::receive() {
    if (ended_) return;
    std::array<std::uint8_t, 4096> buffer{};
    const Transfer got = receive_some(socket_, buffer);
    if (got.closed) {
        // A closed socket is an ordinary end, logged without error status.
        end(fmt::format("gone after {} bytes in, {} out", bytes_from_client_, bytes_to_client_), false);
        return;
    }
    // telnet_recv may raise several events, any of which can end the connection.
    if (got.bytes > 0) telnet_recv(telnet_.get(), reinterpret_cast<const char*>(buffer.data()), got.bytes);
}

// False once ended, or once 4096 bytes are waiting for the port.
bool ClientConnection::wants_input() const { return !ended_ && to_port_.size() < to_port_limit; }

void ClientConnection::pump() {
    if (ended_) return;
    // Client data goes out first, notifications come before port input read in the same turn, and
    // the socket is flushed last.
    write_to_port();
    if (com_port_agreed_) send_notifications();
    read_from_port();
    flush_socket();
}

void ClientConnection::write_to_port() {
    if (to_port_.empty()) return;
    const auto pending = core_.output_pending(file_);
    // With 4000 bytes pending, room is 95; when the pending count cannot be read, room is 0 and
    // nothing is written.
    const std::size_t room = pending && *pending < transmit_ring_room ? transmit_ring_room - *pending : 0;
    const std::size_t count = std::min(room, to_port_.size());
    if (count == 0) return;
    auto written = core_.write(file_, std::span(to_port_).first(count), std::chrono::nanoseconds(0));
    if (!written) {
        // -again means the ring filled meanwhile, so the bytes wait for the next pump.
        if (written.error().number != -kerr::again) {  // the ring filled meanwhile
            end(fmt::format("the port refused data ({})", describe_kernel_error(written.error().number)),
                true);
        }
        return;
    }
    // The port may take fewer than count bytes; the rest stays at the front of to_port_.
    to_port_.erase(to_port_.begin(), to_port_.begin() + static_cast<std::ptrdiff_t>(*written));
}

void ClientConnection::read_from_port() {
    // Nothing is read while control_ reports the client suspended, or while outbound_ already
    // holds its limit of unsent bytes.
    if (control_.client_suspended() || outbound_.size() - outbound_head_ >= outbound_limit) return;
    const auto available = core_.input_pending(file_);
    if (!available || *available == 0) return;
    // With 10000 bytes unsent in outbound_, room is 6384.
    const std::size_t room = outbound_limit - (outbound_.size() - outbound_head_);
    const std::size_t wanted = std::min(*available, room);
    // A zero time, so that the read returns only what is already there.
    auto got = core_.read(file_, sim::kernel::ReadRequest{wanted, 1, std::chrono::nanoseconds(0)});
    if (!got || got->bytes.empty()) return;
    bytes_to_client_ += got->bytes.size();
    // telnet_send escapes the data and hands it back as a send event, which appends it to
    // outbound_.
    telnet_send(telnet_.get(), reinterpret_cast<const char*>(got->bytes.data()), got->bytes.size());
}

void ClientConnection::send_notifications() {
    if (const auto modem = control_.modem_state_notification()) {
        // The reply code is the command plus server_reply_offset, followed by the state byte.
        const std::array<std::uint8_t, 2> reply{
            static_cast<std::uint8_t>(static_cast<std::uint8_t>(ComPortCommand::notify_modemstate) +
                                      server_reply_offset),
            *modem};
        send_com_port(reply);
    }
    if (const auto line = control_.line_state_notification()) {
        const std::array<std::uint8_t, 2> reply{
            static_cast<std::uint8_t>(static_cast<std::uint8_t>(ComPortCommand::notify_linestate) +
                                      server_reply_offset),
            *line};
        send_com_port(reply);
    }
}

void ClientConnection::flush_socket() {
    // Sends until everything is out, the socket would block, or the socket is gone; after end the
    // socket is no longer valid.
    while (socket_.valid() && outbound_head_ < outbound_.size()) {
        const Transfer put = send_some(socket_, std::span(outbound_).subspan(outbound_head_));
        if (put.closed) {
            // Cleared first, so that end has nothing left to flush.
            outbound_.clear();
            outbound_head_ = 0;
            end(fmt::format("gone after {} bytes in, {} out", bytes_from_client_, bytes_to_client_), false);
            return;
        }
        if (put.would_block) break;
        outbound_head_ += put.bytes;
    }
    // The buffer is emptied once everything is sent; otherwise the sent front is erased only after
    // it passes outbound_limit, so the bytes are not moved on every turn.
    if (outbound_head_ == outbound_.size()) {
        outbound_.clear();
        outbound_head_ = 0;
    } else if (outbound_head_ > outbound_limit) {
        outbound_.erase(outbound_.begin(), outbound_.begin() + static_cast<std::ptrdiff_t>(outbound_head_));
        outbound_head_ = 0;
    }
}

bool ClientConnection::release_port(bool now) {
    if (!file_open_) return true;
    const auto clock_now = std::chrono::steady_clock::now();
    // The deadline is fixed on the first call, and later calls measure against it;
    // closing_wait_none makes it immediate.
    if (!release_deadline_) {
        const auto wait = core_.line_settings(line_).closing_wait_ms;
        release_deadline_ =
            clock_now + std::chrono::milliseconds(wait == sim::kernel::closing_wait_none ? 0 : wait);
    }
    // What the client wrote still goes out on the line in real time; a close that waited for it
    // would run the whole machine ahead of the clock.
    write_to_port();
    const auto pending = core_.output_pending(file_);
    // A pending count that cannot be read counts as sent.
    const bool sent = !pending || (*pending == 0 && to_port_.empty());
    // False tells the caller to try again later; now (as in the destructor) closes at once.
    if (!sent && !now && clock_now < *release_deadline_) return false;
    // Unsent output is thrown away so that the close does not wait for it.
    if (!sent) (void)core_.flush(file_, sim::kernel::FlushQueues::output);
    (void)core_.close(file_, std::chrono::milliseconds(100));
    // Every later call returns true at once.
    file_open_ = false;
    return true;
}

}  // namespace lab::serve
