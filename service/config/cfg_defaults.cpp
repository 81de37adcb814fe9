// Configuration keys with their defaults and comment blocks.
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ini_dict.h"
#include "krn_number.h"
#include "ksf_cfg.h"

namespace {

// Holds one table row per configuration key and answers from it what the key's default is, which
// values it takes and how a value is written as text. KSF_CfgSetDefaults hands the defaults to the
// store. After that KSF_CfgReadUsed takes the stored text if it reads as the key's kind and lies
// within its limits, and otherwise falls back to the default. KSF_CfgCheckValue judges a new text
// with the same reader, read_kind, and adds one test for pinning time-outs. The table is constant;
// the values that change live in the store.
#define ERASE_NOTE "(when changing this setting, set EraseFlashOnce and EraseNvRamOnce to 1)"

// Tells which field of a row holds the default and how it is printed. It is separate from the kind
// that governs reading: DRspeedDecay is read as a decimal but has a DEF_TEXT default, because
// DEF_FLOAT prints one decimal and could not write 0.95.
enum DefKind { DEF_TEXT, DEF_DEC, DEF_HEX, DEF_FLOAT, DEF_NONE };

// What a key takes: its kind as its readers read it and, for a number, a
// range or a list of the values taken.
struct CFG_TAKES {
    // Selects the reader in read_kind, and in KSF_CfgShowValue the way a number is printed.
    int kind;            // KSF_CFG_KIND_*
    // When this is null, in_takes lets every value through, so limits without a text here would
    // have no effect. KSF_CfgKeyTakesText then names the kind in general words instead.
    const char* takes;   // the range or list as a refusal names it; null: none
    // Both ends belong to the range.
    double lo, hi;       // the range, when count is 0
    // For a word key this is also the number of words; list and words run in parallel, so the same
    // index gives a word and its value.
    int count;           // entries of list
    // NmeaComPort1Speed fills all 12 places, so one more speed needs a larger array here.
    double list[12];     // the values of a list, or of the words of a word key
    unsigned flags;      // KT_*
    const char* words[4];  // a word key's words (count of them), taken without regard to case
};

// Flags are combined with a bitwise or. KT_PED matters only beside KT_PIN, where it makes
// pin_zero_refused look at the pedestrian thresholds.
enum {
    KT_HEX = 0x1,    // shown in hexadecimal
    KT_PIN = 0x2,    // a pinning update time-out: 0 only while both thresholds of its mode are 0
    KT_PED = 0x4,    // of the pedestrian mode
};

// Turns checking off: read_kind takes such a text as it is and KSF_CfgCheckValue answers -1. It
// also serves keys with a numeric default, such as AutoStartServiceDelay, whose stored value is
// then not parsed.
#define K_TEXT {KSF_CFG_KIND_TEXT, nullptr, 0, 0, 0, {}, 0, {}}
#define K_INT {KSF_CFG_KIND_INTEGER, nullptr, 0, 0, 0, {}, 0, {}}
#define K_UINT {KSF_CFG_KIND_UNSIGNED, nullptr, 0, 0, 0, {}, 0, {}}
#define K_DEC {KSF_CFG_KIND_DECIMAL, nullptr, 0, 0, 0, {}, 0, {}}
#define K_ONOFF {KSF_CFG_KIND_ONOFF, nullptr, 0, 0, 0, {}, 0, {}}
#define K_RATES {KSF_CFG_KIND_RATES, nullptr, 0, 0, 0, {}, 0, {}}
// t is the wording a refusal shows, and nothing ties it to lo and hi. When a limit changes, the
// text and the key's comment block have to change with it.
#define K_IN(lo, hi, t) {KSF_CFG_KIND_INTEGER, t, lo, hi, 0, {}, 0, {}}
// Starts at 0 and differs from K_IN in the display: NmeaOutputMask with the value 29 is shown as
// 0x1D.
#define K_MASK(hi, t) {KSF_CFG_KIND_INTEGER, t, 0, hi, 0, {}, KT_HEX, {}}
// f is 0 or KT_PED. The range itself admits 0; whether 0 is acceptable depends on the thresholds,
// which pin_zero_refused looks up.
#define K_PIN_TIMEOUT(f) {KSF_CFG_KIND_INTEGER, "0 to 65535", 0, 65535, 0, {}, KT_PIN | (f), {}}
// n must equal the number of values given. With a smaller n the last values are refused, and with
// a larger one the zero-filled rest of the list makes 0 an accepted value.
#define K_ONE_OF(t, n, ...) {KSF_CFG_KIND_INTEGER, t, 0, 0, n, {__VA_ARGS__}, 0, {}}
// HUGE_VAL as hi leaves the top open, as the pinning thresholds do. A NaN fails both comparisons
// and is refused.
#define K_DEC_IN(lo, hi, t) {KSF_CFG_KIND_DECIMAL, t, lo, hi, 0, {}, 0, {}}
#define K_DEC_ONE_OF(t, n, ...) {KSF_CFG_KIND_DECIMAL, t, 0, 0, n, {__VA_ARGS__}, 0, {}}
// A 16-bit field, unsigned or signed: the range it holds.
#define K_U16 K_IN(0, 65535, "0 to 65535")
// The limits of int16_t, for the keys that name a GPIO control method.
#define K_S16 K_IN(-32768, 32767, "-32768 to 32767")
// The frequency plan's words and the plan each names.
#define K_PLAN {KSF_CFG_KIND_WORD, "AUTO, QLIM1 or GSM26", 0, 0, 4, \
    {KSF_CFG_PLAN_AUTO, KSF_CFG_PLAN_QLIM1, KSF_CFG_PLAN_QLIM1, KSF_CFG_PLAN_GSM26}, 0, \
    {"AUTO", "QLIM1", "RFM_QLIM1", "GSM26"}}

