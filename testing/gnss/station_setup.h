// Test set-up of the satellite database, time and position from broadcast
// ephemerides: the healthy ephemerides of a RINEX navigation file, their
// subframes 1-3 encoded into the ephemeris pool, an empty database taking
// broadcast data, the current time and the user position, the receiver's
// front end and the measurement intake of a station.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "navmsg_encode.h"
#include "qbp_bus.h"
#include "rinex_nav.h"
#include "rm_core.h"
#include "rm_sv.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "sdb_accept.h"
#include "sdb_calls.h"
#include "sdb_pool.h"
#include "sdb_sf.h"
#include "ud_tm.h"
#include "ud_up.h"

namespace vr_gnss {

// The healthy ephemerides of a RINEX navigation file with time of
// ephemeris `toe` (s of week), the first of each PRN.
inline std::vector<RinexEph> HealthyEphemerides(const std::string& path, double toe) {
    RinexNavFile nav;
    std::string why;
    EXPECT_TRUE(ReadRinexNav(path, &nav, &why)) << why;
    std::vector<RinexEph> out;
    uint32_t seen = 0;
    for (const RinexEph& e : nav.eph)
        if (e.health == 0 && e.toe == toe && !(seen & (1u << (e.prn - 1)))) {
            seen |= 1u << (e.prn - 1);
            out.push_back(e);
        }
    return out;
}

// The ephemeris's subframes 1-3 (frame starting at `frame_s`, s of week)
// encoded into a fresh pool record; null when the pool gives none.
// `result`, when given, takes the last encoding's result.
inline SDB_EpheRecord* EncodeEphemeris(const NavEphParams& p, uint32_t frame_s, uint16_t signal = 45,
                                       int16_t* result = nullptr) {
    SDB_SF_input in;
    memset(&in, 0, sizeof in);
    in.control = 1;
    in.prn = (uint16_t)p.prn;
    in.iod = (uint16_t)p.iode;
    in.fit_s = 0xFFFFFFFFu;
    in.age_s = 0xFFFFFFFFu;
    in.signal = signal;
    in.epoch = 5000;
    in.sf_id = 2;
    in.reference = (uint16_t)(p.toe / 16);
    SDB_EpheRecord* r = sdb_ephe_RecordAllocateBrdc(&in);
    if (r == nullptr)
        return nullptr;
    for (int sf = 1; sf <= 3; sf++) {
        uint32_t w[10];
        EncodeSubframeWords(p, sf, TowCountForStart(frame_s + 6 * (sf - 1)), w);
        in.sf_id = (uint16_t)sf;
        in.words = w;
        in.word_flags = 0;
        in.record = r;
        const int16_t rc = sdb_ephe_Encode((uint16_t)sf, r, &in);
        if (result != nullptr)
            *result = rc;
    }
    return r;
}

// An empty satellite database taking broadcast data with the given
// `sdb_flags` (0x0F04: no flash stores).
inline void ResetBroadcastDatabase(uint16_t sdb_flags = 0x0F04) {
    for (auto& r : Ec)
        sdb_ephe_RecordInit(&r, 0);
    sdb_accept_Init();
    db_initGeneric();
    memset(&g_sdb_status, 0xFF, sizeof g_sdb_status);
    g_sdb_status.eph_query_mask = 0;
    g_sdb_ephe_Exist = 0;
    CF_AL_data.sdb_flags = sdb_flags;
    g_sdb_UraIndexMax = 14;
}

// The same for the chip's subframes: the records are cleared without
// removal reasons, no URA or health alerts, an empty channel table.
inline void ResetIntakeDatabase(uint16_t sdb_flags) {
    for (auto& r : Ec)
        r.w[SDB_EW_PRN] = 0;
    ResetBroadcastDatabase(sdb_flags);
    memset(g_sdb_IcdUraHealthAlert, 0, sizeof g_sdb_IcdUraHealthAlert);
    memset(MP_QT_data, 0, sizeof MP_QT_data);
}

// The current time written directly (no time keeping), fraction 0.
inline void SetCurrentTime(uint16_t week, uint32_t tow_ms, uint32_t uncertainty, int32_t epoch_ms = 5000) {
    UD_TM_data.current.week = week;
    UD_TM_data.current.tow_ms = tow_ms;
    UD_TM_data.current.tow_frac = 0.0;
    UD_TM_data.current.uncertainty = uncertainty;
    UD_TM_data.current.epoch_ms = epoch_ms;
}

// A time stamp of `source` at `epoch_ms` offered to the time keeping (the
// week may be unknown).
inline void OfferTime(uint16_t source, uint16_t week, uint32_t tow_ms, int32_t epoch_ms,
                      uint32_t uncertainty = 100000, uint16_t quality = 1) {
    UD_TM_time s;
    UD_TM_InitStruct(&s, source);
    s.week = week;
    s.tow_ms = tow_ms;
    s.tow_frac = 0.0;
    s.epoch_ms = epoch_ms;
    s.epoch_sub = 0;
    s.flags = UD_TM_FLAG_EPOCH_VALID;
    s.uncertainty = uncertainty;
    s.quality = quality;
    UD_TM_SetTime(&s);
}

// A known time of quality 1 at `epoch_ms` given to the time keeping after
// its initialisation.
inline void SetKnownTime(uint16_t week, uint32_t tow_ms, int32_t epoch_ms) {
    UD_TM_Init();
    OfferTime(UD_TM_SRC_RTC, week, tow_ms, epoch_ms);
}

// The satellite's frame (subframes 1-3 from `frame_s`) as the chip's subframe
// messages on tracker channel 0, 6 s of chip epoch apart from *epoch_ms on
// (advanced past them); 0, or the first non-zero intake result.
inline int16_t FeedChipFrame(const NavEphParams& p, uint32_t frame_s, int32_t* epoch_ms) {
    MP_QT_data[4] = (uint16_t)p.prn;
    MP_QT_data[MP_QT_ENTRY(0) + MP_QT_W_LOSS] = 6u << 8;
    int16_t result = 0;
    for (int k = 0; k < 3; ++k) {
        uint32_t w[10];
        EncodeSubframeWords(p, k + 1, TowCountForStart(frame_s + 6 * k), w);
        uint16_t msg[VR_SF_MSG_WORDS];
        BuildSubframeMsg(msg, p.prn, k + 1, 45, *epoch_ms, w, ChipWordFlags(w));
        *epoch_ms += 6000;
        sdb_msgBuffering(&g_sdb_SfPtrs, msg);
        const int16_t rc = sdb_subframeBatch(&g_sdb_SfPtrs);
        sdb_resetSubframePtrs(&g_sdb_SfPtrs);
        if (result == 0)
            result = rc;
    }
    return result;
}

// The user position at ECEF `xyz` (m) with its geodetic form, announced to
// the satellite prediction as position keeping does (its local frame).
inline void SetUserPosition(const double xyz[3], double uncertainty) {
    UD_UP_clearPosition(&UD_UP_data);
    UD_UP_data.x = xyz[0];
    UD_UP_data.y = xyz[1];
    UD_UP_data.z = xyz[2];
    UD_UP_calcLlaFromXyz(&UD_UP_data);
    UD_UP_calcSinCosFromLla(&UD_UP_data);
    UD_UP_data.uncertainty = uncertainty;
    RM_SV_PositionEventHandler();
}

// The receiver's front end at sample clock `fs` (Hz; 16368 sub-steps a
// millisecond, Doppler in units of fs / 2^38), a fresh oscillator model,
// satellite prediction and time keeping.
inline void SetRadioClock(double fs) {
    RM_RF_data.sample_clock = fs;
    RM_RF_data.doppler_per_hz = std::ldexp(1.0, 38) / fs;
    RM_RF_data.hz_per_doppler = 1.0 / RM_RF_data.doppler_per_hz;
    RM_RF_data.ms_scale = 1.0;
    RM_RF_data.sub_per_ms = 16368;
    xo = RM_XO_DATA();
    RM_SV_init();
    UD_TM_Init();
}

// The measurement intake of a station at ECEF `xyz` (known to 10 m) ready
// for the chip's track messages: bus, configuration, an empty broadcast
// database, no SBAS, a reset navigation state, the front end at `fs`; no
// time yet, only the `week` the stamps carry.
inline void StartStationIntake(const double xyz[3], uint16_t week, double fs) {
    QBP_InitQbpLibrary();
    CF_AL_init();
    CF_CL_data = 0;
    ResetBroadcastDatabase(0x0F04);
    memset(&EXT_SBAS_interface, 0, sizeof EXT_SBAS_interface);
    NAV_resetState(&NavState);
    SetRadioClock(fs);
    SetUserPosition(xyz, 10.0);
    UD_TM_data.current.week = week;
    MP_channelCountDetected = 0;
    MP_init();
}

}  // namespace vr_gnss
