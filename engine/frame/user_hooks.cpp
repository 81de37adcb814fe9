#include "user_hooks.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agps_upcalls.h"
#include "krn_trace.h"
#include "ksf_sys.h"
#include "nmea_upcalls.h"
#include "qbp_bus.h"
#include "qbp_upcalls.h"
#include "qposlib.h"
#include "sapp.h"

// The service's side of an engine event.
int KSF_SvcKavexEvent(int32_t event);

uint32_t USER_nmea_GGA_int = 1;
uint32_t USER_nmea_GSA_int = 1;
uint32_t USER_nmea_GSV_int = 1;
uint32_t USER_nmea_RMC_int = 1;
uint32_t USER_nmea_timecnt = 0;
int _NMEACFGenabled = 0;
uint16_t _GpsProcAutoSleepTimer = 0;
uint16_t sdk_gwcontrol[6];

namespace {

char _UserVersionString[USER_VERSION_CHARS + 1];

const uint16_t kNmeaKey = 0x0000;
const uint16_t kGwAutoSleep = 13;
const uint16_t kGwSender = 3;

}  // namespace

const char* User_VersionString = _UserVersionString;

// ------------------------------------------------------------ events

int KSF_SysKavexEvent(int event)
{
    if (event == KAVEX_EVENT_PLAYBACK_START)
        __atomic_store_n(&g_KSF_SysG.bPlaybackRunning, 1, __ATOMIC_SEQ_CST);
    else if (event == KAVEX_EVENT_PLAYBACK_END)
        __atomic_store_n(&g_KSF_SysG.bPlaybackRunning, 0, __ATOMIC_SEQ_CST);
    return KSF_SvcKavexEvent(event);
}

void USER_SDK_init(void) { KSF_SysKavexEvent(KAVEX_EVENT_INITIALISED); }
void USER_pause_kavex(void) { KSF_SysKavexEvent(KAVEX_EVENT_PAUSED); }
void USER_resume_kavex(void) { KSF_SysKavexEvent(KAVEX_EVENT_RESUMED); }
void USER_pgml_start_playback(void) { KSF_SysKavexEvent(KAVEX_EVENT_PLAYBACK_START); }
void USER_pgml_stop_playback(void) { KSF_SysKavexEvent(KAVEX_EVENT_PLAYBACK_END); }

void USER_SDK_cleanup(void) {}
void USER_SDK_GW_init(void) {}
void USER_proto_activate(void) {}

void USER_SDK_MA_init(uint32_t* speed) { (void)speed; }
void USER_SDK_QPOS_init(uint16_t* values) { (void)values; }

uint16_t USER_getComSubsHostedPortsNum(void) { return 1; }

// ------------------------------------------------------------ NMEA rates

namespace {

// Digits from *p, saturating at 32 bits; the count of digits read.
int read_unsigned(const char** p, uint32_t* value)
{
    uint64_t v = 0;
    int digits = 0;
    while (**p >= '0' && **p <= '9') {
        v = v * 10u + (uint64_t)(**p - '0');
        if (v > 0xFFFFFFFFu)
            v = 0xFFFFFFFFu;
        ++*p;
        ++digits;
    }
    *value = (uint32_t)v;
    return digits;
}

// "a,b,c,d" followed by the end or white space; an empty field between two
// commas is 0. 1 when the text has that form.
int parse_rates(const char* text, uint32_t out[4])
{
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != ',')
                return 0;
            ++p;
        }
        int digits = read_unsigned(&p, &out[i]);
        if (digits == 0 && (i == 0 || i == 3))
            return 0;
    }
    return *p == '\0' || isspace((unsigned char)*p);
}

void load_rates(void)
{
    USER_nmea_GGA_int = USER_nmea_GSA_int = USER_nmea_GSV_int = USER_nmea_RMC_int = 1;
    char buf[USER_NMEA_OUTPUT_RATE_MAX];
    uint32_t v[4];
    if (QPOSLIB_CfgGetStringCopy("Kavex:NmeaOutputRate", buf, sizeof buf, 0) && parse_rates(buf, v)) {
        USER_nmea_GGA_int = v[0];
        USER_nmea_GSA_int = v[1];
        USER_nmea_GSV_int = v[2];
        USER_nmea_RMC_int = v[3];
    }
    _NMEACFGenabled = QPOSLIB_CfgGetBoolean("Kavex:NmeaOutputRateCommand", 0) ? 1 : 0;
}

