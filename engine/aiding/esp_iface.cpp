// Self-prediction feature table and order state: activation, ordering of
// predicted points, control commands, and the conversion of a predicted
// point into an ephemeris record.
#include <cmath>
#include <cstring>

#include "aiding_entries.h"
#include "esp_file.h"
#include "esp_orbit.h"
#include "esp_util.h"
#include "int_util.h"
#include "krn_clamp.h"
#include "qbp_bus.h"
#include "qbp_ring.h"
#include "sapp.h"

// Keeps the order book for predicted orbit points and turns a received point into an ephemeris
// record. ESP_activate sizes the feature and publishes the functions through ESP_interface. After
// that, ESP_OD_data carries the state between calls: order masks go in through
// ESPOD_updateOrderList, availability reports remove satellites, and ESPOD_buildEspOrder takes out
// one satellite per call. ESPOD_convEphe stands apart from this state and works only on its
// arguments.
ESP_OD_DATA ESP_OD_data;

void ESP_activate(void) {
    ESP_USER_SETUP setup;
    setup.days = 3;
    USER_SDK_ESP_init(&setup);
    // Values up to 0xFFFF are read as signed 16-bit, so 0xFFFF becomes -1 and ends up as 1 day,
    // while 70000 stays positive and meets the upper limit.
    int32_t days = setup.days <= 0xFFFFu ? (int16_t)setup.days : (int32_t)setup.days;
    if (days > ESP_MAX_DAYS) days = ESP_MAX_DAYS;
    if (days < 1) days = 1;
    ESP_INTERFACE& t = ESP_interface;
    t.days = (uint16_t)(days + 2);
    // 96 points a day is one every 900 s; 3 days give 290 points and a day count of 5.
    t.points = (uint16_t)(days * 96 + 2);
    t.ESPFS_init = ESPFS_init;
    t.ESPFS_storeInbuff = ESPFS_storeInbuff;
    t.ESPFS_readInbuff = ESPFS_readInbuff;
    t.ESPFS_mallocReplybuff = ESPFS_mallocReplybuff;
    t.ESPFS_send = ESPFS_send;
    t.ESPFS_getMaxSize = ESPFS_getMaxSize;
    t.ESPOD_init = ESPOD_init;
    t.ESPOD_clear = ESPOD_clear;
    t.ESPOD_updateOrderList = ESPOD_updateOrderList;
    t.ESPOD_update = ESPOD_update;
    t.ESPOD_setNotAvailable = ESPOD_setNotAvailable;
    t.ESPOD_buildEspOrder = ESPOD_buildEspOrder;
    t.ESPOD_convEphe = ESPOD_convEphe;
    t.ESPOD_sendEspCmd = ESPOD_sendEspCmd;
    t.ESPOD_sendIntegrityData = ESPOD_sendIntegrityData;
}

namespace {
const uint16_t kOrderPort = 3;
// PRN 1 maps to bit 0 and PRN 32 to bit 31; other numbers give an empty mask, so callers need no
// range check.
uint32_t prn_bit(uint32_t prn) { return (prn >= 1 && prn <= 32) ? (1u << (prn - 1)) : 0u; }

// Semicircles (or any value) times 2^scale as 32 bits: two's complement for
// negative values; 2^31 and more keep the top bit (the same angle).
uint32_t to_word(double v, int scale) {
    double x = std::trunc(std::ldexp(v, scale));
    if (!(x == x)) return 0;
    if (x < 0) return (uint32_t)KRN_ClampI32(x);
    // With scale 31, 1.5 semicircles becomes 0xC0000000, which read as signed is -0.5, the same
    // direction.
    if (x >= 2147483648.0) return (uint32_t)KRN_ClampU32(x - 2147483648.0) | 0x80000000u;
    return (uint32_t)x;
}
}  // namespace

int ESPOD_init(void) {
    memset(&ESP_OD_data, 0, sizeof ESP_OD_data);
    return 0;
}

