// GPS chip stand-in on a pseudo-terminal pair. The daemon opens the slave
// path as its chip line; the stand-in holds the master and answers like the
// chip: a CV2710 in command mode ("UV\n" -> version line, "US <speed>\n" ->
// "0\r", then a firmware image checked and answered "0\r"), or a CV2700 that
// announces itself with 0x55 after a reset when the line runs at its speed
// (9600, or 19200 in the GSM26 plan), then takes loader texts and the raw
// image. It records what it received and the line speeds it saw.
//
// Once booted it speaks the chip-link frame (FC D2, N, ms clock, message with
// every 16-bit word high byte first, sequence, 12 34): it answers the host's
// 0x0105 (word 3 = 0) with its own 0x0105 (word 3 = 1) and, the first time
// after a boot, sends its start notice 0x0809 (word 3 = 0). It sends no
// measurements. A CV2700 takes every byte after its boot loader as image
// until the first well-formed 0x0105 frame of the chip link arrives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct CHIPSIM_CONFIG {
    int32_t kind;            // 2710 or 2700; 0: a chip that never answers
    int32_t gsm26;           // CV2700: announce at 19200 instead of 9600
    const char *version;     // CV2710 reply to "UV\n" (null: "0 0a050600 00202050\r")
    char imageReply;         // CV2710 reply to a good image (0: '0')
    uint8_t announce;        // CV2700 announcement byte (0: 0x55)
} CHIPSIM_CONFIG;

struct CHIPSIM;

CHIPSIM *chipsim_start(const CHIPSIM_CONFIG *cfg);
// A chip that is booted already: only the chip link (tests of the link alone).
CHIPSIM *chipsim_start_linked(const CHIPSIM_CONFIG *cfg);
void chipsim_stop(CHIPSIM *sim);
// The chip's end of the line goes away, as when a chip dies: the stand-in
// closes both ends it holds (the host's line hangs up) and answers nothing
// from then on; chipsim_stop still frees it.
void chipsim_hangup(CHIPSIM *sim);
const char *chipsim_path(const CHIPSIM *sim);
// The chip leaves reset (or gets power): it starts again from its boot state.
void chipsim_reset(CHIPSIM *sim);
// Events in order: "reset", "speed <n>", "cmd <line>", "lod <start address>",
// "image <bytes> <ok|bad>" (CV2710), "raw <bytes>" (CV2700, updated), then on
// the chip link "rx 0x<id> <word 3>" and "tx 0x<id> <word 3>"; "hangup".
std::vector<std::string> chipsim_events(CHIPSIM *sim);
std::string chipsim_received(CHIPSIM *sim);   // every byte, in order
std::string chipsim_image(CHIPSIM *sim);      // image bytes received
std::vector<std::string> chipsim_lods(CHIPSIM *sim);   // loader texts received
uint32_t chipsim_speed(CHIPSIM *sim);         // line speed now
int chipsim_booted(CHIPSIM *sim);

// Chip link. Frames the host sent since the boot, byte for byte.
std::vector<std::string> chipsim_link_frames(CHIPSIM *sim);
// 1 once the host's 0x0105 was answered and the start notice sent.
int chipsim_link_up(CHIPSIM *sim);
// Sends one message (id, flags, plen, payload; count words) as a frame. The
// words are in link order: a 32-bit value low half first. 0, or -1 when the
// chip is not booted, count is not plen + 3 or the write failed.
int chipsim_link_send(CHIPSIM *sim, const uint16_t *words, uint32_t count);

// Data delivery of a replaying chip. 1 while the link is up and the host
// has not stopped the chip or put it to sleep (0x0705 codes 1 and 5; 4 and
// 12 start it again, answered with 0x0809; 10 is answered with the last
// 0x0701 the host wrote, or an empty one). sleepMs takes, once, the length
// of a sleep just asked for (0 none).
int chipsim_link_running(CHIPSIM *sim, uint32_t *sleepMs);
// The end of a sleep: start notice 0x0809 with word 3 = 1, delivery resumes.
void chipsim_link_wake(CHIPSIM *sim);
// Clock reads the chip owes the host since the last call (taken and
// cleared): one with every answer to the host's request for its stored data
// (0x0705 code 10), which the host's navigation makes as it starts, once it
// listens and has its hardware data (also when it starts late). A
// replaying chip answers each with 0x070B.
int chipsim_link_clock_reads(CHIPSIM *sim);
// 1 once the host has asked for the chip's stored data since the link came
// up; until then a replaying chip sends its hardware data again with every
// epoch (chipsim_link_send_hw), for a navigation that started after the
// link and missed it.
int chipsim_link_nv_requested(CHIPSIM *sim);
int chipsim_link_send_hw(CHIPSIM *sim);
// PPS: the chip pulses at the edge and period of the host's last 0x0708
// (stopped by a stop or sleep command) and acknowledges each pulse with
// 0x070D carrying the pulse's chip epoch millisecond. A replaying chip
// calls this before it sends the track epoch of chip epoch epochMs: every
// pulse up to that epoch is acknowledged. An edge at or before the last
// pulse made moves on by whole periods. The number of acknowledgements.
int chipsim_link_pps(CHIPSIM *sim, uint32_t epochMs);