// Sends the text as debug lines: printable characters as they are, a CR LF
// pair ends a line (lineFmt), any other character as \XX; a rest without
// CR LF goes with restFmt. Stops at a NUL or after n characters.
void trace_lines(const char* text, size_t n, const char* lineFmt, const char* restFmt)
{
    std::string line;
    for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            QPOS_DbgMsgF(lineFmt, line.c_str());
            line.clear();
            ++i;
        } else if (c >= 0x20 && c <= 0x7E) {
            line += (char)c;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            line += '\\';
            line += hex[c >> 4];
            line += hex[c & 0x0F];
        }
    }
    if (!line.empty())
        QPOS_DbgMsgF(restFmt, line.c_str());
}

uint32_t interval_of(const char* text, size_t n, int* known)
{
    *known = 1;
    if (n >= 6 && strncmp(text, "$GPGGA", 6) == 0)
        return USER_nmea_GGA_int;
    if (n >= 6 && strncmp(text, "$GPGSV", 6) == 0)
        return USER_nmea_GSV_int;
    if (n >= 6 && strncmp(text, "$GPGSA", 6) == 0)
        return USER_nmea_GSA_int;
    if (n >= 6 && strncmp(text, "$GPRMC", 6) == 0)
        return USER_nmea_RMC_int;
    *known = 0;
    return 1;
}

// Signed decimal at p (leading blanks and sign as strtol takes them),
// saturated to 32 bits; *end is where it stopped.
int32_t read_signed(const char* p, const char** end)
{
    char* e = nullptr;
    errno = 0;
    long long v = strtoll(p, &e, 10);
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    *end = e;
    return (int32_t)v;
}

}  // namespace

void USER_protocol_init(uint16_t key)
{
    if (key == kNmeaKey)
        load_rates();
}

void USER_protocol_close(uint16_t key) { (void)key; }

uint16_t USER_protocol_subscribe(uint16_t key, uint16_t id, uint16_t busPort)
{
    (void)id;
    (void)busPort;
    return key;
}

QbpMsg* USER_protocol_routine(uint16_t key, QbpMsg* msg)
{
    if (key != kNmeaKey || !msg)
        return msg;
    uint16_t id = qbp_id(msg);
    if (id == QBPMSG_DATA_NAVIGATION) {
        USER_nmea_timecnt = (USER_nmea_timecnt + 1u) % USER_NMEA_TIMECNT_MODULO;
    } else if (id == QBPMSG_PROTO_NMEA && (Trace_LogLevel & TRACE_NMEA_TEXT)) {
        size_t n = qbp_plen(msg);
        if (n > USER_NMEA_TRACE_IN_MAX)
            n = USER_NMEA_TRACE_IN_MAX;
        char text[USER_NMEA_TRACE_IN_MAX + 1];
        qbp_get_bytes(msg, 2u * QBP_W_PAYLOAD, text, n);
        text[n] = '\0';
        trace_lines(text, n, "NMEAIN: <%s\\0D\\0A", "NMEAIN: <%s");
    }
    return msg;
}

void USER_protocol_send_bin(uint16_t key, uint16_t portIndex, uint16_t busPort, QbpMsg* msg,
                            void** out, uint16_t* outLength)
{
    (void)portIndex;
    (void)busPort;
    if (key != kNmeaKey || !msg || !out || !*out || !outLength || *outLength == 0 ||
        qbp_id(msg) != QBPMSG_PROTO_NMEA)
        return;
    size_t n = *outLength < USER_NMEA_TRACE_OUT_MAX ? *outLength : USER_NMEA_TRACE_OUT_MAX;
    char text[USER_NMEA_TRACE_OUT_MAX + 1];
    memcpy(text, *out, n);
    text[n] = '\0';
    n = strlen(text);
    if (text[0] == '$') {
        if (Trace_LogLevel & TRACE_NMEA_TEXT)
            trace_lines(text, n, "NMEAOUT: %s\\0D\\0A", "NMEAOUT: %s");
    } else {
        if (Trace_LogLevel & TRACE_NMEA_WARN)
            QPOS_DbgMsgF("NMEAOUT: WARNING: non-NMEA message of size %d bytes", (int)*outLength);
        return;
    }
    int known = 0;
    uint32_t interval = interval_of(text, n, &known);
    if (known && (interval == 0 || USER_nmea_timecnt % interval != 0)) {
        *out = nullptr;
        *outLength = 0;
    }
}

