// Measurement processing on the real observations of station 0759
// (2005-04-02): track messages built from the RINEX C1 pseudoranges and L1
// phases, the broadcast ephemerides encoded into the satellite database.
// Oracles: the RINEX C1 values, the builder's Dopplers, and the station's
// receiver clock, range rates and satellite elevations (troposphere) from an
// IS-GPS-200 orbit computed here from the public formulas with the station's
// header position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mp_pr.h"
#include "mp_qt.h"
#include "mp_td.h"
#include "nav_config.h"
#include "nav_state.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "rinex_nav.h"
#include "rinex_obs.h"
#include "rm_core.h"
#include "rm_sv.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "sdb_accept.h"
#include "sdb_core.h"
#include "sdb_pool.h"
#include "sdb_si.h"
#include "station_setup.h"
#include "track_build.h"
#include "ud_tm.h"
#include "ud_up.h"

namespace {

using vr_gnss::RinexEph;

const double kC = 299792458.0;
const double kLambda = kC / 1575420000.0;
const double kFs = 16368000.0;
const uint16_t kWeek = 1316;
const double kStation[3] = {-3976219.5082, 3382372.5671, 3652512.9849};
const int kEpochs = 12;   // six minutes of 30-s epochs

std::string Data(const char* f) { return std::string(VR_SHARED_DIR) + "/data/gnss/" + f; }

// IS-GPS-200 satellite position (ECEF at time t) and clock correction
// (with the relativistic term) of a broadcast ephemeris.
void Orbit(const RinexEph& e, double t, double p[3], double* dt) {
    const double gm = 3.986005e14, we = 7.2921151467e-5, F = -4.442807633e-10;
    const double a = e.sqrt_a * e.sqrt_a, n = std::sqrt(gm / (a * a * a)) + e.delta_n, tk = t - e.toe;
    const double m = e.m0 + n * tk;
    double ek = m;
    for (int k = 0; k < 30; ++k)
        ek = m + e.e * std::sin(ek);
    const double nu = std::atan2(std::sqrt(1 - e.e * e.e) * std::sin(ek), std::cos(ek) - e.e);
    const double phi = nu + e.omega;
    const double u = phi + e.cus * std::sin(2 * phi) + e.cuc * std::cos(2 * phi);
    const double r = a * (1 - e.e * std::cos(ek)) + e.crs * std::sin(2 * phi) + e.crc * std::cos(2 * phi);
    const double i = e.i0 + e.idot * tk + e.cis * std::sin(2 * phi) + e.cic * std::cos(2 * phi);
    const double om = e.omega0 + (e.omega_dot - we) * tk - we * e.toe;
    const double x = r * std::cos(u), y = r * std::sin(u);
    p[0] = x * std::cos(om) - y * std::cos(i) * std::sin(om);
    p[1] = x * std::sin(om) + y * std::cos(i) * std::cos(om);
    p[2] = y * std::sin(i);
    const double tc = t - e.toc;
    *dt = e.af0 + e.af1 * tc + e.af2 * tc * tc + F * e.e * e.sqrt_a * std::sin(ek) - e.tgd;
}

// Range from the station to the satellite whose signal left at GPS time tx,
// in the frame of the reception.
double RangeFrom(const RinexEph& e, double tx) {
    double p[3], dt, d = 0.0, tau = 0.075;
    for (int k = 0; k < 4; ++k) {
        Orbit(e, tx, p, &dt);
        const double th = 7.2921151467e-5 * tau;
        const double x = p[0] * std::cos(th) + p[1] * std::sin(th), y = -p[0] * std::sin(th) + p[1] * std::cos(th);
        d = std::sqrt((x - kStation[0]) * (x - kStation[0]) + (y - kStation[1]) * (y - kStation[1]) +
                      (p[2] - kStation[2]) * (p[2] - kStation[2]));
        tau = d / kC;
    }
    return d;
}

// GPS time of reception of a C1 measurement tagged tau (receiver time).
double ReceptionTime(const RinexEph& e, double tau, double c1) {
    double p[3], dt;
    const double txSv = tau - c1 / kC;
    Orbit(e, txSv, p, &dt);
    const double tx = txSv - dt;
    return tx + RangeFrom(e, tx) / kC;
}

// Troposphere (m) of the satellite received at GPS time rx: its elevation
// seen from the station, up along the station's geocentric radius, kept in
// whole milliradians (truncated), then 2.47 / (sin el + 0.0121).
double ExpectedTropo(const RinexEph& e, double rx) {
    double p[3], dt, d[3] = {0, 0, 0}, tau = 0.075;
    for (int k = 0; k < 4; ++k) {
        Orbit(e, rx - tau, p, &dt);
        const double th = 7.2921151467e-5 * tau;
        d[0] = p[0] * std::cos(th) + p[1] * std::sin(th) - kStation[0];
        d[1] = -p[0] * std::sin(th) + p[1] * std::cos(th) - kStation[1];
        d[2] = p[2] - kStation[2];
        tau = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) / kC;
    }
    const double r = std::sqrt(kStation[0] * kStation[0] + kStation[1] * kStation[1] + kStation[2] * kStation[2]);
    const double up = (d[0] * kStation[0] + d[1] * kStation[1] + d[2] * kStation[2]) / r / (tau * kC);
    const double mrad = std::trunc(std::asin(up) * 1000.0);
    EXPECT_GT(mrad, 50.0) << "PRN " << e.prn;  // every tracked satellite well above the horizon
    return 2.47 / (std::sin(mrad / 1000.0) + 0.0121);
}

