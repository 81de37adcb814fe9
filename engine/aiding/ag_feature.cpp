// Assistance feature: entry table, per-port output configuration, request
// store and acknowledgements, time pulse and assistance time by command.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ag_data.h"
#include "agps_proto.h"
#include "krn_clamp.h"
#include "krn_trace.h"
#include "protocol_package.h"
#include "qbp_bus.h"
#include "qpos_kernel.h"
#include "tm_conv.h"
#include "ud_tm.h"

// Keeps the port configuration, the pending requests with their acknowledgements, and the time
// received by command. ag_configOutput records the protocol of a hosted port, and
// AGPS_routineResponse uses its output half to choose between the native and the generic
// acknowledgement. A request stored by AG_store_request stays in the ring until
// ag_process_app_data or ag_responseError finds it by port, answers it and zeroes it. Pulse
// messages fill the record ag, while ag_processAssistTime checks a GPS or UTC time and hands it to
// UD_TM_SetTime.
EXT_AG_INTERFACE EXT_AG_interface;

AG_COM_OUTPUT AGPS_com_output[AG_HOSTED_PORTS];
uint16_t g_agps_in_enabled;
uint16_t g_agps_out_enabled;
AG_REQUEST g_ag_requests[AG_REQUEST_RING * AG_HOSTED_PORTS];
uint16_t g_ag_request_wr_index;
uint16_t g_ag_nativeAck[AG_ACK_RING * AG_HOSTED_PORTS][AG_W_NATIVE_ACK];
uint16_t g_ag_genericAck[AG_ACK_RING * AG_HOSTED_PORTS][AG_W_GENERIC_ACK];
uint16_t g_ag_qbpNativeAckIndex;
uint16_t g_ag_qbpGenericAckIndex;
AG_RECORD ag;
uint16_t g_ag_assistanceReceived;
uint16_t g_ag_extraConf[AG_EXTRA_CONF_WORDS];
uint16_t g_ag_extraConfReceived;

#define AG_TICK_SCALE 131203.33142916494
#define AG_ASSIST_UNC_NS 200000000u

void ag_trace(const char* fmt, ...) {
    if (!(Trace_LogLevel & TRACE_AGPS))
        return;
    va_list ap;
    va_start(ap, fmt);
    QPOS_DbgMsgV(fmt, ap);
    va_end(ap);
}

static uint16_t tag_of(const QbpMsg* msg) {
    // The tag carries the host port number, by which the pending request is looked up.
    return (uint16_t)(msg[QBP_W_FLAGS] >> QBP_FLAG_TAG_SHIFT);
}

void ag_mod(void) {}

// Port configuration and the enabled masks are not touched here, so they outlast a restart of the
// feature.
void ag_init(int16_t mode) {
    memset(&ag, 0, sizeof ag);
    (void)sdb_agps_Init(mode);
}

void ag_clearExtraConf(void) {
    memset(g_ag_extraConf, 0, sizeof g_ag_extraConf);
    // The high byte of 0x7FFF is 0x7F, which matches no native output protocol, so a port in this
    // state gets generic acknowledgements.
    for (AG_COM_OUTPUT& p : AGPS_com_output)
        p.protocol = AG_PROTOCOL_UNSET;
}

AG_COM_OUTPUT* ag_portEntry(uint16_t port) {
    // Ports 0 and 1 share entry 0. Port 2 gives index 1, which is beyond the single hosted port
    // and yields null.
    uint16_t i = port == 0 ? 0 : (uint16_t)(port - 1);
    return i < AG_HOSTED_PORTS ? &AGPS_com_output[i] : nullptr;
}

void ag_configOutput(QbpMsg* msg) {
    // The baud rate takes words 10 and 11, hence the minimum of 12 words.
    if (qbp_total_words(msg) < 12)
        return;
    uint16_t index = msg[7];
    if (index >= AG_HOSTED_PORTS)
        return;
    AG_COM_OUTPUT& p = AGPS_com_output[index];
    p.protocol = msg[6];
    p.portIndex = index;
    p.interval = msg[8];
    p.baud = qbp_get32(msg, 10);
    // The mask is taken only when the output half is zero and words 12 and 13 are present;
    // otherwise the earlier mask stays.
    if (p.protocol < 256 && qbp_total_words(msg) >= 14)
        p.nmeaMask = qbp_get32(msg, 12);
    // For protocol 0x0405 on index 0, in is 5 and out is 4, so bit 0x0001 is set in the input mask
    // and bit 0x0100 in the output mask.
    uint16_t in = (uint16_t)(p.protocol & 0xFF), out = (uint16_t)(p.protocol >> 8);
    if (in == 4 || in == 5)
        g_agps_in_enabled = (uint16_t)(g_agps_in_enabled | (1u << index));
    else
        g_agps_in_enabled = (uint16_t)(g_agps_in_enabled & ~(1u << index));
    if (out == 4 || out == 5)
        g_agps_out_enabled = (uint16_t)(g_agps_out_enabled | (0x100u << index));
    else
        g_agps_out_enabled = (uint16_t)(g_agps_out_enabled & ~(0x100u << index));
    // Each configuration message that leaves both masks non-zero makes this call again, not just
    // the first.
    if (g_agps_in_enabled != 0 && g_agps_out_enabled != 0)
        sdb_agps_GpsInitialized();
}

