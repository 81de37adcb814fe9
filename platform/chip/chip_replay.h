// Replay core of the chip stand-in: turns a RINEX 2 observation file and its
// navigation file into the chip's own messages, in chip-epoch order:
// start notice, version section (hardware data), real-time-clock answer,
// empty track epochs, then one track message 0x0201 per epoch, the
// subframes 0x0202 of every tracked satellite when their last bit arrives
// and the acknowledgement 0x070D of every whole second's pulse.
// Dense mode interpolates 1 Hz epochs between the real ones; sparse mode
// keeps the real epochs only. Back-ends: a ".qbp" protocol log for playback
// and the live chip link of chipsim.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "rinex_obs.h"

namespace chip_replay {

struct Options {
    int channels = 12;            // 12 or 16
    bool dense = true;            // 1 Hz between the real epochs
    uint32_t epoch0_ms = 1000000; // chip epoch of the first real epoch
    int preroll = 5;              // empty track epochs before the first one
    uint32_t latency_ms = 100;    // chip output delay after an epoch
    double sample_clock_hz = 16368000.0;
};

struct Msg {
    uint32_t epoch_ms = 0;        // chip epoch the message belongs to
    uint32_t time_ms = 0;         // when the chip sends it (record time)
    bool real = false;            // track message of a real RINEX epoch
    std::vector<uint16_t> words;  // host order (32-bit values high word first)
};

struct Plan {
    std::vector<Msg> msgs;
    size_t tracks = 0;            // track messages with satellites
    size_t real_epochs = 0;
    int week = 0;                 // full GPS week of the first epoch
    double first_tow_s = 0;       // receiver time of the first epoch
    double station[3] = {0, 0, 0};// header position
    std::vector<int> prns;        // observed PRNs
    size_t subframes = 0;
    uint32_t epoch0_ms = 0;       // chip epoch of the first epoch
    uint32_t counts_per_ms = 0;   // sample clock counts per ms
};

// Builds the message stream. false with a one-line reason for a missing or
// unreadable file, a file that is not RINEX, or no usable epoch.
bool BuildPlan(const std::string& obs_path, const std::string& nav_path, const Options& opt,
               Plan* plan, std::string* why);

// The 1 Hz epochs of obs, real ones marked in *real; bias: the receiver
// clock bias (s) at each epoch of obs, NaN or missing where unknown, which
// places the receiver's millisecond tag steps between the real epochs.
vr_gnss::RinexObsFile Densify(const vr_gnss::RinexObsFile& obs, const std::vector<double>& bias,
                              std::vector<bool>* real);

// The chip's clock read 0x070B (host order) at chip epoch epoch_ms of the
// plan: the data's time at that epoch, as if the host had written it then.
std::vector<uint16_t> ClockRead(const Plan& plan, uint32_t epoch_ms);

// C/N0 (dB-Hz) the stand-in gives a satellite at an elevation (rad):
// 34 + 16 sin(el), about 35 dB-Hz at 5 deg and 50 at the zenith.
double CarrierToNoise(double elevation_rad);

// Section-15 hardware data (0x020B) and the version section 0x0409 that
// carries it, host order.
std::vector<uint16_t> HwDataMsg(int channels, double sample_clock_hz);
std::vector<uint16_t> VersionMsg(int channels, double sample_clock_hz);

// PPS acknowledgement 0x070D of the pulse at chip epoch pulse_ms (host order).
std::vector<uint16_t> PpsAck(uint32_t pulse_ms);

// The words of a host-order message as the chip link carries them: every
// word high byte first on the line, 32-bit values low half first, byte
// fields in line order. Ids outside the stand-in's set: empty.
std::vector<uint16_t> ToLinkWords(const std::vector<uint16_t>& host);
// One chip-link frame (FC D2, N, time low half first, message, sequence,
// 12 34) of link words.
std::string Frame(const std::vector<uint16_t>& link, uint32_t ms, uint16_t seq);
// The plan as a ".qbp" log: every message a record at its time, sequence
// 0x80 then 1, 2, ... Records carry the chip messages' flags 0x0200.
bool WriteQbp(const std::string& path, const Plan& plan, std::string* why);

}  // namespace chip_replay
