// Self-prediction file packing and seed decoding.
#include "esp_pack.h"

#include <cmath>

#include "krn_clamp.h"
#include "qbp_msg.h"
#include "qposlib.h"
#include "sdb_sf.h"
#include "ud_tm.h"

namespace {
// Converts between the 16-bit word arrays of prediction files and plain numbers. Seed words are
// picked apart into bit fields and scaled to a parameter vector, while computed points and the
// integration state go out as scaled 32-bit integers and come back by the inverse scaling. Points
// are rounded, but the integration state also keeps its fractions, so it returns finer than a
// point. The functions hold no state and work on the caller's buffer, and the time helpers carry
// seconds and weeks in 64 bits.
const double kPi = 3.1415926535898;
// One unit is 1/32768 km, about 3 cm, so a signed 32-bit value spans +/-65536 km.
const double kPosScale = 32768.0;
// Units of 2^-18 m/s from km/s, which gives a span of +/-8192 m/s.
const double kVelScale = 1000.0 * 262144.0;

// Split field: 8 bits from the end of the first word, 24 from the second.
uint32_t split(uint32_t a, uint32_t b) { return ((a << 18) & 0xFF000000u) | sdb_bits(b, 6, 24); }
// The cast through int32_t gives the sign: 0xFFFFFFFF is -1 here but 4294967295 in up().
double sp(uint32_t a, uint32_t b) { return (double)(int32_t)split(a, b); }
double up(uint32_t a, uint32_t b) { return (double)split(a, b); }
}  // namespace

uint32_t esp_seed_word(const uint16_t* file, int k) { return qbp_get32(file, (size_t)(ESP_F_SEEDS + 2 * k)); }

uint16_t esp_full_week(uint16_t week10, uint16_t ref) {
    return UD_TM_WeekPlausible(ref) ? UD_TM_ExtendWeekNear(week10, ref) : UD_TM_ExtendWeek(week10);
}

void esp_decode_params(const uint16_t* f, uint16_t prn, uint16_t refWeek, double p[30]) {
    uint32_t k[ESP_SEED_WORDS];
    for (int i = 0; i < ESP_SEED_WORDS; ++i) k[i] = esp_seed_word(f, i);
    const double p31 = std::ldexp(1.0, -31), p43 = std::ldexp(1.0, -43);
    // Entries 0, 2 and 26 are not set below and stay zero.
    for (int i = 0; i < 30; ++i) p[i] = 0.0;
    p[1] = prn;
    // The field counts 16 s steps: 27000 gives 432000 s.
    p[3] = sdb_bits(k[19], 14, 16) * 16.0;
    p[4] = up(k[15], k[16]) * std::ldexp(1.0, -33);
    p[5] = sp(k[24], k[25]) * p31 * kPi;
    p[6] = sdb_sbits(k[28], 6, 24) * p43 * kPi;
    p[7] = up(k[17], k[18]) * std::ldexp(1.0, -19);
    p[8] = sp(k[22], k[23]) * p31 * kPi;
    p[9] = sp(k[26], k[27]) * p31 * kPi;
    p[10] = sp(k[13], k[14]) * p31 * kPi;
    p[11] = sdb_sbits(k[9], 8, 22) * p31;
    p[12] = sdb_sbits(k[8], 6, 16) * p43;
    p[13] = sdb_sbits(k[8], 22, 8) * std::ldexp(1.0, -55);
    p[14] = sdb_sbits(k[6], 6, 8) * p31;
    p[15] = sdb_bits(k[7], 6, 16) * 16.0;
    p[16] = sdb_sbits(k[13], 14, 16) * p43 * kPi;
    p[17] = sdb_sbits(k[12], 6, 16) * std::ldexp(1.0, -5);
    p[18] = sdb_sbits(k[26], 14, 16) * std::ldexp(1.0, -5);
    p[19] = sdb_sbits(k[17], 14, 16) * std::ldexp(1.0, -29);
    p[20] = sdb_sbits(k[15], 14, 16) * std::ldexp(1.0, -29);
    p[21] = sdb_sbits(k[24], 14, 16) * std::ldexp(1.0, -29);
    p[22] = sdb_sbits(k[22], 14, 16) * std::ldexp(1.0, -29);
    p[23] = sdb_sbits(k[29], 8, 14) * p43 * kPi;
    p[24] = esp_full_week((uint16_t)sdb_bits(k[2], 20, 10), refWeek);
    p[25] = p[3];
    // Ten bits from two words, the upper two from word 2: 1 and 5 give 261.
    p[27] = (double)((sdb_bits(k[2], 6, 2) << 8) | sdb_bits(k[7], 22, 8));
    p[28] = sdb_bits(k[12], 22, 8);
    p[29] = sdb_bits(k[19], 13, 1);
}

