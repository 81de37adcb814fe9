// GPS chip stand-in on a pseudo-terminal pair. The daemon opens the slave
// path as its chip line; the stand-in holds the master and answers like the
// chip: a CV2710 in command mode ("UV\n" -> version line, "US <speed>\n" ->
// "0\r", then a firmware image checked and answered "0\r"), or a CV2700 that
// announces itself with 0x55 after a reset when the line runs at its speed
// (9600, or 19200 in the GSM26 plan), then takes loader texts and the raw
// image. It records what it received and the line speeds it saw.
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
void chipsim_stop(CHIPSIM *sim);
const char *chipsim_path(const CHIPSIM *sim);
// The chip leaves reset (or gets power): it starts again from its boot state.
void chipsim_reset(CHIPSIM *sim);
// Events in order: "reset", "speed <n>", "cmd <line>", "lod <start address>",
// "image <bytes> <ok|bad>" (CV2710), "raw <bytes>" (CV2700, updated).
std::vector<std::string> chipsim_events(CHIPSIM *sim);
std::string chipsim_received(CHIPSIM *sim);   // every byte, in order
std::string chipsim_image(CHIPSIM *sim);      // image bytes received
std::vector<std::string> chipsim_lods(CHIPSIM *sim);   // loader texts received
uint32_t chipsim_speed(CHIPSIM *sim);         // line speed now
int chipsim_booted(CHIPSIM *sim);