void AG_store_request(uint16_t port, uint16_t protocol, uint16_t frameId, uint16_t status,
                      uint16_t flags) {
    if (g_ag_request_wr_index >= AG_REQUEST_RING * AG_HOSTED_PORTS)
        g_ag_request_wr_index = 0;
    // The slot is taken whether or not it is still in use: with six entries, a seventh unanswered
    // request replaces the first.
    AG_REQUEST& r = g_ag_requests[g_ag_request_wr_index];
    r.flags = (uint16_t)(flags | AG_REQ_IN_USE);
    r.hostPort = port;
    r.protocol = protocol;
    r.frameId = frameId;
    r.status = status;
    g_ag_request_wr_index = (uint16_t)((g_ag_request_wr_index + 1) % (AG_REQUEST_RING * AG_HOSTED_PORTS));
}

// The search runs in slot order, not by age. The pointer leads into the ring itself, and the
// caller frees the entry by zeroing it.
AG_REQUEST* AG_get_request(uint16_t port) {
    for (AG_REQUEST& r : g_ag_requests)
        if ((r.flags & AG_REQ_IN_USE) && r.hostPort == port)
            return &r;
    return nullptr;
}

static void next_buffer(uint16_t* index, uint16_t ring) {
    *index = (uint16_t)(*index + 1);
    if (*index >= ring)
        *index = 0;
}

void AGPS_routineResponse(uint16_t port, uint16_t a, uint16_t frameId, uint16_t status,
                          uint16_t flags) {
    const AG_COM_OUTPUT* p = ag_portEntry(port);
    if (!p)
        return;
    uint16_t active = (uint16_t)(p->protocol >> 8);
    // A protocol switch is completed only for a request that succeeded; the low byte of flags is
    // then the argument of the switch.
    bool completes = status == 0 && (flags & AG_REQ_SWITCH);
    if (active == 4 || active == 1) {
        next_buffer(&g_ag_qbpNativeAckIndex, AG_ACK_RING * AG_HOSTED_PORTS);
        uint16_t* m = g_ag_nativeAck[g_ag_qbpNativeAckIndex];
        AGPS_responseNativeAck(port, m, a, frameId, status);
        // The switch comes after the acknowledgement has been handed over, so this order must
        // stay.
        if (completes)
            PROTOCOL_complete_switch(QBP_PORT_AGPS_ACK, (uint16_t)(flags & 0xFF));
        return;
    }
    next_buffer(&g_ag_qbpGenericAckIndex, AG_ACK_RING * AG_HOSTED_PORTS);
    uint16_t* m = g_ag_genericAck[g_ag_qbpGenericAckIndex];
    QBP_InitQbpMsg(m, AG_W_GENERIC_ACK, QBPMSG_DATA_CMD_RESPONSE, QBP_PORT_AGPS_ACK);
    m[QBP_W_FLAGS] = (uint16_t)(m[QBP_W_FLAGS] | ((port << QBP_FLAG_TAG_SHIFT) & QBP_FLAG_TAG_MASK));
    // Word 3 is 0 for a refusal, 1 for plain success and 3 for success with a protocol switch,
    // whose low flags byte then goes into word 7.
    m[3] = (uint16_t)((status == 0 ? 1u : 0u) | (completes ? 2u : 0u));
    m[4] = frameId;
    m[5] = 4;
    m[6] = status;
    m[7] = completes ? (uint16_t)(flags & 0xFF) : 0;
    AGPS_3GPP_OUT_QBP_SendQbpMsg(m);
}

void ag_process_app_data(QbpMsg* msg) {
    uint16_t port = tag_of(msg);
    AG_REQUEST* r = AG_get_request(port);
    if (!r)
        return;
    AGPS_routineResponse(port, r->protocol, r->frameId, r->status, r->flags);
    memset(r, 0, sizeof *r);
}

void ag_responseError(QbpMsg* msg) {
    if (qbp_total_words(msg) < 5)
        return;
    uint16_t port = tag_of(msg);
    AG_REQUEST* r = AG_get_request(port);
    if (!r)
        return;
    uint16_t w5 = qbp_total_words(msg) >= 6 ? msg[5] : 0;
    // Frame id and status come from the error message; the stored request only shows that an
    // answer is due. Passing 0 as flags keeps an error from completing a switch.
    AGPS_routineResponse(port, qbp_sender(msg), msg[3], msg[4], 0);
    ag_trace("NACK: %d %d 0x%x %d %ld", (int)qbp_sender(msg), (int)w5, (unsigned)msg[3], (int)msg[4],
             (long)QPOS_getms());
    // Zeroing clears AG_REQ_IN_USE, which is what frees the slot.
    memset(r, 0, sizeof *r);
}

