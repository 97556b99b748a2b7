// The accelerator against the model alone, on seeded random traffic: two chips on a null modem,
// a driver that polls and serves them at random instants, and everything that makes the
// accelerator step aside or come back (rates and framing that differ or change mid-burst, FIFO
// levels and clears, writes while the FIFO drains, modem lines and automatic flow control,
// breaks, loopback). Each seed runs twice, accelerated and not, and every register access (its
// value and instant), every change of the interrupt and modem outputs, and the levels left at
// the end must be the same.
//
// SWEEP_SEEDS=N in the environment runs N seeds instead of the bounded sweep; SWEEP_FIRST_SEED
// starts elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sim/hw/line/null_modem.h"
#include "sim/hw/uart/uart_chip.h"
#include "tests/sim_hw/sim_fixture.h"

namespace sim::hw {
namespace {

using namespace test;

// One thing either chip showed: a register access with its value, or its outputs changing.
struct Seen {
    std::int64_t at_ns = 0;
    std::uint8_t chip = 0;
    char kind = 'r';  // r: read, w: write, o: outputs (value: INTR, OUT1, OUT2, RTS, DTR bits)
    std::uint8_t reg = 0;
    std::uint8_t value = 0;

    friend bool operator==(const Seen&, const Seen&) = default;
};

std::string describe(const Seen& s) {
    return std::to_string(s.at_ns) + " ns chip " + std::to_string(s.chip) + " " + s.kind + " reg " +
           std::to_string(s.reg) + " value 0x" + [](unsigned v) {
               static constexpr char hex[] = "0123456789abcdef";
               return std::string{hex[v >> 4], hex[v & 15]};
           }(s.value);
}

class Recorder final : public UartOutputListener {
public:
    Recorder(EventQueue& events, UartChip& chip, std::uint8_t index, std::vector<Seen>& seen)
        : events_(events), chip_(chip), index_(index), seen_(seen) {
        chip_.set_output_listener(this);
    }
    ~Recorder() { chip_.set_output_listener(nullptr); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::uint8_t read(unsigned reg) {
        const std::uint8_t value = chip_.read(reg);
        note('r', reg, value);
        return value;
    }
    void write(unsigned reg, std::uint8_t value) {
        note('w', reg, value);
        chip_.write(reg, value);
    }
    void uart_outputs_changed() override { note('o', 0, outputs()); }
    std::uint8_t outputs() const {
        return static_cast<std::uint8_t>(chip_.interrupt_output() | chip_.out1() << 1 | chip_.out2() << 2 |
                                         chip_.rts_output() << 3 | chip_.dtr_output() << 4);
    }
    UartChip& chip() { return chip_; }

private:
    void note(char kind, unsigned reg, std::uint8_t value) {
        seen_.push_back(Seen{events_.now().time_since_epoch().count(), index_, kind,
                             static_cast<std::uint8_t>(reg), value});
    }

    EventQueue& events_;
    UartChip& chip_;
    std::uint8_t index_;
    std::vector<Seen>& seen_;
};

constexpr UartModel models[] = {UartModel::ns16550a, UartModel::ti16c750, UartModel::st16c654,
                                UartModel::ox16c950, UartModel::ns16450};
constexpr std::uint16_t divisors[] = {1, 1, 1, 2, 3, 12};
// 8N1 most of the time; 7E1, 8O2, 5N1.5, 8 with stick parity, 6E2.
constexpr std::uint8_t framings[] = {0x03, 0x03, 0x03, 0x1a, 0x0f, 0x04, 0x2b, 0x1d};
constexpr std::uint8_t fifo_controls[] = {0x07, 0x47, 0x87, 0xc7, 0x00, 0x27};

struct SweepResult {
    std::vector<Seen> seen;
    std::size_t characters = 0;  // received by the driver
};

// One seed's traffic, the same script whether accelerated or not: every choice comes from the
// seed, never from what the chips answer, except how many characters a read loop takes.
SweepResult run_seed(std::uint32_t seed, Acceleration acceleration) {
    std::mt19937 random{seed};
    auto pick = [&random](auto& table) {
        return table[std::uniform_int_distribution<std::size_t>{0, std::size(table) - 1}(random)];
    };
    auto chance = [&random](unsigned percent) {
        return std::uniform_int_distribution<unsigned>{0, 99}(random) < percent;
    };
    auto number = [&random](unsigned low, unsigned high) {
        return std::uniform_int_distribution<unsigned>{low, high}(random);
    };

    SweepResult result;
    EventQueue events;
    const UartModel first_model = pick(models);
    const UartModel second_model = chance(70) ? first_model : pick(models);
    UartChip first{events, first_model};
    UartChip second{events, second_model};
    for (UartChip* chip : {&first, &second}) chip->set_acceleration(acceleration);
    Recorder a{events, first, 0, result.seen};
    Recorder b{events, second, 1, result.seen};
    Recorder* ends[] = {&a, &b};

    auto program = [&](Recorder& end, std::uint16_t divisor, std::uint8_t lcr) {
        end.write(3, static_cast<std::uint8_t>(lcr | 0x80));
        end.write(0, static_cast<std::uint8_t>(divisor));
        end.write(1, static_cast<std::uint8_t>(divisor >> 8));
        end.write(3, lcr);
    };
    const std::uint16_t divisor = pick(divisors);
    const std::uint8_t framing = pick(framings);
    for (Recorder* end : ends) {
        const bool agree = end == &a || chance(80);
        program(*end, agree ? divisor : pick(divisors), agree ? framing : pick(framings));
        end->write(2, pick(fifo_controls));
        end->write(1, static_cast<std::uint8_t>(number(0, 15)));
        end->write(4, static_cast<std::uint8_t>(0x0b | (chance(20) ? 0x20 : 0)));
    }
    NullModemCable cable{first, second};

    const Duration character = first.character_time();
    const unsigned steps = 160;
    std::uint8_t next_byte = 0;
    for (unsigned step = 0; step < steps; ++step) {
        // Up to three character times, down to the nanosecond, so that accesses fall anywhere
        // within a character, at its edges included.
        const auto wait = chance(10) ? Duration{number(0, 3)}
                                     : Duration{number(1, static_cast<unsigned>(3 * character.count()))};
        run_for(events, wait);
        Recorder& end = *ends[number(0, 1)];
        const unsigned what = number(0, 99);
        if (what < 30) {
            // A burst, often more than the FIFO holds, written while it may still drain.
            const unsigned count = number(1, 20);
            for (unsigned i = 0; i < count; ++i) end.write(0, next_byte++);
        } else if (what < 60) {
            // The driver serves what IIR reports, as its interrupt handler would.
            const std::uint8_t iir = end.read(2);
            if ((iir & 0x01) == 0 || chance(30)) {
                for (unsigned guard = 0; guard < 300; ++guard) {
                    const std::uint8_t lsr = end.read(5);
                    if ((lsr & 0x01) == 0) break;
                    end.read(0);
                    ++result.characters;
                }
                end.read(6);
            }
        } else if (what < 66) {
            end.read(5);
        } else if (what < 72) {
            // A settings change mid-burst: rate, framing or both, back to the common one later.
            program(end, chance(50) ? divisor : pick(divisors), chance(50) ? framing : pick(framings));
        } else if (what < 76) {
            end.write(2, pick(fifo_controls));
        } else if (what < 81) {
            end.write(1, static_cast<std::uint8_t>(number(0, 15)));
        } else if (what < 86) {
            // Modem lines: RTS and DTR, OUT2, and sometimes automatic flow control.
            end.write(4, static_cast<std::uint8_t>(number(0, 3) | 0x08 | (chance(25) ? 0x20 : 0)));
        } else if (what < 90) {
            // A break, held for a while, then the same framing again.
            const std::uint8_t lcr = end.chip().lcr();
            end.write(3, static_cast<std::uint8_t>(lcr | 0x40));
            run_for(events, Duration{number(1, static_cast<unsigned>(2 * character.count()))});
            end.write(3, lcr);
        } else if (what < 93) {
            // Loopback for a while.
            const std::uint8_t mcr = end.chip().mcr();
            end.write(4, static_cast<std::uint8_t>(mcr | 0x10));
            run_for(events, Duration{number(1, static_cast<unsigned>(2 * character.count()))});
            end.write(4, mcr);
        } else {
            end.read(static_cast<unsigned>(number(0, 7)));
        }
    }
    // Whatever is still on its way lands, and both ends are emptied.
    run_for(events, 40 * character);
    for (Recorder* end : ends) {
        for (unsigned guard = 0; guard < 300 && (end->read(5) & 0x01); ++guard) {
            end->read(0);
            ++result.characters;
        }
        end->read(2);
        end->read(6);
    }
    return result;
}

// Two chips' outputs changing at one instant are taken together, whatever order their events
// ran in (the machine delivers interrupts between instants): they are compared chip by chip.
std::vector<Seen> canonical(std::vector<Seen> seen) {
    for (std::size_t i = 0; i < seen.size();) {
        std::size_t end = i;
        while (end < seen.size() && seen[end].kind == 'o' && seen[end].at_ns == seen[i].at_ns) ++end;
        if (end == i) {
            ++i;
            continue;
        }
        std::stable_sort(seen.begin() + static_cast<std::ptrdiff_t>(i),
                         seen.begin() + static_cast<std::ptrdiff_t>(end),
                         [](const Seen& a, const Seen& b) { return a.chip < b.chip; });
        i = end;
    }
    return seen;
}

std::uint32_t environment_number(const char* name, std::uint32_t otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : otherwise;
}

struct SweepTotals {
    std::size_t characters = 0;
    std::size_t accesses = 0;
};

// Runs `seed` both ways; a difference fails the test with the events around it.
void expect_the_same(std::uint32_t seed, SweepTotals& totals) {
    SweepResult fast = run_seed(seed, Acceleration::on);
    SweepResult model = run_seed(seed, Acceleration::off);
    fast.seen = canonical(std::move(fast.seen));
    model.seen = canonical(std::move(model.seen));
    const std::size_t common = std::min(fast.seen.size(), model.seen.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (fast.seen[i] == model.seen[i]) continue;
        std::string before;
        for (std::size_t j = i >= 12 ? i - 12 : 0; j < i; ++j) before += "\n  " + describe(fast.seen[j]);
        std::string after_fast, after_model;
        for (std::size_t j = i; j < i + 8 && j < fast.seen.size(); ++j)
            after_fast += "\n  " + describe(fast.seen[j]);
        for (std::size_t j = i; j < i + 8 && j < model.seen.size(); ++j)
            after_model += "\n  " + describe(model.seen[j]);
        FAIL() << "seed " << seed << ", event " << i << ": accelerated " << describe(fast.seen[i])
               << ", model alone " << describe(model.seen[i]) << "; before it, both:" << before
               << "\nfrom there, accelerated:" << after_fast << "\nmodel alone:" << after_model;
    }
    ASSERT_EQ(fast.seen.size(), model.seen.size()) << "seed " << seed;
    ASSERT_EQ(fast.characters, model.characters) << "seed " << seed;
    totals.characters += fast.characters;
    totals.accesses += fast.seen.size();
}

TEST(AcceleratorSweep, AcceleratedAndModelAloneShowTheSameOnEverySeed) {
    const std::uint32_t first = environment_number("SWEEP_FIRST_SEED", 1);
    const std::uint32_t seeds = environment_number("SWEEP_SEEDS", 400);
    SweepTotals totals;
    for (std::uint32_t seed = first; seed < first + seeds; ++seed) {
        expect_the_same(seed, totals);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
    }
    RecordProperty("seeds", static_cast<int>(seeds));
    RecordProperty("characters", static_cast<int>(totals.characters));
    std::printf("%u seeds, %zu characters received, %zu accesses and output changes, no difference\n", seeds,
                totals.characters, totals.accesses);
}

// Seeds beyond the bounded sweep that once differed, each for a fault of its own: a rate or
// framing change while a character known whole had not reached the middle of its start bit
// (5737, 8291, 11837, 13548, 15040, 17029, on either side; 16293 its time-out), and stretches
// handed over ahead crowding out the history of a character still sampled at an older rate (18245).
TEST(AcceleratorSweep, SeedsThatOnceDifferedAgree) {
    SweepTotals totals;
    constexpr std::uint32_t seeds[] = {5737, 8291, 11837, 13548, 15040, 16293, 17029, 18245};
    for (const std::uint32_t seed : seeds) {
        expect_the_same(seed, totals);
        if (::testing::Test::HasFailure()) return;
    }
    std::printf("%zu seeds that once differed, %zu characters received, no difference\n", std::size(seeds),
                totals.characters);
}

}  // namespace
}  // namespace sim::hw
