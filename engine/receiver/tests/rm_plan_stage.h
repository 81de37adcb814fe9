// Stage of the search-planning and power-control tests: scripted satellite
// predictions, a tracker channel table to fill, and the chip commands taken
// off the bus and decoded word by word from their published layouts.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mp_pr.h"
#include "mp_qt.h"
#include "nav_config.h"
#include "nav_state.h"
#include "qbp_bus.h"
#include "rm_aq.h"
#include "rm_core.h"
#include "rm_gc.h"
#include "rm_pc.h"
#include "rm_xo.h"
#include "sbas_interface.h"
#include "sdb_core.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace stage {

// Feeds scripted inputs to the search planner and power control and decodes what they send.
// reset() puts the prediction functions below into RM_AQ_sv, so the code under test is answered
// from the one Script behind sv(). A test then fills that script and the tracker table in
// MP_QT_data, runs the code, and takes the recorded messages with drain(); the decoders select
// them by word 0 and return values that gtest can compare. Script, table and recorder are shared
// state, so reset() has to come before a test's own settings.
typedef std::vector<uint16_t> Msg;

// Scripted predictions of one GPS PRN.
struct Sat {
    // Each bool gates the values that follow it: while it is false the matching function answers
    // 0xFFFE, so a default Sat gives no Doppler, direction or code phase.
    bool doppler = false;
    int32_t dopplerMhz = 0;
    int32_t uncMhz = 0;
    bool direction = false;
    int16_t elevation = 0;
    bool peek = false;
    int16_t peekElevation = 0;
    bool code = false;
    uint16_t codePhase = 0;
    uint16_t edge = 0;
    uint16_t window = 0;
    // Has no gate; the default equals the answer scheduled() gives for a PRN outside 1 to 32.
    int32_t scheduled = 0x7FFFFFFF;
};

struct Script {
    uint32_t vis = 0;
    uint32_t valid = 0;
    // Indexed by the PRN itself, hence 33 entries; entry 0 is not read by the prediction functions
    // because they refuse PRN 0.
    Sat sat[33];
    int clearRelative = 0;
    // Visibility after UD_UP_calcMaxPositionUncertainty widened the position.
    int widened = 0;
};

inline Script& sv() {
    static Script s;
    return s;
}

// PRN 1 is bit 0 and PRN 32 is 0x80000000; a PRN outside 1 to 32 would make the shift undefined.
inline uint32_t bit(uint16_t prn) { return 1u << (prn - 1); }

inline uint32_t visMask(void) { return sv().vis; }
inline uint32_t validMask(void) { return sv().valid; }
// Writes two words, the Doppler and its uncertainty; both are zeroed first, so a refused PRN
// leaves zeros and not the caller's old values.
inline uint16_t doppler(uint16_t prn, int32_t* out) {
    out[0] = out[1] = 0;
    if (prn < 1 || prn > 32 || !sv().sat[prn].doppler)
        return 0xFFFE;
    out[0] = sv().sat[prn].dopplerMhz;
    out[1] = sv().sat[prn].uncMhz;
    return 0;
}
inline uint16_t direction(uint16_t prn, RM_SV_direction* out) {
    *out = RM_SV_direction();
    if (prn < 1 || prn > 32 || !sv().sat[prn].direction)
        return 0xFFFE;
    out->elevation = sv().sat[prn].elevation;
    return 0;
}
// Success is 1 here but 0 in direction(), and the elevation is scripted apart, so a test can let
// the two disagree.
inline uint16_t peek(uint16_t prn, RM_SV_direction* out) {
    *out = RM_SV_direction();
    if (prn < 1 || prn > 32 || !sv().sat[prn].peek)
        return 0xFFFE;
    out->elevation = sv().sat[prn].peekElevation;
    return 1;
}
// A refusal leaves edge 0x7FFF and window 0xFFFF in the request; the epoch asked for plays no part
// in the answer.
inline uint16_t codePhase(uint16_t prn, RM_AQ_codePhase* r) {
    r->code_phase = 0;
    r->bit_edge_ms = 0x7FFF;
    r->window = 0xFFFF;
    if (prn < 1 || prn > 32 || !sv().sat[prn].code)
        return 0xFFFE;
    r->code_phase = sv().sat[prn].codePhase;
    r->bit_edge_ms = sv().sat[prn].edge;
    r->window = sv().sat[prn].window;
    return 1;
}
inline void clearRelative(void) { sv().clearRelative++; }
inline int32_t scheduled(uint16_t prn, uint16_t, uint32_t) {
    return prn >= 1 && prn <= 32 ? sv().sat[prn].scheduled : 0x7FFFFFFF;
}