std::map<int, RinexEph> Ephemerides() {
    vr_gnss::RinexNavFile nav;
    std::string why;
    EXPECT_TRUE(vr_gnss::ReadRinexNav(Data("07590920.05n"), &nav, &why)) << why;
    std::map<int, RinexEph> best;
    for (const RinexEph& e : nav.eph)
        if (e.health == 0 && !best.count(e.prn))
            best[e.prn] = e;
    return best;
}

class Station : public ::testing::Test {
protected:
    vr_gnss::RinexObsFile obs_;
    std::map<int, RinexEph> eph_;

    void SetUp() override {
        std::string why;
        ASSERT_TRUE(vr_gnss::ReadRinexObs(Data("07590920.05o"), &obs_, &why)) << why;
        eph_ = Ephemerides();
        // No time yet; the week the stamps carry is known.
        vr_gnss::StartStationIntake(kStation, kWeek, kFs);
        ASSERT_GE(LoadEphemerides(), 10);
    }

    int LoadEphemerides() {
        int n = 0;
        for (const auto& p : eph_) {
            vr_gnss::NavEphParams q = vr_gnss::ParamsFromRinex(p.second);
            if (vr_gnss::EncodeEphemeris(q, (uint32_t)q.toe) == nullptr)
                continue;
            ++n;
        }
        return n;
    }

    // Pseudorange residuals (m) of the tracked channels after ionosphere,
    // troposphere, satellite clock and C1 at epoch k; each channel's age word
    // carries `ageBits`.
    std::vector<double> Residuals(const std::vector<vr_gnss::TrackTruth>& truth, size_t k, uint16_t ageBits) {
        std::vector<double> resid;
        for (const vr_gnss::TrackTruth& t : truth) {
            const uint16_t ch = (uint16_t)t.channel;
            EXPECT_EQ(MP_QT_data[MP_QT_ENTRY(ch) + MP_QT_W_AGE] & ageBits, ageBits);
            const SDB_SI_entry* s = SDB_SI_cacheGet((uint16_t)t.prn);
            if ((MP_QT_error(ch) & 0xFFFFu) != 0 || s == nullptr)
                continue;
            resid.push_back(MP_PR_data.pseudorange[ch] + RM_SV_get_iono((uint16_t)t.prn) + Tropo(t, k) -
                            s->dt * kC - t.c1);
        }
        return resid;
    }

    // The troposphere of a tracked satellite at epoch k.
    double Tropo(const vr_gnss::TrackTruth& t, size_t k) {
        const RinexEph& e = eph_[t.prn];
        return ExpectedTropo(e, ReceptionTime(e, obs_.epochs[k].sow, t.c1));
    }

