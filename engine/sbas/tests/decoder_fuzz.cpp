// libFuzzer target of the SBAS message intake: a 2-byte prologue (position
// valid, hemisphere, longitude, possibly out of range) and then records of
// 38 bytes: GEO PRN selector (118..141), operation (message, short message,
// epoch tick, lost GEOs, cleared GEO, integrity class of the GEO), a 32-bit
// time stamp and the 32 message bytes. Messages lie in buffers of exactly
// their length. The neighbours are stand-ins that abort on any argument the
// decoder must never produce (PRN, state, band, IGP, channel out of range).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "krn_trace.h"
#include "sbas_data.h"
#include "sbas_decoder.h"
#include "sbas_igpwin.h"
#include "sbas_iono.h"
#include "sbas_select.h"
#include "sdb_int.h"

// ---- stand-ins ----
SBAS_DATA SBAS_data;
uint16_t QPOS_assertMsg[QPOS_ASSERTMSG_WORDS];
static int16_t g_class;

static void need(bool ok) {
    if (!ok)
        abort();
}
static bool prn_ok(uint16_t p) { return (p >= 1 && p <= 32) || (p >= 120 && p <= 138); }
static bool geo_ok(uint16_t p) { return p >= 120 && p <= 138; }

void QPOS_AssertHandler(uint16_t, const char*, uint16_t) {}
void SBAS_trace(const char*, ...) {}
int16_t SDB_INT_GetIntegrityStatus(uint16_t prn) {
    need(geo_ok(prn));
    return g_class;
}
// SBAS health states as the decoder names them.
static bool health_ok(uint16_t v) {
    return v == SBAS_HS_REPEATED_ALERT || v == SBAS_HS_ALERT || v == SBAS_HS_NOT_MONITORED ||
           v == SBAS_HS_MONITORED;
}
void SDB_INT_SetHealthStatus(uint16_t prn, uint16_t kind, uint16_t value) {
    need(prn_ok(prn) && kind == 2 && health_ok(value));
}
void SBAS_SEL_HandleTick(void) {}
void SBAS_SEL_HandlePrnBadHealth(uint16_t prn) { need(geo_ok(prn)); }
void SBAS_SEL_SetPrnCoverageMask(uint16_t prn, uint16_t bits) { need(geo_ok(prn) && bits <= 0xF); }
void SBAS_SEL_SetPrnTestStatus(uint16_t prn, int on) {
    need(geo_ok(prn));
    uint16_t& f = SBAS_data.table[prn - 120].flags;
    f = on ? (uint16_t)(f | SBAS_SE_TEST) : (uint16_t)(f & ~SBAS_SE_TEST);
}
void SBAS_SEL_UpdateGeoAlmanacs(const uint32_t*, uint16_t* pos) { need(*pos == 14); }
uint16_t SBAS_SEL_GetSearchPrnIndex(uint16_t prn) {
    need(geo_ok(prn));
    return (uint16_t)(prn - 120);
}
int16_t SBAS_SEL_GetServiceProviderId(uint16_t prn) { return (int16_t)(prn % 3 == 0 ? 0 : -1); }
void SBAS_ClearIGPChannelData(uint16_t ch) { need(ch < KAVEX_SBAS_SAT_NUM); }

static uint16_t g_cell[181][361];
int SBAS_GetIGPData(int16_t lat, int16_t lon, uint16_t** cell) {
    need(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180);
    *cell = &g_cell[lat + 90][lon + 180];
    return (lat + lon) % 3 != 0;
}
// Band b of the stand-in: IGP k at latitude k - 100 (clipped), longitude 20 b - 100.
int GetIGPPosition(int16_t* lat, int16_t* lon, uint16_t band, uint16_t index) {
    need(band <= 10 && index <= 200);
    int l = index - 100;
    *lat = (int16_t)(l < -90 ? -90 : l > 90 ? 90 : l);
    *lon = (int16_t)(20 * band - 100);
    return 1;
}
static const SBAS_IGP_BAND* find_band(uint16_t ch, uint16_t iodi, uint16_t band) {
    need(ch < KAVEX_SBAS_SAT_NUM);
    for (const auto& s : SBAS_data.ch[ch].igp)
        if (s.iodi == iodi)
            for (const auto& r : s.band)
                if ((r.w[12] & SBAS_BAND_VALID) && (r.w[12] & 0xF) == band)
                    return &r;
    return nullptr;
}
int IsIGPMaskReceived(uint16_t ch, uint16_t iodi, uint16_t band) { return find_band(ch, iodi, band) != nullptr; }
int SearchIGPMaskBit(uint16_t ch, uint16_t iodi, uint16_t band, uint16_t n, uint16_t* bit) {
    const SBAS_IGP_BAND* r = find_band(ch, iodi, band);
    need(band <= 10);
    int count = band == 8 ? 200 : band >= 9 ? 192 : 201;
    for (int k = 0, seen = 0; r && k < count; ++k)
        if (((r->w[k / 16] >> (15 - k % 16)) & 1) && seen++ == n) {
            *bit = (uint16_t)k;
            return 1;
        }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    std::memset(&SBAS_data, 0, sizeof SBAS_data);
    for (uint16_t k = 0; k < KAVEX_SBAS_SAT_NUM; ++k)
        SBAS_InitChannel(k);
    for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i)
        SBAS_data.table[i].prn = (uint16_t)(120 + i);
    g_class = 0;
    SBAS_data.pos_valid = data[0] & 1;
    SBAS_data.lat = (data[0] & 2) ? 40.0 : -40.0;
    SBAS_data.lon = (data[1] - 128) * 1.5 + ((data[0] & 4) ? 1e12 : 0.0);
    size_t at = 2;
    while (size - at >= 38) {
        const uint8_t* r = data + at;
        at += 38;
        uint16_t prn = (uint16_t)(118 + r[0] % 24);
        uint32_t stamp = ((uint32_t)r[2] << 24) | ((uint32_t)r[3] << 16) | ((uint32_t)r[4] << 8) | r[5];
        switch (r[1] % 8) {
        case 0:
        case 1:
        case 2: {   // whole message
            std::vector<uint16_t> q(26, 0);
            q[0] = 0x0202;
            q[2] = 23;
            q[3] = prn;
            q[8] = (uint16_t)(stamp >> 16);
            q[9] = (uint16_t)stamp;
            for (int k = 0; k < 16; ++k)
                q[10 + k] = (uint16_t)((r[6 + 2 * k] << 8) | r[7 + 2 * k]);
            SBAS_HandleMsg(q.data());
            break;
        }
        case 3: {   // cut message: length from the input
            size_t words = 4 + r[6] % 23;   // PRN word and up to the whole message
            std::vector<uint16_t> q(words, 0);
            q[0] = 0x0202;
            q[2] = (uint16_t)(words - 3);
            q[3] = prn;
            SBAS_HandleMsg(q.data());
            break;
        }
        case 4:
            SBAS_HandleTick();
            break;
        case 5:
            SBAS_HandleLostPrnData(stamp);
            break;
        case 6:
            SBAS_ClearPrnData(prn);
            break;
        default:
            g_class = (int16_t)((r[2] % 3) - 1);
            break;
        }
    }
    for (uint16_t k = 0; k < KAVEX_SBAS_SAT_NUM; ++k) {
        SBAS_ClearIonoChannelData(k);
        SBAS_ClearIntegrityChannelData(k);
    }
    return 0;
}
