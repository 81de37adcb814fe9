// Run-time configuration changes and their key table.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "applog.h"
#include "cfg_changes.h"
#include "ini_dict.h"
#include "ksf_cfg.h"
#include "logtext.h"
#include "ksf_svc.h"
#include "krn_trace.h"
#include "svc_internal.h"

namespace {

// Applies one configuration change while the service runs: the text is checked, stored, saved to
// g_KavexIniFile and, where it has a live effect, carried over into g_KSF_Svc.
// KSF_SvcConfigKeyCode turns the key into a code, and the code picks the effect: 1 to 19 request
// an erase of the engine's storage, while 100 and up change cfgBits, a time-out or the port reload
// flag. KSF_SvcSetConfigSetting does this inside the critical section and signals svcEvent, where
// a change calls for it, after the save.
struct KSF_CFG_KEY {
    int32_t code;
    const char* key;
};

// Rows may be listed in any order, since the first lookup sorts them by name. The code decides the
// treatment, so a new engine setting needs a code below 99 and a service setting needs its own
// case in KSF_SvcSetConfigSetting.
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
// Search row for bsearch, whose comparison expects two KSF_CFG_KEY rows; its code is not used.
KSF_CFG_KEY _key;

// Sorting and searching must share this comparison, or bsearch would miss rows. Case is ignored,
// so "kavex:autostart" also finds code 100.
int _compare(const void* a, const void* b)
{
    return strcasecmp(static_cast<const KSF_CFG_KEY*>(a)->key, static_cast<const KSF_CFG_KEY*>(b)->key);
}

// The first 40 bytes of a text for a log line, through the log escaping.
const char* shown(const char* text, char (&buf)[161])
{
    // The buffer of 161 leaves four output characters for each of the 40 bytes, and a terminator.
    log_escape(text, strnlen(text, 40), buf, sizeof buf);
    return buf;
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
    // Each return below this line has to leave the critical section first.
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
    // Every key the key table holds takes what its readers take at start:
    // a value the next start would refuse is refused now, nothing stored.
    double d = 0;
    const char* takes = nullptr;
    // Only 0 is a refusal. The check answers -1 for text keys and for keys without a row, which go
    // on to the store with d still 0. "7000" for Kavex:TcxoPpb stops here, as that key takes 0 to
    // 6000.
    if (KSF_CfgCheckValue(key, value, &d, &takes) == 0) {
        char used[64];
        if (!KSF_CfgUsedText(key, used, sizeof used)) snprintf(used, sizeof used, "nothing");
        KSF_CfgLogRefusedValue(key, value, takes, used);
        KSF_SvcLeaveCriticalSection();
        return 0;
    }
    // A change is saved: refused when the file cannot hold it as it is (the
    // store itself refuses a CR or LF and what quoting cannot keep).
    int r = ini_can_write(key, value) ? KSF_CfgSetString(key, value) : -1;
    // Both buffers are filled by the shown calls in the trace below, and the failure message reads
    // them again, so the trace has to stay ahead of it.
    char k40[161], v40[161];
    KRN_TraceF("INFO: KSF_SvcSetConfigSetting: KSF_CfgSetString(key=<%s>, value=%s) returns %d\n",
               shown(key, k40), shown(value, v40), int(int16_t(r)));
    if (r != 0) {
        KSF_LogMsgF("ERROR: KSF_SvcSetConfigSetting: failed to set a config value. key=<%s>, value=%s, err=%d\n",
                    k40, v40, r);
        KSF_SvcLeaveCriticalSection();
        return 0;
    }
    // The value as the start reads it; only the service's own keys use it
    // (on/off values, and the decimal times through d).
    int32_t v = d != 0 ? 1 : 0;
    bool wake = false;
    // Code 0, a key outside the table, takes the other branch and ends in the default case: stored
    // and saved, with no live effect.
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
        // A 0 is stored but does not withdraw an erase already requested in cfgBits; the same
        // holds for code 111.
        case 110: if (v != 0) g_KSF_Svc.cfgBits |= KSF_CFG_ERASEFLASH; break;
        case 111: if (v != 0) g_KSF_Svc.cfgBits |= KSF_CFG_ERASENVRAM; break;
        case 112: case 113: case 114: case 115:
            // In other states the new port name is just stored and saved, and no reload is
            // requested.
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
    // Comes after the erase keys are set, so that one save carries them together with the changed
    // key.
    KSF_CfgSaveFile(g_KavexIniFile, 1);
    if (wake) KRN_SetEvent(&g_KSF_Svc.svcEvent);
    KSF_SvcLeaveCriticalSection();
    return 1;
}
