// Waveforms as other tools see them: sigrok-cli's UART decoder reads the saved value change
// dump and must find exactly what went over the line; the dump's own structure and the timing
// diagram are checked against what the lab did; bad lines change nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "tests/lab/lab_fixture.h"
#include "tools/serial-lab/numbers.h"

namespace lab {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- reading a value change dump ----

struct Change {
    std::int64_t ns;
    char value;
    friend bool operator==(const Change&, const Change&) = default;
};

struct Dump {
    std::vector<std::string> scopes;
    std::map<std::string, std::vector<std::string>> names;  // by scope, in order
    std::map<std::string, std::vector<Change>> signals;     // "com1.TX": the value at the start, then changes
    std::int64_t first = -1, last = -1;
    std::string comment;

    const std::vector<Change>& operator[](const std::string& signal) const {
        static const std::vector<Change> none;
        const auto found = signals.find(signal);
        return found == signals.end() ? none : found->second;
    }
    // Times at which `signal` took `value`.
    std::vector<std::int64_t> edges(const std::string& signal, char value) const {
        std::vector<std::int64_t> times;
        const auto& changes = (*this)[signal];
        for (std::size_t i = 1; i < changes.size(); ++i) {
            if (changes[i].value == value) times.push_back(changes[i].ns);
        }
        return times;
    }
};

Dump read_dump(const fs::path& file) {
    std::ifstream in(file);
    Dump dump;
    std::map<std::string, std::vector<std::string>> by_code;
    std::string scope, word;
    std::int64_t now = 0;
    while (in >> word) {
        if (word == "$comment") {
            while (in >> word && word != "$end") dump.comment += word + " ";
        } else if (word == "$scope") {
            in >> word >> scope >> word;
            dump.scopes.push_back(scope);
        } else if (word == "$var") {
            std::string type, width, code, name, end;
            in >> type >> width >> code >> name >> end;
            by_code[code].push_back(name);
            dump.names[scope].push_back(name);
        } else if (word[0] == '#') {
            now = std::stoll(word.substr(1));
            if (dump.first < 0) dump.first = now;
            dump.last = now;
        } else if (word.size() >= 2 && (word[0] == '0' || word[0] == '1' || word[0] == 'x')) {
            for (const auto& name : by_code[word.substr(1)]) dump.signals[name].push_back({now, word[0]});
        }
    }
    return dump;
}

// ---- sigrok-cli's UART decoder ----

struct Decoded {
    std::int64_t start_ns, end_ns;
    std::string text;
};

// Runs the decoder on one data line of a chip ("tx" on the dump's com1.TX, "rx" on com1.RX),
// picked by its name, and returns the annotations of one class, with the dump's machine times.
// sigrok counts samples from the dump's first time stamp, one per nanosecond.
std::vector<Decoded> sigrok_uart(const fs::path& vcd, const std::string& line, const std::string& options,
                                 const std::string& annotation, const std::string& chip = "com1") {
    const std::string channel = chip + (line == "tx" ? ".TX" : ".RX");
    const auto run =
        test_support::run_command({"timeout", "120", "sigrok-cli", "-i", vcd.string(), "-I", "vcd", "-P",
                                   "uart:" + line + "=" + channel + ":" + options, "-A",
                                   "uart=" + line + "-" + annotation, "--protocol-decoder-samplenum"});
    EXPECT_TRUE(run.succeeded())
        << run.start_error << run.standard_error
        << "\n(sigrok-cli comes with the Debian package sigrok-cli; scripts/deps installs it)";
    const std::int64_t first = read_dump(vcd).first;
    std::vector<Decoded> decoded;
    std::istringstream lines(run.standard_output);
    // "START-END uart-1: TEXT"
    for (std::string text; std::getline(lines, text);) {
        long long start = 0, end = 0;
        int consumed = 0;
        if (std::sscanf(text.c_str(), "%lld-%lld uart-1: %n", &start, &end, &consumed) != 2 ||
            consumed == 0) {
            ADD_FAILURE() << "unexpected sigrok-cli line: " << text;
            continue;
        }
        decoded.push_back({first + start, first + end, text.substr(static_cast<std::size_t>(consumed))});
    }
    return decoded;
}

// Letters and digits only, for a folder name.
std::string plain_name(std::string name) {
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// The word after `key` in `text` ("frame 3" -> "3"); empty when `key` is not there.
std::string word_after(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return text.substr(start, text.find_first_of(" \n", start) - start);
}

std::string with_folder(std::string text, const std::string& folder) {
    for (auto at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + folder.size())) {
        text.replace(at, 3, folder);
    }
    return text;
}

std::string bytes_of(const std::vector<Decoded>& decoded) {
    std::string bytes;
    for (const auto& item : decoded) bytes += static_cast<char>(std::stoi(item.text, nullptr, 16));
    return bytes;
}

class WaveTest : public testing::LabTest {
protected:
    WaveTest() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = fs::temp_directory_path() /
                 ("wave-test-" + std::to_string(::getpid()) + "-" + plain_name(info->name()));
        fs::create_directories(folder);
    }
    ~WaveTest() override { fs::remove_all(folder); }
    std::string file(const std::string& name) const { return (folder / name).string(); }