const uint16_t kRecPort = 21;

inline vrtest::BusRecorder& recorder() {
    static vrtest::BusRecorder r;
    return r;
}

// Every record the planner and power control read, at a known start.
inline void reset() {
    QBP_InitQbpLibrary();
    vrtest::bus_record(&recorder(), kRecPort,
                       {QBPMSG_GC_COMMAND, QBPMSG_GC_SAT_SEARCH, QBPMSG_GC_DISABLE, QBPMSG_DEBUG_DATA,
                        0x0503 /* assertion report */});
    sv() = Script();
    // Filled by position: visMask and validMask share one signature, as do direction and peek, so
    // a swapped pair would still compile.
    RM_AQ_sv = {visMask, validMask, doppler, direction, peek, codePhase, clearRelative, scheduled};
    MP_QT_init();
    memset(&MP_DR_data, 0, sizeof MP_DR_data);
    NAV_resetState(&NavState);
    CF_AL_data.acq_mode = 0;
    CF_AL_data.tracker_dc = 0;
    CF_AL_data.search_dc = 0;
    CF_AL_data.channels = 16;
    CF_AL_data.tracker_dc_caps = 0;
    EXT_SBAS_interface = EXT_SBAS_INTERFACE();
    UD_TM_Init();
    UD_TM_data.current.epoch_ms = 123456;
    UD_TM_data.current.flags = UD_TM_FLAG_EPOCH_VALID;
    xo = RM_XO_DATA();
    RM_RF_data.tcxo_ppb = 0;
    RM_EV_data = 0;
    g_sdb_ephe_Exist = 0;
    memset(g_db_epheTimeLeft, 0, sizeof g_db_epheTimeLeft);
    // The inits and the stop run last, on the records set above. The recorder is already
    // registered, so anything they send is recorded ahead of the test's own messages.
    RM_GC_Init();
    RM_AQ_stop();
    RM_PC_init();
}

inline void hot() {
    NavState.mode = NAV_MODE_FIX_VALID;
}
// No fix since start.
inline void cold() {
    NavState.mode = NAV_MODE_NO_FIX_YET;
}

// Channel entry k of the tracker channel table as measurement intake leaves
// it: PRN, C/N0 (dB-Hz), age, error word, channel flag bits and the count of
// epochs with flag 0x400.
inline void channel(uint16_t k, uint16_t prn, uint16_t cn0, uint16_t age, uint32_t err = 0,
                    uint16_t flags = 0, uint16_t flagEpochs = 0) {
    // Entry k takes 18 words (36 bytes) from word 4 + 18k: k = 2 starts at word 40. k = 16 ends at
    // word 309; k = 17 would overwrite the failure mask at word 310.
    uint16_t* e = &MP_QT_data[4 + 18 * k];
    memset(e, 0, 36);
    e[0] = (uint16_t)(flags | prn);
    e[1] = cn0;
    e[5] = flagEpochs;
    e[6] = age;
    e[10] = (uint16_t)(err >> 16);
    e[11] = (uint16_t)err;
}
inline void emptyChannel(uint16_t k) { channel(k, 0, 0, 0, 0x18020); }
// Masks of the table: placed on a channel this epoch, acquisition failure.
inline void inTrack(uint32_t m) {
    // High word first, with bit 0 of the low word for PRN 1: bit(32) | bit(1) stores 0x8000 and
    // 0x0001.
    MP_QT_data[314] = (uint16_t)(m >> 16);
    MP_QT_data[315] = (uint16_t)m;
}
inline void failed(uint32_t m) {
    MP_QT_data[310] = (uint16_t)(m >> 16);
    MP_QT_data[311] = (uint16_t)m;
}
inline void bestQuality(uint16_t q) { MP_QT_data[312] = q; }

