#include "user_hooks.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "agps_upcalls.h"
#include "applog.h"
#include "ini_dict.h"
#include "krn_number.h"
#include "ksf_cfg.h"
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

void load_rates(void)
{
    USER_nmea_GGA_int = USER_nmea_GSA_int = USER_nmea_GSV_int = USER_nmea_RMC_int = 1;
    char buf[USER_NMEA_OUTPUT_RATE_MAX];
    uint32_t v[4];
    const char* key = "Kavex:NmeaOutputRate";
    if (QPOSLIB_CfgGetStringCopy(key, buf, sizeof buf, 0) && KSF_CfgReadRates(buf, v)) {
        USER_nmea_GGA_int = v[0];
        USER_nmea_GSA_int = v[1];
        USER_nmea_GSV_int = v[2];
        USER_nmea_RMC_int = v[3];
    } else if (KSF_CfgFindKey(key) == 1) {
        KSF_CfgLogRefused(key, KSF_CFG_TAKES_RATES, "1,1,1,1");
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

// One NMEACFG interval at p: blanks, an optional sign, decimal digits,
// blanks. 1 with the value and where it ends when the text is so and the
// number is an interval (0 to 4294967295), else 0.
int read_interval(const char* p, const char** end, uint32_t* value)
{
    p = KRN_SkipBlanks(p);
    int neg = 0;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        ++p;
    }
    KRN_DIGITS d = KRN_ScanDigits(p, 10);
    if (d.count == 0 || d.over || d.value > 0xFFFFFFFFu || (neg && d.value != 0))
        return 0;
    *value = (uint32_t)d.value;
    *end = KRN_SkipBlanks(d.end);
    return 1;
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
        // Four numbers, each after one separator; the last one ends the
        // list (the checksum or the line's end follows).
        const char* p = text + 8;
        uint32_t v[4];
        bool taken = true;
        for (int i = 0; i < 4 && taken; ++i) {
            taken = *p != '\0' && *p != '*' && read_interval(p + 1, &p, &v[i]);
        }
        if (taken && *p != '*' && *p != '\r' && *p != '\0')
            taken = false;
        if (taken) {
            USER_nmea_GGA_int = v[0];
            USER_nmea_GSA_int = v[1];
            USER_nmea_GSV_int = v[2];
            USER_nmea_RMC_int = v[3];
            if (Trace_LogLevel & TRACE_NMEA_TEXT)
                QPOS_DbgMsgF("INFO: KavexSys::USER_nmea_decoder() decoded: NMEACFG,%u,%u,%u,%u", (unsigned)v[0],
                             (unsigned)v[1], (unsigned)v[2], (unsigned)v[3]);
            return 0;
        }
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

// An on/off field: the store's one on/off reading; a missing key keeps the
// field, a refused value reads as the key's default.
void cfg16onoff(const char* key, int16_t* field)
{
    int16_t v;
    if (KSF_CfgReadBoolean(key, &v) != 0)
        *field = QPOSLIB_CfgGetBoolean(key, *field != 0 ? 1 : 0);
}

// What a refused key falls back to: the value the configuration's defaults
// give it, else the present value.
int32_t key_default(const char* key, int32_t present)
{
    int32_t v = present;
    char text[64];
    if (KSF_CfgDefaultCopy(key, text, sizeof text))
        ini_read_int32(text, &v);
    return v;
}

// A setting refused: the application log (and with it the trace) names the
// key, the value as written, what the key takes (takes, else the key
// table's) and the value used, as a run-time change names them.
void refused(const char* key, double used, const char* takes = nullptr)
{
    char text[32];
    KSF_CfgShowValue(key, used, text, sizeof text);
    KSF_CfgLogRefused(key, takes != nullptr ? takes : KSF_CfgKeyTakesText(key), text);
}

// A whole number of a checked setting (what it takes is the key table's):
// 1 with *v when the key holds a value it takes that differs from now; 0
// when the key is absent or holds now; -1 when it is refused (no number as
// written, or not one the key takes): *v is then the key's default when
// the key takes it, else now, and the log says so.
int read_checked(const char* key, int32_t now, int32_t* v)
{
    *v = now;
    int r = QPOSLIB_CfgReadInt32(key, v);
    if (r == 0 || (r == 1 && *v == now))
        return 0;
    if (r == 1)
        return 1;
    int32_t d = key_default(key, now);
    *v = KSF_CfgKeyTakes(key, d, nullptr) ? d : now;
    refused(key, *v);
    return -1;
}

// A 16-bit field, its key ranged within what the field holds. The present value (signed
// when the key's range goes below 0) is the default; a value equal to it
// changes nothing.
void cfg16in(const char* key, int16_t* field)
{
    double lo = 0, hi = 0;
    bool signedField = KSF_CfgKeyRange(key, &lo, &hi) && lo < 0;
    int32_t now = signedField ? (int32_t)*field : (int32_t)(uint16_t)*field;
    int32_t v;
    if (read_checked(key, now, &v) != 0)
        *field = (int16_t)v;
}

// A decimal field of a checked stored section (the pinning thresholds).
void cfgdbl_in(const char* key, double* field)
{
    double v = *field;
    int r = QPOSLIB_CfgReadDouble(key, &v);
    if (r == 0 || (r == 1 && v == *field))
        return;
    if (r == 1) {
        *field = v;
        return;
    }
    double d = *field;
    char text[64];
    if (KSF_CfgDefaultCopy(key, text, sizeof text) && ini_read_double(text, &d) && KSF_CfgKeyTakes(key, d, nullptr))
        *field = d;
    refused(key, *field);
}

// A pinning update time-out: 0 only while both thresholds of its mode are 0.
void cfg_pin_timeout(const char* key, int16_t* field, double pos, double vel)
{
    int16_t before = *field;
    cfg16in(key, field);
    if (*field == 0 && (pos != 0 || vel != 0) && before != 0) {
        int32_t d = key_default(key, (uint16_t)before);
        *field = (int16_t)(d >= 1 && d <= 65535 ? d : (uint16_t)before);
        refused(key, (uint16_t)*field, KSF_CFG_TAKES_PIN_TIMEOUT);
    }
}

const char* const kNmeaKindNames[SAPP_NMEA_KINDS] = {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG", "ZDA",
                                                     "DTM", "FOM", "QUAL", "CLKOFFSET", "SDB", "AGC"};
// Which kinds a port budget leaves out first: the $PQLM debug and report
// kinds, then the standard sentences without a fix, last the fix kinds
// (GSA, then RMC, then GGA), which every listed speed carries.
int drop_tier(int bit)
{
    switch (bit) {
    case 2: return 2;   // GSA
    case 4: return 3;   // RMC
    case 0: return 4;   // GGA
    default: return bit >= 8 ? 0 : 1;
    }
}

// Whether kind a goes before kind b: the lower tier, within a tier the
// costlier, of equal cost the higher bit.
bool drops_before(int a, int b)
{
    if (drop_tier(a) != drop_tier(b))
        return drop_tier(a) < drop_tier(b);
    if (SAPP_nmeaCost[a] != SAPP_nmeaCost[b])
        return SAPP_nmeaCost[a] > SAPP_nmeaCost[b];
    return a > b;
}

// The mask's kinds left out in that order until the rest fit the speed;
// the log says which and why.
uint16_t fit_port(uint32_t baud, uint16_t mask)
{
    if (SAPP_portCarries(baud, mask))
        return mask;
    uint16_t kept = mask;
    std::string left;
    while (!SAPP_portCarries(baud, kept)) {
        int first = -1;
        for (int b = 0; b < SAPP_NMEA_KINDS; ++b)
            if ((kept & (1u << b)) && (first < 0 || drops_before(b, first)))
                first = b;
        if (first < 0)
            break;
        kept = (uint16_t)(kept & ~(1u << first));
        left += left.empty() ? "" : ", ";
        left += kNmeaKindNames[first];
    }
    KSF_LogMsgF("WARNING: Kavex:NmeaOutputMask=0x%X: its sentences (cost %u) do not fit the host port's %u baud "
                "(Kavex:NmeaComPort1Speed, room for %u): %s left out, 0x%X used\n",
                (unsigned)mask, (unsigned)SAPP_nmeaMaskCost(mask), (unsigned)baud,
                (unsigned)((uint64_t)baud * 3u / 32u), left.c_str(), (unsigned)kept);
    return kept;
}

}  // namespace

void USER_SDK_SA_init(SAPP_FACTORY_DEFAULTS* r)
{
    memset(_UserVersionString, 0, sizeof _UserVersionString);
    char buf[QPOSLIB_CFG_STRING_MAX];
    if (QPOSLIB_CfgGetStringCopy("Kavex:UserVersion", buf, sizeof buf, 0)) {
        size_t n = strnlen(buf, USER_VERSION_CHARS);
        memcpy(_UserVersionString, buf, n);
    }
    USER_SDK_SA_values(r);
}

void USER_SDK_SA_values(SAPP_FACTORY_DEFAULTS* r)
{
    if (!r)
        return;
    cfg16in("Kavex:TimeoutTo2DReacq", &r->timeoutTo2DReacq);
    cfg16in("Kavex:TimeoutTo2DStart", &r->timeoutTo2DStart);
    cfg16in("Kavex:MinSignalCN0", &r->minCn0);
    cfg16in("Kavex:MinSignalCN0Ped", &r->minCn0Ped);
    cfgdbl_in("Kavex:PinningPositionThreshold", &r->pinPosThreshold);
    cfgdbl_in("Kavex:PinningPositionThresholdPed", &r->pinPosThresholdPed);
    cfgdbl_in("Kavex:PinningVelocityThreshold", &r->pinVelThreshold);
    cfgdbl_in("Kavex:PinningVelocityThresholdPed", &r->pinVelThresholdPed);
    cfg_pin_timeout("Kavex:PinningPosUpdateTimeout", &r->pinPosTimeout, r->pinPosThreshold, r->pinVelThreshold);
    cfg_pin_timeout("Kavex:PinningPosUpdateTimeoutPed", &r->pinPosTimeoutPed, r->pinPosThresholdPed,
                    r->pinVelThresholdPed);
    cfg16in("Kavex:PinningDeepModeDelay", &r->pinDeepDelay);
    cfg16in("Kavex:PinningDeepModeDelayPed", &r->pinDeepDelayPed);
    cfg16in("Kavex:AlgorithmAllow2Dstart", &r->allow2DStart);
    cfg16in("Kavex:TcxoPpb", &r->tcxoPpb);
    cfg16in("Kavex:TcxoAgingPpb", &r->tcxoAgingPpb);
    cfg16in("Kavex:RtcUncertainty", &r->rtcUncertainty);
    cfg16onoff("Kavex:AlgorithmSbas", &r->sbas);
    cfg16onoff("Kavex:AlgorithmSbasPed", &r->sbasPed);
    cfg16in("Kavex:AlgorithmPrefilter", &r->prefilter);
    cfg16in("Kavex:AlgorithmPrefilterPed", &r->prefilterPed);
    cfg16in("Kavex:AlgorithmRaimMode", &r->raimMode);
    cfg16in("Kavex:AlgorithmRaimModePed", &r->raimModePed);
    cfg16in("Kavex:AlgorithmNavigationMode", &r->navMode);
    cfg16in("Kavex:AlgorithmPostFilter", &r->postFilter);
    cfg16in("Kavex:AlgorithmPostFilterPed", &r->postFilterPed);
    cfg16in("Kavex:AlgorithmMinSoftElevation", &r->minSoftElevation);
    cfg16in("Kavex:AlgorithmMinHardElevation", &r->minHardElevation);
    cfg16in("Kavex:AlgorithmAltitudeAidingValue", &r->altitudeAiding);
    cfg16in("Kavex:AlgorithmAntennaDelay", &r->antennaDelay);
    cfg16onoff("Kavex:AlgorithmTrackerDutyCycling", &r->trackerDutyCycling);
    cfg16onoff("Kavex:SearchEngineDutyCycleEnabled", &r->searchEngineDutyCycling);
    cfg16in("Kavex:LNAConfig", &r->lnaConfig);
    cfg16in("Kavex:IntervalNavigationControlFlags", &r->ivnControlFlags);
    {
        int32_t v;
        if (read_checked("Kavex:IntervalNavigationSleepTime", (int32_t)r->ivnSleepTime, &v) != 0)
            r->ivnSleepTime = (uint32_t)v;
    }
    cfg16in("Kavex:IntervalNavigationFixTime", &r->ivnFixTime);
    cfg16in("Kavex:IntervalNavigationWaitTime", &r->ivnWaitTime);
    cfg16onoff("Kavex:RTCCalibrationEnableStatus", &r->rtcCalibrationEnable);
    cfg16in("Kavex:RTCCalibrationInterval", &r->rtcCalibrationInterval);
}

void USER_SDK_SA_com_init(SAPP_COM_DEFAULTS* ports, uint16_t count)
{
    // Hosted port 0 only, whatever the count; no entry at all: nothing.
    if (!ports || count == 0)
        return;
    SAPP_COM_DEFAULTS* p = &ports[0];
    int32_t v;
    if (read_checked("Kavex:NmeaOutputMask", (int32_t)p->items[0], &v) != 0)
        p->items[0] = (uint32_t)v & 0xFFFFu;
    if (QPOSLIB_CfgStringIsEmpty("Kavex:NmeaComPort1Name")) {
        p->baud = 115200;
    } else if (read_checked("Kavex:NmeaComPort1Speed", (int32_t)p->baud, &v) != 0) {
        p->baud = (uint32_t)v;
    }
    // A port never left silent by a mask its speed cannot carry.
    p->items[0] = fit_port(p->baud, (uint16_t)p->items[0]);
}