int USER_protocol_decoder(uint16_t key, QbpMsg* msg)
{
    if (key != kNmeaKey || !_NMEACFGenabled || !msg)
        return -1;
    // The stored command: a sentence of at most 128 characters and its NUL
    // (its length word is not kept up to date).
    enum { kMax = 128 };
    char text[kMax + 1];
    qbp_copy_text(text, sizeof text, msg, QBP_W_PAYLOAD, sizeof text);
    if (strlen(text) >= 8 && strncmp(text + 1, "NMEACFG", 7) == 0) {
        const char* p = text + 8;
        if (*p != '\0')
            ++p;  // the separator
        int32_t v[4];
        for (int i = 0; i < 4; ++i) {
            const char* end = p;
            v[i] = read_signed(p, &end);
            p = end;
            if (i < 3 && *p != '\0')
                ++p;
        }
        USER_nmea_GGA_int = (uint32_t)v[0];
        USER_nmea_GSA_int = (uint32_t)v[1];
        USER_nmea_GSV_int = (uint32_t)v[2];
        USER_nmea_RMC_int = (uint32_t)v[3];
        if (Trace_LogLevel & TRACE_NMEA_TEXT)
            QPOS_DbgMsgF("INFO: KavexSys::USER_nmea_decoder() decoded: NMEACFG,%d,%d,%d,%d",
                         (int)v[0], (int)v[1], (int)v[2], (int)v[3]);
        return 0;
    }
    if (Trace_LogLevel & TRACE_NMEA_TEXT)
        QPOS_DbgMsgF("WARNING: KavexSys::USER_nmea_decoder() ignored invalid NMEACFG command: %s", text);
    return -1;
}

QbpMsg* USER_protocol_receive_qbp(uint16_t key, uint16_t portIndex, uint16_t busPort, QbpMsg* msg)
{
    (void)key;
    (void)portIndex;
    (void)busPort;
    return msg;
}

QbpMsg* USER_protocol_send_qbp(uint16_t key, QbpMsg* msg)
{
    (void)key;
    return msg;
}

int USER_protocol_receive_bin(uint16_t key, uint16_t portIndex, uint16_t busPort,
                              const uint8_t* frame, uint16_t length)
{
    (void)key;
    (void)portIndex;
    (void)busPort;
    (void)frame;
    (void)length;
    return -1;
}

uint16_t USER_com_data_content(uint16_t status, uint16_t fileId, const uint16_t* data,
                               uint16_t words)
{
    (void)status;
    (void)fileId;
    (void)data;
    return words;
}

uint16_t USER_nav_data_content(uint16_t status, uint16_t fileId, const uint16_t* data,
                               uint16_t words)
{
    return USER_com_data_content(status, fileId, data, words);
}

uint16_t USER_data_content(uint16_t status, uint16_t fileId, const uint16_t* data,
                           uint16_t words)
{
    return USER_com_data_content(status, fileId, data, words);
}

// ------------------------------------------------------------ navigation

void USER_nav_startup(void)
{
    _GpsProcAutoSleepTimer = (uint16_t)QPOSLIB_CfgGetInt32("Kavex:GpsProcAutoSleepTimer", 0);
}

void USER_fix_message(const QbpMsg* msg)
{
    (void)msg;
    if (_GpsProcAutoSleepTimer != 0)
        SDK_autosleep(_GpsProcAutoSleepTimer);
}

void USER_satellite_message(const QbpMsg* msg) { (void)msg; }

void SDK_autosleep(uint16_t seconds)
{
    QBP_InitQbpMsg(sdk_gwcontrol, 6, QBPMSG_GC_COMMAND, kGwSender);
    sdk_gwcontrol[3] = kGwAutoSleep;
    qbp_put32(sdk_gwcontrol, 4, seconds);
    QBP_SendQbpMsg(sdk_gwcontrol);
}

// ------------------------------------------------------------ storage

void USER_fsh_config(FSH_CONFIGURATION* config)
{
    if (!config)
        return;
    config->flushInterval =
        (int16_t)QPOSLIB_CfgGetInt32("Kavex:KavexFlashFlushInterval", config->flushInterval);
    config->flushBlockSize =
        (int16_t)QPOSLIB_CfgGetInt32("Kavex:KavexFlashFlushBlockSize", config->flushBlockSize);
}

namespace {

// A 16-bit field: its present value (as unsigned) is the default; the low
// 16 bits of the result are kept.
void cfg16(const char* key, int16_t* field)
{
    *field = (int16_t)(uint16_t)QPOSLIB_CfgGetInt32(key, (int32_t)(uint16_t)*field);
}

void cfgdbl(const char* key, double* field) { *field = QPOSLIB_CfgGetDouble(key, *field); }

}  // namespace

