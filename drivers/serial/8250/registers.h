// UART register numbers and bits, as the 16550 datasheets name them, and the extra registers of
// the descendants this driver knows (RSA board, 16C950, NS16550A, XScale).
#pragma once

#include <cstdint>

// Register numbers before the access layer applies `reg_shift`.
enum uart_register : int {
    reg_rbr = 0,              // receive buffer (read)
    reg_thr = 0,              // transmit holding (write)
    reg_dll = 0,              // divisor latch low, while LCR bit 0x80 is set
    reg_ier = 1,              // interrupt enable
    reg_dlm = 1,              // divisor latch high, while LCR bit 0x80 is set
    reg_iir = 2,              // interrupt identification (read)
    reg_fcr = 2,              // FIFO control (write)
    reg_efr = 2,              // enhanced features, while LCR holds 0xbf
    reg_lcr = 3,              // line control
    reg_mcr = 4,              // modem control
    reg_lsr = 5,              // line status
    reg_icr_data = 5,         // 16C950: the indexed register that SCR selects (write)
    reg_msr = 6,              // modem status
    reg_scr = 7,              // scratch; on the 16C950 the indexed-register selector
    reg_rsa_mode = -8,        // RSA board: mode register
    reg_rsa_fifo_reset = -6,  // RSA board: FIFO reset
    reg_xr_trg = 0,           // XR16850, while LCR holds 0xbf: trigger level (write)
    reg_xr_fctr = 1,          // XR16850, while LCR holds 0xbf: feature control
    reg_ns_excr1 = 2,         // NS16550A bank 2 (LCR 0xe0): extended control 1
    reg_ns_excr2 = 4,         // NS16550A bank 2: extended control 2, with the clock prescaler
};

// IER
inline constexpr std::uint8_t ier_rdi = 0x01;    // received data
inline constexpr std::uint8_t ier_thri = 0x02;   // transmit holding register empty
inline constexpr std::uint8_t ier_rlsi = 0x04;   // receiver line status
inline constexpr std::uint8_t ier_msi = 0x08;    // modem status
inline constexpr std::uint8_t ier_sleep = 0x10;  // sleep mode on chips that can sleep
inline constexpr std::uint8_t ier_rtoie = 0x10;  // XScale: receiver time-out interrupt
inline constexpr std::uint8_t ier_uue = 0x40;    // XScale: unit enable

// IIR
inline constexpr std::uint8_t iir_no_int = 0x01;  // set: no interrupt pending
inline constexpr std::uint8_t iir_fifo_bits = 0xc0;

// FCR
inline constexpr std::uint8_t fcr_enable_fifo = 0x01;
inline constexpr std::uint8_t fcr_clear_rcvr = 0x02;
inline constexpr std::uint8_t fcr_clear_xmit = 0x04;
inline constexpr std::uint8_t fcr7_64byte = 0x20;  // TI16750: 64-byte FIFO mode

// LCR
inline constexpr std::uint8_t lcr_wlen5 = 0x00;
inline constexpr std::uint8_t lcr_wlen6 = 0x01;
inline constexpr std::uint8_t lcr_wlen7 = 0x02;
inline constexpr std::uint8_t lcr_wlen8 = 0x03;
inline constexpr std::uint8_t lcr_stop = 0x04;  // two stop bits (1.5 for 5-bit words)
inline constexpr std::uint8_t lcr_parity = 0x08;
inline constexpr std::uint8_t lcr_eparity = 0x10;
inline constexpr std::uint8_t lcr_sparity = 0x20;
inline constexpr std::uint8_t lcr_sbc = 0x40;       // break
inline constexpr std::uint8_t lcr_dlab = 0x80;      // divisor latch access
inline constexpr std::uint8_t lcr_efr_bank = 0xbf;  // opens the enhanced register bank
inline constexpr std::uint8_t lcr_ns_bank2 = 0xe0;  // NS16550A register bank 2, latch open

