#include "sim/kernel/tty/line_discipline.h"

#include <algorithm>

namespace sim::kernel {

namespace {

constexpr unsigned char parity_mark = 0377;
constexpr unsigned int tab_width = 8;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
// Letters are ASCII's and Latin-1's, where 0xD7 and 0xF7 are the multiplication and division
// signs, not letters. Lower case goes up by 0x20 from 0xC0 to 0xDE; upper case goes down by 0x20
// from 0xDF to 0xFF (so 0xDF becomes 0xBF and 0xFF becomes 0xDF, as on the host).
constexpr unsigned char latin1_times = 0xd7;
constexpr unsigned char latin1_divide = 0xf7;
bool is_upper(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != latin1_times);
}
bool is_lower(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 0xdf && c != latin1_divide); }
bool is_word_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (c >= 0xc0 && c != latin1_times && c != latin1_divide);
}
unsigned char to_lower(unsigned char c) { return is_upper(c) ? static_cast<unsigned char>(c + 0x20) : c; }
unsigned char to_upper(unsigned char c) { return is_lower(c) ? static_cast<unsigned char>(c - 0x20) : c; }

// Flags whose effect on a received character is more than handing it on.
constexpr tcflag_t input_work =
    IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON;
constexpr tcflag_t local_work = ISIG | ICANON | ECHO;

}  // namespace

LineDiscipline::LineDiscipline(DisciplineLink& link, std::size_t capacity)
    : link_(link), capacity_(std::max<std::size_t>(capacity, 1)), buffer_(capacity_) {}

void LineDiscipline::set_termios(const ktermios& settings) {
    const bool was_canonical = canonical_;
    termios_ = settings;
    canonical_ = local(ICANON);
    raw_input_ = !(termios_.c_iflag & input_work) && !(termios_.c_lflag & local_work);
    if (was_canonical == canonical_) return;
    erasing_ = false;
    literal_next_ = false;
    line_lengths_.clear();
    committed_ = 0;
    // Switching to lines: what was received before is readable at once, as one line.
    if (canonical_ && !buffer_.empty()) {
        committed_ = buffer_.size();
        line_lengths_.push_back(committed_);
    }
}

bool LineDiscipline::is(unsigned char c, int control) const {
    const cc_t value = termios_.c_cc[control];
    return value != 0 && c == value;
}

bool LineDiscipline::continuation(unsigned char c) const { return input(IUTF8) && (c & 0xc0) == 0x80; }

bool LineDiscipline::can_take() const {
    const std::size_t need = input(PARMRK) ? 3 : 1;
    if (buffer_.size() + need <= capacity_) return true;
    // A full buffer with no line finished takes (and drops) what comes: only a line's end can
    // let the reader in.
    return canonical_ && committed_ == 0;
}

bool LineDiscipline::line_full() const { return canonical_ && buffer_.size() + 1 >= capacity_; }

// ---- Receiving ----

void LineDiscipline::receive(ReceivedChar received) {
    switch (received.flag) {
    case TTY_NORMAL:
        receive_char(received.character, TTY_NORMAL);
        break;
    case TTY_BREAK:
        receive_break(received);
        break;
    case TTY_PARITY:
    case TTY_FRAME:
        receive_error(received);
        break;
    case TTY_OVERRUN:
        // The driver's place-holder for characters the UART lost: counted, never read.
        ++overruns_;
        break;
    default:
        receive_char(received.character, received.flag);
        break;
    }
}

void LineDiscipline::receive_break(ReceivedChar received) {
    if (input(IGNBRK)) return;
    if (input(BRKINT)) {
        receive_signal(signal_interrupt, 0);
        return;
    }
    if (line_full()) return;
    if (input(PARMRK)) {
        store(parity_mark, TTY_NORMAL);
        store(0, TTY_NORMAL);
    }
    store(0, received.flag);
}

void LineDiscipline::receive_error(ReceivedChar received) {
    if (line_full()) return;
    if (!input(INPCK)) {
        store(received.character, received.flag);
        return;
    }
    if (input(IGNPAR)) return;
    if (input(PARMRK)) {
        store(parity_mark, TTY_NORMAL);
        store(0, TTY_NORMAL);
        store(received.character, received.flag);
        return;
    }
    store(0, received.flag);
}

