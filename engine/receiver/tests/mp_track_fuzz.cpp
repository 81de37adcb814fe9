// libFuzzer target of the track intake: the input is a 4-byte prologue
// (a channel count seen before or not, fixes on or off, the navigation flag, the
// engine's time and position state) and then a run of chip messages as
// big-endian words; each message takes its payload length from its third
// word (cut to what is left of the input) and lies in a buffer of exactly
// that size. Track messages 0x0201 go through the whole measurement intake
// (channel table, Doppler, time of week, pseudoranges), other ids through
// the acquisition path. Satellite positions, time keeping, the track
// monitor and satellite prediction are minimal stand-ins below.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "krn_trace.h"
#include "mp_mm.h"
#include "mp_pr.h"
#include "mp_qt.h"
#include "mp_td.h"
#include "nav_config.h"
#include "nav_state.h"
#include "rm_core.h"
#include "rm_sv.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "sdb_si.h"
#include "ud_tm.h"
#include "ud_up.h"

// ---- stand-ins ----
CF_AL_DATA CF_AL_data;
uint16_t CF_CL_data;
UD_TM_DATA UD_TM_data;
UD_UP_DATA UD_UP_data;
RM_RF_DATA RM_RF_data;
RM_XO_DATA xo;
EXT_SBAS_INTERFACE EXT_SBAS_interface;
uint16_t QPOS_assertMsg[QPOS_ASSERTMSG_WORDS];

static SDB_SI_entry g_pos;
static bool g_positions;

