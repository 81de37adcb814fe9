// Replay core of the chip stand-in.
#include "chip_replay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "eph_orbit.h"
#include "navmsg_encode.h"
#include "qbp_msg.h"
#include "rinex_nav.h"
#include "rinex_obs.h"
#include "track_build.h"

namespace chip_replay {
namespace {

using vr_gnss::RinexObsEpoch;
using vr_gnss::RinexObsFile;
using vr_gnss::RinexObsSat;

const double kLambda = vr_gnss::kTrackC / vr_gnss::kTrackL1;

const RinexObsSat* Find(const RinexObsEpoch& e, int prn) {
    for (const RinexObsSat& s : e.sats)
        if (s.prn == prn)
            return &s;
    return nullptr;
}

double Seconds(const RinexObsEpoch& e) { return e.week * 604800.0 + e.sow; }

struct Node {
    bool c1 = false, l1 = false, slip = false;
    double C = 0, Phi = 0;   // m
};

Node NodeOf(const RinexObsFile& f, size_t k, int prn) {
    Node n;
    const RinexObsSat* s = Find(f.epochs[k], prn);
    const int iC1 = f.TypeIndex("C1"), iL1 = f.TypeIndex("L1");
    if (!s)
        return n;
    if (iC1 >= 0 && s->has[iC1]) {
        n.c1 = true;
        n.C = s->value[iC1];
    }
    if (iL1 >= 0 && s->has[iL1]) {
        n.l1 = true;
        n.Phi = s->value[iL1] * kLambda;
        n.slip = (s->lli[iL1] & 1) != 0;
    }
    return n;
}

// Phase usable across [k, k+1]: phase at both ends, no slip at the end.
bool PhaseRun(const RinexObsFile& f, size_t k, int prn) {
    if (k + 1 >= f.epochs.size())
        return false;
    Node a = NodeOf(f, k, prn), b = NodeOf(f, k + 1, prn);
    return a.c1 && b.c1 && a.l1 && b.l1 && !b.slip;
}
bool CodeRun(const RinexObsFile& f, size_t k, int prn) {
    if (k + 1 >= f.epochs.size())
        return false;
    return NodeOf(f, k, prn).c1 && NodeOf(f, k + 1, prn).c1;
}

// Node derivative (m/s) of phase (phase 1) or code (phase 0) at epoch k,
// from the neighbours joined to it by usable intervals.
double Slope(const RinexObsFile& f, size_t k, int prn, bool phase) {
    auto val = [&](size_t j) {
        Node n = NodeOf(f, j, prn);
        return phase ? n.Phi : n.C;
    };
    auto run = [&](size_t j) { return phase ? PhaseRun(f, j, prn) : CodeRun(f, j, prn); };
    bool left = k > 0 && run(k - 1), right = run(k);
    size_t a = left ? k - 1 : k, b = right ? k + 1 : k;
    if (a == b)
        return 0.0;
    return (val(b) - val(a)) / (Seconds(f.epochs[b]) - Seconds(f.epochs[a]));
}

double Hermite(double y0, double y1, double d0, double d1, double h, double s) {
    const double t = s / h, t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * h * d0 + (-2 * t3 + 3 * t2) * y1 +
           (t3 - t2) * h * d1;
}

double NearSecond(double t) { return t - std::floor(t + 0.5); }

}  // namespace

// 1 Hz epochs in receiver time between the real ones: phase by cubic
// Hermite with the code-minus-carrier linear, or code alone by cubic
// Hermite across a slip or missing phase. Values follow the tag time, so
// an interval J off the whole seconds (the receiver stepped its tags by a
// millisecond; codes and phases go on smoothly) takes the step at the
// first epoch where tag + J puts the fix time (tag - bias, the bias linear
// between the real epochs) nearer a whole second; without a bias at both
// ends, at the next real epoch.
RinexObsFile Densify(const RinexObsFile& f, const std::vector<double>& bias, std::vector<bool>* real) {
    RinexObsFile d;
    d.approx_xyz[0] = f.approx_xyz[0];
    d.approx_xyz[1] = f.approx_xyz[1];
    d.approx_xyz[2] = f.approx_xyz[2];
    d.types = {"C1", "L1"};
    d.interval = 1.0;
    real->clear();
    for (size_t k = 0; k < f.epochs.size(); ++k) {
        const RinexObsEpoch& e = f.epochs[k];
        RinexObsEpoch r = e;
        r.sats.clear();
        for (const RinexObsSat& s : e.sats) {
            Node n = NodeOf(f, k, s.prn);
            if (!n.c1)
                continue;
            RinexObsSat o;
            o.prn = s.prn;
            o.value = {n.C, n.l1 ? n.Phi / kLambda : 0.0};
            o.has = {true, n.l1};
            o.lli = {0, n.slip ? 1 : 0};
            r.sats.push_back(o);
        }
        d.epochs.push_back(r);
        real->push_back(true);
        if (k + 1 >= f.epochs.size())
            break;
        const double h = Seconds(f.epochs[k + 1]) - Seconds(e);
        const int steps = (int)std::lround(h);
        // off the whole seconds, from the week seconds (finer than h)
        const double J = (f.epochs[k + 1].sow - e.sow) + (f.epochs[k + 1].week - e.week) * 604800.0 - steps;
        const bool biased = k + 1 < bias.size() && !std::isnan(bias[k]) && !std::isnan(bias[k + 1]);
        for (int j = 1; j < steps; ++j) {
            double t = j;
            if (biased && std::fabs(J) >= 0.0005) {
                const double b = bias[k] + (bias[k + 1] - bias[k]) * j / h;
                if (std::fabs(NearSecond(e.sow + J - b)) < std::fabs(NearSecond(e.sow - b)))
                    t = j + J;
            }
            RinexObsEpoch m = e;
            m.sats.clear();
            m.sow = e.sow + t;
            m.second = e.second + t;
            for (const RinexObsSat& s : e.sats) {
                if (!CodeRun(f, k, s.prn))
                    continue;
                Node a = NodeOf(f, k, s.prn), b = NodeOf(f, k + 1, s.prn);
                RinexObsSat o;
                o.prn = s.prn;
                o.lli = {0, 0};
                if (PhaseRun(f, k, s.prn)) {
                    const double phi = Hermite(a.Phi, b.Phi, Slope(f, k, s.prn, true),
                                               Slope(f, k + 1, s.prn, true), h, t);
                    const double cmc = (a.C - a.Phi) + ((b.C - b.Phi) - (a.C - a.Phi)) * t / h;
                    o.value = {phi + cmc, phi / kLambda};
                    o.has = {true, true};
                } else {
                    const double c = Hermite(a.C, b.C, Slope(f, k, s.prn, false),
                                             Slope(f, k + 1, s.prn, false), h, t);
                    o.value = {c, 0.0};
                    o.has = {true, false};
                }
                m.sats.push_back(o);
            }
            d.epochs.push_back(m);
            real->push_back(false);
        }
    }
    return d;
}

namespace {

Msg Make(uint32_t epoch, uint32_t latency, std::vector<uint16_t> w) {
    Msg m;
    m.epoch_ms = epoch;
    m.time_ms = epoch + latency;
    m.words = std::move(w);
    return m;
}

// Real-time-clock answer 0x070B holding the data's time at chip epoch e:
// read and write instants coincide, so the time is taken as it stands
// with an uncertainty of 1 s.
std::vector<uint16_t> RtcRead(uint32_t e, uint32_t tow_ms, int week, uint32_t counts_per_ms) {
    std::vector<uint16_t> m(36, 0);
    m[0] = 0x070B;
    m[2] = 33;
    m[3] = 0x02;                     // time written by the host
    qbp_put32(m.data(), 4, e);                  // read epoch
    m[8] = (uint16_t)counts_per_ms;  // sub-count at the read: a whole ms
    qbp_put32(m.data(), 12, e);                 // pair A
    m[16] = (uint16_t)counts_per_ms; // sub-count at the write
    qbp_put32(m.data(), 20, e);                 // pair B
    qbp_put32(m.data(), 24, 100000000u);        // uncertainty base, 10 ns
    qbp_put32(m.data(), 26, tow_ms);
    m[30] = (uint16_t)week;
    return m;
}

struct EphSel {
    std::vector<vr_gnss::RinexEph> sets;   // by transmission time
    const vr_gnss::RinexEph* At(double t) const {
        const vr_gnss::RinexEph* best = nullptr;
        for (const auto& e : sets)
            if (e.tx_time <= t)
                best = &e;
        return best ? best : (sets.empty() ? nullptr : &sets.front());
    }
};

}  // namespace

std::vector<uint16_t> ClockRead(const Plan& plan, uint32_t epoch_ms) {
    // Receiver time runs with the chip epoch: the first epoch's time plus
    // the chip milliseconds since it.
    const int64_t week_ms = 604800000;
    int64_t tow = std::llround(plan.first_tow_s * 1000.0) + (int64_t)(int32_t)(epoch_ms - plan.epoch0_ms);
    int week = plan.week;
    while (tow < 0) {
        tow += week_ms;
        --week;
    }
    while (tow >= week_ms) {
        tow -= week_ms;
        ++week;
    }
    return RtcRead(epoch_ms, (uint32_t)tow, week, plan.counts_per_ms);
}

double CarrierToNoise(double elevation_rad) {
    const double s = std::max(0.0, std::sin(elevation_rad));
    return 34.0 + 16.0 * s;
}

namespace {

// C/N0 of a satellite at receiver time t (s of week) from its broadcast
// orbit and the station; 45 dB-Hz without an ephemeris.
double SatCn0(const EphSel* sel, const double station[3], double t) {
    const vr_gnss::RinexEph* e = sel ? sel->At(t) : nullptr;
    if (!e)
        return 45.0;
    double pos[3], vel[3];
    vr_gnss::EphSatPosVel(*e, t - 0.075, pos, vel);
    return CarrierToNoise(vr_gnss::EphElevation(station, pos));
}

// Receiver clock bias (s) at every epoch: the median over the satellites
// of code minus range (header position, broadcast orbit and clock, earth
// turned during the transit), over c; NaN without two satellites.
std::vector<double> ClockBias(const RinexObsFile& f, const std::map<int, EphSel>& eph, const double station[3]) {
    const double c = vr_gnss::kTrackC;
    std::vector<double> out;
    for (size_t k = 0; k < f.epochs.size(); ++k) {
        std::vector<double> v;
        for (const RinexObsSat& s : f.epochs[k].sats) {
            const Node n = NodeOf(f, k, s.prn);
            const auto it = eph.find(s.prn);
            const double tx = f.epochs[k].sow - n.C / c;
            const vr_gnss::RinexEph* e = it == eph.end() ? nullptr : it->second.At(tx);
            if (!n.c1 || !e)
                continue;
            double pos[3], vel[3];
            vr_gnss::EphSatPosVel(*e, tx, pos, vel);
            const double dx = pos[0] - station[0], dy = pos[1] - station[1], dz = pos[2] - station[2];
            const double rho = std::sqrt(dx * dx + dy * dy + dz * dz) +
                               vr_gnss::kEphOmegaE / c * (pos[0] * station[1] - pos[1] * station[0]);
            v.push_back((n.C - rho) / c + vr_gnss::EphSatClock(*e, tx));
        }
        if (v.size() < 2) {
            out.push_back(std::nan(""));
            continue;
        }
        std::sort(v.begin(), v.end());
        out.push_back(v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
    }
    return out;
}

uint16_t Cn0Word(double cn0) { return (uint16_t)std::lround(cn0 * 256.0); }

}  // namespace

std::vector<uint16_t> HwDataMsg(int channels, double fs) {
    const uint32_t f = (uint32_t)std::lround(fs);
    std::vector<uint16_t> m(26, 0);
    m[0] = 0x020B;
    m[2] = 23;
    m[3] = 15;                        // section 15
    m[4] = 1;                         // write
    qbp_put32(m.data(), 6, f);                   // clock frequency, Hz
    m[8] = 2000;                      // TCXO accuracy, ppb
    qbp_put32(m.data(), 10, f);                  // sample clock, Hz
    m[13] = 1;                        // RF type
    m[20] = (uint16_t)(channels == 16 ? 16 : 12);
    m[21] = (uint16_t)(f / 1000);     // sub-epoch counts per ms
    return m;
}

std::vector<uint16_t> VersionMsg(int channels, double fs) {
    std::vector<uint16_t> hw = HwDataMsg(channels, fs);
    std::vector<uint16_t> m(64, 0);
    m[0] = 0x0409;
    m[1] = 7;                         // the storage's port
    m[2] = 61;
    m[3] = 9;
    m[40] = 0xFFFF;                   // flash type
    m[41] = 0x0300;
    m[42] = 1;                        // hardware data written
    for (int k = 0; k < 20; ++k)
        m[44 + k] = hw[6 + k];
    return m;
}

std::vector<uint16_t> ToLinkWords(const std::vector<uint16_t>& h) {
    std::vector<uint16_t> w = h;
    if (h.size() < 3 || h[2] + 3u != h.size())
        return {};
    auto swap32 = [&](size_t k) {
        if (k + 1 < w.size())
            std::swap(w[k], w[k + 1]);
    };
    auto bytes = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < w.size(); ++k)
            w[k] = (uint16_t)((w[k] >> 8) | (w[k] << 8));
    };
    switch (h[0]) {
    case 0x0201: {
        const size_t n = h.size() == 226 ? 12 : h.size() == 298 ? 16 : 0;
        if (!n)
            return {};
        swap32(4);
        for (size_t c = 0; c < n; ++c)
            for (size_t k = 12; k <= 16; k += 2)
                swap32(6 + 18 * c + k);
        swap32(6 + 18 * n);
        swap32(8 + 18 * n);
        return w;
    }
    case 0x0202:
        for (size_t k = 6; k + 1 < w.size(); k += 2)
            swap32(k);
        return w;
    case 0x020B:
        for (size_t k : {6, 10, 18, 22, 24})
            swap32(k);
        return w;
    case 0x0409:
        swap32(6);
        bytes(8, 40);
        for (size_t k : {44, 48, 56, 60, 62})
            swap32(k);
        return w;
    case 0x070B:
        for (size_t k : {4, 6, 10, 12, 14, 20, 22, 24, 26, 28, 32, 34})
            swap32(k);
        return w;
    case 0x0701:
        for (size_t k : {4, 6, 8, 10, 14})
            swap32(k);
        return w;   // the doubles at 32-37: each word on its own, as it is
    case 0x070D:
        swap32(4);
        return w;
    case 0x0105: case 0x0802: case 0x0809:
        return w;
    default:
        return {};
    }
}