void LineDiscipline::receive_char(unsigned char c, char flag) {
    if (input(ISTRIP)) c &= 0x7f;
    if (input(IUCLC) && local(IEXTEN)) c = to_lower(c);

    if (literal_next_) {
        literal_next_ = false;
        if (line_full()) return;
        if (local(ECHO)) {
            finish_erasing();
            note_line_start();
            echo_char(c);
        }
        store_marked(c, flag);
        return;
    }

    if (input(IXON)) {
        const bool start = is(c, VSTART);
        const bool stop = is(c, VSTOP);
        if (start && stop) {
            if (link_.output_stopped())
                link_.start_output();
            else
                link_.stop_output();
            return;
        }
        if (stop) {
            link_.stop_output();
            return;
        }
        if (start) {
            link_.start_output();
            return;
        }
    }

    if (local(ISIG)) {
        if (is(c, VINTR)) return receive_signal(signal_interrupt, c);
        if (is(c, VQUIT)) return receive_signal(signal_quit, c);
        if (is(c, VSUSP)) return receive_signal(signal_stop, c);
    }

    if (input(IXON) && input(IXANY) && link_.output_stopped()) link_.start_output();

    if (c == '\r') {
        if (input(IGNCR)) return;
        if (input(ICRNL)) c = '\n';
    } else if (c == '\n' && input(INLCR)) {
        c = '\r';
    }

    if (canonical_) return receive_canonical(c, flag);

    if (local(ECHO)) echo_char(c);
    store_marked(c, flag);
}

void LineDiscipline::receive_signal(int number, unsigned char c) {
    if (!local(NOFLSH)) {
        flush_input();
        link_.flush_output();
    }
    if (input(IXON)) link_.start_output();
    if (c != 0 && local(ECHO)) echo_char(c);
    link_.raise_signal(number);
}

void LineDiscipline::receive_canonical(unsigned char c, char flag) {
    // One character may be several of the three: ERASE comes before WERASE and WERASE before
    // KILL. WERASE needs IEXTEN to be recognised, but once a KILL, it still erases a word only.
    const bool erase_char = is(c, VERASE);
    const bool word = is(c, VWERASE);
    if (erase_char || is(c, VKILL) || (word && local(IEXTEN))) {
        return erase(erase_char ? EraseKind::erase : word ? EraseKind::word : EraseKind::line, c);
    }
    if (local(IEXTEN) && is(c, VLNEXT)) {
        literal_next_ = true;
        if (local(ECHO) && local(ECHOCTL)) {
            // A caret the next character's ^X overwrites; without ECHOCTL nothing shows until
            // that character itself.
            finish_erasing();
            note_line_start();
            echo_output('^');
            echo_output('\b');
        }
        return;
    }
    if (local(IEXTEN) && local(ECHO) && is(c, VREPRINT)) return reprint();
    if (c == '\n') {
        if (local(ECHO) || local(ECHONL)) {
            finish_erasing();
            echo_output('\n');
        }
        return end_line(true, c, flag);
    }
    if (is(c, VEOF)) return end_line(false, c, flag);
    if (is(c, VEOL) || (local(IEXTEN) && is(c, VEOL2))) {
        if (local(ECHO)) {
            finish_erasing();
            note_line_start();
            echo_char(c);
        }
        if (input(PARMRK) && c == parity_mark) store(c, flag);
        return end_line(true, c, flag);
    }
    if (line_full()) {
        if (input(IMAXBEL)) echo_output('\a');
        return;
    }
    if (local(ECHO)) {
        finish_erasing();
        note_line_start();
        echo_char(c);
    }
    store_marked(c, flag);
}

void LineDiscipline::store(unsigned char c, char flag) { buffer_.push_back(ReceivedChar{c, flag}); }

void LineDiscipline::store_marked(unsigned char c, char flag) {
    // Under PARMRK a real 0377 is doubled, so that it cannot be taken for a mark.
    if (input(PARMRK) && c == parity_mark) store(c, flag);
    store(c, flag);
}

void LineDiscipline::end_line(bool store_char, unsigned char c, char flag) {
    if (store_char) store(c, flag);
    line_lengths_.push_back(partial_length());
    committed_ = buffer_.size();
}

// ---- Line editing ----

void LineDiscipline::note_line_start() {
    if (partial_length() == 0) line_start_column_ = column_;
}