int ESPOD_clear(void) {
    // Unlike ESPOD_init, this leaves the command buffers and cmdIndex alone, so messages still
    // being read are not overwritten.
    ESP_OD_DATA& d = ESP_OD_data;
    d.notAvailable = 0;
    d.orders = 0;
    d.week = 0;
    d.tow = 0;
    d.integrity = 0;
    return 0;
}

int ESPOD_updateOrderList(uint32_t mask, uint16_t week, uint32_t tow) {
    if (mask) {
        // There is one week and tow for the whole mask, so a newer request also moves the time of
        // orders still waiting.
        ESP_OD_data.week = week;
        ESP_OD_data.tow = tow;
        ESP_OD_data.orders |= mask;
    }
    return 0;
}

int ESPOD_update(uint16_t* m) {
    if (!m || m[2] < 1) return 0;
    // An update message makes the satellite orderable again; otherwise a reply to message 23 with
    // any of the low three bits of m[4] set blocks it. The length test of 3 covers the read of
    // m[5].
    if (m[0] == QBPMSG_INFO_ESP_UPDATE) ESP_OD_data.notAvailable &= ~prn_bit(m[3]);
    else if (m[2] >= 3 && m[3] == 23 && (m[4] & 7) != 0) ESP_OD_data.notAvailable |= prn_bit(m[5]);
    return 0;
}

int ESPOD_setNotAvailable(uint16_t prn) {
    ESP_OD_data.notAvailable |= prn_bit(prn);
    return 0;
}

int ESPOD_buildEspOrder(uint16_t* m) {
    ESP_OD_DATA& d = ESP_OD_data;
    uint32_t pending = d.orders & ~d.notAvailable;
    // Orders for unavailable satellites are dropped for good here, even when m is null; they do
    // not return when the satellite does.
    d.orders = pending;
    if (!pending || !m) return -1;
    // The lowest PRN goes first: mask 0x0A yields PRN 2, then PRN 4 on the next call. The loop
    // ends because pending is not 0.
    uint16_t prn = 1;
    while (!(pending & prn_bit(prn))) ++prn;
    d.orders &= ~prn_bit(prn);
    QBP_InitQbpMsg(m, 12, QBPMSG_DATA_CFG, kOrderPort);
    m[1] |= QBP_FLAG_FIRST_ONLY;
    m[3] = 23;
    m[4] = 0x4000;
    m[5] = prn;
    m[7] = d.week;
    qbp_put32(m, 8, d.tow);
    m[10] = 1;
    m[11] = 0;
    return 0;
}

// The five command buffers, taken in turn, never one a receiver still holds.
static QBP_MSG_RING g_cmdRing = QBP_RING_OVER(&ESP_OD_data.cmd[0][0], 6, 5, QBPMSG_DATA_ESP_CMD);

// 0 sent, -1 dropped (every buffer still unread).
int ESPOD_sendEspCmd(uint16_t type, uint32_t value) {
    ESP_OD_DATA& d = ESP_OD_data;
    uint16_t m[6];
    QBP_InitQbpMsg(m, 6, QBPMSG_DATA_ESP_CMD, kOrderPort);
    m[3] = type;
    qbp_put32(m, 4, value);
    // The position lives in ESP_OD_data, so the memset in ESPOD_init also restarts the ring; a
    // value above 4 falls back to the first buffer.
    g_cmdRing.next = d.cmdIndex > 4 ? 0 : d.cmdIndex;
    int rc = QBP_RingSend(&g_cmdRing, m);
    d.cmdIndex = g_cmdRing.next;
    return rc;
}

