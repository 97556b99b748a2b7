// A line damaged on purpose: the error model's statistics, the same damage from the same seed,
// and what a receiving UART's own sampling makes of pulses, delays and a dropped sender.
#include "sim/hw/line/impairment.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/hw/line/early_frames.h"
#include "sim/hw/line/host_endpoint.h"
#include "sim/hw/line/null_modem.h"
#include "sim/hw/uart/uart_chip.h"
#include "tests/sim_hw/sim_fixture.h"

namespace sim::hw {
namespace {

using namespace test;

constexpr std::uint8_t lsr_data_ready = 0x01;
constexpr std::uint8_t lsr_errors = 0x1e;  // overrun, parity, framing, break
constexpr std::uint8_t lsr_parity_error = 0x04;
constexpr std::uint8_t msr_cts = 0x10, msr_dsr = 0x20, msr_ri = 0x40, msr_dcd = 0x80;
constexpr std::uint8_t mcr_dtr = 0x01, mcr_rts = 0x02;

// A stretch's levels as they left the sender and as they reached the far end.
struct Recorder final : LineSink {
    std::vector<LineFrame> frames;
    void line_frame(const LineFrame& frame) override { frames.push_back(frame); }
    void line_rts(bool) override {}
    void line_dtr(bool) override {}
};

struct ErrorCase {
    std::string name;
    double rate;
    double burst;
    std::uint64_t seed;
};

class BitErrorStatistics : public ::testing::TestWithParam<ErrorCase> {};

// Two million bits through the line, ten-slot characters: the count of flipped slots lies
// within three standard deviations of what the rate gives, and a burst lasts `burst` bits on
// average.
TEST_P(BitErrorStatistics, FlipsAtTheRateAndInBurstsOfTheMeanLength) {
    const ErrorCase& c = GetParam();
    EventQueue events;
    Recorder far;
    ImpairmentSettings settings;
    settings.bit_error_rate = c.rate;
    settings.mean_burst = c.burst;
    settings.seed = c.seed;
    ImpairedLine line(events, far, settings);
    constexpr std::size_t characters = 200'000;
    constexpr Picoseconds bit = 8'680'556;
    std::uint64_t flipped_seen = 0;
    for (std::size_t i = 0; i < characters; ++i) {
        const LineFrame sent =
            make_frame(static_cast<std::uint8_t>(i), format_8n1, bit, to_picoseconds(events.now()));
        line.line_frame(sent);
        ASSERT_EQ(far.frames.size(), 1u);
        flipped_seen +=
            static_cast<unsigned>(std::popcount(static_cast<unsigned>(far.frames[0].levels ^ sent.levels)));
        far.frames.clear();
        run_for(events, std::chrono::microseconds(87));
    }
    const ImpairmentCounters& counters = line.counters();
    const double bits = static_cast<double>(characters * 10);
    EXPECT_EQ(counters.bits, characters * 10);
    EXPECT_EQ(counters.bits_flipped, flipped_seen) << "the counters show what reached the wire";
    const double expected = bits * c.rate;
    if (c.burst <= 1) {
        const double sigma = std::sqrt(bits * c.rate * (1 - c.rate));
        EXPECT_NEAR(static_cast<double>(counters.bits_flipped), expected, 3 * sigma);
    } else {
        ASSERT_GT(counters.bursts, 100u);
        const double mean_burst =
            static_cast<double>(counters.bits_flipped) / static_cast<double>(counters.bursts);
        EXPECT_NEAR(mean_burst, c.burst, c.burst * 0.10);
        // Bursts come a few hundred at a time: the rate holds to within a fifth.
        EXPECT_NEAR(static_cast<double>(counters.bits_flipped), expected, expected * 0.2);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, BitErrorStatistics,
                         ::testing::Values(ErrorCase{"independent_seed1", 1e-3, 0, 1},
                                           ErrorCase{"independent_seed7", 1e-3, 0, 7},
                                           ErrorCase{"rare", 1e-5, 0, 3},
                                           ErrorCase{"bursts_of_8", 1e-3, 8, 1},
                                           ErrorCase{"bursts_of_3", 1e-2, 3, 5}),
                         [](const auto& info) { return info.param.name; });

TEST(BitErrorModel, NoRateFlipsNothingAndRateOneFlipsEverything) {
    ImpairmentCounters counters;
    BitErrorModel none(0, 0, 1);
    BitErrorModel all(1, 0, 1);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(none.next_flips(10, counters), 0u);
        EXPECT_EQ(all.next_flips(10, counters), 0x3ffu);
    }
    EXPECT_EQ(counters.bits_flipped, 10'000u);
}

// Two 16550As on a null-modem cable, what the first sends damaged on the way.
struct ImpairedCable {
    EventQueue events;
    UartChip sender{events, UartModel::ns16550a};
    UartChip receiver{events, UartModel::ns16550a};
    NullModemCable cable{sender, receiver};
    ImpairedLine line;

    struct Arrival {
        std::uint8_t data;
        std::uint8_t errors;  // LSR error bits
        friend bool operator==(const Arrival&, const Arrival&) = default;
    };
    std::vector<Arrival> arrived;

    ImpairedCable(const ImpairmentSettings& settings, std::uint16_t divisor, std::uint8_t lcr = 0x03)
        : line(events, *sender.line(), settings) {
        for (UartChip* chip : {&sender, &receiver}) {
            program_line(*chip, divisor, lcr);
            chip->write(2, 0x07);  // FIFOs on
        }
        // Something stands between the two ends now: they part as early-frame peers, so every
        // stretch goes through the impairment as it begins.
        join_early_ends(sender, receiver, false);
        sender.attach_line(&line);
    }
    ~ImpairedCable() { sender.attach_line(&line.far()); }

    void take() {
        for (std::uint8_t lsr = receiver.read(5); lsr & lsr_data_ready; lsr = receiver.read(5))
            arrived.push_back({receiver.read(0), static_cast<std::uint8_t>(lsr & lsr_errors)});
    }
    // Sends `bytes`, sixteen at a time as a driver would, and takes what arrives meanwhile and
    // for `settle` after.
    void transfer(const std::vector<std::uint8_t>& bytes, Duration settle = std::chrono::milliseconds(20)) {
        constexpr Duration look = std::chrono::microseconds(100);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (sender.read(5) & 0x20) {
                for (unsigned i = 0; i < 16 && sent < bytes.size(); ++i) sender.write(0, bytes[sent++]);
            }
            run_for(events, look);
            take();
        }
        for (Duration waited{}; waited < settle; waited += look) {
            run_for(events, look);
            take();
        }
    }
};

constexpr Picoseconds bit_at_9600 = picoseconds_per_second / 9600;
Duration bits_at_9600(double bits) {
    return Duration{static_cast<Duration::rep>(bits * static_cast<double>(bit_at_9600) / 1000)};
}

struct GlitchCase {
    std::string name;
    double width_bits;
    std::vector<std::uint8_t> expected;
};

class GlitchOnIdleLine : public ::testing::TestWithParam<GlitchCase> {};

// A pulse still at space in the middle of where its start bit would be starts a character;
// a shorter one is gone by then and the receiver goes back to waiting.
TEST_P(GlitchOnIdleLine, BecomesACharacterOnlyWhenLowAtMidStartBit) {
    ImpairedCable cable({}, 12);
    run_for(cable.events, std::chrono::milliseconds(1));
    cable.line.glitch(bits_at_9600(GetParam().width_bits));
    run_for(cable.events, std::chrono::milliseconds(5));
    cable.take();
    std::vector<std::uint8_t> data;
    for (const auto& a : cable.arrived) {
        data.push_back(a.data);
        EXPECT_EQ(a.errors, 0) << "mark after the pulse: a good stop bit";
    }
    EXPECT_EQ(data, GetParam().expected);
    EXPECT_EQ(cable.line.counters().glitches, 1u);
}

INSTANTIATE_TEST_SUITE_P(Widths, GlitchOnIdleLine,
                         ::testing::Values(GlitchCase{"four_tenths_of_a_bit", 0.4, {}},
                                           GlitchCase{"six_tenths_of_a_bit", 0.6, {0xff}}),
                         [](const auto& info) { return info.param.name; });

TEST(ImpairedLine, GlitchOverADataBitSampledThereSpacesThatBitOnly) {
    ImpairedCable cable({}, 12);
    run_for(cable.events, std::chrono::milliseconds(1));
    cable.sender.write(0, 0xff);
    // Data bit 3 is the fifth slot: a pulse from 4.2 to 4.8 bits covers its middle.
    run_for(cable.events, bits_at_9600(4.2));
    cable.line.glitch(bits_at_9600(0.6));
    run_for(cable.events, std::chrono::milliseconds(5));
    cable.take();
    ASSERT_EQ(cable.arrived.size(), 1u);
    EXPECT_EQ(cable.arrived[0].data, 0xf7);
    EXPECT_EQ(cable.arrived[0].errors, 0);
}

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

TEST(ImpairedLine, DelayWithJitterKeepsEveryCharacterInOrder) {
    ImpairmentSettings settings;
    settings.delay = std::chrono::milliseconds(2);
    settings.jitter = std::chrono::milliseconds(3);
    settings.seed = 11;
    ImpairedCable cable(settings, 1);  // 115200 bit/s
    const auto bytes = counting(500);
    cable.sender.write(0, bytes[0]);
    run_for(cable.events, std::chrono::microseconds(1900));
    cable.take();
    EXPECT_TRUE(cable.arrived.empty()) << "nothing before the fixed delay";
    cable.transfer({bytes.begin() + 1, bytes.end()});
    ASSERT_EQ(cable.arrived.size(), bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(cable.arrived[i].data, bytes[i]) << "character " << i;
        EXPECT_EQ(cable.arrived[i].errors, 0) << "character " << i;
    }
}

TEST(ImpairedLine, DropHoldsTheLineAtMarkAndTheModemLinesOff) {
    ImpairedCable cable({}, 1);
    cable.sender.write(4, mcr_dtr | mcr_rts);
    const std::uint8_t up = msr_cts | msr_dsr | msr_dcd;
    EXPECT_EQ(cable.receiver.read(6) & up, up);
    cable.line.drop(std::chrono::milliseconds(10));
    EXPECT_EQ(cable.receiver.read(6) & up, 0) << "a pulled cable: every line it drives reads inactive";
    cable.transfer(counting(20), std::chrono::milliseconds(1));
    EXPECT_TRUE(cable.arrived.empty()) << "what is sent during the drop is lost";
    run_for(cable.events, std::chrono::milliseconds(10));
    EXPECT_EQ(cable.receiver.read(6) & up, up) << "back as the sender drives them";
    cable.transfer({0x41});
    ASSERT_EQ(cable.arrived.size(), 1u);
    EXPECT_EQ(cable.arrived[0].data, 0x41);
    EXPECT_EQ(cable.line.counters().drops, 1u);
}

TEST(ImpairedLine, DropInTheMiddleOfACharacterEndsItThere) {
    ImpairedCable cable({}, 12);
    cable.sender.write(0, 0x00);
    run_for(cable.events, bits_at_9600(3));
    cable.line.drop(std::chrono::milliseconds(1));
    run_for(cable.events, std::chrono::milliseconds(5));
    cable.take();
    ASSERT_EQ(cable.arrived.size(), 1u);
    EXPECT_EQ(cable.arrived[0].data, 0xfc) << "the bits after the drop read mark";
}

// Everything random at once, sent twice with one seed and once with another.
std::vector<ImpairedCable::Arrival> damaged_transfer(std::uint64_t seed, ImpairmentCounters& counters) {
    ImpairmentSettings settings;
    settings.bit_error_rate = 2e-3;
    settings.mean_burst = 2;
    settings.glitches_per_second = 20;
    settings.glitch_width = std::chrono::microseconds(6);
    settings.jitter = std::chrono::microseconds(300);
    settings.seed = seed;
    ImpairedCable cable(settings, 1);
    cable.transfer(counting(4000));
    counters = cable.line.counters();
    return cable.arrived;
}

TEST(ImpairedLine, SameSeedSameDamageAnotherSeedOther) {
    ImpairmentCounters first, again, other;
    const auto a = damaged_transfer(5, first);
    const auto b = damaged_transfer(5, again);
    const auto c = damaged_transfer(6, other);
    EXPECT_GT(first.bits_flipped, 0u);
    EXPECT_GT(first.glitches, 0u);
    EXPECT_EQ(first, again);
    EXPECT_TRUE(a == b);
    EXPECT_NE(first, other);
    EXPECT_FALSE(a == c);
}

TEST(ImpairedLine, NewSettingsInTheMiddleOfACharacterTakeEffectFromItsNextBit) {
    ImpairedCable cable({}, 12);
    cable.sender.write(0, 0x00);
    run_for(cable.events, bits_at_9600(4.5));
    ImpairmentSettings every_bit;
    every_bit.bit_error_rate = 1;
    cable.line.set_settings(every_bit);
    run_for(cable.events, std::chrono::milliseconds(5));
    cable.take();
    ASSERT_GE(cable.arrived.size(), 1u);
    // Slots 0 to 4 (start, data 0 to 3) went as sent; from data bit 4 on each is inverted,
    // the stop bit to space.
    EXPECT_EQ(cable.arrived[0].data, 0xf0);
    EXPECT_NE(cable.arrived[0].errors & 0x08, 0) << "framing error: the stop bit read space";
}

// A host endpoint at 9600 8E1 sending to a 16550A through a damaged line: the end a modem or a
// bridged program's far side transmits from.
struct ImpairedHostEnd {
    EventQueue events;
    UartChip receiver{events, UartModel::ns16550a};
    HostEndpoint host{events, HostSettings{9600, LineFormat::from_lcr(0x1b)}};
    ImpairedLine line;
    std::vector<ImpairedCable::Arrival> arrived;

