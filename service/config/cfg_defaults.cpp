// Configuration keys with their defaults and comment blocks.
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ksf_cfg.h"

namespace {

#define ERASE_NOTE "(when changing this setting, set EraseFlashOnce and EraseNvRamOnce to 1)"

enum DefKind { DEF_TEXT, DEF_DEC, DEF_HEX, DEF_FLOAT };

struct CFG_DEFAULT {
    const char* key;      // full name
    DefKind kind;
    const char* text;     // DEF_TEXT
    int64_t number;       // DEF_DEC, DEF_HEX (as 32 bits)
    double real;          // DEF_FLOAT
    const char* comment;
};

#define T(k, v, c) {"Kavex:" k, DEF_TEXT, v, 0, 0.0, c}
#define D(k, v, c) {"Kavex:" k, DEF_DEC, nullptr, v, 0.0, c}
#define H(k, v, c) {"Kavex:" k, DEF_HEX, nullptr, v, 0.0, c}
#define F(k, v, c) {"Kavex:" k, DEF_FLOAT, nullptr, 0, v, c}

const CFG_DEFAULT s_defaults[] = {
    H("AlgorithmAllow2Dstart", 0x0,
      "; Allow 2D Fix Start bit flags " ERASE_NOTE "\n"
      ";   0=disable 2D fix,\n"
      ";   1=enable 2D in cold start,\n"
      ";   2=enable 2D fix in all but cold start,\n"
      ";   4=enable 2D in reacquisition\n"
      "; The different flags might be combined into a single value.\n"
      "; For example, AlgorithmAllow2Dstart=0x5 enables 2D fix in cold start and reacquisition.\n"
      "; 0 to 7; outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmAltitudeAidingValue", 100,
      "; Altitude used for altitude aiding, in metres above the geoid, 0 to 20000\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmAntennaDelay", 0,
      "; Antenna cable delay in nanoseconds, -500 to 500\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmMinHardElevation", 2,
      "; Hard elevation mask in degrees, 0 to 45\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmMinSoftElevation", 5,
      "; Soft elevation mask in degrees, 0 to 45\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmNavigationMode", 1,
      "; Navigation mode: 0=pedestrian, 1=vehicle\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    H("AlgorithmPostFilter", 0x1F,
      "; Post-filter bit flags: 0x01=position, 0x02=velocity, 0x04=altitude, 0x08=clock, 0x10=heading\n"
      "; 0 to 0x1F; outside that range or not a number: refused, the default used and the log says so"),
    H("AlgorithmPostFilterPed", 0x1F,
      "; Post-filter bit flags in pedestrian mode: 0x01=position, 0x02=velocity, 0x04=altitude, 0x08=clock, 0x10=heading\n"
      "; 0 to 0x1F; outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmPrefilter", 1,
      "; Pre-filter: 0=none, 1=carrier smoothing\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmPrefilterPed", 1,
      "; Pre-filter in pedestrian mode: 0=none, 1=carrier smoothing\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    H("AlgorithmRaimMode", 0xFFF,
      "; RAIM control bit flags"),
    D("AlgorithmSbas", 1,
      "; SBAS corrections: 0=off, 1=on\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmSbasPed", 1,
      "; SBAS corrections in pedestrian mode: 0=off, 1=on\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AlgorithmTrackerDutyCycling", 0,
      "; Tracker duty cycling: 0=off, 1=on\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("AutoSleepPort", 0,
      "; Put navigation to sleep when the last open client port closes: 0=disabled, 1=enabled"),
    D("AutoStart", 1,
      "; Start navigation when the service starts automatically: 0=disabled, 1=enabled"),
    D("AutoStartPort", 0,
      "; Start or wake navigation when a client port is opened: 0=disabled, 1=enabled"),
    D("AutoStartService", 1,
      "; Start the service when the daemon starts: 0=disabled, 1=enabled"),
    D("AutoStartServiceDelay", 0,
      "; Delay of the automatic service start in milliseconds (not used by this daemon)"),
    D("AutoStopPort", 0,
      "; Stop navigation when the last open client port closes: 0=disabled, 1=enabled"),
    D("ChipID", 2700,
      "; GPS chip ID\n"
      "; 2700 = CV2700, 2710 = CV2710"),
    H("CplOptions", 0xFFFFFFFF,
      "; Feature bits of the configuration tool (tabs and items, bits 0 to 22; not used by this daemon)"),
    T("DebugLogPath", "Kavex.log",
      "; Path of the application log file"),
    H("DebugLogTraceLevel", 0xF0000000,
      "; Trace level bit mask of the engine"),
    D("DelaysBetweenLodDownload", 150,
      "; Delay between the loader programs of the CV2700 in milliseconds"),
    T("DRspeedDecay", "0.95",
      "; Dead-reckoning horizontal speed decay factor, 0.0 to 1.0\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    T("DRspeedLimit", "0.0",
      "; Dead-reckoning speed threshold in metres per second"),
    D("DRtimeLimitHigh", 4,
      "; Dead-reckoning time limit in seconds above DRspeedLimit"),
    D("DRtimeLimitLow", 10,
      "; Dead-reckoning time limit in seconds at or below DRspeedLimit"),
    T("EEFileFullName", "/etc/ephem",
      "; Extended ephemeris file"),
    D("EraseFlashOnce", 1,
      "; Erase the engine's flash storage before next Kavex start, automatically disabled after erasure\n"
      "; (the stored engine settings are written from their keys then; a stored setting that fails its\n"
      "; check is replaced at start by its key's value, or its default, and the log says so)\n"
      "; 0=disabled, 1=enabled"),
    D("EraseNvRamOnce", 1,
      "; Erase Device NVRAM Storage before next Kavex start, automatically disabled after erasure\n"
      "; 0=disabled, 1=enabled"),
    D("Esp", 3,
      "; Ephemeris self-prediction: 0=off, otherwise the number of days a prediction stays valid"),
    D("EspPriority", 19,
      "; Native priority of the ephemeris prediction thread"),
    D("FactoryTestMode", 0,
      "; Factory test mode: 0=normal operation, 1=factory test\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("FactoryTestUtestPrn", 1,
      "; Satellite number searched in factory test"),
    D("FirstFixOptReacqMode", 3,
      "; First fix optimisation on reacquisition: 1=shortest time to fix, 2=smallest position error, 3=balanced\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("FirstFixOptStartMode", 3,
      "; First fix optimisation at start: 1=shortest time to fix, 2=smallest position error, 3=balanced\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("ForceStartNavTimeDelay", 0,
      "; Seconds after a stop after which navigation is started again; 0=off"),
    D("ForceStartNavTimeLimit", 0,
      "; Seconds for which navigation keeps running after a stop request; 0=off"),
    D("ForceStoreLGF", 0,
      "; Store the last good fix on the first fix: 0=disabled, 1=enabled"),
    D("FrefOutEnable", 0,
      "; Reference frequency output on a chip GPIO: 0=disabled, 1=enabled"),
    D("GetSystemTime", 0,
      "; Use the host's clock to assist the first fix: 0=disabled, 1=enabled"),
    D("GetSystemTime", 0,
      "; Use the host's clock to assist the first fix: 0=disabled, 1=enabled"),
    D("GetSystemTimeRate", 0,
      "; Seconds that must pass between two readings of the host clock; 0=any time"),
    T("GmlImagePath", "Kavex.img",
      "; Firmware image file of the GPS chip"),
    D("GpsCtrlGpio1", 0,
      "; Role of control line GPIO1: 0=unused, 1=reset, 2=power"),
    D("GpsCtrlGpio1ControlMethod", 0,
      "; Method by which GPIO1 is driven"),
    T("GpsCtrlGpio1DevName", " ",
      "; Device path for GPIO1 (at most 67 characters)"),
    D("GpsCtrlGpio1Polarity", 0,
      "; GPIO1 polarity: 0=active low, 1=active high"),
    D("GpsCtrlGpio2", 0,
      "; Role of control line GPIO2: 0=unused, 1=reset, 2=power"),
    D("GpsCtrlGpio2ControlMethod", 0,
      "; Method by which GPIO2 is driven"),
    T("GpsCtrlGpio2DevName", " ",
      "; Device path for GPIO2 (at most 67 characters)"),
    D("GpsCtrlGpio2Polarity", 0,
      "; GPIO2 polarity: 0=active low, 1=active high"),
    D("GpsProcAutoSleepTimer", 5,
      "; Seconds of host suspension after which the receiver sleeps, 0 to 65535; 0=off\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("HdopThreshold", 30,
      "; A first fix with a larger HDOP counts as invalid\n"
      ";   " ERASE_NOTE),
    D("HideLGFtime", 0,
      "; Do not report the last good fix's time with an invalid fix: 0=report, 1=hide"),
    D("InternalLNAEnable", 1,
      "; Internal low-noise amplifier: 0=off, 1=on"),
    D("IntervalNavigationControlFlags", 0,
      "; Interval navigation bit flags: 0x1=UTC synchronisation (0 or 1)\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   (when changing interval navigation settings, set EraseFlashOnce to 1)"),
    D("IntervalNavigationFixTime", 0,
      "; Seconds to keep navigating after the first fix in interval navigation, 0 to 600\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("IntervalNavigationSleepTime", 0,
      "; Sleep time of interval navigation in seconds, 0 to 604800; 0 disables interval navigation\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("IntervalNavigationWaitTime", 0,
      "; Longest wait for the first fix in interval navigation, in seconds"),
    D("LNAConfig", 1,
      "; Low-noise amplifier: 1=internal, 2=external\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    T("LogFolder", "LogFolder",
      "; Folder of the NMEA and protocol log files"),
    D("LogNmea", 0,
      "; Log NMEA output to files: 0=disabled, 1=enabled"),
    D("LogNmeaSplit", 0,
      "; Start a new NMEA log file every this many minutes; 0=only when navigation starts"),
    D("LogQbp", 0,
      "; Log the bus messages to the protocol log file: 0=disabled, 1=enabled"),
    D("LogQbpSplit", 0,
      "; Start a new protocol log file every this many minutes; 0=only when navigation starts"),
    D("MinSignalCN0", 7,
      "; Minimum signal C/N0, 0 to 60\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    D("MinSignalCN0Ped", 7,
      "; Minimum signal C/N0 in pedestrian mode, 0 to 60\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    T("NmeaComPort1Name", "/dev/ptya0",
      "; Device of the NMEA host port; empty for none"),
    D("NmeaComPort1Speed", 9600,
      "; Speed of the NMEA host port: 4800, 9600, 14400, 19200, 28800, 38400, 56700, 115200, 230400, 460800 or 921600\n"
      "; (57600 too); any other speed, or not a number: refused, the default used and the log says so"),
    T("NmeaNamedPipeIn1Name", "",
      "; Named pipe for injected NMEA commands (inbound); empty for none"),
    T("NmeaNamedPipeOut1Name", "",
      "; Named pipe for NMEA output (outbound); empty for none"),
    H("NmeaOutputMask", 0x1D,
      "; NMEA message type output bit mask\n"
      "; 0x01=GGA, 0x02=GLL, 0x04=GSA, 0x08=GSV, 0x10=RMC, 0x20=VTG, 0x40=ZDA, 0x80=DTM, 0x100=FOM, 0x200=QUAL, 0x400=CLKOFFSET, 0x800=SDB, 0x1000=AGC, \n"
      "; 0 to 0x1FFF (outside, or not a number: refused, the default used, logged); sentences the port's speed\n"
      "; cannot carry are left out, the $PQLM reports first, GGA, RMC and GSA last (AGC at 9600 baud\n"
      "; for 0x1FFF), and the log names them\n"
      ";   " ERASE_NOTE),
    T("NmeaOutputRate", "1,1,1,1",
      "; Output period in seconds of GGA, GSA, GSV and RMC, comma-separated; 0 disables the sentence\n"
      "; each 0 to 4294967295 in decimal; a malformed setting or a larger number: all four are 1, logged"),
    D("NmeaOutputRateCommand", 0,
      "; Accept the NMEACFG command: 0=disabled, 1=enabled"),
    T("NmeaVirtualComPort1Name", "",
      "; Path of client pseudo-terminal 1; empty for none"),
    T("NmeaVirtualComPort2Name", "",
      "; Path of client pseudo-terminal 2; empty for none"),
    T("NmeaVirtualComPort3Name", "",
      "; Path of client pseudo-terminal 3; empty for none"),
    D("OnShutdownPowerOff", 0,
      "; Power the receiver off before the daemon shuts down: 0=disabled, 1=enabled"),
    D("OnShutdownReset", 0,
      "; Reset the receiver before the daemon shuts down: 0=disabled, 1=enabled"),
    D("OnShutdownSleep", 1,
      "; Put the receiver to sleep before navigation shuts down: 0=disabled, 1=enabled"),
    D("OnShutdownStop", 0,
      "; Stop the receiver before navigation shuts down: 0=disabled, 1=enabled"),
    D("KavexFlashFlushBlockSize", 2,
      "; Flash flush block size in kB: 1, 2, 4, 8, 16, 32 or 64\n"
      ";   any other value or not a number: refused, the default used and the log says so"),
    D("KavexFlashFlushInterval", 30,
      "; Flash flush interval in seconds, 1 to 32000; 0=write-through; -1 reserved\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    T("KavexFlashPath", "Kavex.fsh",
      "; Host file of the flash image"),
    T("KavexFlashPath2", "",
      "; Second copy of the flash image; empty: journaling off"),
    T("KavexMode", "AUTO",
      "; Kavex Mode (Frequency Plan) AUTO, QLIM1 or GSM26\n"
      ";   " ERASE_NOTE),
    T("KavexSys", "KavexSys.so",
      "; Navigation library of another platform build (not used by this daemon)"),
    D("PinningDeepModeDelay", 600,
      "; Seconds in position pinning before deep pinning\n"
      ";   " ERASE_NOTE),
    D("PinningDeepModeDelayPed", 0,
      "; Seconds in position pinning before deep pinning in pedestrian mode"),
    F("PinningPositionThreshold", 50.0,
      "; Position pinning threshold, 0 or more\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    F("PinningPositionThresholdPed", 0.0,
      "; Position pinning threshold in pedestrian mode, 0 or more\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("PinningPosUpdateTimeout", 120,
      "; Seconds after which the pinned position is updated; at least 1 while a threshold is set\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    D("PinningPosUpdateTimeoutPed", 1,
      "; Seconds after which the pinned position is updated in pedestrian mode; at least 1 while a threshold is set\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    F("PinningVelocityThreshold", 1.0,
      "; Velocity pinning threshold, 0 or more\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    F("PinningVelocityThresholdPed", 0.0,
      "; Velocity pinning threshold in pedestrian mode, 0 or more\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("ReceiverComPortBootSpeed", 115200,
      "; Line speed for the firmware download: 115200, 230400, 460800, 921600 or another speed"),
    D("ReceiverComPortDtr", 1,
      "; Role of the DTR line: 0=unused, 1=reset, 2=power"),
    D("ReceiverComPortDtrPolarity", 0,
      "; DTR polarity: 0=active low, 1=active high"),
    D("ReceiverComPortFlowCtrl", 0,
      "; Hardware flow control from the chip (on RTS): 0=off, 1=on"),
    T("ReceiverComPortName", "/dev/ttyS0",
      "; Serial device of the GPS chip"),
    D("ReceiverComPortRts", 0,
      "; Role of the RTS line: 0=unused, 1=reset, 2=power"),
    D("ReceiverComPortRtsPolarity", 1,
      "; RTS polarity: 0=active low, 1=active high"),
    D("ReceiverComPortSpeed", 115200,
      "; Line speed in operation: 115200, 230400, 460800 or 921600\n"
      ";   any other speed or not a number: refused, the default used and the log says so"),
    D("RtcUncertainty", 100,
      "; Real-time clock uncertainty in ppm\n"
      ";   " ERASE_NOTE),
    D("RTCCalibrationEnableStatus", 1,
      "; Real-time clock calibration: 0=off, 1=on"),
    D("RTCCalibrationInterval", 60,
      "; Real-time clock calibration interval in seconds"),
    D("SearchEngineDutyCycleEnabled", 0,
      "; Search engine duty cycling: 0=off, 1=on\n"
      ";   outside that range or not a number: refused, the default used and the log says so"),
    D("SetSystemTime", 0,
      "; Set the host clock from a valid fix: 0=disabled, 1=enabled"),
    D("SetSystemTimeOffset", 0,
      "; Offset in milliseconds added when the host clock is set"),
    D("SetSystemTimeRate", 0,
      "; Seconds that must pass between two settings of the host clock; 0=any time"),
    D("SetSystemTimeValid", 0,
      "; Milliseconds after a setting of the host clock before the time counts as valid; 0=at once"),
    D("TcxoAgingPpb", 1000,
      "; Oscillator ageing in ppb, 0 to 3000\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    D("TcxoPpb", 500,
      "; Oscillator accuracy in ppb (3000, 500 or another value), 0 to 6000\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    D("TimeoutTo2DReacq", 0,
      "; 3D to 2D fall-back time-out on reacquisition"),
    D("TimeoutTo2DStart", 0,
      "; 3D to 2D fall-back time-out at start-up"),
    D("UartWriteTotalTimeoutConstant", 0,
      "; Write time-out of another platform's serial driver (not used by this daemon)"),
    D("UraIndexLimit", -1,
      "; Exclude satellites whose URA index exceeds this limit, 0 to 15; -1=off\n"
      ";   outside that range or not a number: refused, the default used and the log says so\n"
      ";   " ERASE_NOTE),
    T("UserVersion", " ",
      "; The last 1 to 6 characters of the engine version text"),
    D("WatchDogRestartTimeout", 0,
      "; Stop and restart navigation when no NMEA was seen for this many seconds; 0=off"),
    D("WatchDogSleepTimeout", 0,
      "; Suspend navigation when NMEA was seen for at least this many seconds; 0=off"),
    D("WatchDogWakeupTimeout", 0,
      "; Wake navigation when no NMEA was seen for this many seconds; 0=off"),
};

#undef T
#undef D
#undef H
#undef F

}  // namespace

