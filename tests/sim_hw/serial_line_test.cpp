// Chips and hosts joined by cables: bulk transfer at line rate, receivers set differently from
// their senders, breaks and deliberate errors.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/hw/line/host_endpoint.h"
#include "sim/hw/line/loopback_plug.h"
#include "sim/hw/line/null_modem.h"
#include "sim/hw/uart/uart_chip.h"
#include "tests/sim_hw/sim_fixture.h"

namespace sim::hw {
namespace {

using namespace test;

// Fills `n` bytes from a linear congruential step and keeps bits 16..23 of each state. The low
// bits of such a generator repeat quickly. Different seeds (1 and 2 below) give different streams,
// so a byte that crossed in the wrong direction would not compare equal.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return v;
}

// What a polling driver does with one chip: drain the receiver, top up the transmit FIFO.
struct Pump {
    // The chip being serviced, held by reference; the chip must outlive the pump.
    UartChip& chip;
    // Bytes still to send, held by reference; `sent` indexes the next one.
    const std::vector<std::uint8_t>& out;
    std::size_t sent = 0;
    std::vector<std::uint8_t> in;
    // Characters whose LSR showed any of bits 1..4 (overrun, parity, framing, break) when they
    // reached the head of the receiver.
    unsigned errors = 0;

    void service() {
        // Drains while LSR bit 0 (data ready) is set. LSR is read again after every RBR read, so
        // the error bits checked belong to the character about to be taken.
        for (std::uint8_t lsr = chip.read(5); lsr & 0x01; lsr = chip.read(5)) {
            if (lsr & 0x1e) ++errors;
            in.push_back(chip.read(0));
        }
        // Refills only when LSR bit 5 says the transmit holding side is empty, then writes at most
        // 16 bytes, the 16550A FIFO depth, so nothing is written past a full FIFO.
        if ((chip.read(5) & 0x20) && sent < out.size()) {
            for (unsigned i = 0; i < 16 && sent < out.size(); ++i) chip.write(0, out[sent++]);
        }
    }
};

// Two 16550As on a null-modem cable at 115200 with the framing in `lcr`, each sending `size`
// bytes of its own pattern to the other from the queue's present instant on.
struct Exchange {
    bool finished = false;  // false: the line went quiet before everything arrived
    // Virtual seconds from the queue's instant at the start until the last byte arrived on either
    // side.
    double seconds = 0;
    unsigned errors = 0;
    // True only if each side got exactly the other's pattern, in order.
    bool intact = false;
};

// The chips and cable live on this function's stack, so they are gone before the caller sees the
// result; only the numbers come back.
Exchange exchange_both_ways(EventQueue& events, std::uint8_t lcr, std::size_t size) {
    UartChip a(events, UartModel::ns16550a);
    UartChip b(events, UartModel::ns16550a);
    NullModemCable cable(a, b);
    for (UartChip* c : {&a, &b}) {
        program_line(*c, 1, lcr);
        // FCR 0x07 enables the FIFOs and clears both of them.
        c->write(2, 0x07);
    }
    const auto a_to_b = pattern(size, 1);
    const auto b_to_a = pattern(size, 2);
    // Aggregate initialisation: the reference members bind to the chip and its pattern, and the
    // counters start at zero.
    Pump pa{a, a_to_b, 0, {}, 0}, pb{b, b_to_a, 0, {}, 0};
    const TimePoint start = events.now();
    Exchange result;
    // The first fill must happen before running the queue, since until a byte is written nothing
    // on the line is scheduled.
    pa.service();
    pb.service();
    while (pa.in.size() < b_to_a.size() || pb.in.size() < a_to_b.size()) {
        // An empty queue with bytes still missing means the line went quiet. The result goes back
        // with `finished` false and the rest at their defaults.
        if (!events.run_next()) return result;
        pa.service();
        pb.service();
    }
    result.finished = true;
    // Converts the queue's duration into floating-point seconds.
    result.seconds = std::chrono::duration<double>(events.now() - start).count();
    result.errors = pa.errors + pb.errors;
    result.intact = pb.in == a_to_b && pa.in == b_to_a;
    return result;
}

// Both chips send at once, so the run should take about one direction's time. 64 KiB at ten bits a
// character and 115200 bit/s comes to 655360 / 115200 ≈ 5.689 s, and the run must land within 0.1%
// above that.
TEST(NullModem, MovesSixtyFourKilobytesBothWaysAtLineRate) {
    EventQueue events;
    const Exchange exchange = exchange_both_ways(events, 0x03, 64 * 1024);
    ASSERT_TRUE(exchange.finished) << "the line went quiet";
    const double line_rate = 64.0 * 1024 * 10 / 115200;  // ten bits a character
    EXPECT_GE(exchange.seconds, line_rate);
    EXPECT_LE(exchange.seconds, line_rate * 1.001);
    EXPECT_EQ(exchange.errors, 0u);
    EXPECT_TRUE(exchange.intact);
}

// Virtual time runs for centuries; the line's bit arithmetic must not give out before it does
// (picoseconds since power-on pass 64 bits after 106 days).
class LongUptime : public ::testing::TestWithParam<Duration> {};

TEST_P(LongUptime, CharactersStillCrossTheCableIntact) {
    EventQueue events;
    // Moves the queue's clock to the chosen uptime before any chip exists, so the whole exchange
    // happens at that far-off instant.
    events.advance_to(TimePoint{GetParam()});
    const Exchange exchange = exchange_both_ways(events, 0x1b, 512);  // 8E1
    ASSERT_TRUE(exchange.finished) << "the line went quiet";
    // 8E1 is eleven bits a character: 512 × 11 / 115200 ≈ 48.9 ms, with 1% slack.
    EXPECT_LE(exchange.seconds, 512.0 * 11 / 115200 * 1.01);
    EXPECT_EQ(exchange.errors, 0u);
    EXPECT_TRUE(exchange.intact);
}

// A day as 24 hours, in the queue's Duration. For 150 years this is 1,314,000 hours, well inside
// the range.
constexpr Duration days(std::int64_t n) { return std::chrono::hours(24 * n); }

INSTANTIATE_TEST_SUITE_P(
    Uptimes, LongUptime,
    ::testing::Values(days(106), days(107), days(365 * 150), end_of_time.time_since_epoch() - days(1)),
    [](const ::testing::TestParamInfo<Duration>& info) {
        // Turns the parameter back into whole days for the test name, e.g. "106_days". This keeps
        // the generated names distinct.
        return std::to_string(std::chrono::duration_cast<std::chrono::hours>(info.param).count() / 24) +
               "_days";
    });

TEST(NullModem, CrossesModemLines) {
    EventQueue events;
    UartChip a(events, UartModel::ns16550a);
    UartChip b(events, UartModel::ns16550a);
    NullModemCable cable(a, b);
    // Reading MSR first clears any change bits left from construction and the cable, so the checks
    // below see only what RTS and DTR cause.
    b.read(6);
    a.write(4, 0x02);  // RTS
    // 0x10 is CTS and 0x01 its change bit, DCTS.
    EXPECT_EQ(b.read(6), 0x11) << "CTS with its change bit";
    a.write(4, 0x01);  // DTR, RTS off
    // 0xa0 is DSR and DCD. The change bits are DCTS for CTS dropping (0x01), DDSR (0x02) and DDCD
    // (0x08).
    EXPECT_EQ(b.read(6), 0xa0 | 0x01 | 0x02 | 0x08) << "DSR and DCD up, CTS down";
    // Chip b drives no outputs, so a's inputs stay inactive.
    EXPECT_EQ(a.read(6) & 0xf0, 0x00);
}

// What a chip puts on TXD, stretch by stretch.
struct TxdRecorder final : LineSink {
    std::vector<LineFrame> frames;
    void line_frame(const LineFrame& frame) override { frames.push_back(frame); }
    void line_rts(bool) override {}
    void line_dtr(bool) override {}
    // The line is at space when the last recorded stretch ends low. With nothing recorded it
    // counts as not held, the mark state.
    bool held_at_space() const { return !frames.empty() && !frames.back().tail_level; }
};

// A line put on TXD finds it as the chip drives it now: at space during a break, at mark once
// the break has ended, by LCR or by a reset.
TEST(ChipTxd, ALineAttachedLaterFindsABreakOnlyWhileTheChipHoldsOne) {
    struct Case {
        const char* name;
        void (*end_break)(UartChip& chip);
        bool at_space;
    };
    // Each case ends the break a different way: not at all, by clearing the LCR break bit, or by
    // resetting the chip.
    const Case cases[] = {
        {"during the break", [](UartChip&) {}, true},
        {"after LCR ended it", [](UartChip& chip) { chip.write(3, 0x03); }, false},
        {"after a reset ended it", [](UartChip& chip) { chip.reset(); }, false},
    };
    for (const Case& c : cases) {
        // Every case gets its own queue and chip, so one case's state cannot leak into the next.
        EventQueue events;
        UartChip chip(events, UartModel::ns16550a);
        chip.write(3, 0x03 | 0x40);  // 8N1, break on
        ASSERT_TRUE(chip.break_active()) << c.name;
        c.end_break(chip);
        TxdRecorder line;
        // The recorder is attached only after the break has started or ended, so what it sees is
        // how the chip reports TXD's present level to a newly attached line.
        chip.attach_line(&line);
        EXPECT_EQ(line.held_at_space(), c.at_space) << c.name;
    }
}

TEST(LoopbackPlug, ChipHearsItsOwnBytesAndBreaksOnTheLine) {
    EventQueue events;
    UartChip chip(events, UartModel::ns16550a);
    LoopbackPlug plug(chip);
    // Divisor 12 gives 9600 bit/s. LCR 0x1a selects seven data bits with even parity, one stop
    // bit.
    program_line(chip, 12, 0x1a);  // 9600 bit/s 7E1
    chip.write(2, 0x07);
    ASSERT_EQ(chip.read(4) & 0x10, 0) << "not the chip's own loopback mode";
    // 0x7f is the largest value that fits in seven data bits, so every character survives a 7-bit
    // frame.
    const std::string text = "loop\x7f";
    for (char c : text) chip.write(0, static_cast<std::uint8_t>(c));
    std::string got;
    ASSERT_TRUE(run_until(events, [&] {
        for (std::uint8_t lsr = chip.read(5); lsr & 0x01; lsr = chip.read(5)) {
            EXPECT_EQ(lsr & 0x1e, 0) << "clean at matching settings";
            got.push_back(static_cast<char>(chip.read(0)));
        }
        return got.size() == text.size();
    }));
    EXPECT_EQ(got, text);
    // At 9600 7E1 a character takes about 1.04 ms, so a 5 ms break covers several character times.
    chip.write(3, 0x1a | 0x40);  // break on
    events.advance_to(events.now() + std::chrono::milliseconds(5));
    chip.write(3, 0x1a);
    events.advance_to(events.now() + std::chrono::milliseconds(5));
    // 0x11 is data ready plus break indication.
    EXPECT_EQ(chip.read(5) & 0x11, 0x11) << "a break indication with its zero character";
}

TEST(LoopbackPlug, RtsComesBackAsCtsAndDtrAsDsrAndDcdButNeverRi) {
    EventQueue events;
    UartChip chip(events, UartModel::ns16550a);
    // Held by pointer so the plug can be destroyed mid-test with `plug.reset()`.
    auto plug = std::make_unique<LoopbackPlug>(chip);
    chip.read(6);
    chip.write(4, 0x02);  // RTS
    EXPECT_EQ(chip.read(6), 0x11) << "CTS with its change bit";
    chip.write(4, 0x01);  // DTR, RTS off
    EXPECT_EQ(chip.read(6), 0xa0 | 0x01 | 0x02 | 0x08) << "DSR and DCD up, CTS down, RI open";
    plug.reset();
    // Only the upper nibble, the line levels, is checked. The change bits from the unplugging are
    // left unchecked.
    EXPECT_EQ(chip.read(6) & 0xf0, 0x00) << "unplugged, the inputs float inactive";
}

enum class Outcome { clean, parity_errors, garbage };

struct Mismatch {
    const char* name;
    HostSettings sender;
    std::uint8_t receiver_lcr;
    std::uint16_t receiver_divisor;
    Outcome outcome;
};

void PrintTo(const Mismatch& m, std::ostream* os) { *os << m.name; }

class LineMismatch : public ::testing::TestWithParam<Mismatch> {};

TEST_P(LineMismatch, ReceiverSeesWhatHardwareWould) {
    const Mismatch& m = GetParam();
    EventQueue events;
    UartChip chip(events, UartModel::ns16550a);
    HostEndpoint host(events, m.sender);
    host.connect(chip);
    program_line(chip, m.receiver_divisor, m.receiver_lcr);
    chip.write(2, 0x07);
    const std::string text = "The quick brown fox jumps over the lazy dog 0123456789";
    host.send(text);
    unsigned errors = 0, parity_errors = 0;
    std::string got;
    // Errors are counted from LSR bits 2 and 3 (parity and framing). A character counts as a
    // parity error only when parity alone is set.
    ASSERT_TRUE(run_until(events, [&] {
        for (std::uint8_t lsr = chip.read(5); lsr & 0x01; lsr = chip.read(5)) {
            if (lsr & 0x0c) ++errors;
            if ((lsr & 0x0c) == 0x04) ++parity_errors;
            got.push_back(static_cast<char>(chip.read(0)));
        }
        // Stops only when the host has finished sending, the chip's transmitter is idle and no
        // events remain. The whole text has then been through the receiver, however garbled.
        return !host.transmitting() && !chip.transmitter_busy() && events.pending_count() == 0;
    }));
    switch (m.outcome) {
    case Outcome::clean:
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(got, text);
        break;
    case Outcome::parity_errors:
        // The data bits are where the receiver expects them; only the parity disagrees.
        EXPECT_EQ(parity_errors, text.size());
        EXPECT_EQ(got, text);
        break;
    case Outcome::garbage:
        EXPECT_GT(errors, 0u);
        EXPECT_NE(got, text);
        break;
    }
    // The host is disconnected before it and the chip go out of scope.
    host.disconnect();
}

constexpr LineFormat f8e1{8, Parity::even, 2};
constexpr LineFormat f8o1{8, Parity::odd, 2};
constexpr LineFormat f7n1{7, Parity::none, 2};

INSTANTIATE_TEST_SUITE_P(
    Cases, LineMismatch,
    ::testing::Values(Mismatch{"same", {115200, format_8n1}, 0x03, 1, Outcome::clean},
                      Mismatch{"two_percent_fast", {117500, format_8n1}, 0x03, 1, Outcome::clean},
                      Mismatch{"two_percent_slow", {112900, format_8n1}, 0x03, 1, Outcome::clean},
                      Mismatch{"seven_percent_fast", {123300, format_8n1}, 0x03, 1, Outcome::garbage},
                      Mismatch{"sender_slower", {9600, format_8n1}, 0x03, 1, Outcome::garbage},
                      Mismatch{"sender_faster", {115200, format_8n1}, 0x03, 12, Outcome::garbage},
                      Mismatch{"even_into_odd", {115200, f8e1}, 0x0b, 1, Outcome::parity_errors},
                      Mismatch{"odd_into_even", {115200, f8o1}, 0x1b, 1, Outcome::parity_errors},
                      Mismatch{"even_matches", {115200, f8e1}, 0x1b, 1, Outcome::clean},
                      Mismatch{"none_into_parity", {115200, format_8n1}, 0x1b, 1, Outcome::garbage},
                      Mismatch{"seven_into_eight", {115200, f7n1}, 0x03, 1, Outcome::garbage}),
    [](const ::testing::TestParamInfo<Mismatch>& info) { return std::string(info.param.name); });

// Both ends at 9600 8N1; the sender moves to 1200 and sends one character, and the receiver
// moves to 1200 `after` its start edge. Until the middle of the start bit the receiver has only
// counted sample clocks, and counts the rest at the new rate: the character arrives clean. Past
// that middle it was sampled at 9600 and is lost.
struct RateChange {
    const char* name;
    Duration after;
    bool clean;
};

void PrintTo(const RateChange& r, std::ostream* os) { *os << r.name; }

// What the receiver holds, each character with the error bits LSR gave it: LSR << 8 | RBR.
std::vector<std::uint16_t> drain_with_errors(UartChip& receiver) {
    // Error bits sit in the upper byte. A clean 'x' is 0x0078 and 'x' with a framing error 0x0878,
    // so comparing with {'x'} passes only for one character received clean.
    std::vector<std::uint16_t> taken;
    for (std::uint8_t lsr = receiver.read(5); lsr & 0x01; lsr = receiver.read(5))
        taken.push_back(static_cast<std::uint16_t>((lsr & 0x1e) << 8 | receiver.read(0)));
    return taken;
}

class ReceiverRateChange : public ::testing::TestWithParam<RateChange> {};

TEST_P(ReceiverRateChange, DuringTheStartBitTakesTheCharacterAtTheNewRate) {
    const RateChange& r = GetParam();
    EventQueue events;
    UartChip sender(events, UartModel::ns16550a);
    UartChip receiver(events, UartModel::ns16550a);
    NullModemCable cable(sender, receiver);
    for (UartChip* c : {&sender, &receiver}) {
        program_line(*c, 12, 0x03);
        c->write(2, 0x07);
    }
    // Lets the line settle idle at 9600 before anything is sent.
    run_for(events, 10ms);
    // Divisor 96 gives 1200 bit/s. The sender switches before the write, so the whole character
    // goes out at 1200.
    program_line(sender, 96, 0x03);
    sender.write(0, 'x');
    run_for(events, r.after);
    program_line(receiver, 96, 0x03);
    // At 1200 bit/s a ten-bit character takes about 8.3 ms, well inside 20 ms.
    run_for(events, 20ms);
    const std::vector<std::uint16_t> taken = drain_with_errors(receiver);
    if (r.clean)
        EXPECT_EQ(taken, std::vector<std::uint16_t>{'x'});
    else
        EXPECT_NE(taken, std::vector<std::uint16_t>{'x'});
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiverRateChange,
                         ::testing::Values(RateChange{"at_the_edge", 0us, true},
                                           RateChange{"a_microsecond_in", 1us, true},
                                           RateChange{"just_before_the_start_bits_middle", 50us, true},
                                           RateChange{"past_the_start_bits_middle", 60us, false}),
                         [](const ::testing::TestParamInfo<RateChange>& info) {
                             return std::string(info.param.name);
                         });

// Both ends at 9600 8N1 and the character begun at 9600; the receiver moves to 1200 `after` its
// start edge. Until the middle of the start bit it is counted at the new rate (and comes out
// garbled); past that middle it keeps 9600 and arrives clean. The same whether the receiver knew
// the character whole when it began or samples it, so with the accelerator on and off.
class ReceiverRateChangeUnderWay : public ::testing::TestWithParam<RateChange> {};

TEST_P(ReceiverRateChangeUnderWay, FollowsTheNewRateOnlyBeforeTheStartBitsMiddle) {
    const RateChange& r = GetParam();
    for (const Acceleration acceleration : {Acceleration::on, Acceleration::off}) {
        EventQueue events;
        UartChip sender(events, UartModel::ns16550a);
        UartChip receiver(events, UartModel::ns16550a);
        for (UartChip* c : {&sender, &receiver}) {
            c->set_acceleration(acceleration);
            program_line(*c, 12, 0x03);
            c->write(2, 0x07);
        }
        // Each acceleration setting gets a fresh queue and chips. The cable joins them only once
        // both are programmed.
        NullModemCable cable(sender, receiver);
        run_for(events, 10ms);
        sender.write(0, 'x');
        run_for(events, r.after);
        program_line(receiver, 96, 0x03);
        run_for(events, 20ms);
        const std::vector<std::uint16_t> taken = drain_with_errors(receiver);
        const bool accelerated = acceleration == Acceleration::on;
        if (r.clean)
            EXPECT_EQ(taken, std::vector<std::uint16_t>{'x'}) << "accelerated " << accelerated;
        else
            EXPECT_NE(taken, std::vector<std::uint16_t>{'x'}) << "accelerated " << accelerated;
    }
}

// The outcomes are the opposite of the previous suite, since here the character began at 9600.
INSTANTIATE_TEST_SUITE_P(Cases, ReceiverRateChangeUnderWay,
                         ::testing::Values(RateChange{"at_the_edge", 0us, false},
                                           RateChange{"just_before_the_start_bits_middle", 50us, false},
                                           RateChange{"past_the_start_bits_middle", 60us, true}),
                         [](const ::testing::TestParamInfo<RateChange>& info) {
                             return std::string(info.param.name);
                         });

class HostLine : public ::testing::Test {
protected:
    void SetUp() override {
        host.connect(chip);
        // Divisor 1 and 8E1 match the host's 115200 8E1 settings.
        program_line(chip, 1, 0x1b);  // 8E1
        chip.write(2, 0x07);
    }
    void TearDown() override { host.disconnect(); }

