// Extended-ephemeris orders and the conversion of answers.
#include "ee_orders.h"

#include <cstring>

#include "ee_file.h"
#include "krn_trace.h"
#include "qbp_bus.h"

// Keeps track of which satellites still need an ephemeris for the current period, writes the
// orders for them and converts the answers. EEOD_updateOrderList adds wanted satellites to
// pending, EEOD_buildEEOrder takes one off per message, and EEOD_update marks it answered so that
// it is not asked for again. They share EEOD_data, where a fitPeriod of -1 means that no period is
// known; EEOD_convEphe uses none of that state.
EEOD_DATA EEOD_data;

namespace {

const uint32_t kWeekSeconds = 604800u;
const uint16_t kOpPeerToPeerRead = 0x4000;

bool prn_ok(uint16_t prn) { return prn >= 1 && prn <= 32; }

}  // namespace

int EEOD_init(void) {
    memset(&EEOD_data, 0, sizeof EEOD_data);
    EEOD_data.fitPeriod = -1;
    return 0;
}

int EEOD_clear(void) {
    EEOD_data.periodWeek = 0;
    EEOD_data.periodStart = 0;
    EEOD_data.answered = 0;
    EEOD_data.fitPeriod = -1;
    return 0;
}

int EEOD_updateOrderList(uint32_t mask, uint16_t week, uint32_t tow_s) {
    EEOD_DATA& d = EEOD_data;
    if (d.fitPeriod != -1) {
        uint64_t t = (uint64_t)week * kWeekSeconds + tow_s;
        uint64_t p0 = (uint64_t)d.periodWeek * kWeekSeconds + d.periodStart;
        // Outside the known period the answers no longer count, so they are forgotten before the
        // mask is filtered below. Pending orders survive EEOD_clear.
        if (t < p0 || t >= p0 + (uint64_t)(uint32_t)d.fitPeriod)
            EEOD_clear();
    }
    d.orderWeek = week;
    d.orderTow16 = (uint16_t)(tow_s / 16u);
    d.pending |= mask & ~d.answered;
    return 0;
}

int EEOD_update(QbpMsg* m) {
    if (!m || qbp_total_words(m) < 9 || m[3] != EEF_SECTION_SETS)
        return 0;
    EEOD_DATA& d = EEOD_data;
    uint16_t prn = m[5];
    if ((m[4] & 7u) == 0) {
        uint16_t week = m[6];
        uint32_t start = 16u * m[7];
        int32_t fit = (int32_t)(m[8] >> 8) * 900;
        // An answer for another period restarts the bookkeeping. Clearing must come before the new
        // values and this PRN's bit are stored, or it would wipe them.
        if (d.fitPeriod == -1 || d.periodWeek != week || d.periodStart != start || d.fitPeriod != fit) {
            EEOD_clear();
            d.periodWeek = week;
            d.periodStart = start;
            d.fitPeriod = fit;
        }
    }
    // An answer with a nonzero code counts too, so a satellite without data is not ordered again
    // until EEOD_clear runs.
    if (prn_ok(prn))
        d.answered |= 1u << (prn - 1);
    return 0;
}

int32_t EEOD_getFitPeriod(void) { return EEOD_data.fitPeriod; }

int EEOD_buildEEOrder(uint16_t* message) {
    EEOD_DATA& d = EEOD_data;
    if (d.pending == 0 || !message)
        return -1;
    uint16_t bit = 0;
    // pending is not 0 here, so the search ends; the lowest PRN goes first.
    while (!(d.pending & (1u << bit)))
        ++bit;
    d.pending &= ~(1u << bit);
    QBP_InitQbpMsg(message, EEOD_ORDER_WORDS, QBPMSG_DATA_CFG, QBP_PORT_NAV);
    message[QBP_W_FLAGS] |= QBP_FLAG_FIRST_ONLY;
    message[3] = EEF_SECTION_SETS;
    message[4] = kOpPeerToPeerRead;
    message[5] = (uint16_t)(bit + 1);
    message[6] = d.orderWeek;
    message[7] = d.orderTow16;
    return 0;
}

int EEOD_convEphe(QbpMsg* m, uint16_t* out) {
    if (!m || !out || qbp_total_words(m) < EEF_REPLY_WORDS)
        return -1;
    const uint16_t* r = m + EEF_REPLY_RECORD;
    const bool traced = (Trace_LogLevel & TRACE_LIFECYCLE) != 0;
    if (r[12] == 0xFFFF && r[13] == 0xFFFF) {
        if (traced)
            QPOS_DbgMsgF("-----------------------------> EEOD_convEphe FAILED 1 !!!");
        return -1;
    }
    uint16_t prn = m[5];
    uint32_t validity = qbp_get32(m, 11);
    if (!prn_ok(prn) || !(validity & (1u << (prn - 1)))) {
        if (traced)
            QPOS_DbgMsgF("-----------------------------> EEOD_convEphe FAILED 2 !!! validity=0x%lX, prn=%d",
                         (unsigned long)validity, (int)prn);
        return -1;
    }
    const uint32_t fit = (uint32_t)(m[8] >> 8) * 900u;
    // m[7] is the interval's start in 16 s units, so half the fit is fit / 32: 14400 s adds 450. A
    // carry past the week end changes the caller's m[6], which out[54] and out[55] then use.
    uint32_t toe = (uint32_t)m[7] + fit / 32u;
    while (toe > 37799u) {
        toe -= 37800u;
        m[6] = (uint16_t)(m[6] + 1u);
    }
    auto u16 = [](uint32_t v) { return (uint16_t)(v & 0xFFFFu); };
    memset(out, 0, 58 * sizeof(uint16_t));
    out[0] = 0xF800;
    out[3] = 0xFC00;
    out[4] = 0xFFFF;
    out[5] = 0xFFFF;
    out[6] = 229;
    out[7] = (uint16_t)((r[0] & 0x0F00u) >> 2);
    out[8] = prn;
    out[9] = (uint16_t)toe;
    out[10] = (uint16_t)toe;
    out[11] = r[22];
    out[12] = 0x8000;
    out[13] = 0x8B00;
    out[20] = (uint16_t)(r[0] & 0x00FFu);
    out[21] = r[1];
    // Takes the low 22 bits of af0: 6 from r[2] and the upper 10 of r[3] fill this word, and the
    // last 6 lead out[23].
    out[22] = u16(((uint32_t)r[2] << 10) | (r[3] >> 6));
    out[23] = u16(((uint32_t)r[3] << 10) | 0x8Bu);
    for (int k = 0; k < 10; ++k)
        out[25 + k] = r[4 + k];
    out[35] = 0x7C8B;
    for (int k = 0; k < 9; ++k)
        out[37 + k] = r[14 + k];
    // Subframe 3 word 10 holds IDOT (14 bits) above two spare bits, as
    // subframe 1 word 10 holds af0: the same shifts as af0 above.
    out[46] = u16(((uint32_t)r[23] << 8) | (r[24] >> 8));
    // The low byte of r[24] ends a 24-bit field; bits 13 to 6 of r[25] follow it, and the
    // remaining 6 lead out[48].
    out[47] = u16(((uint32_t)r[24] << 8) | ((r[25] >> 6) & 0xFFu));
    out[48] = u16((uint32_t)r[25] << 10);
    out[49] = 0x0111;
    qbp_put32(out, 50, fit);
    qbp_put32(out, 52, (uint32_t)m[13] * fit);
    out[54] = m[6];
    out[55] = m[6];
    return 0;
}
