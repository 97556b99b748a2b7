// A transmit FIFO draining to another chip hands its characters over before they begin, and the
// far end, agreeing on rate and framing, knows each character whole from its stretch. Whatever
// either end does meanwhile, the far end must see what it sees when every character goes out at
// its own instant, as it does while a logic analyzer is clipped on the sender, and when the far
// end samples every character bit by bit, as it does with one clipped on the receiver: each case
// runs all three ways and compares what a driver polling both chips would read; and a fourth,
// with both chips' accelerators off, the model alone.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/hw/line/null_modem.h"
#include "sim/hw/uart/uart_chip.h"
#include "sim/hw/wave/pin_probe.h"
#include "tests/sim_hw/sim_fixture.h"

namespace sim::hw {
namespace {

using namespace test;

constexpr std::uint8_t lcr_8n1 = 0x03;

struct SilentProbe final : PinProbe {
    void pin_frame(UartPin, const LineFrame&) override {}
    void pin_level(UartPin, bool) override {}
    void character_sampled(const ReceivedCharacter&) override {}
    void chip_gone() override {}
};

// Two 16550As at 115200 8N1, FIFOs on with the receive trigger at 8, the receiver's data and
// line-status interrupts on, accelerated whatever the environment says; cabled by each case,
// after its own settings.
struct Pair16550 {
    EventQueue events;
    UartChip sender{events, UartModel::ns16550a};
    UartChip receiver{events, UartModel::ns16550a};
    SilentProbe probe;

    Pair16550() {
        for (UartChip* chip : {&sender, &receiver}) {
            chip->set_acceleration(Acceleration::on);  // the fast path is what these cases prove
            program_line(*chip, 1, lcr_8n1);
            chip->write(2, 0x81);
        }
        receiver.write(1, 0x05);
    }
};

// What one look at both chips shows.
struct Look {
    std::int64_t at_ns;
    std::uint8_t sender_lsr;  // THRE and TEMT
    bool sender_intr;
    std::uint8_t receiver_iir;
    bool receiver_intr;
    std::vector<std::uint16_t> taken;  // LSR << 8 | RBR for each character read