    // Receiver clock (ms, receiver time minus GPS time) at epoch k: mean
    // over the satellites.
    double ClockMs(size_t k) {
        const vr_gnss::RinexObsEpoch& e = obs_.epochs[k];
        const int iC1 = obs_.TypeIndex("C1");
        double sum = 0;
        int n = 0;
        for (const auto& s : e.sats) {
            if (!eph_.count(s.prn) || !s.has[iC1])
                continue;
            sum += e.sow - ReceptionTime(eph_[s.prn], e.sow, s.value[iC1]);
            ++n;
        }
        return n ? sum / n * 1000.0 : 0.0;
    }
    // Engine time of the epoch minus GPS time, ms.
    double TimeErrorMs(size_t k) {
        const UD_TM_time& c = UD_TM_data.current;
        const double engine = ((double)c.tow_ms + c.tow_frac) - obs_.epochs[k].sow * 1000.0;
        return engine + ClockMs(k);
    }
};

// Pseudoranges equal C1 up to one common receiver-clock term once the
// engine's own satellite clock and ionosphere terms and the troposphere at
// each satellite's elevation are taken out; the approximate time of week is within 10 ms; the Doppler is the
// builder's and its sign that of the geometry.
TEST_F(Station, PseudorangesTimeAndDopplerFromRealObservations) {
    vr_gnss::TrackBuilder tb(obs_, 12, 1000000, kFs);
    int epochs = 0, channels = 0;
    for (size_t k = 0; k < (size_t)kEpochs; ++k) {
        SCOPED_TRACE("epoch " + std::to_string(k));
        std::vector<vr_gnss::TrackTruth> truth;
        std::vector<uint16_t> msg = tb.Epoch(k, &truth);
        MP_processDataTrack(msg.data());
        ASSERT_NE(UD_TM_data.current.tow_ms, UD_TM_TOW_UNKNOWN);
        EXPECT_EQ(UD_TM_data.current.week, kWeek);
        EXPECT_LE(std::fabs(TimeErrorMs(k)), 10.0) << TimeErrorMs(k);
        EXPECT_EQ(MP_PR_data.method, 0);

        std::vector<double> resid, geo;
        for (const vr_gnss::TrackTruth& t : truth) {
            const uint16_t ch = (uint16_t)t.channel;
            SCOPED_TRACE("PRN " + std::to_string(t.prn));
            EXPECT_NEAR(MP_DR_data.doppler[ch], t.doppler_hz, 1e-3);
            const uint32_t err = MP_QT_error(ch);
            EXPECT_EQ(err & (MP_QT_ERR_NO_PR | MP_QT_ERR_BITSYNC), 0u);
            const SDB_SI_entry* s = SDB_SI_cacheGet((uint16_t)t.prn);
            if ((err & 0xFFFFu) != 0 || s == nullptr)
                continue;
            const double r =
                MP_PR_data.pseudorange[ch] + RM_SV_get_iono((uint16_t)t.prn) + Tropo(t, k) - s->dt * kC - t.c1;
            resid.push_back(r);
            // Geometry: range rate over one second around the reception.
            const double tx = ReceptionTime(eph_[t.prn], obs_.epochs[k].sow, t.c1) - 0.075;
            const double rate = RangeFrom(eph_[t.prn], tx + 0.5) - RangeFrom(eph_[t.prn], tx - 0.5);
            geo.push_back(MP_DR_data.doppler[ch] + rate / kLambda);
            ++channels;
        }
        ASSERT_GE(resid.size(), 6u);
        const auto mm = std::minmax_element(resid.begin(), resid.end());
        EXPECT_LE(*mm.second - *mm.first, 0.01);
        // The common term is the engine's time minus the receiver's tag.
        const double tagMs = ((double)UD_TM_data.current.tow_ms + UD_TM_data.current.tow_frac) -
                             obs_.epochs[k].sow * 1000.0;
        EXPECT_NEAR(*mm.first / kC * 1000.0, tagMs, 1e-4);
        // Doppler + range rate / wavelength: the clock drift, common to all
        // satellites (about -2198 Hz for this receiver's +1.395 ppm).
        // (Central differences only: the first epoch's Doppler is one-sided.)
        if (k == 0)
            continue;
        const auto gg = std::minmax_element(geo.begin(), geo.end());
        EXPECT_LE(*gg.second - *gg.first, 0.5);
        EXPECT_NEAR((*gg.first + *gg.second) / 2, -2198.0, 20.0);
        ++epochs;
    }
    EXPECT_EQ(epochs, kEpochs - 1);
    EXPECT_GE(channels, kEpochs * 7);
}