void CDK_CfgPreSetDefaults(void) {}

void CDK_CfgPostSetDefaults(void) {}

namespace {

// The value text the defaults write for an entry.
const char* default_text(const CFG_DEFAULT& e)
{
    switch (e.kind) {
    case DEF_DEC:
        return KSF_CfgMakeStringI("%" PRId32, int32_t(e.number));
    case DEF_HEX:
        // Printed through 32 bits so every host writes the same text.
        return KSF_CfgMakeStringI("0x%" PRIX32, int32_t(uint32_t(e.number)));
    case DEF_FLOAT:
        return KSF_CfgMakeStringF("%.1f", e.real);
    case DEF_TEXT:
        break;
    }
    return e.text;
}

}  // namespace

namespace {

// Keys whose meaning has a range or a list of values, as their comment
// blocks say. A list ends at its first 0 entry unless 0 is its first.
struct CFG_RANGE {
    const char* key;   // full name
    double lo, hi;     // the range, when list is empty
    double list[8];
    int count;         // entries of list; 0: the range
    const char* takes;
};

const CFG_RANGE s_ranges[] = {
    {"Kavex:ChipID", 0, 0, {2700, 2710}, 2, "2700 or 2710"},
    {"Kavex:DRspeedDecay", 0.0, 1.0, {}, 0, "0.0 to 1.0"},
    {"Kavex:FactoryTestMode", 0, 1, {}, 0, "0 or 1"},
    {"Kavex:FirstFixOptReacqMode", 1, 3, {}, 0, "1 to 3"},
    {"Kavex:FirstFixOptStartMode", 1, 3, {}, 0, "1 to 3"},
    {"Kavex:GpsCtrlGpio1", 0, 2, {}, 0, "0 to 2"},
    {"Kavex:GpsCtrlGpio1Polarity", 0, 1, {}, 0, "0 or 1"},
    {"Kavex:GpsCtrlGpio2", 0, 2, {}, 0, "0 to 2"},
    {"Kavex:GpsCtrlGpio2Polarity", 0, 1, {}, 0, "0 or 1"},
    {"Kavex:GpsProcAutoSleepTimer", 0, 65535, {}, 0, "0 to 65535"},
    {"Kavex:KavexFlashFlushBlockSize", 0, 0, {1, 2, 4, 8, 16, 32, 64}, 7, "1, 2, 4, 8, 16, 32 or 64"},
    {"Kavex:KavexFlashFlushInterval", -1, 32000, {}, 0, "-1 to 32000"},
    {"Kavex:LNAConfig", 1, 2, {}, 0, "1 or 2"},
    {"Kavex:ReceiverComPortDtr", 0, 2, {}, 0, "0 to 2"},
    {"Kavex:ReceiverComPortDtrPolarity", 0, 1, {}, 0, "0 or 1"},
    {"Kavex:ReceiverComPortRts", 0, 2, {}, 0, "0 to 2"},
    {"Kavex:ReceiverComPortRtsPolarity", 0, 1, {}, 0, "0 or 1"},
    {"Kavex:ReceiverComPortSpeed", 0, 0, {115200, 230400, 460800, 921600}, 4, "115200, 230400, 460800 or 921600"},
    {"Kavex:UraIndexLimit", -1, 15, {}, 0, "-1 to 15"},
};

}  // namespace

