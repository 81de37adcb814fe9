/*
 * Turns observation epochs into the chip's track messages. TrackBuilder::Epoch first lets Assign
 * match PRNs to channels, then codes each pseudorange as a transmit time and the change between
 * neighbouring epochs as Doppler, and BuildTrackMsg lays out the words. The PRN-to-channel map
 * lives on between calls, so epochs should be requested in ascending order for tracks to continue.
 * The builder holds a reference to the observation file, which must outlive it.
 */
#include "track_build.h"

#include <algorithm>
#include <cmath>

namespace vr_gnss {
namespace {

const int64_t kWeekMs = 604800000;

void Put32(std::vector<uint16_t>& m, size_t k, uint32_t v) {
    m[k] = (uint16_t)(v >> 16);
    m[k + 1] = (uint16_t)(v & 0xFFFF);
}

const RinexObsSat* Find(const RinexObsEpoch& e, int prn) {
    for (const RinexObsSat& s : e.sats)
        if (s.prn == prn)
            return &s;
    return nullptr;
}

}  // namespace

// Example: rx_ms 10, fraction 0 and a travel time of 70.25 ms give d = -70.25, n = -71 and f =
// 0.75, so ms = -61. That wraps to 604799939 with week_step -1, and codes as S = 604794000, B =
// 296, M = 19, W = 767, F = 16384.
CodeTime EncodeTransmitTime(int64_t rx_ms, double rx_frac, double pseudorange_m) {
    const double p = pseudorange_m / (kTrackC / 1000.0);
    const double d = rx_frac - p;
    const double n = std::floor(d);
    const double f = d - n;
    int64_t ms = rx_ms + (int64_t)n;
    int64_t U = std::llround(f * 1023.0 * 65536.0);
    // Rounding can reach a full 1023 chips; carrying it into the next millisecond keeps W in
    // 0..1022. This comes before the week wrap because the carry itself may cross the week's end.
    if (U >= 1023 * 65536) {
        ms += 1;
        U = 0;
    }
    CodeTime c;
    while (ms < 0) {
        ms += kWeekMs;
        --c.week_step;
    }
    while (ms >= kWeekMs) {
        ms -= kWeekMs;
        ++c.week_step;
    }
    c.W = (uint16_t)(U / 65536);
    c.F = (uint16_t)(U % 65536);
    c.S = (uint32_t)(6000 * (ms / 6000));
    c.B = (uint16_t)((ms - c.S) / 20);
    c.M = (uint16_t)((ms - c.S) % 20);
    return c;
}

// Leaves week_step out, so the result belongs to the transmit week, which may differ from the
// reception week.
double DecodeTransmitTime(const CodeTime& c) {
    return (double)c.S + 20.0 * c.B + c.M + (c.W + c.F / 65536.0) / 1023.0;
}

int32_t DopplerCounts(double hz, double fs) { return (int32_t)std::llround(hz * std::ldexp(1.0, 38) / fs); }

uint16_t CodeQualityIndex(double cn0) {
    // At 45 dB-Hz the variance is about 15.8 m^2, which gives q = 9. From 50 dB-Hz up the
    // difference is clamped to 0 before the root.
    const double var = 5.0 * std::pow(10.0, (50.0 - cn0) / 10.0);
    const double q = std::sqrt(std::max(0.0, var - 5.0) / 0.124050126964761);
    return (uint16_t)std::lround(std::min(q, 117.0));
}

std::vector<uint16_t> BuildTrackMsg(const TrackEpoch& e) {
    // Any channel count other than 16 produces the 12-channel layout.
    const int n = e.channels == 16 ? 16 : 12;
    std::vector<uint16_t> m((size_t)(6 + 18 * n + 4), 0);
    m[0] = 0x0201;
    m[1] = 0;
    m[2] = (uint16_t)(m.size() - 3);
    Put32(m, 4, e.epoch_ms);
    for (int k = 0; k < n && k < (int)e.ch.size(); ++k) {
        const TrackChannel& c = e.ch[k];
        // An empty channel keeps its 18 words at zero.
        if (c.prn == 0)
            continue;
        const size_t b = 6 + 18 * (size_t)k;
        m[b] = c.prn;
        m[b + 1] = c.status;
        m[b + 2] = c.aux;
        m[b + 3] = (uint16_t)c.cn0;
        m[b + 4] = c.quality;
        m[b + 5] = c.word10;
        m[b + 6] = c.qidx;
        m[b + 7] = c.code.F;
        m[b + 8] = c.code.W;
        m[b + 9] = c.code.M;
        m[b + 10] = c.code.B;
        Put32(m, b + 12, c.code.S);
        Put32(m, b + 14, (uint32_t)c.doppler);
    }
    Put32(m, 6 + 18 * (size_t)n, e.epoch_sub);
    // The epoch milliseconds of words 4-5 are repeated at the end of the message.
    Put32(m, 8 + 18 * (size_t)n, e.epoch_ms);
    return m;
}

TrackBuilder::TrackBuilder(const RinexObsFile& obs, int channels, uint32_t epoch0_ms, double fs)
    : obs_(obs), channels_(channels == 16 ? 16 : 12), epoch0_(epoch0_ms), fs_(fs) {}

uint32_t TrackBuilder::ChipEpoch(size_t k) const {
    // The week difference keeps the elapsed time continuous across a week change.
    const double d = (obs_.epochs[k].sow - obs_.epochs[0].sow) +
                     (obs_.epochs[k].week - obs_.epochs[0].week) * 604800.0;
    return epoch0_ + (uint32_t)std::llround(d * 1000.0);
}

double TrackBuilder::DopplerHz(size_t k, int prn) const {
    const int iL1 = obs_.TypeIndex("L1"), iC1 = obs_.TypeIndex("C1");
    const double lambda = kTrackC / kTrackL1;
    // Uses the epochs on either side of k, falling back to k itself at the ends of the file or
    // where the PRN is missing; with no two distinct epochs the result is 0.
    size_t a = k > 0 ? k - 1 : k, b = k + 1 < obs_.epochs.size() ? k + 1 : k;
    const RinexObsSat* sa = Find(obs_.epochs[a], prn);
    const RinexObsSat* sb = Find(obs_.epochs[b], prn);
    if (!sa) {
        a = k;
        sa = Find(obs_.epochs[a], prn);
    }
    if (!sb) {
        b = k;
        sb = Find(obs_.epochs[b], prn);
    }
    if (!sa || !sb || a == b)
        return 0.0;
    const double dt = (obs_.epochs[b].sow - obs_.epochs[a].sow) + (obs_.epochs[b].week - obs_.epochs[a].week) * 604800.0;
    const bool phase = iL1 >= 0 && sa->has[iL1] && sb->has[iL1] && !(sb->lli[iL1] & 1);
    // Phase is in cycles, so its rate is already hertz: a fall of 2000 cycles in 2 s gives +1000
    // Hz. The code branch needs the wavelength to turn metres into cycles.
    if (phase)
        return -(sb->value[iL1] - sa->value[iL1]) / dt;
    return -(sb->value[iC1] - sa->value[iC1]) / lambda / dt;
}

void TrackBuilder::Assign(size_t k, std::vector<bool>* fresh) {
    const RinexObsEpoch& e = obs_.epochs[k];
    // Free the channels of PRNs no longer observed.
    for (auto it = chan_.begin(); it != chan_.end();)
        it = Find(e, it->first) ? std::next(it) : chan_.erase(it);
    // Indexed by PRN, so PRNs must stay below 64.
    fresh->assign(64, false);
    for (const RinexObsSat& s : e.sats) {
        if (chan_.count(s.prn))
            continue;
        std::vector<bool> used(channels_, false);
        for (const auto& pc : chan_)
            used[pc.second] = true;
        // Takes the lowest free channel. With none free the PRN stays out of the map and is tried
        // again at the next epoch.
        for (int c = 0; c < channels_; ++c)
            if (!used[c]) {
                chan_[s.prn] = c;
                (*fresh)[s.prn] = true;
                break;
            }
    }
}

std::vector<uint16_t> TrackBuilder::Epoch(size_t k, std::vector<TrackTruth>* truth) {
    if (k != next_)
        chan_.clear();  // out of order: every track starts afresh
    std::vector<bool> fresh;
    Assign(k, &fresh);
    next_ = k + 1;
    const RinexObsEpoch& e = obs_.epochs[k];
    const int iC1 = obs_.TypeIndex("C1");
    TrackEpoch te;
    te.channels = channels_;
    te.epoch_ms = ChipEpoch(k);
    te.ch.assign(channels_, TrackChannel());
    // Tags carry 0.1 us: split them in integers so no rounding of the
    // week's milliseconds reaches the fraction.
    const int64_t tau_100ns = std::llround(e.sow * 1e7);
    // One millisecond is 10000 ticks: 1.0005 s is 10005000 ticks, so Ti = 1000 and tf = 0.5.
    const int64_t Ti = tau_100ns / 10000;
    const double tf = (double)(tau_100ns % 10000) / 10000.0;
    if (truth)
        truth->clear();
    for (const RinexObsSat& s : e.sats) {
        auto it = chan_.find(s.prn);
        // A PRN without a channel or a C1 value is left out of the message and of `truth`.
        if (it == chan_.end() || iC1 < 0 || !s.has[iC1])
            continue;
        TrackChannel& c = te.ch[it->second];
        c.prn = (uint16_t)s.prn;
        c.status = status;
        if (fresh[s.prn])
            c.status &= (uint16_t)~0x80u;
        c.code = EncodeTransmitTime(Ti, tf, s.value[iC1]);
        const double hz = DopplerHz(k, s.prn);
        c.doppler = DopplerCounts(hz, fs_);
        if (truth) {
            TrackTruth t;
            t.channel = it->second;
            t.prn = s.prn;
            t.c1 = s.value[iC1];
            // Computed back from the rounded counts, so it matches what the message carries.
            t.doppler_hz = c.doppler * fs_ / std::ldexp(1.0, 38);
            t.new_track = fresh[s.prn];
            truth->push_back(t);
        }
    }
    return BuildTrackMsg(te);
}

}  // namespace vr_gnss