// With the algorithm configuration's navigation flag the time is refined
// from the predicted ranges to within 10 us of GPS time.
TEST_F(Station, PreciseTimeOfWeek) {
    CF_AL_data.aiding_flags = 1;
    vr_gnss::TrackBuilder tb(obs_, 16, 1000000, kFs);
    for (size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE("epoch " + std::to_string(k));
        std::vector<uint16_t> msg = tb.Epoch(k, nullptr);
        MP_processDataTrack(msg.data());
        EXPECT_EQ(UD_TM_data.current.source, UD_TM_SRC_TOW_PRECISE);
        EXPECT_EQ(UD_TM_data.current.uncertainty, 1000u);
        EXPECT_LE(std::fabs(TimeErrorMs(k)), 0.01) << TimeErrorMs(k);
    }
    EXPECT_EQ(CF_AL_data.channels, 16);
}

// Channels without their own time of week (status bit 0x08 clear): with the
// engine's time within a fraction of a millisecond of GPS time the
// millisecond of each pseudorange comes from the predicted transit time.
TEST_F(Station, MillisecondFromPredictedTransit) {
    const double offsets[] = {0.0, 0.3, -0.3, 0.45};
    for (double off : offsets) {
        SCOPED_TRACE("time offset " + std::to_string(off) + " ms");
        MP_init();
        vr_gnss::TrackBuilder tb(obs_, 12, 1000000, kFs);
        tb.status = 0xE4B6;
        for (size_t k = 0; k < 4; ++k) {
            std::vector<vr_gnss::TrackTruth> truth;
            std::vector<uint16_t> msg = tb.Epoch(k, &truth);
            CF_CL_data = CF_CL_NO_FIX;
            MP_processDataTrack(msg.data());
            // GPS time of the epoch plus the offset, 10 us uncertain.
            const double gps = obs_.epochs[k].sow * 1000.0 - ClockMs(k) + off;
            UD_TM_data.current.week = kWeek;
            UD_TM_data.current.tow_ms = (uint32_t)std::floor(gps);
            UD_TM_data.current.tow_frac = gps - std::floor(gps);
            UD_TM_data.current.epoch_ms = (int32_t)tb.ChipEpoch(k);
            UD_TM_data.current.epoch_sub = 0;
            UD_TM_data.current.uncertainty = 1000;
            UD_TM_data.current.source = UD_TM_SRC_FIX;
            SDB_SI_cacheClear();
            CF_CL_data = 0;
            MP_PR_calculatePseudorange(msg.data());
            EXPECT_EQ(MP_PR_data.method, 0);
            const std::vector<double> resid = Residuals(truth, k, 0x6000);
            ASSERT_GE(resid.size(), 6u);
            const auto mm = std::minmax_element(resid.begin(), resid.end());
            EXPECT_LE(*mm.second - *mm.first, 0.01) << "epoch " << k;
            const double tagMs = gps - obs_.epochs[k].sow * 1000.0;
            EXPECT_NEAR(*mm.first / kC * 1000.0, tagMs, 1e-4) << "epoch " << k;
        }
    }
}

