// `port ttySN` shows the driver's own fields of a port, read by the names the loaded module gives
// them: the register shadows must be what the driver wrote to the chip, and the type's words
// those of the detected type, whatever the settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tests/lab/lab_fixture.h"

namespace lab {
namespace {

using ::testing::HasSubstr;

class PortRecordTest : public testing::LabTest {};

struct SettingsCase {
    std::string_view stty;
    unsigned ier;  // the receive interrupts, with modem status when the lines are watched
    // Word length, stop bits and parity as the 16550 encodes them. Even parity (0x10) follows
    // -parodd alone, as the driver sets it; without parity enabled (0x08) the chip ignores it.
    unsigned lcr;
};

TEST_F(PortRecordTest, ShadowsAreTheRegistersTheDriverWrote) {
    run("insmod 8250\nopen ttyS0\n");
    for (const SettingsCase& c : {SettingsCase{"cs8 -parenb -cstopb clocal -crtscts", 0x05, 0x13},
                                  SettingsCase{"cs7 parenb -parodd", 0x05, 0x1a},
                                  SettingsCase{"cs5 cstopb parenb parodd", 0x05, 0x0c},
                                  SettingsCase{"cs8 -parenb -cstopb parodd crtscts", 0x0d, 0x03}}) {
        run(fmt::format("stty -F ttyS0 {}\n", c.stty));
        const std::string shown = output_of("port ttyS0");
        EXPECT_THAT(shown, HasSubstr(fmt::format("shadows: IER {:#04x} LCR {:#04x} MCR 0x00 ACR 0x00,", c.ier,
                                                 c.lcr)))
            << c.stty;
        const std::string chip = output_of("regs com1");
        EXPECT_THAT(chip, HasSubstr(fmt::format("IER {:#04x} ", c.ier))) << c.stty;
        EXPECT_THAT(chip, HasSubstr(fmt::format("LCR {:#04x} ", c.lcr))) << c.stty;
    }
    // COM1 is a 16550A: a 16-byte FIFO it fills 16 at a time, no quirks, the whole MCR writable.
    const std::string shown = output_of("port ttyS0");
    EXPECT_THAT(shown, HasSubstr("tx_load_size 16,"));
    EXPECT_THAT(shown, HasSubstr("cap_flags 0x0100, quirk_flags 0x0000,"));
    EXPECT_THAT(shown, HasSubstr("mcr_mask 0xff mcr_force 0x00"));
}

// Closed, the driver has put IER back to nothing.
TEST_F(PortRecordTest, AClosedPortShowsTheInterruptsOff) {
    run("insmod 8250\nopen ttyS0\nclose ttyS0\n");
    EXPECT_THAT(output_of("port ttyS0"), HasSubstr("shadows: IER 0x00 "));
}

}  // namespace
}  // namespace lab