// MCR
inline constexpr std::uint8_t mcr_dtr = 0x01;
inline constexpr std::uint8_t mcr_rts = 0x02;
inline constexpr std::uint8_t mcr_out1 = 0x04;
inline constexpr std::uint8_t mcr_out2 = 0x08;
inline constexpr std::uint8_t mcr_loop = 0x10;
inline constexpr std::uint8_t mcr_afe = 0x20;  // automatic flow control

// LSR
inline constexpr std::uint8_t lsr_dr = 0x01;
inline constexpr std::uint8_t lsr_oe = 0x02;
inline constexpr std::uint8_t lsr_pe = 0x04;
inline constexpr std::uint8_t lsr_fe = 0x08;
inline constexpr std::uint8_t lsr_bi = 0x10;
inline constexpr std::uint8_t lsr_thre = 0x20;
inline constexpr std::uint8_t lsr_temt = 0x40;
inline constexpr std::uint8_t lsr_brk_error_bits = 0x1e;

// MSR
inline constexpr std::uint8_t msr_dcts = 0x01;
inline constexpr std::uint8_t msr_ddsr = 0x02;
inline constexpr std::uint8_t msr_teri = 0x04;
inline constexpr std::uint8_t msr_ddcd = 0x08;
inline constexpr std::uint8_t msr_any_delta = 0x0f;
inline constexpr std::uint8_t msr_cts = 0x10;
inline constexpr std::uint8_t msr_dsr = 0x20;
inline constexpr std::uint8_t msr_ri = 0x40;
inline constexpr std::uint8_t msr_dcd = 0x80;

// EFR
inline constexpr std::uint8_t efr_ecb = 0x10;  // enhanced functions on
inline constexpr std::uint8_t efr_cts = 0x80;  // automatic CTS

// XR16850 FCTR
inline constexpr std::uint8_t xr_fctr_trgd = 0x30;    // trigger table D: the levels TRG programs
inline constexpr std::uint8_t xr_fctr_tx_sel = 0x80;  // TRG sets the transmit trigger, not the receive one

// NS16550A register bank 2
inline constexpr std::uint8_t ns_excr1_loop_mirror = 0x10;     // follows MCR loopback (bit 4)
inline constexpr std::uint8_t ns_excr2_prescaler_bits = 0xb0;  // cleared before a prescaler is chosen
inline constexpr std::uint8_t ns_excr2_prescaler_fast = 0x10;  // 14.7456 MHz instead of 1.8432 MHz

// 16C950 indexed registers and ACR bits
inline constexpr int icr_acr = 0x00;
inline constexpr int icr_tcr = 0x02;  // sample clock for the highest rates
inline constexpr int icr_id1 = 0x08;
inline constexpr int icr_id2 = 0x09;
inline constexpr int icr_id3 = 0x0a;
inline constexpr int icr_rev = 0x0b;
inline constexpr int icr_cks = 0x0c;
inline constexpr std::uint8_t acr_tx_disable = 0x02;
inline constexpr std::uint8_t acr_icr_read = 0x40;
// TCR: samples per bit, for the two rates above clock/16 (0 keeps the usual 16).
inline constexpr std::uint8_t tcr_4_samples = 0x04;
inline constexpr std::uint8_t tcr_8_samples = 0x08;

// RSA board mode register
inline constexpr std::uint8_t rsa_mode_fifo = 0x04;

// Four-port boards: one interrupt register for the board's UARTs, at the top of the board's
// I/O range. Writing the enable bit lets the board drive its interrupt line; reading the
// register acknowledges what the board holds.
inline std::uint16_t four_port_irq_register(std::uint32_t io_base) {
    return static_cast<std::uint16_t>((io_base & 0xfe0) | 0x1f);
}
inline constexpr std::uint8_t four_port_irq_enable = 0x80;

// Clocks
inline constexpr std::uint32_t standard_clock_hz = 1843200;  // 0x1c2000
inline constexpr std::uint32_t fast_clock_hz = 14745600;     // 0xe10000, 921600 x 16