// One row per key: its default as the file gets it (none for a key read
// without a written default), its comment block and what it takes.
struct CFG_DEFAULT {
    // The macros below put "Kavex:" in front, and lookups need the name with that prefix.
    const char* key;      // full name
    DefKind kind;
    const char* text;     // DEF_TEXT
    // 64 bits wide so that masks such as 0xFFFFFFFF and 0xF0000000 can be written as positive
    // numbers; they are cut to 32 bits when printed.
    int64_t number;       // DEF_DEC, DEF_HEX (as 32 bits)
    // Printed with one decimal, so a default that needs more digits has to be a DEF_TEXT row.
    double real;          // DEF_FLOAT
    // Goes to KSF_CfgFindAndAdd together with the key and its default; null in the rows made by N,
    // which are not added.
    const char* comment;
    CFG_TAKES takes;
};

// s has to be one of the K_ macros. The commas of a bare brace list would split the argument,
// while those of a K_ macro appear after the arguments have been told apart.
#define T(k, s, v, c) {"Kavex:" k, DEF_TEXT, v, 0, 0.0, c, s}
#define D(k, s, v, c) {"Kavex:" k, DEF_DEC, nullptr, v, 0.0, c, s}
#define H(k, s, v, c) {"Kavex:" k, DEF_HEX, nullptr, v, 0.0, c, s}
#define F(k, s, v, c) {"Kavex:" k, DEF_FLOAT, nullptr, 0, v, c, s}
// Such a key is not added by KSF_CfgSetDefaults and has no default to fall back on, but a text
// given for it is still checked against s.
#define N(k, s) {"Kavex:" k, DEF_NONE, nullptr, 0, 0.0, nullptr, s}

