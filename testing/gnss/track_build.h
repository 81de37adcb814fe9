// Test equipment: builds the chip's track message 0x0201 (12 or 16 channel
// records) from pseudoranges and Dopplers, and from the epochs of a RINEX
// observation file. The transmit time of a channel is coded as subframe
// time S, bits B, milliseconds M and code phase W + F/65536 chips so that
// the receiver's reception time minus that transmit time is the pseudorange.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "rinex_obs.h"

namespace vr_gnss {

const double kTrackC = 299792458.0;
const double kTrackL1 = 1575420000.0;

// Transmit time fields of one channel.
struct CodeTime {
    uint32_t S = 0;       // time of week at the subframe start, ms
    uint16_t B = 0;       // bits into the subframe
    uint16_t M = 0;       // ms into the bit
    uint16_t W = 0;       // whole chips
    uint16_t F = 0;       // chip fraction, 1/65536
    int week_step = 0;    // -1/+1 when the transmit time lies in another week
};

// Codes the transmit time of a signal received at rx_ms + rx_frac (ms of
// the week) with the pseudorange (m). Integer and fractional parts are kept
// apart so that no precision is lost.
CodeTime EncodeTransmitTime(int64_t rx_ms, double rx_frac, double pseudorange_m);
// Transmit time of week in ms the fields stand for (S + 20 B + M + code phase).
double DecodeTransmitTime(const CodeTime& c);

// Doppler words: counts of the chip's carrier oscillator for hertz.
int32_t DopplerCounts(double hz, double sample_clock_hz);

// Code quality index a chip reports at a C/N0 (dB-Hz): code noise variance
// grows as 1/(C/N0), 5 m^2 at 50 dB-Hz, on the index scale whose variance
// is 0.124050126964761 q^2 + 5 m^2 (q 0 to 117).
uint16_t CodeQualityIndex(double cn0_dbhz);

struct TrackChannel {
    uint16_t prn = 0;             // 0 empty
    uint16_t status = 0xE4BE;     // locked, same track
    uint16_t aux = 0;
    int16_t cn0 = 45 * 256;       // 1/256 dB-Hz
    uint16_t quality = 64 << 8;   // high byte: quality value
    uint16_t word10 = 0;
    uint16_t qidx = (uint16_t)((CodeQualityIndex(45.0) << 8) | 4); // code and carrier indices
    CodeTime code;
    int32_t doppler = 0;          // counts
};

struct TrackEpoch {
    int channels = 12;            // 12 or 16
    uint32_t epoch_ms = 0;
    uint32_t epoch_sub = 0;
    std::vector<TrackChannel> ch; // at most `channels`; missing ones empty
};

// The message words (226 for 12 channels, 298 for 16).
std::vector<uint16_t> BuildTrackMsg(const TrackEpoch& e);

// What the builder put on a channel.
struct TrackTruth {
    int channel = 0;
    int prn = 0;
    double c1 = 0;                // m
    double doppler_hz = 0;
    bool new_track = false;
};

// Track messages of the epochs of a RINEX observation file: a PRN keeps its
// channel while it is observed, its first epoch is a new track (status bit
// 0x80 clear); the chip epoch is epoch0_ms plus the elapsed receiver time.
// Doppler: minus the central difference of the L1 phase (from C1 across a
// slip or a missing phase), so it is positive for an approaching satellite.
class TrackBuilder {
public:
    TrackBuilder(const RinexObsFile& obs, int channels, uint32_t epoch0_ms, double sample_clock_hz);
    std::vector<uint16_t> Epoch(size_t k, std::vector<TrackTruth>* truth);
    double DopplerHz(size_t k, int prn) const;
    uint32_t ChipEpoch(size_t k) const;
    // Status word of the channels of a continuing track (0x80 is cleared
    // on a track's first epoch).
    uint16_t status = 0xE4BE;

private:
    const RinexObsFile& obs_;
    int channels_;
    uint32_t epoch0_;
    double fs_;
    std::map<int, int> chan_;     // PRN -> channel
    size_t next_ = 0;             // epochs assigned so far
    void Assign(size_t k, std::vector<bool>* fresh);
};

}  // namespace vr_gnss