void USER_SDK_SA_init(SAPP_FACTORY_DEFAULTS* r)
{
    memset(_UserVersionString, 0, sizeof _UserVersionString);
    char buf[QPOSLIB_CFG_STRING_MAX];
    if (QPOSLIB_CfgGetStringCopy("Kavex:UserVersion", buf, sizeof buf, 0)) {
        size_t n = strnlen(buf, USER_VERSION_CHARS);
        memcpy(_UserVersionString, buf, n);
    }
    if (!r)
        return;
    cfg16("Kavex:TimeoutTo2DReacq", &r->timeoutTo2DReacq);
    cfg16("Kavex:TimeoutTo2DStart", &r->timeoutTo2DStart);
    cfg16("Kavex:MinSignalCN0", &r->minCn0);
    cfg16("Kavex:MinSignalCN0Ped", &r->minCn0Ped);
    cfgdbl("Kavex:PinningPositionThreshold", &r->pinPosThreshold);
    cfgdbl("Kavex:PinningPositionThresholdPed", &r->pinPosThresholdPed);
    cfgdbl("Kavex:PinningVelocityThreshold", &r->pinVelThreshold);
    cfgdbl("Kavex:PinningVelocityThresholdPed", &r->pinVelThresholdPed);
    cfg16("Kavex:PinningPosUpdateTimeout", &r->pinPosTimeout);
    cfg16("Kavex:PinningPosUpdateTimeoutPed", &r->pinPosTimeoutPed);
    cfg16("Kavex:PinningDeepModeDelay", &r->pinDeepDelay);
    cfg16("Kavex:PinningDeepModeDelayPed", &r->pinDeepDelayPed);
    cfg16("Kavex:AlgorithmAllow2Dstart", &r->allow2DStart);
    cfg16("Kavex:TcxoPpb", &r->tcxoPpb);
    cfg16("Kavex:TcxoAgingPpb", &r->tcxoAgingPpb);
    cfg16("Kavex:RtcUncertainty", &r->rtcUncertainty);
    cfg16("Kavex:AlgorithmSbas", &r->sbas);
    cfg16("Kavex:AlgorithmSbasPed", &r->sbasPed);
    cfg16("Kavex:AlgorithmPrefilter", &r->prefilter);
    cfg16("Kavex:AlgorithmPrefilterPed", &r->prefilterPed);
    cfg16("Kavex:AlgorithmRaimMode", &r->raimMode);
    cfg16("Kavex:AlgorithmRaimModePed", &r->raimModePed);
    cfg16("Kavex:AlgorithmNavigationMode", &r->navMode);
    cfg16("Kavex:AlgorithmPostFilter", &r->postFilter);
    cfg16("Kavex:AlgorithmPostFilterPed", &r->postFilterPed);
    cfg16("Kavex:AlgorithmMinSoftElevation", &r->minSoftElevation);
    cfg16("Kavex:AlgorithmMinHardElevation", &r->minHardElevation);
    cfg16("Kavex:AlgorithmAltitudeAidingValue", &r->altitudeAiding);
    cfg16("Kavex:AlgorithmAntennaDelay", &r->antennaDelay);
    cfg16("Kavex:AlgorithmTrackerDutyCycling", &r->trackerDutyCycling);
    cfg16("Kavex:SearchEngineDutyCycleEnabled", &r->searchEngineDutyCycling);
    cfg16("Kavex:LNAConfig", &r->lnaConfig);
    cfg16("Kavex:IntervalNavigationControlFlags", &r->ivnControlFlags);
    r->ivnSleepTime =
        (uint32_t)QPOSLIB_CfgGetInt32("Kavex:IntervalNavigationSleepTime", (int32_t)r->ivnSleepTime);
    cfg16("Kavex:IntervalNavigationFixTime", &r->ivnFixTime);
    cfg16("Kavex:IntervalNavigationWaitTime", &r->ivnWaitTime);
    cfg16("Kavex:RTCCalibrationEnableStatus", &r->rtcCalibrationEnable);
    cfg16("Kavex:RTCCalibrationInterval", &r->rtcCalibrationInterval);
}

void USER_SDK_SA_com_init(SAPP_COM_DEFAULTS* ports, uint16_t count)
{
    // Hosted port 0 only, whatever the count; no entry at all: nothing.
    if (!ports || count == 0)
        return;
    SAPP_COM_DEFAULTS* p = &ports[0];
    p->items[0] = (uint32_t)QPOSLIB_CfgGetInt32("Kavex:NmeaOutputMask", (int32_t)p->items[0]) & 0xFFFFu;
    if (QPOSLIB_CfgStringIsEmpty("Kavex:NmeaComPort1Name"))
        p->baud = 115200;
    else
        p->baud = (uint32_t)QPOSLIB_CfgGetInt32("Kavex:NmeaComPort1Speed", (int32_t)p->baud);
}