void LineDiscipline::erase(EraseKind kind, unsigned char c) {
    if (partial_length() == 0) return;
    if (kind == EraseKind::line) {
        if (!local(ECHO)) {
            buffer_.truncate(committed_);
            return;
        }
        if (!local(ECHOK) || !local(ECHOKE) || !local(ECHOE)) {
            // No visual erase: show the KILL character, and a new line under ECHOK.
            buffer_.truncate(committed_);
            finish_erasing();
            echo_char(c);
            if (local(ECHOK)) echo_output('\n');
            return;
        }
    }

    bool seen_word = false;
    while (partial_length() > 0) {
        // The last character, with its UTF-8 continuation bytes.
        std::size_t count = 1;
        while (count < partial_length() && continuation(buffer_[buffer_.size() - count].character)) ++count;
        const unsigned char first = buffer_[buffer_.size() - count].character;
        if (continuation(first)) break;  // a stray piece of a character: not erased in part
        if (kind == EraseKind::word) {
            if (is_word_char(first))
                seen_word = true;
            else if (seen_word)
                break;
        }
        std::vector<unsigned char> erased;
        for (std::size_t index = buffer_.size() - count; index < buffer_.size(); ++index)
            erased.push_back(buffer_[index].character);
        buffer_.truncate(buffer_.size() - count);

        if (local(ECHO)) {
            if (local(ECHOPRT)) {
                if (!erasing_) {
                    echo_output('\\');
                    erasing_ = true;
                }
                echo_char(first);
                for (std::size_t index = 1; index < erased.size(); ++index) echo_output(erased[index]);
            } else if (kind == EraseKind::erase && !local(ECHOE)) {
                echo_char(termios_.c_cc[VERASE]);
            } else if (first == '\t') {
                erase_tab();
            } else {
                const unsigned int width = is_control(first) ? (local(ECHOCTL) ? 2 : 0) : 1;
                for (unsigned int step = 0; step < width; ++step) {
                    echo_output('\b');
                    echo_output(' ');
                    echo_output('\b');
                }
            }
        }
        if (kind == EraseKind::erase) break;
    }
    if (partial_length() == 0 && local(ECHO)) finish_erasing();
}

void LineDiscipline::erase_tab() {
    // Where the tab began: the line's start column plus what the rest of the line took.
    unsigned int column = line_start_column_;
    for (std::size_t index = committed_; index < buffer_.size(); ++index) {
        const unsigned char c = buffer_[index].character;
        if (c == '\t')
            column = (column / tab_width + 1) * tab_width;
        else if (is_control(c))
            column += local(ECHOCTL) ? 2 : 0;
        else if (!continuation(c))
            ++column;
    }
    const unsigned int back = column_ > column ? std::min(column_ - column, tab_width) : 0;
    for (unsigned int step = 0; step < back; ++step) echo_output('\b');
}

void LineDiscipline::reprint() {
    finish_erasing();
    echo_char(termios_.c_cc[VREPRINT]);
    echo_output('\n');
    line_start_column_ = column_;
    for (std::size_t index = committed_; index < buffer_.size(); ++index) echo_char(buffer_[index].character);
}

void LineDiscipline::finish_erasing() {
    if (!erasing_) return;
    echo_output('/');
    erasing_ = false;
}

// ---- Echo ----

void LineDiscipline::echo_char(unsigned char c) {
    // A newline that ends a line is echoed as itself (see receive_canonical); anywhere else,
    // quoted or without ICANON, it is a control character like the others.
    if (local(ECHOCTL) && is_control(c) && c != '\t') {
        echo_output('^');
        echo_output(static_cast<unsigned char>(c ^ 0x40));
        return;
    }
    echo_output(c);
}

void LineDiscipline::echo_output(unsigned char c) {
    if (output(OPOST)) {
        output_char(c, SIZE_MAX, echo_);
        return;
    }
    // Unprocessed, but the column is still followed, so that erasing a tab can back up over
    // what the tab reached. A process's own unprocessed writes are not followed.
    echo_.push_back(c);
    switch (c) {
    case '\n':
    case '\r':
        column_ = 0;
        break;
    case '\t':
        column_ = (column_ / tab_width + 1) * tab_width;
        break;
    case '\b':
        if (column_ > 0) --column_;
        break;
    default:
        if (!is_control(c) && !continuation(c)) ++column_;
        break;
    }
}

void LineDiscipline::commit_echo() {
    if (echo_.empty()) return;
    link_.echo(echo_);
    echo_.clear();
}

// ---- Reading ----