    // Declared before the chip and the host, which both take the queue by reference, so members
    // are constructed in an order where it already exists.
    EventQueue events;
    UartChip chip{events, UartModel::ns16550a};
    HostEndpoint host{events, HostSettings{115200, f8e1}};
};

TEST_F(HostLine, BreakArrivesAsOneZeroCharacterWithBreakIndication) {
    // At 115200 a 10 ms break spans about a hundred character times, yet it must give just one
    // character.
    host.send_break(10ms);
    host.send_byte('k');
    run_for(events, 12ms);
    // 0x19 is data ready, framing error and break indication.
    EXPECT_EQ(chip.read(5) & 0x1f, 0x19) << "DR, FE and BI";
    EXPECT_EQ(chip.read(0), 0x00);
    EXPECT_EQ(chip.read(5) & 0x1f, 0x01) << "then 'k', clean";
    EXPECT_EQ(chip.read(0), 'k');
    EXPECT_EQ(chip.read(5) & 0x01, 0x00) << "only one character for the whole break";
}

TEST_F(HostLine, BreakIndicationComesOneCharacterTimeIntoTheBreak) {
    // IER bit 2 enables the receiver line status interrupt.
    chip.write(1, 0x04);
    host.send_break(100ms);
    // One 8E1 character at 115200 is eleven bits, about 95.5 µs; a microsecond more puts the run
    // just past the point where break is recognised.
    run_for(events, chip.character_time() + 1us);
    // IIR 0x06 in the low nibble is the receiver line status interrupt.
    EXPECT_EQ(chip.read(2) & 0x0f, 0x06);
    EXPECT_EQ(chip.read(5) & 0x10, 0x10);
}

TEST_F(HostLine, DeliberateErrorsAffectOnlyTheirCharacter) {
    host.send_byte('p', FrameFault::parity);
    host.send_byte('f', FrameFault::framing);
    host.send_byte('o');
    run_for(events, 1ms);
    // Masking LSR with 0x0d keeps data ready, parity error (0x04) and framing error (0x08), so
    // each character shows only its own fault.
    EXPECT_EQ(chip.read(5) & 0x0d, 0x05);
    EXPECT_EQ(chip.read(0), 'p');
    EXPECT_EQ(chip.read(5) & 0x0d, 0x09);
    EXPECT_EQ(chip.read(0), 'f');
    EXPECT_EQ(chip.read(5) & 0x0d, 0x01);
    EXPECT_EQ(chip.read(0), 'o');
    // With no faulty character left, bit 7 is clear.
    EXPECT_EQ(chip.read(5) & 0x80, 0x00);
}

TEST_F(HostLine, ErrorInFifoShowsInLsrBit7UntilRead) {
    host.send_byte('a');
    host.send_byte('b', FrameFault::parity);
    run_for(events, 1ms);
    // 'a' at the head is clean, but 'b' behind it carries a parity error, so bit 7 is set while
    // the error bits for 'a' are clear.
    EXPECT_EQ(chip.read(5) & 0x85, 0x81) << "bit 7: an error further down the FIFO";
    chip.read(0);
    EXPECT_EQ(chip.read(5) & 0x85, 0x85);
    // Reading LSR once clears the error bits and bit 7, although 'b' still waits in RBR.
    EXPECT_EQ(chip.read(5) & 0x85, 0x01) << "read once, the error bits are gone";
}

TEST_F(HostLine, ChipBreakAndFramingReachTheHost) {
    host.set_frame_log(true);
    chip.write(0, 0x55);
    run_for(events, 1ms);
    ASSERT_EQ(host.received().size(), 1u);
    EXPECT_EQ(host.received()[0].data, 0x55);
    EXPECT_FALSE(host.received()[0].parity_error);
    ASSERT_EQ(host.frames().size(), 1u);
    // 0x55 framed as 8E1 must reach the host as eleven bit slots.
    EXPECT_EQ(host.frames()[0].slots, 11u) << "start, eight data, parity, stop";
    chip.write(3, 0x1b | 0x40);
    run_for(events, 5ms);
    chip.write(3, 0x1b);
    run_for(events, 1ms);
    ASSERT_EQ(host.received().size(), 2u);
    EXPECT_TRUE(host.received()[1].break_condition);
}

TEST_F(HostLine, HostHonoursRtsWhenAskedTo) {
    host.set_flow_control(true);
    host.send("abc");
    run_for(events, 1ms);
    // With flow control on, the host waits for the chip's RTS, MCR bit 1, so nothing arrives yet.
    EXPECT_EQ(chip.rx_level(), 0u);
    chip.write(4, 0x02);
    run_for(events, 1ms);
    // Three 8E1 characters at 115200 take about 0.29 ms, inside the 1 ms run.
    EXPECT_EQ(chip.rx_level(), 3u);
}

}  // namespace
}  // namespace sim::hw
