// Terminal settings as the kernel keeps them, with the Linux bit values.
//
// The names are the customary ones. The C library's <termios.h> defines the same names as
// macros (with the same values), so a source that needs the host's terminal interface (the pty
// bridge) must not include this header in the same translation unit.
#pragma once

#if defined(CS8) || defined(CRTSCTS) || defined(B9600)
#error "the C library's terminal definitions are already included; keep them in a separate file"
#endif

#include <cstdint>

using tcflag_t = std::uint32_t;
using cc_t = std::uint8_t;

// Nineteen control-character slots; the named indices below run from VINTR (0) to VEOL2 (16), so
// slots 17 and 18 have no name here.
inline constexpr int kernel_nccs = 19;

// Four 32-bit flag words, then the line discipline number and the control characters, in that
// order.
struct ktermios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    // Indexed by the V* constants below, for instance c_cc[VMIN].
    cc_t c_cc[kernel_nccs];
};

// c_iflag
inline constexpr tcflag_t IGNBRK = 0x0001;
inline constexpr tcflag_t BRKINT = 0x0002;
inline constexpr tcflag_t IGNPAR = 0x0004;
inline constexpr tcflag_t PARMRK = 0x0008;
inline constexpr tcflag_t INPCK = 0x0010;
inline constexpr tcflag_t ISTRIP = 0x0020;
inline constexpr tcflag_t INLCR = 0x0040;
inline constexpr tcflag_t IGNCR = 0x0080;
inline constexpr tcflag_t ICRNL = 0x0100;
inline constexpr tcflag_t IUCLC = 0x0200;
inline constexpr tcflag_t IXON = 0x0400;
inline constexpr tcflag_t IXANY = 0x0800;
inline constexpr tcflag_t IXOFF = 0x1000;
inline constexpr tcflag_t IMAXBEL = 0x2000;
inline constexpr tcflag_t IUTF8 = 0x4000;

// c_oflag
inline constexpr tcflag_t OPOST = 0x0001;
inline constexpr tcflag_t OLCUC = 0x0002;
inline constexpr tcflag_t ONLCR = 0x0004;
inline constexpr tcflag_t OCRNL = 0x0008;
inline constexpr tcflag_t ONOCR = 0x0010;
inline constexpr tcflag_t ONLRET = 0x0020;
inline constexpr tcflag_t OFILL = 0x0040;
inline constexpr tcflag_t OFDEL = 0x0080;
// Each delay field is a mask, and its values are choices within it, so a field is tested by value,
// as in (c_oflag & CRDLY) == CR2, not by a single bit; CR0 is 0.
inline constexpr tcflag_t NLDLY = 0x0100;
inline constexpr tcflag_t NL0 = 0x0000;
inline constexpr tcflag_t NL1 = 0x0100;
inline constexpr tcflag_t CRDLY = 0x0600;
inline constexpr tcflag_t CR0 = 0x0000;
inline constexpr tcflag_t CR1 = 0x0200;
inline constexpr tcflag_t CR2 = 0x0400;
inline constexpr tcflag_t CR3 = 0x0600;
inline constexpr tcflag_t TABDLY = 0x1800;
inline constexpr tcflag_t TAB0 = 0x0000;
inline constexpr tcflag_t TAB1 = 0x0800;
inline constexpr tcflag_t TAB2 = 0x1000;
// Equal to the whole TABDLY mask, so (c_oflag & TABDLY) == TAB3 is the only correct test.
inline constexpr tcflag_t TAB3 = 0x1800;  // tabs expanded to spaces (XTABS)
inline constexpr tcflag_t BSDLY = 0x2000;
inline constexpr tcflag_t BS0 = 0x0000;
inline constexpr tcflag_t BS1 = 0x2000;
inline constexpr tcflag_t VTDLY = 0x4000;
inline constexpr tcflag_t VT0 = 0x0000;
inline constexpr tcflag_t VT1 = 0x4000;
inline constexpr tcflag_t FFDLY = 0x8000;
inline constexpr tcflag_t FF0 = 0x0000;
inline constexpr tcflag_t FF1 = 0x8000;

// c_cflag
inline constexpr tcflag_t CBAUD = 0x100f;
// CBAUD covers both the four low bits and this one; every speed above B38400 sets it.
inline constexpr tcflag_t CBAUDEX = 0x1000;
// CS5 is 0, so the character size is read as (c_cflag & CSIZE) and compared; CS8 fills the whole
// field.
inline constexpr tcflag_t CSIZE = 0x0030;
inline constexpr tcflag_t CS5 = 0x0000;
inline constexpr tcflag_t CS6 = 0x0010;
inline constexpr tcflag_t CS7 = 0x0020;
inline constexpr tcflag_t CS8 = 0x0030;
inline constexpr tcflag_t CSTOPB = 0x0040;
inline constexpr tcflag_t CREAD = 0x0080;
inline constexpr tcflag_t PARENB = 0x0100;
inline constexpr tcflag_t PARODD = 0x0200;
inline constexpr tcflag_t HUPCL = 0x0400;
inline constexpr tcflag_t CLOCAL = 0x0800;
// Only meaningful with PARENB set; PARODD then picks which fixed parity bit is sent.
inline constexpr tcflag_t CMSPAR = 0x40000000;
// The top bit, which is why tcflag_t is an unsigned 32-bit type.
inline constexpr tcflag_t CRTSCTS = 0x80000000;