int KSF_CfgKeyTakes(const char* key, double value, const char** takes)
{
    if (key == nullptr) return 1;
    for (const CFG_RANGE& r : s_ranges) {
        if (strcasecmp(r.key, key) != 0) continue;
        bool in = r.count == 0 && value >= r.lo && value <= r.hi;
        for (int i = 0; i < r.count; i++) in = in || value == r.list[i];
        if (!in && takes != nullptr) *takes = r.takes;
        return in ? 1 : 0;
    }
    return 1;
}

int KSF_CfgDefaultCopy(const char* key, char* buf, size_t size)
{
    if (key == nullptr || buf == nullptr || size == 0) return 0;
    for (const CFG_DEFAULT& e : s_defaults) {
        if (strcasecmp(e.key, key) != 0) continue;
        int n = 0;
        switch (e.kind) {
        case DEF_DEC: n = snprintf(buf, size, "%" PRId32, int32_t(e.number)); break;
        case DEF_HEX: n = snprintf(buf, size, "0x%" PRIX32, uint32_t(e.number)); break;
        case DEF_FLOAT: n = snprintf(buf, size, "%.1f", e.real); break;
        case DEF_TEXT: n = snprintf(buf, size, "%s", e.text); break;
        }
        return n >= 0 && size_t(n) < size ? 1 : 0;
    }
    return 0;
}

void KSF_CfgSetDefaults(void)
{
    if (KSF_CfgFindKey("Kavex") == 0) KSF_CfgSetString("Kavex", nullptr);
    CDK_CfgPreSetDefaults();
    for (const CFG_DEFAULT& e : s_defaults) KSF_CfgFindAndAdd(e.comment, e.key, default_text(e));
    CDK_CfgPostSetDefaults();
}

const char* KSF_CfgDefaultText(const char* key)
{
    if (key == nullptr) return nullptr;
    for (const CFG_DEFAULT& e : s_defaults)
        if (strcasecmp(e.key, key) == 0) return default_text(e);
    return nullptr;
}