void QPOS_AssertHandler(uint16_t, const char*, uint16_t) {}
void KSF_LogMsgF(const char*, ...) {}
void CF_AL_takeTrackChannels(uint16_t channels) { CF_AL_data.channels = channels; }
void SDB_SI_cacheClear(void) {}
SDB_SI_entry* SDB_SI_SVPos(uint16_t prn, int32_t, const SDB_SI_time*, double transit_ms, uint16_t) {
    if (!g_positions || prn < 1 || prn > 32 || !(transit_ms == transit_ms))
        return nullptr;
    g_pos.prn = prn;
    g_pos.x = 2.0e7 + 1.0e5 * prn;
    g_pos.y = 1.0e7 - 3.0e5 * prn;
    g_pos.z = 1.5e7;
    g_pos.dt = 1e-5 * (prn - 16);
    return &g_pos;
}
int16_t SDB_SI_SVPosAvailable(uint16_t prn) { return g_positions && prn >= 1 && prn <= 32 ? 0 : -3; }
void UD_TM_InitStruct(UD_TM_time* s, uint16_t source) {
    *s = UD_TM_data.current;
    s->uncertainty = UD_TM_UNC_UNKNOWN;
    s->quality = 0;
    s->source = source;
}
void UD_TM_SetTime(UD_TM_time* s) {
    if (s->tow_ms <= UD_TM_MS_PER_WEEK)
        UD_TM_data.current = *s;
}
int UD_TM_GetTime(UD_TM_time* out) {
    if (UD_TM_data.current.source == 0)
        return 0;
    *out = UD_TM_data.current;
    return 1;
}
double UD_TM_GetDeltaEpoch3(int32_t ms1, uint32_t sub1, int32_t ms2, uint32_t sub2) {
    double r = (double)(int32_t)((uint32_t)ms1 - (uint32_t)ms2);
    if (RM_RF_data.sub_per_ms != 0)
        r += (double)(int32_t)(sub1 - sub2) / RM_RF_data.sub_per_ms;
    return r;
}
void UD_TM_SetMsCorrection(double ms, uint32_t uncertainty, uint16_t source) {
    UD_TM_time& c = UD_TM_data.current;
    double f = c.tow_frac + ms - std::floor(ms);
    c.tow_ms += (uint32_t)(int32_t)std::floor(ms) + (f >= 1.0 ? 1u : 0u);
    c.tow_frac = f >= 1.0 ? f - 1.0 : f;
    c.uncertainty = uncertainty;
    c.source = source;
}
// Track monitor stand-in: the channel flags and C/N0 the intake reads.
void MP_MM_receiveTrack(QbpMsg* msg) {
    const uint16_t n = CF_AL_data.channels > 16 ? 16 : CF_AL_data.channels;
    for (uint16_t i = 0; i < n; ++i) {
        if (MP_QT_error(i) != 0)
            continue;
        const uint16_t* r = msg + 6 + 18u * i;
        uint16_t* e = &MP_QT_data[MP_QT_ENTRY(i)];
        MP_QT_setFineCn0(i, (int16_t)r[3]);
        e[MP_QT_W_CN0] = (uint16_t)((r[4] & 0xFF00) | ((int16_t)r[3] <= 0 ? 0 : ((int16_t)r[3] + 128) / 256));
        if (r[1] & 0x10)
            e[0] |= MP_QT_FLAG_SYNC;
        if (!(r[1] & 0x20))
            e[0] |= MP_QT_FLAG_NO_20;
        if (!(r[1] & 0x08))
            e[0] |= MP_QT_FLAG_NO_08;
        if (r[1] & 0x1000)
            e[0] |= MP_QT_FLAG_1000;
    }
}
void MP_MM_receiveAcqSuccess(QbpMsg*) {}
void MP_QM_PositionCheck(void) {}
void MP_QM_QualityChecks(void) {}
uint16_t RM_SV_get_SatelliteDirection(uint16_t prn, RM_SV_direction* out) {
    *out = RM_SV_direction();
    out->elevation = (int16_t)(prn * 40);
    return prn >= 1 && prn <= 32 ? 0 : 0xFFFE;
}
double RM_SV_get_iono(uint16_t prn) { return prn * 0.25; }
double RM_SV_get_tropo(uint16_t prn) { return prn * 0.125; }
double RM_SV_RangeCalc(double* out, const double* a, const double* b) {
    for (int i = 0; i < 3; ++i)
        out[i] = a[i] - b[i];
    return std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const uint8_t opt = data[0], t = data[1], u = data[2], v = data[3];
    std::memset(&CF_AL_data, 0, sizeof CF_AL_data);
    CF_AL_data.channels = (opt & 3) == 3 ? 20 : 12;   // a configured count outside 12/16 too
    MP_channelCountDetected = (opt & 3) == 0 ? 0 : (opt & 3) == 2 ? 16 : 12;
    if ((opt & 3) == 2)
        CF_AL_data.channels = 16;
    CF_CL_data = (opt >> 2) & 1;
    CF_AL_data.aiding_flags = (opt >> 3) & 1;
    g_positions = (opt >> 4) & 1;
    NAV_resetState(&NavState);
    NavState.fix_count = (opt >> 5) & 1;
    // A valid fix (dead-reckoned too: u bit 5) or the state before a fix.
    NavState.mode = (opt & 0x40) ? (uint16_t)(NAV_MODE_FIX_VALID | ((u & 0x20) ? NAV_MODE_DEAD_RECKONED : 0))
                                 : NAV_MODE_INITIAL;
    NavState.control = (opt & 0x80) ? 0x0200 : 0;
    std::memset(&UD_TM_data, 0, sizeof UD_TM_data);
    UD_TM_data.current.source = t & 0x1F;
    UD_TM_data.current.week = (t & 0x20) ? 0xFFFF : 1316;
    UD_TM_data.current.tow_ms = (t & 0x40) ? 0xFFFFFFFFu : 604799000u + u * 17u;
    UD_TM_data.current.tow_frac = v / 256.0;
    UD_TM_data.current.uncertainty = (t & 0x80) ? 10u * v : 100000u * v;
    UD_TM_data.current.quality = u & 0xF;
    std::memset(&UD_UP_data, 0, sizeof UD_UP_data);
    UD_UP_data.x = -3976219.5;
    UD_UP_data.y = 3382372.6;
    UD_UP_data.z = 3652513.0;
    UD_UP_data.uncertainty = (u & 0x80) ? 1e9 : 10.0 * v;
    RM_RF_data.hz_per_doppler = 16368000.0 / std::ldexp(1.0, 38);
    RM_RF_data.ms_scale = 1.0;
    RM_RF_data.sub_per_ms = (int16_t)((u & 0x40) ? 0 : 16368);
    xo.offset = (int16_t)(v * 8 - 1024);
    MP_init();
    size_t pos = 4;
    while (pos + 6 <= size) {
        const size_t avail = (size - pos) / 2;
        std::vector<uint16_t> words;
        for (size_t k = 0; k < 3; ++k)
            words.push_back((uint16_t)((data[pos + 2 * k] << 8) | data[pos + 2 * k + 1]));
        size_t total = (size_t)words[2] + 3;
        if (total > avail)
            total = avail;
        words[2] = (uint16_t)(total - 3);
        for (size_t k = 3; k < total; ++k)
            words.push_back((uint16_t)((data[pos + 2 * k] << 8) | data[pos + 2 * k + 1]));
        pos += 2 * total;
        // Exactly the message's size, so that a read past it is caught.
        uint16_t* m = new uint16_t[total];
        std::memcpy(m, words.data(), total * sizeof(uint16_t));
        if (m[0] == 0x0201)
            MP_processDataTrack(m);
        else
            MP_processDataAcqSuccess(m);
        delete[] m;
    }
    return 0;
}
