// The stand-in's track messages of station 0759 through the engine's own
// measurement intake: at every real epoch the corrected pseudoranges minus
// the RINEX C1 (after the engine's satellite clock, ionosphere and
// troposphere terms) are one common clock term for every channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "chip_replay.h"
#include "mp_pr.h"
#include "mp_qt.h"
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
#include "sdb_si.h"
#include "station_setup.h"
#include "ud_tm.h"
#include "ud_up.h"

namespace {

const double kC = 299792458.0;
const double kFs = 16368000.0;
const uint16_t kWeek = 1316;
const double kStation[3] = {-3976219.5082, 3382372.5671, 3652512.9849};

std::string Data(const char* f) { return std::string(VR_SHARED_DIR) + "/data/gnss/" + f; }

TEST(ChipReplayIntake, PseudorangeSpreadAtRealEpochs) {
    chip_replay::Plan plan;
    vr_gnss::RinexObsFile obs;
    vr_gnss::RinexNavFile nav;
    std::string why;
    ASSERT_TRUE(chip_replay::BuildPlan(Data("07590920.05o"), Data("07590920.05n"), chip_replay::Options(), &plan,
                                       &why)) << why;
    ASSERT_TRUE(vr_gnss::ReadRinexObs(Data("07590920.05o"), &obs, &why)) << why;
    ASSERT_TRUE(vr_gnss::ReadRinexNav(Data("07590920.05n"), &nav, &why)) << why;
    // The plan's real epochs must match the file's one to one, because the loop below pairs them
    // by a running index.
    ASSERT_EQ(plan.real_epochs, obs.epochs.size());

    vr_gnss::StartStationIntake(kStation, kWeek, kFs);
    int loaded = 0;
    std::vector<int> done;
    for (const vr_gnss::RinexEph& e : nav.eph) {
        // Only the first healthy record of each PRN is loaded. An unhealthy one does not mark the
        // PRN as done, so a later healthy record can still be used.
        if (e.health != 0 || std::count(done.begin(), done.end(), e.prn))
            continue;
        done.push_back(e.prn);
        vr_gnss::NavEphParams q = vr_gnss::ParamsFromRinex(e);
        loaded += vr_gnss::EncodeEphemeris(q, (uint32_t)q.toe) != nullptr ? 1 : 0;
    }
    ASSERT_GE(loaded, 11);

    const int iC1 = obs.TypeIndex("C1");
    size_t real = 0, checked = 0, channels = 0;
    double worst = 0;
    for (chip_replay::Msg& m : plan.msgs) {
        if (m.words[0] != 0x0201)
            continue;
        if (m.words[6] == 0 && !m.real)
            continue;   // empty epochs before the first satellite
        // Interpolated epochs go through the intake too, in stream order; only the real ones are
        // compared with the file.
        MP_processDataTrack(m.words.data());
        if (!m.real)
            continue;
        // Advances before any channel is skipped, so that plan and file stay in step even when an
        // epoch yields too few residuals.
        const vr_gnss::RinexObsEpoch& e = obs.epochs[real++];
        std::vector<double> resid;
        for (int c = 0; c < 12; ++c) {
            // Channel blocks are 18 words long and start at word 6, so channel 2 begins at word
            // 42. A zero PRN marks an idle channel.
            const uint16_t prn = m.words[6 + 18 * c];
            if (prn == 0)
                continue;
            const uint32_t err = MP_QT_error((uint16_t)c);
            EXPECT_EQ(err & (MP_QT_ERR_NO_PR | MP_QT_ERR_BITSYNC), 0u) << "PRN " << prn;
            const SDB_SI_entry* s = SDB_SI_cacheGet(prn);
            if ((err & 0xFFFFu) != 0 || s == nullptr)
                continue;
            const auto it = std::find_if(e.sats.begin(), e.sats.end(),
                                         [&](const vr_gnss::RinexObsSat& o) { return o.prn == prn; });
            ASSERT_TRUE(it != e.sats.end() && it->has[iC1]) << "PRN " << prn;
            // Adding the ionosphere and troposphere terms and taking off the satellite clock
            // undoes the engine's corrections. What remains after subtracting C1 is the clock term
            // shared by the channels.
            resid.push_back(MP_PR_data.pseudorange[c] + RM_SV_get_iono(prn) + RM_SV_get_tropo(prn) - s->dt * kC -
                            it->value[iC1]);
        }
        if (resid.size() < 4)
            continue;
        // Largest minus smallest cancels the shared clock term: residuals of 100.000, 100.004 and
        // 100.007 m spread by 0.007 m and pass the 0.01 m limit.
        const auto mm = std::minmax_element(resid.begin(), resid.end());
        EXPECT_LE(*mm.second - *mm.first, 0.01) << "real epoch " << real - 1;
        worst = std::max(worst, *mm.second - *mm.first);
        ++checked;
        channels += resid.size();
    }
    EXPECT_EQ(real, obs.epochs.size());
    // Lets at most one real epoch drop out for having fewer than four residuals.
    EXPECT_GE(checked, obs.epochs.size() - 1);
    // Guards against passing on thin data: checked epochs must average six channels, so 119 of
    // them need at least 714.
    EXPECT_GE(channels, 6 * checked);
    RecordProperty("worst_spread_mm", std::to_string(worst * 1000.0));
    printf("real epochs checked %zu, channels %zu, largest spread %.4f m\n", checked, channels, worst);
}

}  // namespace