// KSF_CfgSetDefaults adds the keys in the order of these rows. A limit appears up to three times
// in a row: as numbers, in the refusal text and in the comment block, and the three have to be
// kept in step.
const CFG_DEFAULT s_defaults[] = {
    H("AlgorithmAllow2Dstart", K_IN(0, 7, "0 to 7"), 0x0,
      "; Allow 2D Fix Start bit flags " ERASE_NOTE "\n"
      ";   0=disable 2D fix,\n"
      ";   1=enable 2D in cold start,\n"
      ";   2=enable 2D fix in all but cold start,\n"
      ";   4=enable 2D in reacquisition\n"
      "; The different flags might be combined into a single value.\n"
      "; For example, AlgorithmAllow2Dstart=0x5 enables 2D fix in cold start and reacquisition.\n"
      "; 0 to 7; outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmAltitudeAidingValue", K_IN(0, 20000, "0 to 20000"), 100,
      "; Altitude used for altitude aiding, in metres above the geoid, 0 to 20000\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmAntennaDelay", K_IN(-500, 500, "-500 to 500"), 0,
      "; Antenna cable delay in nanoseconds, -500 to 500\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmMinHardElevation", K_IN(0, 45, "0 to 45"), 2,
      "; Hard elevation mask in degrees, 0 to 45\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmMinSoftElevation", K_IN(0, 45, "0 to 45"), 5,
      "; Soft elevation mask in degrees, 0 to 45\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmNavigationMode", K_IN(0, 1, "0 to 1"), 1,
      "; Navigation mode: 0=pedestrian, 1=vehicle\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    H("AlgorithmPostFilter", K_IN(0, 31, "0 to 31"), 0x1F,
      "; Post-filter bit flags: 0x01=position, 0x02=velocity, 0x04=altitude, 0x08=clock, 0x10=heading\n"
      "; 0 to 0x1F; outside that range or not a number: refused, the default used and the log says so"),
    H("AlgorithmPostFilterPed", K_IN(0, 31, "0 to 31"), 0x1F,
      "; Post-filter bit flags in pedestrian mode: 0x01=position, 0x02=velocity, 0x04=altitude, 0x08=clock, 0x10=heading\n"
      "; 0 to 0x1F; outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmPrefilter", K_IN(0, 1, "0 to 1"), 1,
      "; Pre-filter: 0=none, 1=carrier smoothing\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmPrefilterPed", K_IN(0, 1, "0 to 1"), 1,
      "; Pre-filter in pedestrian mode: 0=none, 1=carrier smoothing\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    H("AlgorithmRaimMode", K_MASK(0xFFFF, "0 to 0xFFFF"), 0xFFF,
      "; RAIM control bit flags\n"
      "; 0 to 0xFFFF; outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmSbas", K_ONOFF, 1,
      "; SBAS corrections: 0=off, 1=on\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmSbasPed", K_ONOFF, 1,
      "; SBAS corrections in pedestrian mode: 0=off, 1=on\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmTrackerDutyCycling", K_ONOFF, 0,
      "; Tracker duty cycling: 0=off, 1=on\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AutoSleepPort", K_ONOFF, 0,
      "; Put navigation to sleep when the last open client port closes: 0=disabled, 1=enabled"),
    D("AutoStart", K_ONOFF, 1,
      "; Start navigation when the service starts automatically: 0=disabled, 1=enabled"),
    D("AutoStartPort", K_ONOFF, 0,
      "; Start or wake navigation when a client port is opened: 0=disabled, 1=enabled"),
    D("AutoStartService", K_ONOFF, 1,
      "; Start the service when the daemon starts: 0=disabled, 1=enabled"),
    D("AutoStartServiceDelay", K_TEXT, 0,
      "; Delay of the automatic service start in milliseconds (not used by this daemon)"),
    D("AutoStopPort", K_ONOFF, 0,
      "; Stop navigation when the last open client port closes: 0=disabled, 1=enabled"),
    D("ChipID", K_ONE_OF("2700 or 2710", 2, 2700, 2710), 2700,
      "; GPS chip ID\n"
      "; 2700 = CV2700, 2710 = CV2710"),
    H("CplOptions", K_TEXT, 0xFFFFFFFF,
      "; Feature bits of the configuration tool (tabs and items, bits 0 to 22; not used by this daemon)"),
    T("DebugLogPath", K_TEXT, "Kavex.log",
      "; Path of the application log file"),
    H("DebugLogTraceLevel", K_UINT, 0xF0000000,
      "; Trace level bit mask of the engine"),
    D("DelaysBetweenLodDownload", K_UINT, 150,
      "; Delay between the loader programs of the CV2700 in milliseconds"),
    T("DRspeedDecay", K_DEC_IN(0.0, 1.0, "0.0 to 1.0"), "0.95",
      "; Dead-reckoning horizontal speed decay factor, 0.0 to 1.0\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    T("DRspeedLimit", K_DEC, "0.0",
      "; Dead-reckoning speed threshold in metres per second"),
    D("DRtimeLimitHigh", K_U16, 4,
      "; Dead-reckoning time limit in seconds above DRspeedLimit, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("DRtimeLimitLow", K_U16, 10,
      "; Dead-reckoning time limit in seconds at or below DRspeedLimit, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    T("EEFileFullName", K_TEXT, "/etc/ephem",
      "; Extended ephemeris file"),
    D("EraseFlashOnce", K_ONOFF, 1,
      "; Erase the engine's flash storage before next Kavex start, automatically disabled after erasure\n"
      "; (the stored engine settings are written from their keys then; a stored setting that fails its\n"
      "; check is replaced at start by its key's value, or its default, and the log says so)\n"
      "; 0=disabled, 1=enabled"),
    D("EraseNvRamOnce", K_ONOFF, 1,
      "; Erase Device NVRAM Storage before next Kavex start, automatically disabled after erasure\n"
      "; 0=disabled, 1=enabled"),
    D("Esp", K_U16, 3,
      "; Ephemeris self-prediction: 0=off, otherwise the number of days a prediction stays valid, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("EspPriority", K_U16, 19,
      "; Native priority of the ephemeris prediction thread, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("FactoryTestMode", K_IN(0, 1, "0 or 1"), 0,
      "; Factory test mode: 0=normal operation, 1=factory test\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("FactoryTestUtestPrn", K_INT, 1,
      "; Satellite number searched in factory test"),
    D("FirstFixOptReacqMode", K_IN(1, 3, "1 to 3"), 3,
      "; First fix optimisation on reacquisition: 1=shortest time to fix, 2=smallest position error, 3=balanced\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("FirstFixOptStartMode", K_IN(1, 3, "1 to 3"), 3,
      "; First fix optimisation at start: 1=shortest time to fix, 2=smallest position error, 3=balanced\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("ForceStartNavTimeDelay", K_DEC, 0,
      "; Seconds after a stop after which navigation is started again; 0=off"),
    D("ForceStartNavTimeLimit", K_DEC, 0,
      "; Seconds for which navigation keeps running after a stop request; 0=off"),
    D("ForceStoreLGF", K_ONOFF, 0,
      "; Store the last good fix on the first fix: 0=disabled, 1=enabled"),
    D("FrefOutEnable", K_ONOFF, 0,
      "; Reference frequency output on a chip GPIO: 0=disabled, 1=enabled"),
    D("GetSystemTime", K_ONOFF, 0,
      "; Use the host's clock to assist the first fix: 0=disabled, 1=enabled"),
    D("GetSystemTime", K_ONOFF, 0,
      "; Use the host's clock to assist the first fix: 0=disabled, 1=enabled"),
    D("GetSystemTimeRate", K_UINT, 0,
      "; Seconds that must pass between two readings of the host clock; 0=any time"),
    T("GmlImagePath", K_TEXT, "Kavex.img",
      "; Firmware image file of the GPS chip"),
    D("GpsCtrlGpio1", K_IN(0, 2, "0 to 2"), 0,
      "; Role of control line GPIO1: 0=unused, 1=reset, 2=power"),
    D("GpsCtrlGpio1ControlMethod", K_S16, 0,
      "; Method by which GPIO1 is driven, -32768 to 32767\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    T("GpsCtrlGpio1DevName", K_TEXT, " ",
      "; Device path for GPIO1 (at most 67 characters)"),
    D("GpsCtrlGpio1Polarity", K_IN(0, 1, "0 or 1"), 0,
      "; GPIO1 polarity: 0=active low, 1=active high"),
    D("GpsCtrlGpio2", K_IN(0, 2, "0 to 2"), 0,
      "; Role of control line GPIO2: 0=unused, 1=reset, 2=power"),
    D("GpsCtrlGpio2ControlMethod", K_S16, 0,
      "; Method by which GPIO2 is driven, -32768 to 32767\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    T("GpsCtrlGpio2DevName", K_TEXT, " ",
      "; Device path for GPIO2 (at most 67 characters)"),
    D("GpsCtrlGpio2Polarity", K_IN(0, 1, "0 or 1"), 0,
      "; GPIO2 polarity: 0=active low, 1=active high"),
    D("GpsProcAutoSleepTimer", K_IN(0, 65535, "0 to 65535"), 5,
      "; Seconds of host suspension after which the receiver sleeps, 0 to 65535; 0=off\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("HdopThreshold", K_U16, 30,
      "; A first fix with a larger HDOP counts as invalid, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    D("HideLGFtime", K_ONOFF, 0,
      "; Do not report the last good fix's time with an invalid fix: 0=report, 1=hide"),
    D("InternalLNAEnable", K_ONOFF, 1,
      "; Internal low-noise amplifier: 0=off, 1=on"),
    D("IntervalNavigationControlFlags", K_IN(0, 1, "0 to 1"), 0,
      "; Interval navigation bit flags: 0x1=UTC synchronisation (0 or 1)\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   (when changing interval navigation settings, set EraseFlashOnce to 1)"),
    D("IntervalNavigationFixTime", K_IN(0, 600, "0 to 600"), 0,
      "; Seconds to keep navigating after the first fix in interval navigation, 0 to 600\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("IntervalNavigationSleepTime", K_IN(0, 604800, "0 to 604800"), 0,
      "; Sleep time of interval navigation in seconds, 0 to 604800; 0 disables interval navigation\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("IntervalNavigationWaitTime", K_U16, 0,
      "; Longest wait for the first fix in interval navigation, in seconds, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("LNAConfig", K_IN(1, 2, "1 or 2"), 1,
      "; Low-noise amplifier: 1=internal, 2=external\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    T("LogFolder", K_TEXT, "LogFolder",
      "; Folder of the NMEA and protocol log files"),
    D("LogNmea", K_ONOFF, 0,
      "; Log NMEA output to files: 0=disabled, 1=enabled"),
    D("LogNmeaSplit", K_DEC, 0,
      "; Start a new NMEA log file every this many minutes; 0=only when navigation starts"),
    D("LogQbp", K_ONOFF, 0,
      "; Log the bus messages to the protocol log file: 0=disabled, 1=enabled"),
    D("LogQbpSplit", K_DEC, 0,
      "; Start a new protocol log file every this many minutes; 0=only when navigation starts"),
    D("MinSignalCN0", K_IN(0, 60, "0 to 60"), 7,
      "; Minimum signal C/N0, 0 to 60\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    D("MinSignalCN0Ped", K_IN(0, 60, "0 to 60"), 7,
      "; Minimum signal C/N0 in pedestrian mode, 0 to 60\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    T("NmeaComPort1Name", K_TEXT, "/dev/ptya0",
      "; Device of the NMEA host port; empty for none"),
    D("NmeaComPort1Speed", K_ONE_OF("4800, 9600, 14400, 19200, 28800, 38400, 56700, 57600, 115200, 230400, 460800 or 921600", 12, 4800, 9600, 14400, 19200, 28800, 38400, 56700, 57600, 115200, 230400, 460800, 921600), 9600,
      "; Speed of the NMEA host port: 4800, 9600, 14400, 19200, 28800, 38400, 56700, 115200, 230400, 460800 or 921600\n"
      "; (57600 too); any other speed, or not a number: refused, the default used and the log says so"),
    T("NmeaNamedPipeIn1Name", K_TEXT, "",
      "; Named pipe for injected NMEA commands (inbound); empty for none"),
    T("NmeaNamedPipeOut1Name", K_TEXT, "",
      "; Named pipe for NMEA output (outbound); empty for none"),
    H("NmeaOutputMask", K_MASK(0x1FFF, "0 to 0x1FFF"), 0x1D,
      "; NMEA message type output bit mask\n"
      "; 0x01=GGA, 0x02=GLL, 0x04=GSA, 0x08=GSV, 0x10=RMC, 0x20=VTG, 0x40=ZDA, 0x80=DTM, 0x100=FOM, 0x200=QUAL, 0x400=CLKOFFSET, 0x800=SDB, 0x1000=AGC, \n"
      "; 0 to 0x1FFF (outside, or not a number: refused, the default used, logged); sentences the port's speed\n"
      "; cannot carry are left out, the $PQLM reports first, GGA, RMC and GSA last (AGC at 9600 baud\n"
      "; for 0x1FFF), and the log names them\n"
      ";   " ERASE_NOTE),
    T("NmeaOutputRate", K_RATES, "1,1,1,1",
      "; Output period in seconds of GGA, GSA, GSV and RMC, comma-separated; 0 disables the sentence\n"
      "; each 0 to 4294967295 in decimal; a malformed setting or a larger number: all four are 1, logged"),
    D("NmeaOutputRateCommand", K_ONOFF, 0,
      "; Accept the NMEACFG command: 0=disabled, 1=enabled"),
    T("NmeaVirtualComPort1Name", K_TEXT, "",
      "; Path of client pseudo-terminal 1; empty for none"),
    T("NmeaVirtualComPort2Name", K_TEXT, "",
      "; Path of client pseudo-terminal 2; empty for none"),
    T("NmeaVirtualComPort3Name", K_TEXT, "",
      "; Path of client pseudo-terminal 3; empty for none"),
    D("OnShutdownPowerOff", K_ONOFF, 0,
      "; Power the receiver off before the daemon shuts down: 0=disabled, 1=enabled"),
    D("OnShutdownReset", K_ONOFF, 0,
      "; Reset the receiver before the daemon shuts down: 0=disabled, 1=enabled"),
    D("OnShutdownSleep", K_ONOFF, 1,
      "; Put the receiver to sleep before navigation shuts down: 0=disabled, 1=enabled"),
    D("OnShutdownStop", K_ONOFF, 0,
      "; Stop the receiver before navigation shuts down: 0=disabled, 1=enabled"),
    D("KavexFlashFlushBlockSize", K_ONE_OF("1, 2, 4, 8, 16, 32 or 64", 7, 1, 2, 4, 8, 16, 32, 64), 2,
      "; Flash flush block size in kB: 1, 2, 4, 8, 16, 32 or 64\n"
      ";   any other value or not a number: refused, the default used and the log says so"),
    D("KavexFlashFlushInterval", K_IN(-1, 32000, "-1 to 32000"), 30,
      "; Flash flush interval in seconds, 1 to 32000; 0=write-through; -1 reserved\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    T("KavexFlashPath", K_TEXT, "Kavex.fsh",
      "; Host file of the flash image"),
    T("KavexFlashPath2", K_TEXT, "",
      "; Second copy of the flash image; empty: journaling off"),
    T("KavexMode", K_PLAN, "AUTO",
      "; Kavex Mode (Frequency Plan) AUTO, QLIM1 or GSM26\n"
      ";   any other word: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    T("KavexSys", K_TEXT, "KavexSys.so",
      "; Navigation library of another platform build (not used by this daemon)"),
    D("PinningDeepModeDelay", K_U16, 600,
      "; Seconds in position pinning before deep pinning, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    D("PinningDeepModeDelayPed", K_U16, 0,
      "; Seconds in position pinning before deep pinning in pedestrian mode, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    F("PinningPositionThreshold", K_DEC_IN(0.0, HUGE_VAL, "0 or more"), 50.0,
      "; Position pinning threshold, 0 or more\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    F("PinningPositionThresholdPed", K_DEC_IN(0.0, HUGE_VAL, "0 or more"), 0.0,
      "; Position pinning threshold in pedestrian mode, 0 or more\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("PinningPosUpdateTimeout", K_PIN_TIMEOUT(0), 120,
      "; Seconds after which the pinned position is updated; at least 1 while a threshold is set\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    D("PinningPosUpdateTimeoutPed", K_PIN_TIMEOUT(KT_PED), 1,
      "; Seconds after which the pinned position is updated in pedestrian mode; at least 1 while a threshold is set\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    F("PinningVelocityThreshold", K_DEC_IN(0.0, HUGE_VAL, "0 or more"), 1.0,
      "; Velocity pinning threshold, 0 or more\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    F("PinningVelocityThresholdPed", K_DEC_IN(0.0, HUGE_VAL, "0 or more"), 0.0,
      "; Velocity pinning threshold in pedestrian mode, 0 or more\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("ReceiverComPortBootSpeed", K_DEC, 115200,
      "; Line speed for the firmware download: 115200, 230400, 460800, 921600 or another speed"),
    D("ReceiverComPortDtr", K_IN(0, 2, "0 to 2"), 1,
      "; Role of the DTR line: 0=unused, 1=reset, 2=power"),
    D("ReceiverComPortDtrPolarity", K_IN(0, 1, "0 or 1"), 0,
      "; DTR polarity: 0=active low, 1=active high"),
    D("ReceiverComPortFlowCtrl", K_ONOFF, 0,
      "; Hardware flow control from the chip (on RTS): 0=off, 1=on"),
    T("ReceiverComPortName", K_TEXT, "/dev/ttyS0",
      "; Serial device of the GPS chip"),
    D("ReceiverComPortRts", K_IN(0, 2, "0 to 2"), 0,
      "; Role of the RTS line: 0=unused, 1=reset, 2=power"),
    D("ReceiverComPortRtsPolarity", K_IN(0, 1, "0 or 1"), 1,
      "; RTS polarity: 0=active low, 1=active high"),
    D("ReceiverComPortSpeed", K_DEC_ONE_OF("115200, 230400, 460800 or 921600", 4, 115200, 230400, 460800, 921600), 115200,
      "; Line speed in operation: 115200, 230400, 460800 or 921600\n"
      ";   any other speed or not a number: refused, the default used and the log says so"),
    D("RtcUncertainty", K_U16, 100,
      "; Real-time clock uncertainty in ppm, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    D("RTCCalibrationEnableStatus", K_ONOFF, 1,
      "; Real-time clock calibration: 0=off, 1=on"),
    D("RTCCalibrationInterval", K_U16, 60,
      "; Real-time clock calibration interval in seconds, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("SearchEngineDutyCycleEnabled", K_ONOFF, 0,
      "; Search engine duty cycling: 0=off, 1=on\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("SetSystemTime", K_ONOFF, 0,
      "; Set the host clock from a valid fix: 0=disabled, 1=enabled"),
    D("SetSystemTimeOffset", K_INT, 0,
      "; Offset in milliseconds added when the host clock is set"),
    D("SetSystemTimeRate", K_UINT, 0,
      "; Seconds that must pass between two settings of the host clock; 0=any time"),
    D("SetSystemTimeValid", K_UINT, 0,
      "; Milliseconds after a setting of the host clock before the time counts as valid; 0=at once"),
    D("TcxoAgingPpb", K_IN(0, 3000, "0 to 3000"), 1000,
      "; Oscillator ageing in ppb, 0 to 3000\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    D("TcxoPpb", K_IN(0, 6000, "0 to 6000"), 500,
      "; Oscillator accuracy in ppb (3000, 500 or another value), 0 to 6000\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    D("TimeoutTo2DReacq", K_U16, 0,
      "; 3D to 2D fall-back time-out on reacquisition, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("TimeoutTo2DStart", K_U16, 0,
      "; 3D to 2D fall-back time-out at start-up, 0 to 65535\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("UartWriteTotalTimeoutConstant", K_TEXT, 0,
      "; Write time-out of another platform's serial driver (not used by this daemon)"),
    D("UraIndexLimit", K_IN(-1, 15, "-1 to 15"), -1,
      "; Exclude satellites whose URA index exceeds this limit, 0 to 15; -1=off\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    T("UserVersion", K_TEXT, " ",
      "; The last 1 to 6 characters of the engine version text"),
    D("WatchDogRestartTimeout", K_DEC, 0,
      "; Stop and restart navigation when no NMEA was seen for this many seconds; 0=off"),
    D("WatchDogSleepTimeout", K_DEC, 0,
      "; Suspend navigation when NMEA was seen for at least this many seconds; 0=off"),
    D("WatchDogWakeupTimeout", K_DEC, 0,
      "; Wake navigation when no NMEA was seen for this many seconds; 0=off"),
    // Read without a written default.
    N("AlgorithmRaimModePed", K_MASK(0xFFFF, "0 to 0xFFFF")),
    N("DebugDumpFibers", K_ONOFF),
    N("DebugLogTraceConsole", K_INT),
    N("DebugLogTraceFile", K_TEXT),
    N("DebugLogTraceOutput", K_INT),
    N("DebugQbpFile", K_TEXT),
    N("DebugStackTrace", K_ONOFF),
    N("PgmlPlaybackFile", K_TEXT),
};