std::size_t LineDiscipline::take_for_read(std::size_t max) {
    if (!canonical_) return std::min(max, buffer_.size());
    if (line_lengths_.empty()) return 0;
    std::size_t& length = line_lengths_.front();
    const std::size_t count = std::min(max, length);
    committed_ -= count;
    if (count == length)
        line_lengths_.pop_front();
    else
        length -= count;
    return count;
}

std::vector<ReceivedChar> LineDiscipline::read(std::size_t max) {
    const std::size_t count = take_for_read(max);
    std::vector<ReceivedChar> taken(count);
    for (std::size_t index = 0; index < count; ++index) taken[index] = buffer_[index];
    buffer_.pop_front(count);
    return taken;
}

void LineDiscipline::read_into(std::size_t max, std::vector<unsigned char>& bytes, std::vector<char>& flags) {
    const std::size_t count = take_for_read(max);
    const std::size_t start = bytes.size();
    bytes.resize(start + count);
    flags.resize(start + count);
    buffer_.take_front(count, bytes.data() + start, flags.data() + start);
}

LineDiscipline::ReadWait LineDiscipline::read_wait(std::size_t max, std::size_t still_wanted) const {
    using Kind = ReadWait::Kind;
    const cc_t min_chars = termios_.c_cc[VMIN];
    const cc_t time = termios_.c_cc[VTIME];
    if (canonical_) return {Kind::line, 1, 0};
    if (min_chars == 0) return {time == 0 ? Kind::none : Kind::first_or_time, 1, time};
    // A caller that reads again until it has `still_wanted` gets the same bytes at the same time
    // when this read waits for them all at once (and saves a wake-up per push); as long as they
    // fit well within the read queue, so that waiting cannot hold off the unthrottling that
    // reading would bring.
    const std::size_t batch = std::max<std::size_t>(capacity_ / 2, 1);
    const std::size_t count = std::max<std::size_t>(
        std::min({std::max<std::size_t>(min_chars, std::min(still_wanted, batch)), max}), 1);
    return {time == 0 ? Kind::count : Kind::count_with_gaps, count, time};
}

bool LineDiscipline::read_satisfied(const ReadWait& wait) const {
    switch (wait.kind) {
    case ReadWait::Kind::line:
        return line_ready();
    case ReadWait::Kind::count:
    case ReadWait::Kind::count_with_gaps:
        return readable() >= wait.count;
    case ReadWait::Kind::none:
    case ReadWait::Kind::first_or_time:
        break;
    }
    return readable() > 0;
}

void LineDiscipline::flush_input() {
    buffer_.clear();
    line_lengths_.clear();
    committed_ = 0;
    erasing_ = false;
    literal_next_ = false;
}

// ---- Output ----

std::size_t LineDiscipline::process_output(std::span<const unsigned char> input, std::size_t room,
                                           std::vector<unsigned char>& out) {
    const std::size_t start = out.size();
    std::size_t taken = 0;
    for (const unsigned char c : input) {
        if (!output_char(c, room - (out.size() - start), out)) break;
        ++taken;
    }
    return taken;
}

bool LineDiscipline::output_char(unsigned char c, std::size_t room, std::vector<unsigned char>& out) {
    if (room == 0) return false;
    if (!output(OPOST)) {
        out.push_back(c);
        return true;
    }
    switch (c) {
    case '\n':
        if (output(ONLCR)) {
            if (room < 2) return false;
            out.push_back('\r');
            out.push_back('\n');
            column_ = 0;
            return true;
        }
        if (output(ONLRET)) column_ = 0;
        break;
    case '\r':
        if (output(ONOCR) && column_ == 0) return true;  // already at the start of the line
        if (output(OCRNL)) {
            c = '\n';
            if (output(ONLRET)) column_ = 0;
            break;
        }
        column_ = 0;
        break;
    case '\t': {
        const unsigned int spaces = tab_width - column_ % tab_width;
        if ((termios_.c_oflag & TABDLY) == TAB3) {
            if (room < spaces) return false;
            out.insert(out.end(), spaces, ' ');
            column_ += spaces;
            return true;
        }
        column_ += spaces;
        break;
    }
    case '\b':
        if (column_ > 0) --column_;
        break;
    default:
        if (!is_control(c)) {
            if (output(OLCUC)) c = to_upper(c);
            if (!continuation(c)) ++column_;
        }
        break;
    }
    out.push_back(c);
    return true;
}

}  // namespace sim::kernel