// Bits above the low five are ignored. Code 9 splits into 1 and modifier 1 and gives 2; a
// combination without a class gives 0.
int esp_get_sv_type(uint16_t code) {
    int c = code & 7, m = (code >> 3) & 3;
    if (c == 1 && m == 0) return 1;
    if (c == 1 && m == 1) return 2;
    if (c == 2) return 3;
    if (c == 3) return 4;
    return 0;
}

void esp_pred_put(uint16_t* f, int k, const double pos[3], const double vel[3], uint32_t err) {
    uint16_t* w = f + ESP_F_POINTS + ESP_POINT_WORDS * k;
    for (int i = 0; i < 3; ++i) {
        // floor(x + 0.5) rounds to the nearest unit for negative values too. 26560.5 km becomes
        // 870334464.
        qbp_put32(w, (size_t)(2 * i), (uint32_t)KRN_ClampI32(std::floor(pos[i] * kPosScale + 0.5)));
        qbp_put32(w, (size_t)(8 + 2 * i), (uint32_t)KRN_ClampI32(std::floor(vel[i] * kVelScale + 0.5)));
    }
    qbp_put32(w, 6, err);
    // The task's debug message reads the count while the thread computes.
    __atomic_store_n(&f[ESP_F_COUNT], (uint16_t)(k + 1), __ATOMIC_RELAXED);
}

void esp_point_get(const uint16_t* w, double pos[3], double vel[3], uint32_t* err) {
    for (int i = 0; i < 3; ++i) {
        pos[i] = qbp_get_i32(w, (size_t)(2 * i)) / kPosScale;
        vel[i] = qbp_get_i32(w, (size_t)(8 + 2 * i)) / kVelScale;
    }
    if (err) *err = qbp_get32(w, 6);
}

void esp_pred_get(const uint16_t* f, int k, double pos[3], double vel[3], uint32_t* err) {
    esp_point_get(f + ESP_F_POINTS + ESP_POINT_WORDS * k, pos, vel, err);
}

void esp_pred_acc_put(uint16_t* f, const double pos[3], const double vel[3]) {
    for (int i = 0; i < 3; ++i) {
        double v = pos[i] * kPosScale, ip;
        // modf cuts toward zero, so both parts share the sign: -2.75 becomes -2 and -0.75, and
        // esp_pred_acc_get adds them back to -2.75.
        double fr = std::modf(v, &ip);
        qbp_put32(f, (size_t)(ESP_F_REFPOS + 2 * i), (uint32_t)KRN_ClampI32(ip));
        QPOSLIB_DBL_dbl2qbp(f + ESP_F_REFPOSF + 3 * i, fr);
        v = vel[i] * kVelScale;
        fr = std::modf(v, &ip);
        qbp_put32(f, (size_t)(ESP_F_REFVEL + 2 * i), (uint32_t)KRN_ClampI32(ip));
        QPOSLIB_DBL_dbl2qbp(f + ESP_F_REFVELF + 3 * i, fr);
    }
}

void esp_pred_acc_get(const uint16_t* f, double pos[3], double vel[3]) {
    for (int i = 0; i < 3; ++i) {
        pos[i] = (qbp_get_i32(f, (size_t)(ESP_F_REFPOS + 2 * i)) + QPOSLIB_DBL_qbp2dbl(f + ESP_F_REFPOSF + 3 * i)) /
                 kPosScale;
        vel[i] = (qbp_get_i32(f, (size_t)(ESP_F_REFVEL + 2 * i)) + QPOSLIB_DBL_qbp2dbl(f + ESP_F_REFVELF + 3 * i)) /
                 kVelScale;
    }
}

void esp_norm_time(int64_t tow, int32_t week, uint32_t* towOut, uint16_t* weekOut) {
    // Division rounded down, also for negative tow: -1 gives the week before and 604799 s, while
    // -604800 gives the week before and 0 s.
    int64_t w = week + (tow >= 0 ? tow / ESP_WEEK_S : -((-tow + ESP_WEEK_S - 1) / ESP_WEEK_S));
    int64_t t = tow - (w - week) * ESP_WEEK_S;
    // The week saturates after the seconds are derived, so they stay in range.
    if (w < 0) w = 0;
    if (w > 0xFFFF) w = 0xFFFF;
    *towOut = (uint32_t)t;
    *weekOut = (uint16_t)w;
}

// Widening before subtracting keeps negative results: 100 s of one week minus 604700 s of the week
// before is 200 s.
int64_t esp_time_diff(uint32_t tow1, uint16_t week1, uint32_t tow2, uint16_t week2) {
    return ((int64_t)week1 - (int64_t)week2) * ESP_WEEK_S + (int64_t)tow1 - (int64_t)tow2;
}