#undef T
#undef D
#undef H
#undef F
#undef N
#undef K_TEXT
#undef K_INT
#undef K_UINT
#undef K_DEC
#undef K_ONOFF
#undef K_RATES
#undef K_IN
#undef K_MASK
#undef K_PIN_TIMEOUT
#undef K_ONE_OF
#undef K_DEC_IN
#undef K_DEC_ONE_OF
#undef K_U16
#undef K_S16
#undef K_PLAN

}  // namespace

// Does nothing; KSF_CfgSetDefaults calls it once the "Kavex" entry exists and before it adds the
// first key.
void CDK_CfgPreSetDefaults(void) {}

// Does nothing; called after the last row has been added.
void CDK_CfgPostSetDefaults(void) {}

namespace {

// The value text the defaults write for an entry.
const char* default_text(const CFG_DEFAULT& e)
{
    // KSF_CfgDefaultCopy prints the same kinds into a caller's buffer. A format changed here has
    // to change there too, or the text written as the default and the one read back as the
    // fallback would differ.
    switch (e.kind) {
    case DEF_DEC:
        return KSF_CfgMakeStringI("%" PRId32, int32_t(e.number));
    case DEF_HEX:
        // Printed through 32 bits so every host writes the same text.
        return KSF_CfgMakeStringI("0x%" PRIX32, int32_t(uint32_t(e.number)));
    case DEF_FLOAT:
        // 50.0 becomes "50.0", the form KSF_CfgShowValue also uses for these rows.
        return KSF_CfgMakeStringF("%.1f", e.real);
    case DEF_NONE:
        return nullptr;
    case DEF_TEXT:
        break;
    }
    return e.text;
}

// The row of a key, null for a key the table does not hold.
const CFG_DEFAULT* row_of(const char* key)
{
    if (key == nullptr) return nullptr;
    // A linear search that ignores case, like the key lookup for run-time changes. The result
    // points into the constant table, so it stays valid and nobody frees it.
    for (const CFG_DEFAULT& e : s_defaults)
        if (strcasecmp(e.key, key) == 0) return &e;
    return nullptr;
}

bool in_takes(const CFG_TAKES& t, double value)
{
    // Covers on/off, rate and plain number keys, where being readable is the whole condition.
    if (t.takes == nullptr) return true;
    // The count test keeps list keys out of the range branch. Their lo and hi are both 0, so
    // without it ChipID would accept 0 besides 2700 and 2710.
    bool in = t.count == 0 && value >= t.lo && value <= t.hi;
    // Exact comparison works because the listed numbers are whole and small enough for a double to
    // hold without rounding.
    for (int i = 0; i < t.count; i++) in = in || value == t.list[i];
    return in;
}

// The first word of a word key that names value, null for none.
const char* word_of(const CFG_TAKES& t, double value)
{
    // Two words may share a value, and the earlier one wins: KSF_CFG_PLAN_QLIM1 comes out as
    // "QLIM1", not "RFM_QLIM1". The order in K_PLAN therefore decides what is shown.
    for (int i = 0; i < t.count; i++)
        if (t.list[i] == value) return t.words[i];
    return nullptr;
}

// A word key's text: 1 with the value of the word it is (blanks around it
// aside, without regard to case), else 0.
int read_word(const CFG_TAKES& t, const char* text, double* value)
{
    const char* p = KRN_SkipBlanks(text);
    // The text is not ours to change, so trailing blanks are cut by shortening n. For " gsm26 " n
    // ends up as 5 and the third plan is found.
    size_t n = strlen(p);
    while (n > 0 && KRN_IsBlank(p[n - 1])) n--;
    for (int i = 0; i < t.count; i++) {
        // The lengths must agree first, because strncasecmp looks at n characters only: "GSM"
        // would pass for "GSM26", and an empty text would match the first word.
        if (strlen(t.words[i]) == n && strncasecmp(p, t.words[i], n) == 0) {
            *value = t.list[i];
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Judges a number that has already been read. A key without a row counts as unrestricted, and
// *takes is written just on refusal, so callers should set it beforehand if they read it either
// way.
int KSF_CfgKeyTakes(const char* key, double value, const char** takes)
{
    const CFG_DEFAULT* e = row_of(key);
    if (e == nullptr || in_takes(e->takes, value)) return 1;
    if (takes != nullptr) *takes = e->takes.takes;
    return 0;
}

int KSF_CfgKeyKind(const char* key)
{
    const CFG_DEFAULT* e = row_of(key);
    // An unknown key counts as text, the kind that is not checked.
    return e != nullptr ? e->takes.kind : KSF_CFG_KIND_TEXT;
}

const char* KSF_CfgKeyTakesText(const char* key)
{
    const CFG_DEFAULT* e = row_of(key);
    if (e == nullptr) return nullptr;
    // The key's own wording goes first because it is the narrower one: TcxoPpb gives "0 to 6000",
    // while SetSystemTimeOffset has no limits and gets the general integer text.
    if (e->takes.takes != nullptr) return e->takes.takes;
    switch (e->takes.kind) {
    case KSF_CFG_KIND_INTEGER: case KSF_CFG_KIND_UNSIGNED: return KSF_CFG_TAKES_INTEGER;
    case KSF_CFG_KIND_DECIMAL: return KSF_CFG_TAKES_DECIMAL;
    case KSF_CFG_KIND_ONOFF: return KSF_CFG_TAKES_ONOFF;
    case KSF_CFG_KIND_RATES: return KSF_CFG_TAKES_RATES;
    // Text keys end here: they have nothing to name, and the caller gets null.
    default: return nullptr;
    }
}

// Answers 1 just for keys with a continuous range. On 0 the two outputs stay as they were, which
// is the case for unknown keys, keys without limits and lists such as ChipID. For the pinning
// thresholds *hi is HUGE_VAL.
int KSF_CfgKeyRange(const char* key, double* lo, double* hi)
{
    const CFG_DEFAULT* e = row_of(key);
    if (e == nullptr || e->takes.takes == nullptr || e->takes.count != 0) return 0;
    *lo = e->takes.lo;
    *hi = e->takes.hi;
    return 1;
}

// Writes a number the way the key's row suggests, cut to size by snprintf if the buffer is short.
// The order of the tests matters, since a key can meet several of them.
void KSF_CfgShowValue(const char* key, double value, char* buf, size_t size)
{
    const CFG_DEFAULT* e = row_of(key);
    // A key without a row is shown as a plain decimal number.
    int kind = e != nullptr ? e->takes.kind : KSF_CFG_KIND_DECIMAL;
    // A value that belongs to none of the words leaves this null, and the number itself is printed
    // by the last branch.
    const char* word = e != nullptr && kind == KSF_CFG_KIND_WORD ? word_of(e->takes, value) : nullptr;
    // The DEF_FLOAT test must stay ahead of the decimal one: PinningPositionThreshold meets both,
    // and 50 is to appear as "50.0", not "50". The hexadecimal branch converts through int64_t
    // because turning a negative double straight into an unsigned type is undefined.
    if (word != nullptr)
        snprintf(buf, size, "%s", word);
    else if (e != nullptr && (e->takes.flags & KT_HEX) != 0)
        snprintf(buf, size, "0x%" PRIX32, uint32_t(int64_t(value)));
    else if (e != nullptr && e->kind == DEF_FLOAT)
        snprintf(buf, size, "%.1f", value);
    else if (kind == KSF_CFG_KIND_DECIMAL)
        snprintf(buf, size, "%g", value);
    else if (kind == KSF_CFG_KIND_ONOFF)
        snprintf(buf, size, "%d", value != 0 ? 1 : 0);
    else
        snprintf(buf, size, "%lld", (long long)value);
}

// Reads exactly four comma-separated numbers, with blanks allowed before the first and after the
// last. It returns 1 for a well-formed list and 0 otherwise, null included.
int KSF_CfgReadRates(const char* text, uint32_t out[4])
{
    if (text == nullptr) return 0;
    const char* p = KRN_SkipBlanks(text);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // The scan stops at the first character that is no digit, so anything but a comma
            // between two numbers ends up here.
            if (*p != ',') return 0;
            ++p;
        }
        KRN_DIGITS d = KRN_ScanDigits(p, 10);
        // The upper limit is that of uint32_t: 4294967295 passes, 4294967296 does not. The first
        // and the last number need digits, while the middle two may be left empty, so "5,,,5" is
        // taken and ",1,1,1" is refused.
        if (d.over || d.value > 0xFFFFFFFFu || (d.count == 0 && (i == 0 || i == 3))) return 0;
        // Stored as the scan goes on, so a refusal at a later number leaves out partly filled.
        // KSF_CfgUsedText therefore overwrites all four in that case.
        out[i] = uint32_t(d.value);
        p = d.end;
    }
    // Anything left over refuses the list, such as a fifth number in "1,1,1,1,1".
    return *KRN_SkipBlanks(p) == '\0';
}

namespace {

// A value text read as the key's readers read it: 1 taken (*value set for
// a number or an on/off value), 0 not. A text with a line break is no
// value of a kind (no file holds it).
int read_kind(const CFG_DEFAULT* e, const char* text, double* value)
{
    int kind = e != nullptr ? e->takes.kind : KSF_CFG_KIND_TEXT;
    // Stands before the null test, so a text key, or a key without a row, takes even a null text.
    // *value is left alone.
    if (kind == KSF_CFG_KIND_TEXT) return 1;
    if (text == nullptr || strpbrk(text, "\r\n") != nullptr) return 0;
    int32_t i;
    uint32_t u;
    double d;
    int16_t b;
    uint32_t rates[4];
    // The number readers set *value before the limits are checked, so it may hold a refused number
    // when 0 is returned. The callers pass a local variable for that reason.
    switch (kind) {
    case KSF_CFG_KIND_INTEGER: if (!ini_read_int32(text, &i)) return 0; *value = i; break;
    case KSF_CFG_KIND_UNSIGNED: if (!ini_read_uint32(text, &u)) return 0; *value = u; break;
    case KSF_CFG_KIND_DECIMAL: if (!ini_read_double(text, &d)) return 0; *value = d; break;
    case KSF_CFG_KIND_ONOFF: if (!ini_read_onoff(text, &b)) return 0; *value = b; break;
    // Four rates do not fit one double, so *value is not set and KSF_CfgCheckValue reports the 0
    // it started with.
    case KSF_CFG_KIND_RATES: return KSF_CfgReadRates(text, rates);
    // A word that matches brings its value from the list, so the limit check below would add
    // nothing.
    case KSF_CFG_KIND_WORD: return read_word(e->takes, text, value);
    default: return 1;
    }
    // Readable is not enough: "6001" is a good integer but is refused for TcxoPpb, which ends at
    // 6000.
    return in_takes(e->takes, *value) ? 1 : 0;
}

// A pinning update time-out of 0 while a threshold of its mode is set (as
// the store reads them) is refused.
bool pin_zero_refused(const CFG_DEFAULT* e, double value)
{
    // Time-outs other than 0 have passed the range check already and need no look at the
    // thresholds.
    if (e == nullptr || (e->takes.flags & KT_PIN) == 0 || value != 0) return false;
    bool ped = (e->takes.flags & KT_PED) != 0;
    // Both start at 0, so a threshold that cannot be read counts as not set.
    double pos = 0, vel = 0;
    // Reads what is in effect, stored value or default. With the defaults 50.0 and 1.0 a time-out
    // of 0 is refused; the pedestrian defaults are both 0.0, so there it is allowed.
    // KSF_CfgReadUsed does not come back to this function, so there is no recursion.
    KSF_CfgReadUsed(ped ? "Kavex:PinningPositionThresholdPed" : "Kavex:PinningPositionThreshold", &pos);
    KSF_CfgReadUsed(ped ? "Kavex:PinningVelocityThresholdPed" : "Kavex:PinningVelocityThreshold", &vel);
    return pos != 0 || vel != 0;
}

}  // namespace

// Has three results: -1 when the key is not checked (text, or no row), 0 for a refusal with the
// accepted values in *takes, and 1 with the number in *value. A caller that treats the result as
// true or false would mix up the first and the last. Both pointers may be null.
int KSF_CfgCheckValue(const char* key, const char* text, double* value, const char** takes)
{
    const CFG_DEFAULT* e = row_of(key);
    double v = 0;
    if (e == nullptr || e->takes.kind == KSF_CFG_KIND_TEXT) return -1;
    int r = read_kind(e, text, &v);
    // Needs the number, so it follows a successful read.
    if (r && pin_zero_refused(e, v)) {
        // A wording of its own, because the key's "0 to 65535" would name the refused 0 as
        // acceptable.
        if (takes != nullptr) *takes = KSF_CFG_TAKES_PIN_TIMEOUT;
        return 0;
    }
    if (!r) {
        if (takes != nullptr) *takes = KSF_CfgKeyTakesText(key);
        return 0;
    }
    if (value != nullptr) *value = v;
    return 1;
}

// Gives the number in effect for a key. Storing "7000" for TcxoPpb by hand yields 500: the stored
// text is out of range, so the default is read instead. For a text key the number means nothing,
// as read_kind does not parse it.
int KSF_CfgReadUsed(const char* key, double* value)
{
    const CFG_DEFAULT* e = row_of(key);
    if (e == nullptr) return 0;
    char text[256];
    // Kept apart from *value, which is written just on success, since a refused stored text can
    // leave its number in v.
    double v = 0;
    if (KSF_CfgGetStringCopy(key, text, sizeof text) != nullptr && read_kind(e, text, &v)) {
        *value = v;
        return 1;
    }
    // The default passes through the same reader, so a default outside its own limits would not be
    // used either. Rows without a default, such as AlgorithmRaimModePed, fail here and give 0 when
    // nothing usable is stored.
    if (KSF_CfgDefaultCopy(key, text, sizeof text) && read_kind(e, text, &v)) {
        *value = v;
        return 1;
    }
    return 0;
}

// The text form of KSF_CfgReadUsed, for telling which value stays in force after a refusal. It
// returns 0 for text keys, unknown keys and keys with neither a usable stored value nor a default.
int KSF_CfgUsedText(const char* key, char* buf, size_t size)
{
    if (buf == nullptr || size == 0) return 0;
    // Set before the first test of the key, so that a caller who ignores a result of 0 still has a
    // terminated string.
    buf[0] = '\0';
    const CFG_DEFAULT* e = row_of(key);
    if (e == nullptr || e->takes.kind == KSF_CFG_KIND_TEXT) return 0;
    // Rate lists are handled apart, because KSF_CfgReadUsed can hand over a single number only.
    if (e->takes.kind == KSF_CFG_KIND_RATES) {
        // The rates a refused list falls back to.
        char text[256];
        uint32_t r[4];
        if (KSF_CfgGetStringCopy(key, text, sizeof text) == nullptr || !KSF_CfgReadRates(text, r))
            r[0] = r[1] = r[2] = r[3] = 1;
        snprintf(buf, size, "%" PRIu32 ",%" PRIu32 ",%" PRIu32 ",%" PRIu32, r[0], r[1], r[2], r[3]);
        return 1;
    }
    double v;
    if (!KSF_CfgReadUsed(key, &v)) return 0;
    KSF_CfgShowValue(key, v, buf, size);
    return 1;
}

// Prints the default straight into the caller's buffer, which spares KSF_CfgReadUsed the strings
// made by KSF_CfgMakeStringI and KSF_CfgMakeStringF.
int KSF_CfgDefaultCopy(const char* key, char* buf, size_t size)
{
    if (buf == nullptr || size == 0) return 0;
    const CFG_DEFAULT* e = row_of(key);
    if (e == nullptr) return 0;
    // Remains negative for DEF_NONE, so a key without a default reports 0 like an unknown one.
    int n = -1;
    switch (e->kind) {
    case DEF_DEC: n = snprintf(buf, size, "%" PRId32, int32_t(e->number)); break;
    // The cast keeps the low 32 bits: the default of DebugLogTraceLevel comes out as 0xF0000000.
    case DEF_HEX: n = snprintf(buf, size, "0x%" PRIX32, uint32_t(e->number)); break;
    case DEF_FLOAT: n = snprintf(buf, size, "%.1f", e->real); break;
    case DEF_TEXT: n = snprintf(buf, size, "%s", e->text); break;
    case DEF_NONE: break;
    }
    // snprintf returns the length without the terminator, so n equal to size already means a cut
    // text. "0xF0000000" has 10 characters and needs a buffer of 11. On 0 the buffer may hold the
    // shortened text, which must not be used.
    return n >= 0 && size_t(n) < size ? 1 : 0;
}

// Makes sure the "Kavex" entry is there and then offers each row that has a default to the store.
// Rows of kind DEF_NONE are left out, so such a key is in the store only if something else put it
// there.
void KSF_CfgSetDefaults(void)
{
    // Comes first because the names of all rows begin with "Kavex:".
    if (KSF_CfgFindKey("Kavex") == 0) KSF_CfgSetString("Kavex", nullptr);
    CDK_CfgPreSetDefaults();
    for (const CFG_DEFAULT& e : s_defaults)
        if (e.kind != DEF_NONE) KSF_CfgFindAndAdd(e.comment, e.key, default_text(e));
    CDK_CfgPostSetDefaults();
}

const char* KSF_CfgDefaultText(const char* key)
{
    const CFG_DEFAULT* e = row_of(key);
    // Null has two meanings here, an unknown key or a key without a default; KSF_CfgKeyKind does
    // not separate them for text keys either.
    return e != nullptr ? default_text(*e) : nullptr;
}
