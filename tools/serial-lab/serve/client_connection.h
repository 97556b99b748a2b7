// One client of the port server: its socket, its Telnet state (libtelnet), the ttyS file opened
// for it, and the data on its way in both directions. Everything it does is without blocking;
// the server's loop calls it when its socket is ready and after each stretch of machine time.
//
// Backpressure runs end to end: what the client sends waits in a small buffer (and then in
// TCP) while the port's transmit ring is full, and while the client does not take what the port
// received (or asked for a pause with FLOWCONTROL-SUSPEND), the port is not read, so its tty
// fills and throttles the line as the settings say.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/kernel/serial_core/serial_core.h"
#include "tools/serial-lab/console.h"
#include "tools/serial-lab/serve/port_control.h"
#include "tools/serial-lab/serve/tcp_socket.h"

struct telnet_t;
union telnet_event_t;

namespace lab::serve {

class ClientConnection {
public:
    ClientConnection(Console& console, sim::kernel::SerialCore& core, unsigned line, Accepted client,
                     sim::kernel::FileHandle file);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    int socket() const { return socket_.get(); }
    unsigned line() const { return line_; }
    const std::string& peer() const { return peer_; }

    // Reads what the client sent (the socket was readable).
    void receive();
    // Moves data between the client and the port, sends notifications, writes to the socket.
    void pump();
    // Whether the server should wait for the socket to be readable / writable.
    bool wants_input() const;
    bool wants_output() const { return outbound_.size() > outbound_head_; }

    // The connection is over (the client left, or broke the protocol); the port may still be
    // sending what the client wrote.
    bool ended() const { return ended_; }
    // Closes the ttyS file once the port has sent what the client wrote, or at once when
    // `now` says so or the line's closing wait has passed; true once the file is closed.
    bool release_port(bool now);

    std::size_t bytes_from_client() const { return bytes_from_client_; }
    std::size_t bytes_to_client() const { return bytes_to_client_; }

private:
    static void telnet_event(telnet_t* telnet, telnet_event_t* event, void* self);
    void on_telnet_event(const telnet_event_t& event);
    void on_subnegotiation(std::span<const std::uint8_t> bytes);
    void end(const std::string& reason, bool as_error);
    void send_com_port(std::span<const std::uint8_t> reply);
    void write_to_port();
    void read_from_port();
    void send_notifications();
    void flush_socket();

    Console& console_;
    sim::kernel::SerialCore& core_;
    unsigned line_;
    Descriptor socket_;
    std::string peer_;
    sim::kernel::FileHandle file_;
    bool file_open_ = true;
    PortControl control_;
    struct TelnetDeleter {
        void operator()(telnet_t* telnet) const;
    };
    std::unique_ptr<telnet_t, TelnetDeleter> telnet_;
    bool com_port_agreed_ = false;
    std::vector<std::uint8_t> to_port_;   // from the client, not yet taken by the port
    std::vector<std::uint8_t> outbound_;  // Telnet-encoded, not yet taken by the socket
    std::size_t outbound_head_ = 0;
    bool ended_ = false;
    std::optional<std::chrono::steady_clock::time_point> release_deadline_;
    std::size_t bytes_from_client_ = 0;
    std::size_t bytes_to_client_ = 0;
};

}  // namespace lab::serve