    friend bool operator==(const Look&, const Look&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Look& l) {
        os << "at " << l.at_ns << " ns: sender LSR " << int{l.sender_lsr} << " INTR " << l.sender_intr
           << ", receiver IIR " << int{l.receiver_iir} << " INTR " << l.receiver_intr << ", read";
        for (const std::uint16_t t : l.taken) os << ' ' << std::hex << t << std::dec;
        return os;
    }
};

using Action = std::function<void(UartChip& sender, UartChip& receiver)>;

struct Step {
    unsigned at_quarter;  // quarter character times after the burst was written
    Action action;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

// How the characters cross: handed over ahead and known whole at the far end, sent one at a time
// (a probe on the sender), or sampled bit by bit (a probe on the receiver).
enum class Crossing { ahead, per_character, sampled, model_alone };

// Two 16550As on a null modem at 115200 8N1, FIFOs on with the receive trigger at 8; the sender
// writes a burst of 16, and both are looked at every quarter character time as a driver would
// poll them, the receiver emptied whenever its IIR asks for it.
std::vector<Look> run_case(const Case& c, Crossing crossing) {
    Pair16550 pair;
    auto& [events, sender, receiver, probe] = pair;
    sender.write(1, 0x02);  // THR empty
    for (UartChip* chip : {&sender, &receiver})
        chip->set_acceleration(crossing == Crossing::model_alone ? Acceleration::off : Acceleration::on);
    NullModemCable cable{sender, receiver};
    if (crossing == Crossing::per_character) sender.set_pin_probe(&probe);
    if (crossing == Crossing::sampled) receiver.set_pin_probe(&probe);
    for (std::uint8_t i = 0; i < 16; ++i) sender.write(0, static_cast<std::uint8_t>('a' + i));
    const Duration quarter = sender.character_time() / 4;
    std::vector<Look> looks;
    for (unsigned q = 1; q <= 200; ++q) {
        run_for(events, quarter);
        for (const Step& step : c.steps) {
            if (step.at_quarter == q) step.action(sender, receiver);
        }
        Look look{events.now().time_since_epoch().count(),
                  static_cast<std::uint8_t>(sender.read(5) & 0x60),
                  sender.interrupt_output(),
                  receiver.read(2),
                  receiver.interrupt_output(),
                  {}};
        if ((look.receiver_iir & 0x01) == 0) {
            for (std::uint8_t lsr = receiver.read(5); lsr & 0x01; lsr = receiver.read(5)) {
                look.taken.push_back(static_cast<std::uint16_t>(lsr << 8 | receiver.read(0)));
            }
        }
        looks.push_back(std::move(look));
    }
    sender.set_pin_probe(nullptr);
    receiver.set_pin_probe(nullptr);
    return looks;
}

std::string taken_bytes(const std::vector<Look>& looks) {
    std::string bytes;
    for (const Look& l : looks) {
        for (const std::uint16_t t : l.taken) bytes += static_cast<char>(t & 0xff);
    }
    return bytes;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TransmitAhead : public ::testing::TestWithParam<Case> {};

TEST_P(TransmitAhead, FarEndSeesWhatItSeesCharacterByCharacter) {
    const std::vector<Look> ahead = run_case(GetParam(), Crossing::ahead);
    const std::vector<Look> one_by_one = run_case(GetParam(), Crossing::per_character);
    ASSERT_EQ(ahead.size(), one_by_one.size());
    for (std::size_t i = 0; i < ahead.size(); ++i) ASSERT_EQ(ahead[i], one_by_one[i]) << "look " << i;
}

TEST_P(TransmitAhead, FarEndSeesWhatItSeesSamplingEveryBit) {
    const std::vector<Look> whole = run_case(GetParam(), Crossing::ahead);
    const std::vector<Look> sampled = run_case(GetParam(), Crossing::sampled);
    ASSERT_EQ(whole.size(), sampled.size());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], sampled[i]) << "look " << i;
}

TEST_P(TransmitAhead, FarEndSeesWhatTheModelAloneSees) {
    const std::vector<Look> accelerated = run_case(GetParam(), Crossing::ahead);
    const std::vector<Look> model = run_case(GetParam(), Crossing::model_alone);
    ASSERT_EQ(accelerated.size(), model.size());
    for (std::size_t i = 0; i < accelerated.size(); ++i) ASSERT_EQ(accelerated[i], model[i]) << "look " << i;
}

Action write_sender(unsigned reg, std::uint8_t value) {
    return [=](UartChip& sender, UartChip&) { sender.write(reg, value); };
}
Action write_receiver(unsigned reg, std::uint8_t value) {
    return [=](UartChip&, UartChip& receiver) { receiver.write(reg, value); };
}

INSTANTIATE_TEST_SUITE_P(
    MidBurst, TransmitAhead,
    ::testing::Values(
        Case{"steady", {}}, Case{"sender_clears_its_fifo", {{22, write_sender(2, 0x85)}}},
        Case{"sender_halves_its_rate",
             {{22, write_sender(3, 0x83)}, {22, write_sender(0, 2)}, {22, write_sender(3, 0x03)}}},
        Case{"sender_changes_framing", {{22, write_sender(3, 0x1b)}}},
        // Stretches of two framings follow each other while the first are still on their way.
        Case{"sender_changes_framing_and_returns", {{22, write_sender(3, 0x1b)}, {24, write_sender(3, 0x03)}}},
        Case{"sender_breaks_and_resumes", {{22, write_sender(3, 0x43)}, {34, write_sender(3, 0x03)}}},
        Case{"sender_loops_back_and_returns", {{22, write_sender(4, 0x10)}, {30, write_sender(4, 0x00)}}},
        Case{"sender_writes_more",
             {{22, write_sender(0, 'X')}, {23, write_sender(0, 'Y')}, {61, write_sender(0, 'Z')}}},
        Case{"receiver_changes_framing", {{22, write_receiver(3, 0x1b)}}},
        Case{"receiver_changes_framing_and_returns", {{22, write_receiver(3, 0x1b)}, {38, write_receiver(3, 0x03)}}},
        Case{"receiver_halves_its_rate_and_returns",
             {{22, write_receiver(3, 0x83)},
              {22, write_receiver(0, 2)},
              {22, write_receiver(3, 0x03)},
              {38, write_receiver(3, 0x83)},
              {38, write_receiver(0, 1)},
              {38, write_receiver(3, 0x03)}}},
        // At a character's start edge, where the receiver takes it at the new rate.
        Case{"receiver_halves_its_rate_at_a_start_edge",
             {{20, write_receiver(3, 0x83)},
              {20, write_receiver(0, 2)},
              {20, write_receiver(3, 0x03)},
              {38, write_receiver(3, 0x83)},
              {38, write_receiver(0, 1)},
              {38, write_receiver(3, 0x03)}}},
        Case{"receiver_raises_its_trigger_level", {{14, write_receiver(2, 0xc1)}}},
        Case{"receiver_reads_nothing_for_a_while_and_overruns",
             {{2, write_receiver(1, 0x00)}, {70, write_receiver(1, 0x05)}}},
        Case{"sender_breaks_mid_character", {{25, write_sender(3, 0x43)}, {33, write_sender(3, 0x03)}}},
        Case{"receiver_loops_back_and_returns",
             {{22, write_receiver(4, 0x10)}, {30, write_receiver(4, 0x00)}}},
        Case{"receiver_clears_its_fifo", {{26, write_receiver(2, 0x83)}}},
        Case{"sender_resets", {{22, [](UartChip& sender, UartChip&) { sender.reset(); }}}},
        // Characters written while the FIFO drains reach the far end together before the first
        // of them begins; these change either end before that.
        Case{"sender_writes_more_before_its_burst_is_handed_over", {{1, write_sender(0, 'X')}}},
        Case{"sender_changes_framing_before_its_burst_is_handed_over", {{2, write_sender(3, 0x1b)}}},
        Case{"sender_breaks_before_its_burst_is_handed_over",
             {{3, write_sender(3, 0x43)}, {9, write_sender(3, 0x03)}}},
        Case{"receiver_changes_framing_before_the_burst_is_handed_over",
             {{2, write_receiver(3, 0x1b)}, {30, write_receiver(3, 0x03)}}},
        Case{"receiver_loops_back_before_the_burst_is_handed_over",
             {{3, write_receiver(4, 0x10)}, {6, write_receiver(4, 0x00)}}},
        Case{"receiver_probed_mid_burst",
             {{22,
               [](UartChip&, UartChip& receiver) {
                   static SilentProbe probe;
                   receiver.set_pin_probe(&probe);
               }},
              {40, [](UartChip&, UartChip& receiver) { receiver.set_pin_probe(nullptr); }}}},
        // Below a trigger level of 14, characters that have landed wait in the FIFO while a
        // character with a parity error joins them behind.
        Case{"sender_flips_parity_below_the_trigger_level",
             {{1, write_receiver(2, 0xc1)},
              {3, write_receiver(3, 0x1b)},
              {3, write_sender(3, 0x1b)},
              {22, write_sender(3, 0x0b)}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(TransmitAheadSteady, EveryCharacterArrivesAndTheSenderEmptiesOnTime) {
    const std::vector<Look> looks = run_case(Case{"steady", {}}, Crossing::ahead);
    EXPECT_EQ(taken_bytes(looks), "abcdefghijklmnop");
    // The first character goes straight to the shift register: THR empties when the sixteenth
    // begins, 15 character times on, and the shift register when it ends.
    EventQueue events;
    UartChip chip{events, UartModel::ns16550a};
    program_line(chip, 1, lcr_8n1);
    const std::int64_t character = chip.character_time().count();
    const auto first_look_with = [&](std::uint8_t bits) -> const Look* {
        for (const Look& l : looks) {
            if ((l.sender_lsr & bits) == bits) return &l;
        }
        return nullptr;
    };
    const Look* thre = first_look_with(0x20);
    const Look* temt = first_look_with(0x60);
    ASSERT_NE(thre, nullptr);
    ASSERT_NE(temt, nullptr);
    const std::int64_t quarter = character / 4;
    EXPECT_GE(thre->at_ns, 15 * character);
    EXPECT_LT(thre->at_ns - quarter, 15 * character);
    EXPECT_GE(temt->at_ns, 16 * character);
    EXPECT_LT(temt->at_ns - quarter, 16 * character);
    EXPECT_TRUE(thre->sender_intr) << "THR empty interrupt";
}

// Characters known whole land in the receive FIFO when the chip is looked at: a burst below the
// trigger level costs the receiver no event per character, and still arrives whole, in order,
// with the time-out reported after it.
TEST(TransmitAheadSteady, CharactersKnownWholeLandWithoutAnEventEach) {
    EventQueue events;
    UartChip sender{events, UartModel::ns16550a};
    UartChip receiver{events, UartModel::ns16550a};
    for (UartChip* chip : {&sender, &receiver}) {
        chip->set_acceleration(Acceleration::on);  // what is measured here
        program_line(*chip, 1, lcr_8n1);
        chip->write(2, 0xc1);  // FIFOs on, receive trigger at 14
    }
    receiver.write(1, 0x01);
    NullModemCable cable{sender, receiver};
    const std::string burst = "0123456789ab";
    for (const char ch : burst) sender.write(0, static_cast<std::uint8_t>(ch));
    unsigned events_run = 0;
    const TimePoint until = events.now() + 20 * sender.character_time();
    while (events.next_event_time() && *events.next_event_time() <= until) {
        events.run_next();
        ++events_run;
    }
    // The sender's one event when its last character begins, the receiver's time-out checks.
    EXPECT_LE(events_run, 4u);
    EXPECT_EQ(receiver.read(2), 0xcc) << "character time-out";
    std::string taken;
    while (receiver.read(5) & 0x01) taken += static_cast<char>(receiver.read(0));
    EXPECT_EQ(taken, burst);
}

// A driver served by its interrupt line alone, never polling: the receiver's INTR must rise at the
// instants it rises when every character is sampled bit by bit, also after the FIFO was emptied
// below its trigger level while characters known whole were still on their way.
std::vector<std::int64_t> interrupt_rises(Crossing crossing) {
    Pair16550 pair;
    auto& [events, sender, receiver, probe] = pair;
    NullModemCable cable{sender, receiver};
    if (crossing == Crossing::sampled) receiver.set_pin_probe(&probe);
    for (std::uint8_t i = 0; i < 16; ++i) sender.write(0, static_cast<std::uint8_t>('A' + i));
    std::vector<std::int64_t> rises;
    std::string taken;
    bool intr = false;
    while (events.run_next()) {
        if (receiver.interrupt_output() && !intr) {
            rises.push_back(events.now().time_since_epoch().count());
            receiver.read(2);
            while (receiver.read(5) & 0x01) taken += static_cast<char>(receiver.read(0));
        }
        intr = receiver.interrupt_output();
    }
    receiver.set_pin_probe(nullptr);
    EXPECT_EQ(taken, "ABCDEFGHIJKLMNOP");
    return rises;
}

TEST(TransmitAheadSteady, InterruptRisesWhereSamplingRaisesIt) {
    const std::vector<std::int64_t> sampled = interrupt_rises(Crossing::sampled);
    EXPECT_EQ(sampled.size(), 2u) << "the eighth and the sixteenth character";
    EXPECT_EQ(interrupt_rises(Crossing::ahead), sampled);
}

// A handler that takes only some characters at each interrupt leaves the FIFO below its trigger
// level but not empty, with characters known whole still on their way: the next interrupt (the
// trigger level reached again, or the time-out) must come where sampling has it, and IIR read
// alike at each of them.
std::vector<std::pair<std::int64_t, std::uint8_t>> interrupts_taking_some(Crossing crossing,
                                                                          unsigned per_interrupt) {
    Pair16550 pair;
    auto& [events, sender, receiver, probe] = pair;
    NullModemCable cable{sender, receiver};
    if (crossing == Crossing::sampled) receiver.set_pin_probe(&probe);
    for (std::uint8_t i = 0; i < 16; ++i) sender.write(0, static_cast<std::uint8_t>('A' + i));
    std::vector<std::pair<std::int64_t, std::uint8_t>> seen;
    std::string taken;
    bool intr = false;
    while (events.run_next()) {
        if (receiver.interrupt_output() && !intr) {
            seen.emplace_back(events.now().time_since_epoch().count(), receiver.read(2));
            for (unsigned n = 0; n < per_interrupt && (receiver.read(5) & 0x01); ++n)
                taken += static_cast<char>(receiver.read(0));
        }
        intr = receiver.interrupt_output();
    }
    while (receiver.read(5) & 0x01) taken += static_cast<char>(receiver.read(0));
    receiver.set_pin_probe(nullptr);
    EXPECT_EQ(taken, "ABCDEFGHIJKLMNOP");
    return seen;
}

class TakingSome : public ::testing::TestWithParam<unsigned> {};

TEST_P(TakingSome, InterruptsComeWhereSamplingRaisesThem) {
    const auto sampled = interrupts_taking_some(Crossing::sampled, GetParam());
    ASSERT_GE(sampled.size(), 2u);
    EXPECT_EQ(interrupts_taking_some(Crossing::ahead, GetParam()), sampled);
}

INSTANTIATE_TEST_SUITE_P(PerInterrupt, TakingSome, ::testing::Values(1u, 3u, 7u));

// The far end's interrupt output watched every fortieth of a character time, and nothing else
// looking at it: when it is up, a handler reads IIR and empties the FIFO. The sender writes
// `first`, then at `at_quarter` quarter character times does `then`. Sampling decides where each
// interrupt comes and what IIR reads there; characters known whole must give the same.
struct Watched {
    const char* name;
    std::string first;
    unsigned at_quarter;
    Action then;
    std::string taken;  // all the far end reads
};

void PrintTo(const Watched& w, std::ostream* os) { *os << w.name; }

std::vector<std::pair<std::int64_t, std::uint8_t>> interrupts_watched(Crossing crossing, const Watched& w) {
    Pair16550 pair;
    auto& [events, sender, receiver, probe] = pair;
    NullModemCable cable{sender, receiver};
    if (crossing == Crossing::sampled) receiver.set_pin_probe(&probe);
    for (const char c : w.first) sender.write(0, static_cast<std::uint8_t>(c));
    const Duration step = sender.character_time() / 40;
    std::vector<std::pair<std::int64_t, std::uint8_t>> seen;
    std::string taken;
    for (unsigned n = 1; n <= 40 * 24; ++n) {
        run_for(events, step);
        if (n == w.at_quarter * 10) w.then(sender, receiver);
        if (receiver.interrupt_output()) {
            seen.emplace_back(events.now().time_since_epoch().count(), receiver.read(2));
            while (receiver.read(5) & 0x01) taken += static_cast<char>(receiver.read(0));
        }
    }
    receiver.set_pin_probe(nullptr);
    EXPECT_EQ(taken, w.taken);
    return seen;
}

class WatchedInterrupts : public ::testing::TestWithParam<Watched> {};

TEST_P(WatchedInterrupts, ComeWhereSamplingHasThem) {
    const auto sampled = interrupts_watched(Crossing::sampled, GetParam());
    ASSERT_GE(sampled.size(), 1u);
    EXPECT_EQ(interrupts_watched(Crossing::ahead, GetParam()), sampled);
}

const std::string sixteen = "ABCDEFGHIJKLMNOP";

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchedInterrupts,
    ::testing::Values(
        // A character alone times out four character times after it lands, also when the next
        // is already on its way by then but lands later: the second written well inside the
        // first one's time-out, just before it, and after it.
        Watched{"second_inside_the_time_out", "A", 8, write_sender(0, 'B'), "AB"},
        Watched{"second_just_before_the_time_out", "A", 18, write_sender(0, 'B'), "AB"},
        Watched{"second_at_the_time_out", "A", 19, write_sender(0, 'B'), "AB"},
        Watched{"second_after_the_time_out", "A", 24, write_sender(0, 'B'), "AB"},
        // The characters after the trigger level land unlooked-at; the sender writes LCR (the
        // value it holds), which takes back what it handed over ahead and sends it again: before
        // the trigger level, while they land (one, then more than four character times after the
        // first of them), and once all have gone.
        Watched{"sender_sends_again_before_the_trigger_level", sixteen, 20, write_sender(3, lcr_8n1),
                sixteen},
        Watched{"sender_sends_again_at_the_trigger_level", sixteen, 40, write_sender(3, lcr_8n1), sixteen},
        Watched{"sender_sends_again_while_they_land", sixteen, 54, write_sender(3, lcr_8n1), sixteen},
        Watched{"sender_sends_again_long_after_they_began", sixteen, 58, write_sender(3, lcr_8n1), sixteen},
        Watched{"sender_sends_again_once_all_have_gone", sixteen, 70, write_sender(3, lcr_8n1), sixteen}),
    [](const ::testing::TestParamInfo<Watched>& info) { return std::string(info.param.name); });

// Characters written while the sender's shift register is busy go to the far end together, and
// nothing makes the sender look at them meanwhile: a driver polling only the receiver, finely,
// must find each character at the instant sampling gives it.
std::vector<std::pair<std::int64_t, std::uint16_t>> arrivals_polling_the_receiver_alone(Crossing crossing) {
    Pair16550 pair;
    auto& [events, sender, receiver, probe] = pair;
    NullModemCable cable{sender, receiver};
    if (crossing == Crossing::sampled) receiver.set_pin_probe(&probe);
    sender.write(0, 'A');
    run_for(events, sender.character_time() / 3);
    for (std::uint8_t i = 1; i < 16; ++i) sender.write(0, static_cast<std::uint8_t>('A' + i));
    std::vector<std::pair<std::int64_t, std::uint16_t>> taken;
    const Duration step = sender.character_time() / 40;
    for (unsigned n = 0; n < 40 * 20; ++n) {
        run_for(events, step);
        const std::uint8_t lsr = receiver.read(5);
        if (lsr & 0x01)
            taken.emplace_back(events.now().time_since_epoch().count(), lsr << 8 | receiver.read(0));
    }
    receiver.set_pin_probe(nullptr);
    return taken;
}

TEST(TransmitAheadSteady, CharactersWrittenWhileTheSenderIsBusyArriveWhereSamplingHasThem) {
    const auto sampled = arrivals_polling_the_receiver_alone(Crossing::sampled);
    ASSERT_EQ(sampled.size(), 16u);
    EXPECT_EQ(arrivals_polling_the_receiver_alone(Crossing::ahead), sampled);
}

// Each character's stop-bit sample as the receiver sampling every bit has it.
struct SampleRecorder final : PinProbe {
    std::set<std::int64_t> instants;

    void pin_frame(UartPin, const LineFrame&) override {}
    void pin_level(UartPin, bool) override {}
    void character_sampled(const ReceivedCharacter& c) override {
        instants.insert(c.at.time_since_epoch().count());
    }
    void chip_gone() override {}
};

// A burst of 16 and a look at the receiver a nanosecond before, at, and a nanosecond after each
// of `instants`: LSR, IIR and INTR, and with `drain` the FIFO emptied whenever IIR asks.
std::vector<Look> looks_at(const std::set<std::int64_t>& instants, Crossing crossing, bool drain) {
    Pair16550 pair;
    auto& [events, sender, receiver, probe] = pair;
    NullModemCable cable{sender, receiver};
    if (crossing == Crossing::per_character) sender.set_pin_probe(&probe);
    if (crossing == Crossing::sampled) receiver.set_pin_probe(&probe);
    for (std::uint8_t i = 0; i < 16; ++i) sender.write(0, static_cast<std::uint8_t>('a' + i));
    std::set<std::int64_t> at;
    for (const std::int64_t t : instants) at.insert({t - 1, t, t + 1});
    std::vector<Look> looks;
    for (const std::int64_t t : at) {
        events.advance_to(TimePoint{Duration{t}});
        Look look{t, 0, false, receiver.read(2), receiver.interrupt_output(), {}};
        const std::uint8_t lsr = receiver.read(5);
        look.taken.push_back(lsr);
        if (drain && (look.receiver_iir & 0x01) == 0) {
            for (std::uint8_t l = lsr; l & 0x01; l = receiver.read(5)) {
                look.taken.push_back(static_cast<std::uint16_t>(l << 8 | receiver.read(0)));
            }
        }
        looks.push_back(std::move(look));
    }
    sender.set_pin_probe(nullptr);
    receiver.set_pin_probe(nullptr);
    return looks;
}

// Characters known whole land when the chip is looked at: a look exactly at a character's
// instant, or between the trigger level and the time-out, must find what sampling finds there.
TEST(TransmitAheadSteady, LooksAtTheInstantsWhereTheReceiverChangesMatchSampling) {
    // Where the receiver changes when it samples every bit: each character's instant, and each
    // event after which IIR reads differently (the trigger level, the time-out).
    std::set<std::int64_t> instants;
    {
        Pair16550 pair;
        auto& [events, sender, receiver, probe] = pair;
        NullModemCable cable{sender, receiver};
        SampleRecorder recorder;
        receiver.set_pin_probe(&recorder);
        for (std::uint8_t i = 0; i < 16; ++i) sender.write(0, static_cast<std::uint8_t>('a' + i));
        std::uint8_t iir = receiver.peek(2);
        while (events.run_next()) {
            if (receiver.peek(2) == iir) continue;
            iir = receiver.peek(2);
            instants.insert(events.now().time_since_epoch().count());
        }
        receiver.set_pin_probe(nullptr);
        ASSERT_EQ(recorder.instants.size(), 16u);
        ASSERT_EQ(instants.size(), 2u) << "the trigger level and the time-out";
        instants.insert(recorder.instants.begin(), recorder.instants.end());
    }
    for (const bool drain : {false, true}) {
        SCOPED_TRACE(drain ? "emptied whenever IIR asks" : "never read");
        const std::vector<Look> sampled = looks_at(instants, Crossing::sampled, drain);
        const std::vector<Look> ahead = looks_at(instants, Crossing::ahead, drain);
        const std::vector<Look> one_by_one = looks_at(instants, Crossing::per_character, drain);
        ASSERT_EQ(ahead.size(), sampled.size());
        ASSERT_EQ(one_by_one.size(), sampled.size());
        for (std::size_t i = 0; i < sampled.size(); ++i) {
            ASSERT_EQ(ahead[i], sampled[i]) << "look " << i;
            ASSERT_EQ(one_by_one[i], sampled[i]) << "look " << i;
        }
    }
}

}  // namespace
}  // namespace sim::hw