inline std::vector<Msg> drain() { return vrtest::bus_drain(kRecPort); }
inline std::vector<Msg> only(const std::vector<Msg>& v, uint16_t id) {
    std::vector<Msg> out;
    for (const auto& m : v)
        if (m[0] == id)
            out.push_back(m);
    return out;
}
// The cast comes before the shift because a uint16_t promotes to int, where shifting 0x8000 by 16
// would overflow. Words 0x0001, 0x8020 give 0x18020.
inline uint32_t get32(const Msg& m, size_t k) { return ((uint32_t)m[k] << 16) | m[k + 1]; }

// Search request 0x0706, field by field (byte offset / 2).
struct Search {
    uint16_t priority;
    int16_t doppler;
    uint16_t dopplerUnc;
    uint16_t codePhase;
    uint16_t window;
    uint16_t sensitivity;
    uint16_t edge;
    uint16_t kind;
    int32_t epoch;
    uint32_t mask;
    bool operator==(const Search& o) const {
        return priority == o.priority && doppler == o.doppler && dopplerUnc == o.dopplerUnc &&
               codePhase == o.codePhase && window == o.window && sensitivity == o.sensitivity &&
               edge == o.edge && kind == o.kind && epoch == o.epoch && mask == o.mask;
    }
};
// gtest finds this by argument-dependent lookup, so it has to stay in namespace stage; without it
// a failed comparison prints raw bytes.
inline std::ostream& operator<<(std::ostream& os, const Search& s) {
    char b[200];
    snprintf(b, sizeof b,
             "{prio %u dop %d unc %u cp %u win 0x%X sens 0x%04X edge 0x%X kind %u epoch %d mask 0x%08X}",
             s.priority, s.doppler, s.dopplerUnc, s.codePhase, s.window, s.sensitivity, s.edge, s.kind,
             (int)s.epoch, (unsigned)s.mask);
    return os << b;
}
inline Search search(const Msg& m) {
    // EXPECT and not ASSERT, since a fatal gtest assertion needs a function returning void.
    EXPECT_EQ(m.size(), 16u);
    EXPECT_EQ(m[0], 0x0706);
    EXPECT_EQ(m[6], 0);   // reserved
    return Search{m[3], (int16_t)m[4], m[5], m[7], m[8], m[9], m[10], m[11], (int32_t)get32(m, 12),
                  get32(m, 14)};
}
inline std::vector<Search> searches(const std::vector<Msg>& v) {
    std::vector<Search> out;
    for (const auto& m : only(v, 0x0706))
        out.push_back(search(m));
    return out;
}
// GPS PRNs of the search requests, in order (one broad request gives its
// whole mask).
inline std::vector<uint32_t> searchMasks(const std::vector<Msg>& v) {
    std::vector<uint32_t> out;
    for (const auto& m : only(v, 0x0706))
        out.push_back(get32(m, 14));
    return out;
}

// Disable message 0x0707: (GPS searches dropped, GPS tracks released).
struct Disable {
    uint32_t drop;
    uint32_t release;
    bool operator==(const Disable& o) const { return drop == o.drop && release == o.release; }
};
inline std::ostream& operator<<(std::ostream& os, const Disable& d) {
    char b[64];
    snprintf(b, sizeof b, "{drop 0x%08X release 0x%08X}", (unsigned)d.drop, (unsigned)d.release);
    return os << b;
}
inline std::vector<Disable> disables(const std::vector<Msg>& v) {
    std::vector<Disable> out;
    for (const auto& m : only(v, 0x0707)) {
        EXPECT_EQ(m.size(), 12u);
        // Only words 4 to 7 are decoded; the rest of the 12 are covered by the length check alone.
        out.push_back(Disable{get32(m, 4), get32(m, 6)});
    }
    return out;
}

// Chip command 0x0705: (code, value).
struct Cmd {
    uint16_t code;
    int32_t value;
    bool operator==(const Cmd& o) const { return code == o.code && value == o.value; }
};
inline std::ostream& operator<<(std::ostream& os, const Cmd& c) {
    return os << "{cmd " << c.code << " value " << c.value << "}";
}
inline std::vector<Cmd> commands(const std::vector<Msg>& v) {
    std::vector<Cmd> out;
    for (const auto& m : only(v, 0x0705)) {
        EXPECT_EQ(m.size(), 6u);
        EXPECT_EQ(m[1] & 0xE000, 0);   // the receiver manager's own tag
        out.push_back(Cmd{m[3], (int32_t)get32(m, 4)});
    }
    return out;
}

}  // namespace stage