    fs::path folder;
};

// ---- the decoder finds what was sent ----

struct Framing {
    std::string name;
    std::string host;     // host attach settings
    std::string stty;     // the port's settings
    std::string decoder;  // sigrok's uart options
};

void PrintTo(const Framing& row, std::ostream* out) { *out << row.name; }

class WaveDecodeTest : public WaveTest, public ::testing::WithParamInterface<Framing> {};

TEST_P(WaveDecodeTest, TheDecoderFindsExactlyTheBytesSentBothWays) {
    const Framing& framing = GetParam();
    run("host attach com1 " + framing.host + " name=far\ninsmod 8250\nopen ttyS0\nstty -F ttyS0 raw -echo " +
        framing.stty + "\nwave on ttyS0\nrun 1ms\nwrite ttyS0 \"Serial\\r\\n\"\nhost send far \"AT+OK?\"\n" +
        "run 20ms\nwave save " + file("line.vcd"));
    EXPECT_EQ(bytes_of(sigrok_uart(file("line.vcd"), "tx", framing.decoder, "data")), "Serial\r\n");
    EXPECT_EQ(bytes_of(sigrok_uart(file("line.vcd"), "rx", framing.decoder, "data")), "AT+OK?");
    EXPECT_THAT(sigrok_uart(file("line.vcd"), "rx", framing.decoder, "warnings"), ::testing::IsEmpty());
    EXPECT_THAT(sigrok_uart(file("line.vcd"), "tx", framing.decoder, "parity-err"), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Framings, WaveDecodeTest,
    ::testing::Values(Framing{"Fast8N1", "baud=115200 format=8N1", "115200 cs8 -parenb", "baudrate=115200"},
                      Framing{"Slow7E1", "baud=9600 format=7E1", "9600 cs7 parenb -parodd",
                              "baudrate=9600:data_bits=7:parity=even"}),
    [](const auto& info) { return info.param.name; });

// A recording begun as a character starts (in the same instant) shows the line idle before its
// start bit, so a decoder finds that character; one begun in the middle of a character shows
// the line as the chip drives it and starts decoding at the next whole one.
struct RecordingStart {
    std::string name;
    std::string before;  // lines before `wave on`
    std::string tx, rx;  // what the decoder must find
};

void PrintTo(const RecordingStart& row, std::ostream* out) { *out << row.name; }

class WaveStartTest : public WaveTest, public ::testing::WithParamInterface<RecordingStart> {};

TEST_P(WaveStartTest, TheDecoderFindsEveryWholeCharacterWithoutAFramingError) {
    run("host attach com1 baud=115200 name=far\ninsmod 8250\nopen ttyS0\nstty -F ttyS0 115200 raw -echo\n" +
        GetParam().before + "wave on com1\nwrite ttyS0 \"Hi!\"\nhost send far \"OK\"\nrun 2ms\nwave save " +
        file("start.vcd"));
    for (const auto& [line, sent] : {std::pair{"tx", GetParam().tx}, std::pair{"rx", GetParam().rx}}) {
        EXPECT_EQ(bytes_of(sigrok_uart(file("start.vcd"), line, "baudrate=115200", "data")), sent) << line;
        EXPECT_THAT(sigrok_uart(file("start.vcd"), line, "baudrate=115200", "warnings"), ::testing::IsEmpty())
            << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, WaveStartTest,
    ::testing::Values(RecordingStart{"AsTheFirstCharactersStart", "", "Hi!", "OK"},
                      RecordingStart{"InTheMiddleOfACharacter",
                                     "write ttyS0 \"<\"\nhost send far \"[\"\nrun 40us\n", "Hi!", "OK"}),
    [](const auto& info) { return info.param.name; });

TEST_F(WaveTest, AReceiverAtAnotherRateCountsFramingErrorsWhileTheLineCarriesTheSendersBytes) {
    run("host attach com1 baud=9600 name=far\ninsmod 8250\nopen ttyS0\nstty -F ttyS0 19200 raw -echo\n"
        "wave on com1\nrun 1ms\nhost send far \"Mismatch\"\nrun 12ms\nwave save " +
        file("mismatch.vcd"));
    const std::string counters = output_of("counters ttyS0");
    const std::string frame_errors = word_after(counters, "frame ");
    ASSERT_FALSE(frame_errors.empty()) << counters;
    EXPECT_GT(std::stoi(frame_errors), 0) << counters;
    EXPECT_EQ(bytes_of(sigrok_uart(file("mismatch.vcd"), "rx", "baudrate=9600", "data")), "Mismatch");
}

TEST_F(WaveTest, ABreakShowsAsABreakOnEitherLine) {
    // The port holds TX at space for 5 ms, then the far end holds RX for 3 ms.
    run("host attach com1 name=far\ninsmod 8250\nopen ttyS0\nstty -F ttyS0 115200 raw -echo\n"
        "wave on com1\nrun 1ms\nbreak ttyS0 5ms\nhost break far 3ms\nrun 5ms\nwave save " +
        file("break.vcd"));
    const auto tx = sigrok_uart(file("break.vcd"), "tx", "baudrate=115200", "break");
    const auto rx = sigrok_uart(file("break.vcd"), "rx", "baudrate=115200", "break");
    ASSERT_EQ(tx.size(), 1u);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_NEAR(tx[0].end_ns - tx[0].start_ns, 5'000'000, 20'000);
    EXPECT_NEAR(rx[0].end_ns - rx[0].start_ns, 3'000'000, 20'000);
    EXPECT_LT(tx[0].end_ns, rx[0].start_ns + 20'000);
    // The decoder may first take the start of a break for a 0 without its stop bit; nothing
    // else is there.
    for (const auto& [line, held] : {std::pair{"tx", tx[0]}, std::pair{"rx", rx[0]}}) {
        for (const auto& data : sigrok_uart(file("break.vcd"), line, "baudrate=115200", "data")) {
            EXPECT_EQ(data.text, "00") << line;
            EXPECT_GE(data.start_ns, held.start_ns) << line;
            EXPECT_LE(data.end_ns, held.end_ns) << line;
        }
    }
}

// Between the edges of a flow-control line the sender is held: no frame on the line for a
// while before the line lets it go again, and the next one soon after.
void expect_held(const std::vector<Decoded>& frames, std::int64_t released, std::int64_t quiet_before,
                 std::int64_t resumes_within) {
    std::optional<std::int64_t> resumed;
    for (const auto& frame : frames) {
        // The decoder's data annotation runs from the first data bit to the last; the frame
        // around it is a little wider.
        EXPECT_FALSE(frame.start_ns < released && frame.end_ns > released - quiet_before)
            << "a frame at " << frame.start_ns << " ns while held (released at " << released << " ns)";
        if (frame.start_ns >= released && !resumed) resumed = frame.start_ns;
    }
    ASSERT_TRUE(resumed) << "nothing sent after the release at " << released << " ns";
    EXPECT_LT(*resumed - released, resumes_within);
}

TEST_F(WaveTest, CtsEdgesShowWhereFlowControlHeldThePort) {
    run("host attach com1 name=far\ninsmod 8250\nopen ttyS0\nstty -F ttyS0 115200 raw -echo crtscts\n"
        "host lines far cts=1\nwave on com1\nrun 1ms\n"
        "write ttyS0 \"0123456789abcdefghijklmnopqrstuvwxyz\"\nrun 1ms\nhost lines far cts=0\nrun 3ms\n"
        "host lines far cts=1\nrun 4ms\nwave save " +
        file("cts.vcd"));
    const Dump dump = read_dump(file("cts.vcd"));
    const auto fell = dump.edges("com1.CTS", '0'), rose = dump.edges("com1.CTS", '1');
    ASSERT_EQ(fell.size(), 1u);
    ASSERT_EQ(rose.size(), 1u);
    EXPECT_EQ(rose[0] - fell[0], 3'000'000);
    const auto frames = sigrok_uart(file("cts.vcd"), "tx", "baudrate=115200", "data");
    EXPECT_EQ(bytes_of(frames), "0123456789abcdefghijklmnopqrstuvwxyz");
    // What the FIFO held when CTS fell still goes (16 characters, 1.4 ms); then nothing until
    // CTS rises, and the port resumes within two character times.
    expect_held(frames, rose[0], 1'000'000, 2 * 86'806);
}

TEST_F(WaveTest, RtsEdgesShowWhereFlowControlHeldTheFarEnd) {
    run("host attach com1 flow=rts name=far\ninsmod 8250\nopen ttyS0\nstty -F ttyS0 115200 raw -echo\n"
        "wave on com1\nrun 1ms\nhost send far \"The quick brown fox jumps\"\nrun 1ms\n"
        "modem ttyS0 clear RTS\nrun 2ms\nmodem ttyS0 set RTS\nrun 4ms\nwave save " +
        file("rts.vcd"));
    const Dump dump = read_dump(file("rts.vcd"));
    const auto fell = dump.edges("com1.RTS", '0'), rose = dump.edges("com1.RTS", '1');
    ASSERT_EQ(fell.size(), 1u);
    ASSERT_EQ(rose.size(), 1u);
    const auto frames = sigrok_uart(file("rts.vcd"), "rx", "baudrate=115200", "data");
    EXPECT_EQ(bytes_of(frames), "The quick brown fox jumps");
    // The far end finishes the character it was sending and starts no other.
    expect_held(frames, rose[0], rose[0] - fell[0] - 86'806, 2 * 86'806);
}

// ---- the dump itself ----

TEST_F(WaveTest, OneScopePerChipWithTheSignalsADatasheetNames) {
    // The driver's probe leaves a character on each line; the recording starts after it.
    run("cable com1 com2\ninsmod 8250\nopen ttyS0\nopen ttyS1\nrun 2ms\nwave on com1 ttyS1\nrun 1ms\n"
        "write ttyS0 \"ping\"\nwrite ttyS1 \"pong\"\nrun 5ms\nwave save " +
        file("pair.vcd"));
    const Dump dump = read_dump(file("pair.vcd"));
    EXPECT_THAT(dump.scopes, ElementsAre("com1", "com2"));
    // Each name carries its chip's, so that tools which list signals without their scope tell
    // the two chips apart.
    EXPECT_THAT(dump.names.at("com1"),
                ElementsAre("com1.TX", "com1.RX", "com1.RTS", "com1.CTS", "com1.DTR", "com1.DSR", "com1.DCD",
                            "com1.RI", "com1.INTR", "com1.IRQ4"));
    EXPECT_THAT(dump.names.at("com2"),
                ElementsAre("com2.TX", "com2.RX", "com2.RTS", "com2.CTS", "com2.DTR", "com2.DSR", "com2.DCD",
                            "com2.RI", "com2.INTR", "com2.IRQ3"));
    // The null-modem cable: what one end drives is what the other sees.
    EXPECT_EQ(dump["com1.TX"], dump["com2.RX"]);
    EXPECT_EQ(dump["com2.TX"], dump["com1.RX"]);
    EXPECT_EQ(dump["com1.RTS"], dump["com2.CTS"]);
    EXPECT_EQ(dump["com1.DTR"], dump["com2.DSR"]);
    EXPECT_EQ(dump["com1.DTR"], dump["com2.DCD"]);
    EXPECT_GT(dump["com1.TX"].size(), 10u);
    // Each interrupt the chip raised reached its line through OUT2, at the same instant.
    const auto intr = dump.edges("com2.INTR", '1');
    ASSERT_FALSE(intr.empty());
    EXPECT_EQ(intr, dump.edges("com2.IRQ3", '1'));
}

// Two chips in one dump: sigrok picks each chip's line by its name, and decodes what that chip
// sent, not the other's.
TEST_F(WaveTest, SigrokPicksEachChipsLineByName) {
    run("cable com1 com2\ninsmod 8250\nopen ttyS0 raw\nopen ttyS1 raw\nstty -F ttyS0 115200\n"
        "stty -F ttyS1 115200\nrun 2ms\nwave on com1 com2\nrun 1ms\nwrite ttyS0 \"ping\"\n"
        "write ttyS1 \"pong!\"\nrun 2ms\nwave save " +
        file("pair.vcd"));
    EXPECT_EQ(bytes_of(sigrok_uart(file("pair.vcd"), "tx", "baudrate=115200", "data", "com1")), "ping");
    EXPECT_EQ(bytes_of(sigrok_uart(file("pair.vcd"), "tx", "baudrate=115200", "data", "com2")), "pong!");
    EXPECT_EQ(bytes_of(sigrok_uart(file("pair.vcd"), "rx", "baudrate=115200", "data", "com2")), "ping");
    // Raw ports echo nothing: com2 sent only its own bytes.
    EXPECT_THAT(sigrok_uart(file("pair.vcd"), "tx", "baudrate=115200", "warnings", "com2"),
                ::testing::IsEmpty());
}

// wave list: each character at its start bit's instant, on the line it was on, with what the
// receiver found wrong; a window in decimals.
TEST_F(WaveTest, TheListShowsEachCharacterWithItsInstantAndErrors) {
    run("host attach com1 baud=9600 format=7E1 name=far\ninsmod 8250\nopen ttyS0\n"
        "stty -F ttyS0 9600 cs7 parenb -parodd raw -echo\nwave on com1\nrun 1ms\nhost send far \"O\"\n"
        "host send far --parity-error P\nhost send far --framing-error F\nrun 4ms\nwrite ttyS0 \"H\"\n"
        "run 0.5ms\nbreak ttyS0 2.5ms\nrun 2ms");
    const std::string listed = output_of("wave list");
    const auto lines = [](const std::string& text) {
        std::vector<std::string> result;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) result.push_back(line);
        return result;
    }(listed);
    ASSERT_EQ(lines.size(), 5u) << listed;
    EXPECT_THAT(lines[0], ::testing::EndsWith("com1.RX  0x4f \"O\""));
    EXPECT_THAT(lines[1], ::testing::EndsWith("com1.RX  0x50 \"P\"  parity error"));
    EXPECT_THAT(lines[2], ::testing::EndsWith("com1.RX  0x46 \"F\"  framing error"));
    EXPECT_THAT(lines[3], ::testing::EndsWith("com1.TX  0x48 \"H\""));
    EXPECT_THAT(lines[4], ::testing::HasSubstr("com1.TX  break until "));
    // Each instant is the machine's, as 'time' and 'wave' show it: the far end's first start
    // bit 1 ms into the recording.
    const auto instant = [](const std::string& line) {
        const auto start = line.find_first_not_of(' ');
        return line.substr(start, line.find("  ", start) - start);
    };
    const auto recording_start = parse_duration(word_after(output_of("wave"), " from "));
    const auto first = parse_duration(instant(lines[0]));
    ASSERT_TRUE(recording_start.ok() && first.ok()) << listed;
    EXPECT_GE(*first - *recording_start, std::chrono::milliseconds(1));
    EXPECT_LT(*first - *recording_start, std::chrono::microseconds(1100));
    // A window picks what started inside it.
    const std::string late = output_of("wave list from " + instant(lines[3]));
    EXPECT_THAT(late, Not(HasSubstr("\"O\"")));
    EXPECT_THAT(late, HasSubstr("\"H\""));
    EXPECT_EQ(output_of("wave list to " + format_duration(*recording_start + std::chrono::microseconds(500))),
              "wave: no characters in the window\n");
}

// A script's relative names are taken from its folder; the line says where the file went.
TEST_F(WaveTest, SaveAndSvgSayThePathAsWritten) {
    std::ofstream(folder / "record.lab")
        << "wave on com1\nrun 1ms\nwave save line.vcd\nwave svg line.svg from 0.5ms\n";
    captured.output.clear();
    ASSERT_EQ(session.run_script_file(folder / "record.lab"), 0) << captured.errors;
    EXPECT_THAT(captured.output, HasSubstr("written to " + file("line.vcd") + "\n"));
    EXPECT_THAT(captured.output, HasSubstr("drawn in " + file("line.svg") + "\n"));
    EXPECT_TRUE(fs::exists(folder / "line.vcd"));
    EXPECT_TRUE(fs::exists(folder / "line.svg"));
}

TEST_F(WaveTest, WhatIsNotWatchedIsUnknownInTheDump) {
    // com2 joins later; the recording pauses for a while; a chip removed goes unknown.
    run("chip add 16550A io=0x3e8 irq=5 name=spare\nwave on com1\nrun 1ms\nwave on com2 spare\nrun 1ms\n"
        "wave off\nrun 1ms\nwave on\nrun 1ms\nchip remove spare\nrun 1ms\nwave save " +
        file("gaps.vcd"));
    const Dump dump = read_dump(file("gaps.vcd"));
    const std::int64_t start = dump.first;
    const std::int64_t ms = 1'000'000;
    auto values = [&](const std::string& signal) {
        std::string shown;
        for (const auto& change : dump[signal])
            shown += std::to_string((change.ns - start) / ms) + change.value + " ";
        return shown;
    };
    EXPECT_EQ(values("com1.TX"), "01 2x 31 ");
    EXPECT_EQ(values("com2.TX"), "0x 11 2x 31 ");
    EXPECT_EQ(values("spare.TX"), "0x 11 2x 31 4x ");
    EXPECT_EQ(dump.last - start, 5 * ms);
}

TEST_F(WaveTest, AFullStoreKeepsWhatItHasAndSaysWhatItDropped) {
    run("host attach com1 name=far\ninsmod 8250\nopen ttyS0\nstty -F ttyS0 115200 raw -echo\nwave limit 40\n"
        "wave on com1\nrun 1ms\nwrite ttyS0 \"0123456789abcdefghijklmnopqrstuvwxyz\"\nrun 5ms");
    const std::string shown = output_of("wave");
    EXPECT_THAT(shown, HasSubstr("40 records (limit 40)"));
    const std::string full_at = word_after(shown, "the store was full at ");
    ASSERT_FALSE(full_at.empty()) << shown;
    EXPECT_THAT(shown, HasSubstr("the store was full at " + full_at + " (limit 40 records): "));
    EXPECT_THAT(shown, HasSubstr(" later changes dropped (TX "));
    const std::string saved = output_of("wave save " + file("full.vcd"));
    EXPECT_THAT(saved, HasSubstr("the store was full at " + full_at));
    const Dump dump = read_dump(file("full.vcd"));
    EXPECT_THAT(dump.comment, HasSubstr("later changes dropped"));
    // The dump ends where the store filled: no flat line after it pretends nothing happened.
    const auto frames = sigrok_uart(file("full.vcd"), "tx", "baudrate=115200", "data");
    ASSERT_FALSE(frames.empty());
    EXPECT_LT(frames.size(), 36u);
    EXPECT_EQ(bytes_of(frames), std::string("0123456789abcdefghijklmnopqrstuvwxyz").substr(0, frames.size()));
    EXPECT_LE(dump.last, frames.back().end_ns + 2 * 86'806);
    EXPECT_THAT(refusal_of("wave limit 39"),
                HasSubstr("the recording already holds 40 records (wave clear first)"));
    run("wave clear\nwave limit 39");
}

// ---- the timing diagram ----

TEST_F(WaveTest, TheDiagramShowsEachCharacterUnderItsFrameWithItsErrors) {
    run("host attach com1 baud=9600 format=7E1 name=far\ninsmod 8250\nopen ttyS0\n"
        "stty -F ttyS0 9600 cs7 parenb -parodd raw -echo\nwave on com1\nrun 1ms\nhost send far \"OK\"\n"
        "host send far --parity-error P\nhost send far --framing-error F\nrun 6ms\nwrite ttyS0 \"Hi\"\nrun "
        "4ms");
    const std::string shown = output_of("wave svg " + file("all.svg"));
    EXPECT_THAT(shown, HasSubstr("drawn in " + file("all.svg")));
    std::ifstream in(file("all.svg"));
    const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* label : {">O</text>", ">K</text>", ">P PE</text>", ">F FE</text>", ">H</text>",
                              ">i</text>", ">TX</tspan>", ">IRQ4</tspan>", " ms</text>"}) {
        EXPECT_THAT(svg, HasSubstr(label));
    }
    // A program that draws SVG takes it.
    const auto rendered =
        test_support::run_command({"timeout", "60", "rsvg-convert", file("all.svg"), "-o", file("all.png")});
    EXPECT_TRUE(rendered.succeeded()) << rendered.start_error << rendered.standard_error;
    EXPECT_GT(fs::file_size(file("all.png")), 1000u);

    // A window holds only what lies in it: from the start of the recording, the first 2 ms
    // cover "O" alone (a 7E1 character at 9600 takes 1.04 ms, after 1 ms of idle line). The
    // recording starts once the load has let each probe's byte go out (0.8 ms a port).
    const std::string time = output_of("wave");
    EXPECT_EQ(word_after(time, " from "), "1.663ms") << time;
    run("wave svg " + file("window.svg") + " to 3663us");
    std::ifstream window_in(file("window.svg"));
    const std::string window((std::istreambuf_iterator<char>(window_in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(window, HasSubstr(">O</text>"));
    EXPECT_THAT(window, Not(HasSubstr(">K</text>")));
    EXPECT_THAT(window, HasSubstr(" ms</text>"));
    // A window from the machine's start, written as the help writes it, takes what was recorded.
    run("wave svg " + file("from_zero.svg") + " from 0 to 3663us");
    std::ifstream from_zero_in(file("from_zero.svg"));
    const std::string from_zero((std::istreambuf_iterator<char>(from_zero_in)),
                                std::istreambuf_iterator<char>());
    EXPECT_THAT(from_zero, HasSubstr(">O</text>"));
    // A short window counts in microseconds.
    run("wave svg " + file("short.svg") + " to 2063us");
    std::ifstream short_in(file("short.svg"));
    const std::string short_window((std::istreambuf_iterator<char>(short_in)),
                                   std::istreambuf_iterator<char>());
    EXPECT_THAT(short_window, HasSubstr(" µs</text>"));
}

// ---- bad lines ----

struct BadWaveLine {
    std::string line;
    std::string error;  // after "bad.lab:1: "
};

void PrintTo(const BadWaveLine& row, std::ostream* out) { *out << row.line; }

class WaveBadLineTest : public WaveTest, public ::testing::WithParamInterface<BadWaveLine> {};

TEST_P(WaveBadLineTest, GivesOneErrorLineAndChangesNothing) {
    // A recording of 2 ms that a bad line must leave as it is, with no file made.
    run("wave on com1\nrun 2ms\nwave off");
    const std::string before = output_of("wave") + snapshot();
    const std::string line = with_folder(GetParam().line, folder.string());
    const std::string error = with_folder(GetParam().error, folder.string());
    const std::string shown = refusal_of(line);
    EXPECT_EQ(shown, "bad.lab:1: " + error);
    EXPECT_EQ(output_of("wave") + snapshot(), before);
    EXPECT_TRUE(fs::is_empty(folder)) << "a file was left in " << folder;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WaveBadLineTest,
    ::testing::Values(
        BadWaveLine{"wave on com2 com9", "wave: no chip 'com9' (see 'hardware')"},
        BadWaveLine{"wave on ttyS0", "wave: ttyS0 has no port (the driver is not loaded: insmod 8250)"},
        BadWaveLine{"wave save DIR/missing/line.vcd",
                    "wave: cannot write DIR/missing/line.vcd: No such file or directory"},
        BadWaveLine{"wave save DIR/line.txt",
                    "wave: save writes a value change dump: give a file name ending in .vcd"},
        BadWaveLine{
            "wave svg DIR/line.svg from 5ms to 5ms",
            "wave: the window from 5.000ms to 5.000ms is empty: the recording runs from 0ns to 2.000ms"},
        BadWaveLine{
            "wave svg DIR/line.svg from 3ms",
            "wave: the window from 3.000ms to 2.000ms is empty: the recording runs from 0ns to 2.000ms"},
        BadWaveLine{"wave svg DIR/line.svg from 1ms from 2ms", "wave: 'from' given twice"},
        BadWaveLine{"wave svg DIR/line.svg until 2ms",
                    "wave: unexpected argument 'until' (from TIME, to TIME)"},
        BadWaveLine{"wave limit 0", "wave: a limit of 0 records would record nothing"},
        BadWaveLine{"wave bogus",
                    "wave: unknown action 'bogus' (on, off, clear, save, svg, list, limit, show)"}),
    [](const auto& info) { return "Line" + std::to_string(info.index); });

TEST_F(WaveTest, NothingRecordedIsAnErrorNotAnEmptyFile) {
    EXPECT_EQ(refusal_of("wave on"),
              "bad.lab:1: wave: nothing selected: name the chips to record (wave on CHIP|ttySN ...)");
    EXPECT_EQ(output_of("wave"), "wave: nothing recorded (limit 1000000 records)\n");
    EXPECT_EQ(refusal_of("wave save " + file("none.vcd")),
              "bad.lab:1: wave: nothing recorded (wave on CHIP first)");
    run("wave on com1");
    EXPECT_EQ(
        refusal_of("wave svg " + file("none.svg")),
        "bad.lab:1: wave: the recording is empty: no time has passed since wave on (run the machine first)");
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace lab