std::vector<uint16_t> PpsAck(uint32_t pulse_ms) {
    std::vector<uint16_t> m(6, 0);
    m[0] = 0x070D;
    m[2] = 3;
    qbp_put32(m.data(), 4, pulse_ms);
    return m;
}

std::string Frame(const std::vector<uint16_t>& w, uint32_t ms, uint16_t seq) {
    std::string f;
    f.reserve(2 * w.size() + 12);
    auto word = [&f](uint16_t v) {
        f += (char)(v >> 8);
        f += (char)(v & 0xFF);
    };
    word(0xFCD2);
    word((uint16_t)w.size());
    word((uint16_t)(ms & 0xFFFF));
    word((uint16_t)(ms >> 16));
    for (uint16_t v : w)
        word(v);
    word(seq);
    word(0x1234);
    return f;
}

bool WriteQbp(const std::string& path, const Plan& plan, std::string* why) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        if (why)
            *why = "cannot write " + path;
        return false;
    }
    uint16_t seq = 0x80;
    bool ok = true;
    for (const Msg& m : plan.msgs) {
        std::vector<uint16_t> h = m.words;
        if (h[0] != 0x0409)
            h[1] = (uint16_t)(h[1] | 0x0200);
        std::string fr = Frame(ToLinkWords(h), m.time_ms, seq);
        ok = ok && fwrite(fr.data(), 1, fr.size(), f) == fr.size();
        seq = (uint16_t)(seq == 0x80 ? 1 : (seq + 1) & 0x7F);
    }
    ok = (fclose(f) == 0) && ok;
    if (!ok && why)
        *why = "write error on " + path;
    return ok;
}