// Method B after a first fix count with an approximate time: a reference
// satellite sets the sub-millisecond time, the other channels take their
// millisecond from the predicted transit.
TEST_F(Station, ReferenceSatelliteSetsSubMillisecond) {
    for (size_t k = 1; k < 6; ++k) {
        SCOPED_TRACE("epoch " + std::to_string(k));
        UD_TM_Init();
        UD_TM_data.current.week = kWeek;
        MP_init();
        vr_gnss::TrackBuilder tb(obs_, 12, 1000000, kFs);
        NavState.fix_count = 0;
        MP_processDataTrack(tb.Epoch(k - 1, nullptr).data());
        ASSERT_EQ(UD_TM_data.current.source, UD_TM_SRC_TOW_APPROX);
        std::vector<vr_gnss::TrackTruth> truth;
        std::vector<uint16_t> msg = tb.Epoch(k, &truth);
        NavState.fix_count = 1;
        MP_processDataTrack(msg.data());
        EXPECT_EQ(MP_PR_data.method, 1);
        const double e = TimeErrorMs(k);
        EXPECT_NEAR(e, std::round(e), 1e-3) << e;   // sub-millisecond part of GPS time
        const std::vector<double> resid = Residuals(truth, k, 0x2000);
        ASSERT_GE(resid.size(), 6u);
        const auto mm = std::minmax_element(resid.begin(), resid.end());
        EXPECT_LE(*mm.second - *mm.first, 0.01);
        // The common term is the receiver clock: GPS time minus the tag.
        EXPECT_NEAR(*mm.first / kC * 1000.0, -ClockMs(k), 1e-4);
    }
}

// Precise time is refused when the predicted reception times of the
// satellites spread over more than 22 ms: one channel's transmit time is
// moved later by 19 to 25 ms.
TEST_F(Station, PreciseTimeRefusedAboveSpreadOf22Ms) {
    CF_AL_data.aiding_flags = 1;
    vr_gnss::TrackBuilder tb(obs_, 12, 1000000, kFs);
    MP_processDataTrack(tb.Epoch(0, nullptr).data());
    std::vector<uint16_t> msg = tb.Epoch(1, nullptr);
    MP_processDataTrack(msg.data());
    ASSERT_EQ(UD_TM_data.current.source, UD_TM_SRC_TOW_PRECISE);
    uint16_t list[16] = {0};
    int16_t n = 0;
    for (uint16_t ch = 0; ch < 12; ++ch)
        if (msg[6 + 18 * ch] != 0)
            list[n++] = msg[6 + 18 * ch];
    bool accepted22 = false, refused23 = false;
    for (uint32_t d = 19; d <= 25; ++d) {
        std::vector<uint16_t> m = msg;
        uint16_t* r = &m[6];
        const uint32_t T = qbp_get32(r, 12) + 20u * r[10] + r[9] + d;
        qbp_put32(r, 12, 6000 * (T / 6000));
        r[10] = (uint16_t)((T % 6000) / 20);
        r[9] = (uint16_t)(T % 20);
        UD_TM_time stamp = UD_TM_data.current;
        const int16_t got = td_towCalcPrecise(m.data(), &stamp, list, n);
        int32_t lo = rec_ms[0], hi = rec_ms[0];
        for (int i = 0; i < n; ++i) {
            lo = std::min(lo, rec_ms[i]);
            hi = std::max(hi, rec_ms[i]);
        }
        EXPECT_EQ(got == -1, hi - lo > 22) << d << " spread " << hi - lo;
        if (got != -1) {
            EXPECT_EQ(got, n);
        }
        accepted22 = accepted22 || (hi - lo == 22 && got == n);
        refused23 = refused23 || (hi - lo == 23 && got == -1);
    }
    EXPECT_TRUE(accepted22);
    EXPECT_TRUE(refused23);
    // Subframe times on both sides of 2^31 ms (outside input): the counts
    // wrap in 32 bits and the spread refuses the time.
    std::vector<uint16_t> m = msg;
    qbp_put32(&m[6], 12, 0x7FFFFF00u);
    qbp_put32(&m[6 + 18], 12, 0x80000100u);
    UD_TM_time stamp = UD_TM_data.current;
    EXPECT_EQ(td_towCalcPrecise(m.data(), &stamp, list, n), -1);
}

}  // namespace