// c_lflag
inline constexpr tcflag_t ISIG = 0x0001;
inline constexpr tcflag_t ICANON = 0x0002;
inline constexpr tcflag_t XCASE = 0x0004;
inline constexpr tcflag_t ECHO = 0x0008;
inline constexpr tcflag_t ECHOE = 0x0010;
inline constexpr tcflag_t ECHOK = 0x0020;
inline constexpr tcflag_t ECHONL = 0x0040;
inline constexpr tcflag_t NOFLSH = 0x0080;
inline constexpr tcflag_t TOSTOP = 0x0100;
inline constexpr tcflag_t ECHOCTL = 0x0200;
inline constexpr tcflag_t ECHOPRT = 0x0400;
inline constexpr tcflag_t ECHOKE = 0x0800;
inline constexpr tcflag_t FLUSHO = 0x1000;
inline constexpr tcflag_t PENDIN = 0x4000;
inline constexpr tcflag_t IEXTEN = 0x8000;
// Lies above 16 bits, so c_lflag cannot be narrowed to a 16-bit type.
inline constexpr tcflag_t EXTPROC = 0x10000;

// c_cc indices
inline constexpr int VINTR = 0;
inline constexpr int VQUIT = 1;
inline constexpr int VERASE = 2;
inline constexpr int VKILL = 3;
inline constexpr int VEOF = 4;
// In non-canonical mode, VTIME is a read timeout in tenths of a second, and VMIN is the least
// number of bytes a read waits for.
inline constexpr int VTIME = 5;
inline constexpr int VMIN = 6;
inline constexpr int VSWTC = 7;
inline constexpr int VSTART = 8;
inline constexpr int VSTOP = 9;
inline constexpr int VSUSP = 10;
inline constexpr int VEOL = 11;
inline constexpr int VREPRINT = 12;
inline constexpr int VDISCARD = 13;
inline constexpr int VWERASE = 14;
inline constexpr int VLNEXT = 15;
inline constexpr int VEOL2 = 16;

// Speed codes held in CBAUD.
inline constexpr tcflag_t B0 = 0x0000;
// A speed is read as (c_cflag & CBAUD); B0 means hang up rather than a rate.
inline constexpr tcflag_t B50 = 0x0001;
inline constexpr tcflag_t B75 = 0x0002;
inline constexpr tcflag_t B110 = 0x0003;
inline constexpr tcflag_t B134 = 0x0004;
inline constexpr tcflag_t B150 = 0x0005;
inline constexpr tcflag_t B200 = 0x0006;
inline constexpr tcflag_t B300 = 0x0007;
inline constexpr tcflag_t B600 = 0x0008;
inline constexpr tcflag_t B1200 = 0x0009;
inline constexpr tcflag_t B1800 = 0x000a;
inline constexpr tcflag_t B2400 = 0x000b;
inline constexpr tcflag_t B4800 = 0x000c;
inline constexpr tcflag_t B9600 = 0x000d;
inline constexpr tcflag_t B19200 = 0x000e;
inline constexpr tcflag_t B38400 = 0x000f;
// The first code with CBAUDEX set. Its low bits are 1, the same as B50, so masking with 0xf alone
// would read 57600 as 50.
inline constexpr tcflag_t B57600 = 0x1001;
inline constexpr tcflag_t B115200 = 0x1002;
inline constexpr tcflag_t B230400 = 0x1003;
inline constexpr tcflag_t B460800 = 0x1004;
inline constexpr tcflag_t B500000 = 0x1005;
inline constexpr tcflag_t B576000 = 0x1006;
inline constexpr tcflag_t B921600 = 0x1007;
inline constexpr tcflag_t B1000000 = 0x1008;
inline constexpr tcflag_t B1152000 = 0x1009;
inline constexpr tcflag_t B1500000 = 0x100a;
inline constexpr tcflag_t B2000000 = 0x100b;
inline constexpr tcflag_t B2500000 = 0x100c;
inline constexpr tcflag_t B3000000 = 0x100d;
inline constexpr tcflag_t B3500000 = 0x100e;
// Equal to CBAUD itself: every bit of the field is set.
inline constexpr tcflag_t B4000000 = 0x100f;
