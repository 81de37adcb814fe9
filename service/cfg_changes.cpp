// Run-time configuration changes and their key table.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "applog.h"
#include "cfg_changes.h"
#include "ini_dict.h"
#include "ksf_cfg.h"
#include "ksf_svc.h"
#include "krn_trace.h"
#include "svc_internal.h"

namespace {

struct KSF_CFG_KEY {
    int32_t code;
    const char* key;
};

KSF_CFG_KEY _keys[] = {
    {1, "Kavex:TcxoPpb"},
    {2, "Kavex:TcxoAgingPpb"},
    {3, "Kavex:KavexMode"},
    {4, "Kavex:ChipID"},
    {5, "Kavex:NmeaOutputMask"},
    {6, "Kavex:PinningPositionThreshold"},
    {7, "Kavex:PinningVelocityThreshold"},
    {8, "Kavex:PinningPosUpdateTimeout"},
    {9, "Kavex:PinningDeepModeDelay"},
    {10, "Kavex:AlgorithmAllow2Dstart"},
    {11, "Kavex:MinSignalCN0"},
    {12, "Kavex:AlgorithmSbas"},
    {13, "Kavex:AlgorithmPrefilter"},
    {14, "Kavex:AlgorithmRaimMode"},
    {15, "Kavex:AlgorithmNavigationMode"},
    {16, "Kavex:AlgorithmPostFilter"},
    {17, "Kavex:AlgorithmMinSoftElevation"},
    {18, "Kavex:AlgorithmMinHardElevation"},
    {19, "Kavex:AlgorithmAltitudeAidingValue"},
    {100, "Kavex:AutoStart"},
    {101, "Kavex:AutoStartPort"},
    {102, "Kavex:AutoSleepPort"},
    {103, "Kavex:AutoStopPort"},
    {104, "Kavex:AutoStartService"},
    {105, "Kavex:LogNmea"},
    {106, "Kavex:LogNmeaSplit"},
    {107, "Kavex:WatchDogRestartTimeout"},
    {108, "Kavex:WatchDogWakeupTimeout"},
    {109, "Kavex:WatchDogSleepTimeout"},
    {110, "Kavex:EraseFlashOnce"},
    {111, "Kavex:EraseNvRamOnce"},
    {112, "Kavex:NmeaVirtualComPort1Name"},
    {113, "Kavex:NmeaVirtualComPort2Name"},
    {114, "Kavex:NmeaVirtualComPort3Name"},
    {115, "Kavex:NmeaComPort1Name"},
};

int _bSorted = 0;
KSF_CFG_KEY _key;

int _compare(const void* a, const void* b)
{
    return strcasecmp(static_cast<const KSF_CFG_KEY*>(a)->key, static_cast<const KSF_CFG_KEY*>(b)->key);
}

// The first 40 characters of a text for a log line, a CR or LF shown as
// "?" so that a refused text cannot add lines to the log.
const char* shown(const char* text, char (&buf)[41])
{
    size_t n = strnlen(text, 40);
    for (size_t i = 0; i < n; i++) buf[i] = (text[i] == '\r' || text[i] == '\n') ? '?' : text[i];
    buf[n] = '\0';
    return buf;
}

// How a key of the table reads its value: text, a number of a kind, or an
// on/off value.
enum { KIND_TEXT, KIND_INTEGER, KIND_DECIMAL, KIND_ONOFF };

int kind_of(int32_t code)
{
    switch (code) {
    case 3: case 112: case 113: case 114: case 115: return KIND_TEXT;
    // Read as at start: the one on/off reading of the store.
    case 12: case 100: case 101: case 102: case 103: case 104: case 105: case 110: case 111: return KIND_ONOFF;
    // Read as at start: the pinning thresholds, and the log split and
    // watchdog times (a decimal number, its whole part kept).
    case 6: case 7: case 106: case 107: case 108: case 109: return KIND_DECIMAL;
    default: return code > 0 ? KIND_INTEGER : KIND_TEXT;
    }
}

const char* takes_of(int32_t code)
{
    switch (kind_of(code)) {
    case KIND_DECIMAL: return KSF_CFG_TAKES_DECIMAL;
    case KIND_ONOFF: return KSF_CFG_TAKES_ONOFF;
    default: return KSF_CFG_TAKES_INTEGER;
    }
}

// A key of the table that is not text takes a value only when it is a
// value of its kind as written that the key takes (its range, when it has
// one); 1 when the value may be stored, else 0 with what it takes.
bool value_taken(const char* key, int32_t code, const char* value, const char** takes)
{
    int32_t i;
    double d;
    int16_t b;
    *takes = takes_of(code);
    switch (kind_of(code)) {
    case KIND_INTEGER: return ini_read_int32(value, &i) != 0 && KSF_CfgKeyTakes(key, i, takes);
    case KIND_DECIMAL: return ini_read_double(value, &d) != 0 && KSF_CfgKeyTakes(key, d, takes);
    case KIND_ONOFF: return ini_read_onoff(value, &b) != 0;
    default: return true;
    }
}

void follow_bit(uint32_t bit, int32_t value)
{
    g_KSF_Svc.cfgBits &= ~bit;
    if (value != 0) g_KSF_Svc.cfgBits |= bit;
}

}  // namespace