bool BuildPlan(const std::string& obs_path, const std::string& nav_path, const Options& opt, Plan* plan,
               std::string* why) {
    RinexObsFile obs;
    vr_gnss::RinexNavFile nav;
    std::string w;
    if (!vr_gnss::ReadRinexObs(obs_path, &obs, &w)) {
        *why = obs_path + ": not a readable RINEX observation file (" + w + ")";
        return false;
    }
    if (!vr_gnss::ReadRinexNav(nav_path, &nav, &w)) {
        *why = nav_path + ": not a readable RINEX navigation file (" + w + ")";
        return false;
    }
    if (nav.eph.empty()) {
        *why = nav_path + ": no broadcast ephemeris";
        return false;
    }
    const int iC1 = obs.TypeIndex("C1");
    if (iC1 < 0) {
        *why = obs_path + ": no C1 observations";
        return false;
    }
    // Keep the epochs with at least four C1 values.
    RinexObsFile use = obs;
    use.epochs.clear();
    for (const RinexObsEpoch& e : obs.epochs) {
        int n = 0;
        for (const RinexObsSat& s : e.sats)
            n += s.has[iC1] ? 1 : 0;
        if (e.flag <= 1 && n >= 4 && (use.epochs.empty() || Seconds(e) > Seconds(use.epochs.back())))
            use.epochs.push_back(e);
    }
    if (use.epochs.empty()) {
        *why = obs_path + ": no usable epoch (four or more C1 values)";
        return false;
    }
    // Ephemeris sets by transmission time.
    std::map<int, EphSel> eph;
    for (const auto& e : nav.eph)
        eph[e.prn].sets.push_back(e);
    for (auto& pe : eph)
        std::stable_sort(pe.second.sets.begin(), pe.second.sets.end(),
                         [](const vr_gnss::RinexEph& a, const vr_gnss::RinexEph& b) { return a.tx_time < b.tx_time; });
    std::vector<bool> real;
    RinexObsFile d;
    if (opt.dense) {
        d = Densify(use, ClockBias(use, eph, obs.approx_xyz), &real);
    } else {
        d = use;
        real.assign(d.epochs.size(), true);
    }

    *plan = Plan();
    Plan& p = *plan;
    p.week = d.epochs[0].week;
    p.first_tow_s = d.epochs[0].sow;
    for (int k = 0; k < 3; ++k)
        p.station[k] = obs.approx_xyz[k];
    const uint32_t E0 = opt.epoch0_ms, lat = opt.latency_ms;
    const uint32_t cpm = (uint32_t)std::lround(opt.sample_clock_hz / 1000.0);
    const uint32_t first = E0 - 1000u * (uint32_t)opt.preroll;

    // Start notice, the version section with the hardware data, the clock.
    p.msgs.push_back(Make(first - 1000, lat, {0x0809, 0, 1, 0}));
    p.msgs.push_back(Make(first - 1000, lat, VersionMsg(opt.channels, opt.sample_clock_hz)));
    p.epoch0_ms = E0;
    p.counts_per_ms = cpm;
    p.msgs.push_back(Make(first - 1000, lat, ClockRead(p, first - 1000)));
    vr_gnss::TrackEpoch empty;
    empty.channels = opt.channels;
    for (int k = 0; k < opt.preroll; ++k) {
        empty.epoch_ms = first + 1000u * (uint32_t)k;
        p.msgs.push_back(Make(empty.epoch_ms, lat, vr_gnss::BuildTrackMsg(empty)));
    }

    // The UTC/ionosphere page.
    vr_gnss::UtcIonoParams utc;
    for (int k = 0; k < 4; ++k) {
        utc.alpha[k] = nav.ion_alpha[k];
        utc.beta[k] = nav.ion_beta[k];
    }
    utc.a0 = nav.utc_a0;
    utc.a1 = nav.utc_a1;
    utc.tot = nav.utc_tot;
    utc.wn_t = nav.utc_week & 0xFF;
    utc.dt_ls = nav.leap_seconds;
    utc.dt_lsf = nav.leap_seconds;
    utc.wn_lsf = 222;
    utc.dn = 5;
    const bool have_utc = nav.leap_seconds != 0;

    vr_gnss::TrackBuilder tb(d, opt.channels, E0, opt.sample_clock_hz);
    struct Run {
        double start_tx = 0;     // transmit time at the run's first epoch, ms
        int epochs = 0;
        double last_tx = 0, last_tau = 0;
        uint32_t last_E = 0;
    };
    std::map<int, Run> runs;
    std::map<int, bool> seen;
    const int dC1 = d.TypeIndex("C1");
    // The chip pulses on the data's whole receiver seconds from the first
    // epoch on, at the chip epoch that the epochs around each second give;
    // each acknowledgement goes out before the track epoch at or after its
    // pulse.
    double prevSow = 0;
    uint32_t prevE = 0;
    for (size_t k = 0; k < d.epochs.size(); ++k) {
        const RinexObsEpoch& e = d.epochs[k];
        Msg t = Make(tb.ChipEpoch(k), lat, tb.Epoch(k, nullptr));
        // Elevation-dependent C/N0 per channel, and the code quality index
        // that follows it (the engine weights the ranges by it).
        std::map<int, double> cn0;
        for (int c = 0; c < opt.channels; ++c) {
            const size_t b = 6 + 18 * (size_t)c;
            const int prn = t.words[b];
            if (prn == 0)
                continue;
            const auto it = eph.find(prn);
            const double v = SatCn0(it == eph.end() ? nullptr : &it->second, p.station, e.sow);
            cn0[prn] = v;
            t.words[b + 3] = Cn0Word(v);
            t.words[b + 6] = (uint16_t)((vr_gnss::CodeQualityIndex(v) << 8) | (t.words[b + 6] & 0xFF));
        }
        t.real = real[k];
        p.real_epochs += real[k] ? 1 : 0;
        p.tracks += e.sats.empty() ? 0 : 1;
        std::vector<Msg> sfs;
        const double tau = e.sow * 1000.0;
        std::map<int, Run> next;
        for (const RinexObsSat& s : e.sats) {
            if (!s.has[dC1])
                continue;
            seen[s.prn] = true;
            const double tx = tau - s.value[dC1] / (vr_gnss::kTrackC / 1000.0);
            auto it = runs.find(s.prn);
            Run r;
            if (it == runs.end()) {
                r.start_tx = tx;
            } else {
                r = it->second;
                // Subframe ends passed between the previous epoch and this one.
                for (double X = std::floor(r.last_tx / 6000.0) * 6000.0 + 6000.0; X <= tx; X += 6000.0) {
                    if (X - 6000.0 < r.start_tx || r.epochs + 1 < 6)
                        continue;
                    const double tau_end = r.last_tau + (X - r.last_tx) / (tx - r.last_tx) * (tau - r.last_tau);
                    const uint32_t Esf = r.last_E + (uint32_t)std::ceil(tau_end - r.last_tau - 1e-6);
                    const uint32_t count = ((uint32_t)std::llround(X / 6000.0)) % 100800u;
                    const int sf = (int)((count + 100800u - 1u) % 5u) + 1;
                    const double start_s = X / 1000.0 - 6.0;
                    uint32_t words[10];
                    bool have = false;
                    if (sf <= 3) {
                        const vr_gnss::RinexEph* re = eph.count(s.prn) ? eph[s.prn].At(start_s) : nullptr;
                        if (re) {
                            vr_gnss::EncodeSubframeWords(vr_gnss::ParamsFromRinex(*re), sf, count, words);
                            have = true;
                        }
                    } else if (sf == 4 && have_utc && ((long)std::floor(start_s / 30.0) % 25) + 1 == 18) {
                        uint32_t data[10];
                        vr_gnss::EncodeUtcIonoPageData(utc, count, data);
                        vr_gnss::WordsFromData(data, words);
                        have = true;
                    }
                    if (!have)
                        continue;
                    uint16_t m[VR_SF_MSG_WORDS];
                    vr_gnss::BuildSubframeMsg(m, s.prn, sf, (int)std::lround(cn0.count(s.prn) ? cn0[s.prn] : 45.0),
                                              (int32_t)Esf, words, 0);
                    sfs.push_back(Make(Esf, lat, std::vector<uint16_t>(m, m + VR_SF_MSG_WORDS)));
                }
            }
            r.epochs += 1;
            r.last_tx = tx;
            r.last_tau = tau;
            r.last_E = t.epoch_ms;
            next[s.prn] = r;
        }
        runs.swap(next);
        {
            const double first = k == 0 ? std::ceil(e.sow - 1e-6) : std::floor(prevSow + 1e-6) + 1.0;
            for (double S = first; S <= e.sow + 1e-6; S += 1.0) {
                const double f = k == 0 || e.sow - prevSow < 1e-6 ? 1.0 : (S - prevSow) / (e.sow - prevSow);
                const uint32_t pulse = k == 0 ? t.epoch_ms
                                              : prevE + (uint32_t)std::llround(f * (double)(t.epoch_ms - prevE));
                sfs.push_back(Make(pulse, lat, PpsAck(pulse)));
            }
            prevSow = e.sow;
            prevE = t.epoch_ms;
        }
        // Subframes that ended before this epoch go out before its track.
        std::stable_sort(sfs.begin(), sfs.end(), [](const Msg& a, const Msg& b) { return a.epoch_ms < b.epoch_ms; });
        auto before = [&t](const Msg& m) { return m.epoch_ms < t.epoch_ms || m.words[0] == 0x070D; };
        for (const Msg& m : sfs)
            if (before(m))
                p.msgs.push_back(m);
        p.msgs.push_back(t);
        for (const Msg& m : sfs)
            if (!before(m))
                p.msgs.push_back(m);
        for (const Msg& m : sfs)
            p.subframes += m.words[0] == 0x0202 ? 1 : 0;
    }
    for (const auto& s : seen)
        p.prns.push_back(s.first);
    return true;
}

}  // namespace chip_replay