void ag_setEphemerisError(int16_t error, int16_t prn) {
    ag.epheError = error;
    ag_trace("AG_setEphemerisError %d %ld", (int)prn, (long)QPOS_getms());
}

int ag_utcParameters(void) {
    g_ag_assistanceReceived |= AG_RX_UTC;
    return 0;
}

int ag_ionoParameters(void) {
    g_ag_assistanceReceived |= AG_RX_IONO;
    return 0;
}

int ag_rtmData(void) {
    g_ag_assistanceReceived |= AG_RX_RTM;
    return 0;
}

void ag_timebaseMsgHandler(QbpMsg* msg) {
    if (qbp_total_words(msg) < 7)
        return;
    ++ag.pulseCount;
    ag.flags |= AG_FLAG_PULSE;
    ag.pulseWord = qbp_get32(msg, 4);
    uint32_t diff = (uint32_t)msg[6] - (uint32_t)msg[3];
    // A difference of 10 gives 1312033 after truncation. Differences above 32735 exceed 32 bits,
    // hence the clamp.
    ag.tickScaled = KRN_ClampU32(std::trunc((double)diff * AG_TICK_SCALE));
}

int16_t AG_getTimebase(uint64_t* out1, uint64_t* out2) {
    if (ag.flags != (AG_FLAG_PULSE | AG_FLAG_TIME))
        return -1;
    if (out1)
        *out1 = 0;
    if (out2)
        *out2 = 0;
    return 0;
}

uint32_t ag_getTimebaseEntry(void) {
    uint64_t a, b;
    // The failure result -1 reaches the caller as 0xFFFFFFFF.
    return (uint32_t)AG_getTimebase(&a, &b);
}

static bool leap_year(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A calendar date and time of day the conversions can take: years 1980 to
// 2079 (two-digit years of the UTC calendar), not before 6 January 1980.
static bool valid_date_time(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                            uint16_t minute, uint16_t ms) {
    static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1980 || year > 2079 || month < 1 || month > 12 || day < 1)
        return false;
    // The month was checked above, so the table index is valid. 29 February passes for 2024 and is
    // refused for 2023.
    uint32_t dim = days[month - 1] + (month == 2 && leap_year(year) ? 1u : 0u);
    // ms counts from the start of the minute and so includes the seconds; 59999 is the largest
    // value taken, which leaves out a leap second.
    if (day > dim || hour > 23 || minute > 59 || ms >= 60000)
        return false;
    return !(year == 1980 && month == 1 && day < 6);
}

// Word 3 selects the form: 0 is week and time of week, 1 is a UTC date and time. Any other value,
// a short message or a value out of range returns before the time is set.
void ag_processAssistTime(QbpMsg* msg) {
    if (qbp_total_words(msg) < 4)
        return;
    UD_TM_time t;
    UD_TM_InitStruct(&t, UD_TM_SRC_ASSIST);
    t.quality = 2;
    t.uncertainty = AG_ASSIST_UNC_NS / 10u;
    t.tow_frac = 0.0;
    if (msg[3] == 0) {
        if (qbp_total_words(msg) < 7)
            return;
        uint32_t tow = qbp_get32(msg, 4);
        uint16_t week = msg[6];
        // Word 6 is the whole GPS week, never a 10-bit one: a week outside
        // the plausible bound (52 for week 2100 cut to ten bits, 0xFFFF
        // too) is refused with the time keeping's trace line.
        if (tow >= UD_TM_MS_PER_WEEK || UD_TM_WeekRefused(week, UD_TM_SRC_ASSIST))
            return;
        t.week = week;
        t.tow_ms = tow;
    } else if (msg[3] == 1) {
        if (qbp_total_words(msg) < 10)
            return;
        uint16_t hour = msg[4], minute = msg[5], ms = msg[6];
        uint16_t day = msg[7], month = msg[8], year = msg[9];
        if (!valid_date_time(year, month, day, hour, minute, ms))
            return;
        TM_UTCcorr();
        // ti is a reference, so the leap-second fields copied below are those in place after
        // TM_UTCcorr has run.
        const TM_INTERNAL& ti = TM_internal_data;
        UD_UTC_calendar cal;
        memset(&cal, 0, sizeof cal);
        // The accepted years 1980 to 2079 span exactly one hundred, so two digits stay
        // unambiguous: 1999 becomes 99 and 2024 becomes 24.
        cal.year = (uint16_t)(year % 100);
        cal.month = month;
        cal.day = day;
        cal.hour = hour;
        cal.minute = minute;
        cal.ms = ms;
        cal.leap_day = (uint16_t)ti.leap_day;
        cal.leap_now = ti.leap_now;
        cal.leap_future = ti.leap_future;
        cal.leap_week = (uint16_t)ti.leap_week;
        cal.utc_offset = ti.utc_offset;
        TM_UTCtoGPS(&cal, &t.week, &t.tow_ms);
    } else {
        return;
    }
    UD_TM_SetTime(&t);
}
