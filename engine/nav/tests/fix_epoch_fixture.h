// Shared pieces of the fix-control epoch tests: the real observations of
// station 0759 (2005-04-02, 30 s epochs) as track messages through the
// navigation task's whole epoch (intake, fix, receiver manager, database,
// reports), the broadcast ephemerides encoded into the satellite database.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_fix.h"
#include "nav_kalman.h"
#include "nav_state.h"
#include "nav_task.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "rinex_nav.h"
#include "rinex_obs.h"
#include "rm_core.h"
#include "rm_sv.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "sdb_si.h"
#include "station_setup.h"
#include "track_build.h"
#include "ud_tm.h"
#include "ud_up.h"
#include "ud_uv.h"

namespace fixtest {

const double kFs = 16368000.0;
const uint16_t kWeek = 1316;
// APPROX POSITION XYZ of 07590920.05o.
const double kStation[3] = {-3976219.5082, 3382372.5671, 3652512.9849};

inline std::string Data(const char* f) { return std::string(VR_SHARED_DIR) + "/data/gnss/" + f; }

inline double Dist(const UD_position& p, const double* q = kStation) {
    return std::sqrt((p.x - q[0]) * (p.x - q[0]) + (p.y - q[1]) * (p.y - q[1]) + (p.z - q[2]) * (p.z - q[2]));
}

struct EpochOutcome {
    uint16_t result;
    uint16_t mode;
    uint16_t control;
    uint16_t status;
    int16_t quality;
    uint16_t n_used;
    double error;             // m, the fix's distance from the station
    double reported_error;    // m, the stored user position's distance
};

class FixEpochs : public ::testing::Test {
protected:
    vr_gnss::RinexObsFile obs_;
    uint16_t cn0_ = 0;        // dB-Hz written to every channel when not 0

    void SetUp() override {
        std::string why;
        ASSERT_TRUE(vr_gnss::ReadRinexObs(Data("07590920.05o"), &obs_, &why)) << why;
        cn0_ = 0;
        QBP_InitQbpLibrary();
        NAV_init();
        CF_AL_init();
        CF_CL_data = 0;
        CF_DY_init();
        CF_DY_data.max_speed = 515;
        CF_DY_data.max_vspeed = 100;
        CF_DY_data.max_hacc = 10;
        CF_DY_data.max_alt = 18000;
        CF_DY_data.min_alt = -500;
        CF_PP_init();
        vr_gnss::ResetBroadcastDatabase(0x0F04);
        memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
        vr_gnss::SetRadioClock(kFs);
        UD_UP_init();
        UD_UV_init();
        UD_TM_data.current.week = kWeek;
        MP_channelCountDetected = 0;
        MP_init();
        NAV_init_module();
        vr_gnss::RinexNavFile nav;
        ASSERT_TRUE(vr_gnss::ReadRinexNav(Data("07590920.05n"), &nav, &why)) << why;
        std::map<int, vr_gnss::RinexEph> best;
        for (const vr_gnss::RinexEph& e : nav.eph)
            if (e.health == 0 && !best.count(e.prn))
                best[e.prn] = e;
        int n = 0;
        for (const auto& p : best) {
            const vr_gnss::NavEphParams q = vr_gnss::ParamsFromRinex(p.second);
            if (vr_gnss::EncodeEphemeris(q, (uint32_t)q.toe) != nullptr)
                ++n;
        }
        ASSERT_GE(n, 10);
    }

    // Keeps only the first `count` satellites of the first epoch in every
    // epoch.
    void KeepFirstSatellites(size_t count) {
        std::vector<int> keep;
        for (const auto& sat : obs_.epochs[0].sats)
            if (keep.size() < count)
                keep.push_back(sat.prn);
        for (auto& e : obs_.epochs) {
            std::vector<vr_gnss::RinexObsSat> v;
            for (const auto& sat : e.sats)
                if (std::find(keep.begin(), keep.end(), sat.prn) != keep.end())
                    v.push_back(sat);
            e.sats = v;
        }
    }
    // The epoch k of the observation file.
    EpochOutcome Run(vr_gnss::TrackBuilder& tb, size_t k) { return Fix(tb.Epoch(k, nullptr)); }
    // An epoch without signals `ms` after the chip epoch of epoch k.
    EpochOutcome Silent(vr_gnss::TrackBuilder& tb, size_t k, uint32_t ms) {
        vr_gnss::TrackEpoch empty;
        empty.channels = 12;
        empty.epoch_ms = tb.ChipEpoch(k) + ms;
        return Fix(vr_gnss::BuildTrackMsg(empty));
    }
    EpochOutcome Fix(std::vector<uint16_t> msg) {
        if (cn0_)
            for (size_t c = 0; c < 12; ++c)
                if (msg[6 + 18 * c])
                    msg[6 + 18 * c + 3] = (uint16_t)(cn0_ * 256);
        NAV_epoch(msg.data());
        EpochOutcome o;
        o.result = NAV_fix_work.result;
        o.mode = NavState.mode;
        o.control = NavState.control;
        o.status = NavState.status;
        o.quality = NavState.quality;
        o.n_used = NavState.n_used;
        o.error = Dist(NAV_fix_work.position);
        o.reported_error = Dist(UD_UP_data);
        return o;
    }
};

}  // namespace fixtest