int ESPOD_sendIntegrityData(const uint16_t* table) {
    if (!table) return 0;
    uint32_t mask = 0;
    static const uint16_t kinds[3] = {0, 2, 1};
    for (uint16_t prn = 1; prn <= 32; ++prn)
        for (uint16_t k : kinds)
            if (INT_get_integrity_status(table, k, prn) == -1) {
                mask |= prn_bit(prn);
                break;
            }
    // Only a changed mask is sent. ESPOD_clear zeroes the stored one, so a non-zero mask goes out
    // again after it.
    if (mask != ESP_OD_data.integrity) {
        ESP_OD_data.integrity = mask;
        if (ESP_interface.ESPOD_sendEspCmd) ESP_interface.ESPOD_sendEspCmd(6, mask);
    }
    return 0;
}

int ESPOD_convEphe(const uint16_t* r, uint16_t* rec, uint16_t week, uint32_t tow) {
    if (!r || !rec || r[2] < 31 || r[11] != 1) return -1;
    // 64-bit arithmetic is needed because a 16-bit week times the seconds of a week can exceed 32
    // bits.
    int64_t now = (int64_t)week * ESP_WEEK_S + tow;
    uint32_t ptow = qbp_get32(r, 8);
    int64_t t = (int64_t)r[7] * ESP_WEEK_S + ptow;
    if (now < t - 464 || now > t + 448) return -1;
    double pos[3], vel[3], el[6];
    uint32_t perr;
    esp_point_get(r + 20, pos, vel, &perr);  // the reply's one point
    // Must come before ESP_ECI2Orb, since the record's elements are read in a frame turning about
    // the Earth-fixed z axis.
    m_inertial_about_z((double)r[7], (double)ptow, (double)r[10], pos, vel);
    ESP_ECI2Orb(pos, vel, (int32_t)ptow, r[7], r[10], el);
    memset(rec, 0, 58 * 2);
    rec[0] = 0xF800;
    rec[3] = 0xFC00;
    rec[4] = 0xFFFF;
    rec[5] = 0xFFFF;
    rec[6] = (uint16_t)(((r[6] & 0xFF) << 5) | 0x000C);
    rec[8] = r[5];
    rec[9] = (uint16_t)(ptow / 16);
    rec[10] = (uint16_t)(qbp_get32(r, 14) / 16);
    rec[12] = 0x8000;
    rec[13] = 0x8B00;
    rec[20] = (uint16_t)(((r[12] & 0xFF) << 8) | (r[19] & 0xFF));
    rec[21] = r[18];
    int32_t af0 = qbp_get_i32(r, 16);
    // The low 22 bits of af0 are split 16 and 6: 0x12345 gives 0x048D here and 0x148B in the next
    // word, whose low byte is fixed.
    rec[22] = (uint16_t)(af0 >> 6);
    rec[23] = (uint16_t)(((uint32_t)af0 << 10) | 0x008B);
    qbp_put32(rec, 27, to_word(el[5], 31));
    qbp_put32(rec, 30, (uint32_t)KRN_ClampU32(std::trunc(std::ldexp(el[1], 33))));
    // Unsigned clamp, because a value such as 5153.6 scales to 2701970636, beyond the signed
    // range.
    qbp_put32(rec, 33, (uint32_t)KRN_ClampU32(std::trunc(std::ldexp(el[0], 19))));
    rec[35] = 0x7C8B;
    qbp_put32(rec, 38, to_word(el[4], 31));
    qbp_put32(rec, 41, to_word(el[2], 31));
    qbp_put32(rec, 44, to_word(el[3], 31));
    rec[49] = 0x0111;
    rec[51] = 0x0380;
    rec[54] = r[7];
    rec[55] = r[13];
    int64_t age = now - ((int64_t)r[13] * ESP_WEEK_S + qbp_get32(r, 14));
    if (age < 0) age = -age;
    uint32_t e = m_get_sv_error((double)age);
    // Bits 25 to 30 come from the error computed for the age, the other bits from the point
    // itself.
    qbp_put32(rec, 56, (perr & ~0x7E000000u) | (e & 0x7E000000u));
    return 0;
}