int32_t KSF_SvcConfigKeyCode(const char* key)
{
    if (key == nullptr) return 0;
    if (!_bSorted) {
        qsort(_keys, sizeof _keys / sizeof _keys[0], sizeof _keys[0], _compare);
        _bSorted = 1;
    }
    _key.key = key;
    const void* row = bsearch(&_key, _keys, sizeof _keys / sizeof _keys[0], sizeof _keys[0], _compare);
    return row != nullptr ? static_cast<const KSF_CFG_KEY*>(row)->code : 0;
}

int KSF_SvcSetConfigSetting(const char* key, const char* value)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int32_t state = KSF_SvcGetServiceState();
    if (state == KSF_SVC_STOPPED || state == KSF_SVC_OFF) {
        KRN_TraceF("ERROR: KSF_SvcSetConfigSetting: failed; service state not active. "
                   "Current service state=<%" PRId32 ">\n", state);
        KSF_SvcLeaveCriticalSection();
        return 0;
    }
    if (key == nullptr || value == nullptr) {
        KSF_SvcLeaveCriticalSection();
        return 0;
    }
    int32_t code = KSF_SvcConfigKeyCode(key);
    const char* takes = nullptr;
    if (!value_taken(key, code, value, &takes)) {
        // The value kept is the one in use.
        const char* kept = KSF_CfgGetString(key);
        if (kept == nullptr) kept = KSF_CfgDefaultText(key);
        char k40[41];
        KSF_CfgLogRefusedValue(shown(key, k40), value, takes, kept != nullptr ? kept : "nothing");
        KSF_SvcLeaveCriticalSection();
        return 0;
    }
    // A change is saved: refused when the file cannot hold it as it is (the
    // store itself refuses a CR or LF and what quoting cannot keep).
    int r = ini_can_write(key, value) ? KSF_CfgSetString(key, value) : -1;
    char k40[41], v40[41];
    KRN_TraceF("INFO: KSF_SvcSetConfigSetting: KSF_CfgSetString(key=<%.40s>, value=%.40s) returns %d\n",
               shown(key, k40), shown(value, v40), int(int16_t(r)));
    if (r != 0) {
        KSF_LogMsgF("ERROR: KSF_SvcSetConfigSetting: failed to set a config value. key=<%.40s>, value=%.40s, err=%d\n",
                    k40, v40, r);
        KSF_SvcLeaveCriticalSection();
        return 0;
    }
    // The value as stored (the store takes it as given); only the service's
    // own keys use it.
    int32_t v = 0;
    double d = 0;
    int16_t on = 0;
    if (kind_of(code) == KIND_INTEGER) ini_read_int32(value, &v);
    if (kind_of(code) == KIND_DECIMAL) ini_read_double(value, &d);
    if (kind_of(code) == KIND_ONOFF) ini_read_onoff(value, &on);
    if (kind_of(code) == KIND_ONOFF) v = on;
    bool wake = false;
    if (code > 0 && code < 99) {
        // Engine settings reach the engine through a clean start.
        KSF_CfgSetString("Kavex:EraseFlashOnce", "1");
        KSF_CfgSetString("Kavex:EraseNvRamOnce", "1");
        g_KSF_Svc.cfgBits |= KSF_CFG_ERASEFLASH | KSF_CFG_ERASENVRAM;
    } else {
        switch (code) {
        case 100: follow_bit(KSF_CFG_AUTOSTART, v); wake = true; break;
        case 101: follow_bit(KSF_CFG_AUTOSTARTPORT, v); wake = true; break;
        case 102: follow_bit(KSF_CFG_AUTOSLEEPPORT, v); wake = true; break;
        case 103: follow_bit(KSF_CFG_AUTOSTOPPORT, v); wake = true; break;
        case 104: follow_bit(KSF_CFG_AUTOSTARTSERVICE, v); break;
        case 105: follow_bit(KSF_CFG_LOGNMEA, v); break;
        case 106: g_KSF_Svc.dwNmeaLogSplit = _KSF_SvcCountOf(d); break;
        case 107: g_KSF_Svc.dwRestartTimeout = _KSF_SvcCountOf(d); wake = true; break;
        case 108: g_KSF_Svc.dwWakeupTimeout = _KSF_SvcCountOf(d); wake = true; break;
        case 109: g_KSF_Svc.dwSleepTimeout = _KSF_SvcCountOf(d); wake = true; break;
        case 110: if (v != 0) g_KSF_Svc.cfgBits |= KSF_CFG_ERASEFLASH; break;
        case 111: if (v != 0) g_KSF_Svc.cfgBits |= KSF_CFG_ERASENVRAM; break;
        case 112: case 113: case 114: case 115:
            if (KSF_SvcGetServiceState() == KSF_SVC_ON &&
                (g_KSF_Svc.kavexState == KSF_KAVEX_START_FAILED || g_KSF_Svc.kavexState == KSF_KAVEX_STOPPED)) {
                g_KSF_Svc.workerFlags |= KSF_WF_RELOAD_PORTS;
                KRN_Trace("INFO: Update NMEA ports config\n");
                wake = true;
            }
            break;
        default:
            break;
        }
    }
    KSF_CfgSaveFile(g_KavexIniFile, 1);
    if (wake) KRN_SetEvent(&g_KSF_Svc.svcEvent);
    KSF_SvcLeaveCriticalSection();
    return 1;
}