    explicit ImpairedHostEnd(const ImpairmentSettings& settings)
        : line(events, host.device_input(), settings) {
        program_line(receiver, 12, 0x1b);  // 9600 8E1
        receiver.write(2, 0x07);
        host.connect(receiver);
        host.send_through(&line);
    }
    ~ImpairedHostEnd() { host.send_through(nullptr); }

    void take() {
        for (std::uint8_t lsr = receiver.read(5); lsr & lsr_data_ready; lsr = receiver.read(5))
            arrived.push_back({receiver.read(0), static_cast<std::uint8_t>(lsr & lsr_errors)});
    }
};

// The receiving chip samples the host's stretches as they come, also where a pulse lands on a
// character it was handed whole: data bit 3 of 0xff reads space, the parity bit then disagrees.
TEST(ImpairedHostEnd, GlitchOverADataBitTheHostSentSpacesThatBitOnly) {
    ImpairedHostEnd end({});
    run_for(end.events, std::chrono::milliseconds(1));
    end.host.send_byte(0xff);
    run_for(end.events, bits_at_9600(4.2));
    end.line.glitch(bits_at_9600(0.6));
    run_for(end.events, std::chrono::milliseconds(5));
    end.take();
    ASSERT_EQ(end.arrived.size(), 1u);
    EXPECT_EQ(end.arrived[0].data, 0xf7);
    EXPECT_EQ(end.arrived[0].errors, lsr_parity_error);
}

// Every bit inverted from the parity slot's start to the stop bit's: the parity bit alone.
TEST(ImpairedHostEnd, AFlippedParityBitIsAParityErrorOnTheRightData) {
    ImpairedHostEnd end({});
    run_for(end.events, std::chrono::milliseconds(1));
    end.host.send_byte(0x41);
    run_for(end.events, bits_at_9600(8.5));
    ImpairmentSettings every_bit;
    every_bit.bit_error_rate = 1;
    end.line.set_settings(every_bit);
    run_for(end.events, bits_at_9600(1));
    end.line.set_settings({});
    run_for(end.events, std::chrono::milliseconds(5));
    end.take();
    ASSERT_EQ(end.arrived.size(), 1u);
    EXPECT_EQ(end.arrived[0].data, 0x41);
    EXPECT_EQ(end.arrived[0].errors, lsr_parity_error);
    EXPECT_EQ(end.line.counters().bits_flipped, 1u);
    EXPECT_EQ(end.line.counters().bursts, 1u) << "the stop bit's burst was taken back with its flip";
}

TEST(ImpairedHostEnd, DropIdlesTheDataLineAndTakesDownEveryModemLineTheHostDrives) {
    ImpairedHostEnd end({});
    for (ModemSignal s : {ModemSignal::cts, ModemSignal::dsr, ModemSignal::ri, ModemSignal::dcd})
        end.host.set_modem_output(s, true);
    const std::uint8_t up = msr_cts | msr_dsr | msr_ri | msr_dcd;
    EXPECT_EQ(end.receiver.read(6) & up, up);
    end.line.drop(std::chrono::milliseconds(10));
    EXPECT_EQ(end.receiver.read(6) & up, 0) << "a pulled cable: every line the host drives reads inactive";
    end.host.send("lost");
    run_for(end.events, std::chrono::milliseconds(9));
    end.take();
    EXPECT_TRUE(end.arrived.empty()) << "what is sent during the drop is lost";
    end.host.set_modem_output(ModemSignal::ri, false);
    run_for(end.events, std::chrono::milliseconds(2));
    EXPECT_EQ(end.receiver.read(6) & up, msr_cts | msr_dsr | msr_dcd) << "back as the host drives them now";
    end.host.send_byte(0x41);
    run_for(end.events, std::chrono::milliseconds(5));
    end.take();
    ASSERT_EQ(end.arrived.size(), 1u);
    EXPECT_EQ(end.arrived[0].data, 0x41);
    EXPECT_EQ(end.arrived[0].errors, 0);
}

TEST(ImpairedHostEnd, ThePlainLineComesBackWhenNothingStandsInBetween) {
    ImpairmentSettings every_bit;
    every_bit.bit_error_rate = 1;
    ImpairedHostEnd end(every_bit);
    end.line.drop(std::chrono::seconds(1));
    end.host.set_modem_output(ModemSignal::dcd, true);
    EXPECT_EQ(end.receiver.read(6) & msr_dcd, 0);
    end.host.send_through(nullptr);
    EXPECT_EQ(end.receiver.read(6) & msr_dcd, msr_dcd) << "no drop without the impairment";
    end.host.send("ok");
    run_for(end.events, std::chrono::milliseconds(5));
    end.take();
    ASSERT_EQ(end.arrived.size(), 2u);
    EXPECT_EQ(end.arrived[0].data, 'o');
    EXPECT_EQ(end.arrived[1].errors, 0);
}

}  // namespace
}  // namespace sim::hw
