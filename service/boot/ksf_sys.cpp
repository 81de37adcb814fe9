// GPS chip boot: settings, line, reset and detection.
#include "ksf_sys.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <termios.h>

#include "applog.h"
#include "frm_serial.h"
#include "frm_util.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "krn_clamp.h"
#include "ksf_cfg.h"

// Brings the GPS chip up from its settings: reads them into g_KSF_SysG, opens the serial line,
// resets the chip, finds out which kind answers and runs the matching download. KSF_SysBootGps
// drives this, _ksfsys_waitReset resets and detects, and auto_detect takes over when the
// configured chip does not answer. The send, read and sleep helpers also serve the two boot
// routines. Loops and long waits ask _ksfsys_cancelled, so a stop request or a hung-up line can
// end the boot early. hGpsPort is the open line, with 0 for none.
KSF_SYS_CONTROL g_KSF_SysG = {};
// Optional hook whose nonzero return stops the boot at the next check. While it is null,
// _ksfsys_sleep does not look for a hang-up during its wait.
int (*g_KSF_SysBootCancel)(void) = nullptr;

static int s_hangUpSaid;   // in this boot

// Polls without waiting and without requested events, as poll reports POLLHUP unasked. With no
// line it returns 0, so it has to be called before hGpsPort is cleared. The first hang-up seen in
// a boot is logged here; s_hangUpSaid keeps later calls quiet.
int _ksfsys_lineHungUp(void)
{
    int fd = __atomic_load_n(&g_KSF_SysG.hGpsPort, __ATOMIC_ACQUIRE);
    struct pollfd p = {fd, 0, 0};
    if (fd <= 0 || poll(&p, 1, 0) != 1 || !(p.revents & POLLHUP)) return 0;
    if (!s_hangUpSaid)
        KSF_LogMsgF("ERROR: the GPS chip line %s hung up during the boot\n", g_KSF_SysG.szGpsPort);
    s_hangUpSaid = 1;
    return 1;
}

// A hung-up line counts as a cancel, which ends the retry loops instead of letting them use up
// their tries on a dead line.
int _ksfsys_cancelled(void)
{
    return (g_KSF_SysBootCancel != nullptr && g_KSF_SysBootCancel() != 0) || _ksfsys_lineHungUp();
}

// After a hang-up the message is dropped, since _ksfsys_lineHungUp logs the cause and the failures
// that follow from it would add nothing.
void _ksfsys_fail(const char *fmt, ...)
{
    if (_ksfsys_lineHungUp()) return;
    va_list ap;
    va_start(ap, fmt);
    KSF_LogMsgV(fmt, ap);
    va_end(ap);
}

// Sleeps in steps of at most 20 ms and checks for a cancel before each step and at the end; 50 ms
// becomes 20, 20 and 10. Returns -1 when cancelled. Without a hook it sleeps in one go and returns
// 0.
int _ksfsys_sleep(uint32_t ms)
{
    const uint32_t step = 20;
    if (g_KSF_SysBootCancel == nullptr) {
        FRM_Sleep(ms);
        return 0;
    }
    while (ms > 0) {
        if (_ksfsys_cancelled()) return -1;
        uint32_t n = ms < step ? ms : step;
        FRM_Sleep(n);
        ms -= n;
    }
    return _ksfsys_cancelled() ? -1 : 0;
}

// A cancel during the wait returns -1 without reaching tcdrain, which could block on a line that
// no longer takes output.
int16_t _ksfsys_drain(int fd)
{
    // The line's own drain: its wait, then the output written out.
    if (_ksfsys_sleep(5000) != 0) return -1;
    return (int16_t)tcdrain(fd);
}

// Hardware flow control from the chip, as the last boot read it.
static int s_flowCtrl = 0;
// The methods of GPIO1 and GPIO2, read with their roles.
static int16_t s_gpioMethod[2];

// Goes back to the defaults and drops the settings an earlier boot has read. The chip id 2710
// holds only until KSF_SysBootGps reads the ChipID key, whose own default is 2700.
void KSF_SysInitControl(void)
{
    s_flowCtrl = 0;
    s_gpioMethod[0] = s_gpioMethod[1] = 0;
    memset(&g_KSF_SysG, 0, sizeof g_KSF_SysG);
    g_KSF_SysG.dwBootSpeed = 115200;
    g_KSF_SysG.nChipId = 2710;
}

// Applies the defaults during static initialisation, so g_KSF_SysG has them before the first boot.
static struct KsfSysInit {
    KsfSysInit() { KSF_SysInitControl(); }
} s_init;

// Copies a configured string when it fits (shorter than size); 1 done.
static int copy_key(const char *key, char *out, uint32_t size)
{
    const char *v = KSF_CfgGetString(key);
    // A value of exactly size characters is refused, as its terminator would not fit. On a refusal
    // out keeps its old content.
    if (!v || strlen(v) >= size) return 0;
    memcpy(out, v, strlen(v) + 1);
    return 1;
}

// copy_key for a key the boot cannot go without: a missing key is said by
// missing, a value too long for out by its length and the limit.
static int need_key(const char *key, char *out, uint32_t size, const char *what, const char *missing)
{
    if (copy_key(key, out, size)) return 1;
    // copy_key returns 0 for a missing and for an overlong value alike, so the key is read again
    // to tell them apart.
    const char *v = KSF_CfgGetString(key);
    if (v != nullptr)
        KSF_LogMsgF("ERROR: %s configuration too long: %u characters, at most %u\n", what, (unsigned)strlen(v),
                    (unsigned)(size - 1));
    else
        KSF_LogMsg(missing);
    return 0;
}

// Returns the number of bytes sent, or -1 when the line stopped taking them. A short send is
// continued from where it ended, and pieces of at most 4096 keep the count within int16_t. The
// drain runs in both cases.
int32_t _ksfsys_sendLOD(const char *text)
{
    uint32_t len = (uint32_t)strlen(text);
    uint32_t done = 0;
    while (done < len) {
        uint32_t piece = len - done > 4096 ? 4096 : len - done;
        int16_t n = FRM_UartSend(g_KSF_SysG.hGpsPort, text + done, piece);
        if (n <= 0) break;
        done += (uint32_t)n;
    }
    _ksfsys_drain(g_KSF_SysG.hGpsPort);
    return done < len ? -1 : (int32_t)done;
}

// buffer needs room for maximum + 1 characters and comes back terminated in every case, so callers
// may test its first character whatever the result. 0 means a carriage return arrived, and it is
// stored too; -1 means a timeout, a cancel or a full buffer.
int _ksfsys_read_response_CV2700(char *buffer, uint32_t maximum)
{
    uint32_t stored = 0;
    int result = -1;
    // The number of rounds bounds the wait. For maximum 20 there are up to 81 reads with 50 ms
    // after each empty one, so silence costs about 4 seconds plus the reads themselves.
    for (uint32_t i = 0; i < 4 * maximum + 1 && !_ksfsys_cancelled(); i++) {
        if (stored >= maximum) {
            KRN_Trace("WARNING: Incomplete read of response (buffer too short)\n");
            break;
        }
        char c;
        int16_t n = FRM_UartRecv(g_KSF_SysG.hGpsPort, &c, 1);
        if (n == 1) {
            buffer[stored++] = c;
            if (c == '\r') {
                result = 0;
                break;
            }
        } else {
            _ksfsys_sleep(50);
        }
    }
    buffer[stored] = '\0';
    return result;
}

// Drives the pins that hold role to their active or inactive level. A serial pin and a GPIO pin
// can both hold it, and both are then driven; within each pair DTR comes before RTS and GPIO1
// before GPIO2. If no pin holds the role the result is -1.
int _KSF_SysGpsControl(int role, int active)
{
    KSF_SYS_CONTROL *g = &g_KSF_SysG;
    int result = -1;
    int on = active ? 1 : 0;
    const char *what = role == KSF_ROLE_POWER ? "power" : "reset";
    if (g->hGpsPort != 0 && (g->sDtrRole == role || g->sRtsRole == role)) {
        int dtr = g->sDtrRole == role;
        int high = (dtr ? g->sDtrPolarity : g->sRtsPolarity) == 1;
        // Polarity 1 means the pin is set when active; other values invert that. With polarity 0
        // and active 1, set is 0 and the line is cleared.
        int set = high ? on : !on;
        if (dtr)
            result = set ? FRM_UartSetDTR(g->hGpsPort) : FRM_UartClrDTR(g->hGpsPort);
        else
            result = set ? FRM_UartSetRTS(g->hGpsPort) : FRM_UartClrRTS(g->hGpsPort);
        if (result == -1)
            KRN_TraceF("ERROR: GPS Control (%s) failed %s %s\n", dtr ? "DTR" : "RTS",
                       on ? "set" : "clr", what);
    }
    if (g->sGpio1Role == role || g->sGpio2Role == role) {
        int one = g->sGpio1Role == role;
        int high = (one ? g->sGpio1Polarity : g->sGpio2Polarity) == 1;
        int16_t method = s_gpioMethod[one ? 0 : 1];
        // Same rule as for the serial pins: the level is 1 exactly when high and on agree.
        int16_t level = (int16_t)((high && on) || (!high && !on) ? 1 : 0);
        result = one ? FRM_SetGPIO1(g->szGpio1Dev, level, method)
                     : FRM_SetGPIO2(g->szGpio2Dev, level, method);
        if (result == -1)
            KRN_TraceF("ERROR: GPS Control (%s) failed set %s %s\n", one ? "GPIO1" : "GPIO2",
                       on ? "high" : "low", what);
    }
    return result;
}

// Returns 0 after a reset, 1 when no pin has the reset or power role, and -1 when a pin could not
// be driven. A reset pin is preferred, with power switched on first if that has a pin as well;
// with a power pin alone the chip is power-cycled.
int _ksfsys_generateReset(void)
{
    KSF_SYS_CONTROL *g = &g_KSF_SysG;
    int16_t roles[4] = {g->sDtrRole, g->sRtsRole, g->sGpio1Role, g->sGpio2Role};
    int reset = 0, power = 0;
    for (int i = 0; i < 4; i++) {
        if (roles[i] == KSF_ROLE_RESET) reset = 1;
        if (roles[i] == KSF_ROLE_POWER) power = 1;
    }
    if (!reset && !power) return 1;
    // RTS is cleared here only when it neither holds a role nor serves flow control.
    if (g->hGpsPort != 0 && g->sRtsRole == 0 && !s_flowCtrl)
        FRM_UartClrRTS(g->hGpsPort);
    if (reset) {
        if (power && _KSF_SysGpsControl(KSF_ROLE_POWER, 1) == -1) return -1;
        if (_KSF_SysGpsControl(KSF_ROLE_RESET, 1) == -1) return -1;
        // Reset is held for 200 ms in all, with the flush in between to drop what was buffered
        // before it. The sleep results are ignored, so a cancel shortens the hold but still
        // reaches the release below.
        _ksfsys_sleep(50);
        FRM_UartFlush(g->hGpsPort);
        _ksfsys_sleep(50);
        _ksfsys_sleep(100);
        if (_KSF_SysGpsControl(KSF_ROLE_RESET, 0) == -1) return -1;
        return 0;
    }
    if (_KSF_SysGpsControl(KSF_ROLE_POWER, 0) == -1) return -1;
    // Power stays off for 850 ms in all, unless a cancel cuts the waits short; it is switched on
    // again in that case too.
    _ksfsys_sleep(250);
    _ksfsys_sleep(50);
    FRM_UartFlush(g->hGpsPort);
    _ksfsys_sleep(50);
    _ksfsys_sleep(500);
    if (_KSF_SysGpsControl(KSF_ROLE_POWER, 1) == -1) return -1;
    return 0;
}

// Listens for the older chip's announcement: up to reads single-byte reads,
// each followed by the wait. Returns the byte that ended the listening, or -1.
static int listen_cv2700(int reads, uint32_t waitMs, int zeroEnds)
{
    for (int i = 0; i < reads && !_ksfsys_cancelled(); i++) {
        uint8_t b;
        int16_t n = FRM_UartRecv(g_KSF_SysG.hGpsPort, &b, 1);
        // The wait comes before the byte is judged, so even a hit costs one waitMs. Zero bytes are
        // passed over unless zeroEnds is set.
        _ksfsys_sleep(waitMs);
        if (n == 1 && (b != 0 || zeroEnds)) return b;
    }
    return -1;
}

static int set_speed_initial(uint32_t speed, const char *suffix)
{
    if (FRM_UartChangeSpeed(g_KSF_SysG.hGpsPort, speed) != 0) {
        _ksfsys_fail("ERROR: failed to change UART speed to initial boot baud rate (%d%s)\n",
                     (int)speed, suffix);
        return -1;
    }
    return 0;
}

// Tries three setups in turn, four times each, with a reset before every try. Two listen for the
// older chip's announcement; the third sends a US command and looks for a reply starting with 0.
// Returns the detected kind, or -1 after the last try or on a cancel.
static int auto_detect(void)
{
    KSF_SYS_CONTROL *g = &g_KSF_SysG;
    if (_ksfsys_cancelled()) return -1;
    KSF_LogMsg("INFO: Auto baseband/baudrate detection started\n");
    for (int n = 12; n >= 1; n--) {
        if (_ksfsys_cancelled()) return -1;
        static const uint32_t speeds[3] = {9600, 19200, 115200};
        static const uint32_t waits[3] = {250, 125, 50};
        static const int results[3] = {KSF_DETECT_CV2700, KSF_DETECT_CV2700_GSM26,
                                       KSF_DETECT_CV2710};
        // n runs 12, 11, 10 and so on, which gives k 0, 2, 1: first 9600, then 115200, then 19200,
        // and around again.
        int k = n % 3;
        set_speed_initial(speeds[k], " - Autobauding");
        _ksfsys_generateReset();
        if (k != 2) {
            int b = listen_cv2700(5, waits[k], 1);
            // Either byte identifies the older chip, and the speed it was heard at decides between
            // the two plans.
            if (b == 0x55 || b == 0xAA) return results[k];
        } else {
            set_speed_initial(115200, "");
            _ksfsys_sleep(200);
            char cmd[32];
            snprintf(cmd, sizeof cmd, "US %lu\n", (unsigned long)g->dwBootSpeed);
            _ksfsys_sendLOD(cmd);
            char reply[3];
            _ksfsys_read_response_CV2700(reply, 2);
            if (reply[0] == '0') {
                // The chip has accepted the new speed, so the line has to follow before anything
                // else is sent.
                if (FRM_UartChangeSpeed(g->hGpsPort, g->dwBootSpeed) != 0)
                    _ksfsys_fail("ERROR: failed to change UART speed to %d\n", (int)g->dwBootSpeed);
                return KSF_DETECT_CV2710;
            }
            _ksfsys_fail("ERROR: Auto Detect: CV271x command (\"US %lu\") failed (retval=%c)\n",
                         (unsigned long)g->dwBootSpeed, reply[0] ? reply[0] : ' ');
        }
        if (n > 1)
            KRN_Trace("_ksfsys_waitReset: Reset retrying (Auto detecting baud and baseband)...\n");
        else
            _ksfsys_fail("ERROR: Kavex boot auto detection failed\n");
    }
    return -1;
}

// Returns the detected kind or -1. The configured chip gets three tries at its own initial speed,
// and if none succeeds auto_detect tries all setups. gsm26 matters only for chip id 2700, where it
// selects 19200 instead of 9600. A chip id other than 2700 and 2710 goes straight to auto_detect.
int _ksfsys_waitReset(int gsm26)
{
    KSF_SYS_CONTROL *g = &g_KSF_SysG;
    KRN_Trace("INFO: Waiting for reset...\n");
    if (g->nChipId == 2700) {
        uint32_t speed = gsm26 ? 19200 : 9600;
        uint32_t waitMs = gsm26 ? 125 : 250;
        if (set_speed_initial(speed, "") != 0) return -1;
        for (int t = 0; t < 3; t++) {
            if (_ksfsys_cancelled()) return -1;
            int r = _ksfsys_generateReset();
            // Without a reset line the chip is taken to be there, in the plan
            // whose speed the line was set to.
            if (r == 1) return gsm26 ? KSF_DETECT_CV2700_GSM26 : KSF_DETECT_CV2700;
            if (r == -1) continue;
            // Up to 9 reads with 250 ms after each, or 125 ms at 19200. Zero bytes do not end this
            // listening, unlike in auto_detect.
            int b = listen_cv2700(9, waitMs, 0);
            if (b == 0x55 || b == 0xAA)
                return speed == 9600 ? KSF_DETECT_CV2700 : KSF_DETECT_CV2700_GSM26;
        }
        return auto_detect();
    }
    if (g->nChipId == 2710) {
        for (int t = 0; t < 3; t++) {
            if (_ksfsys_cancelled()) return -1;
            // Nonzero covers a failed reset as well as a missing reset line. The try goes on
            // either way, as a chip already in command mode can still answer.
            if (_ksfsys_generateReset() != 0 && !_ksfsys_lineHungUp()) {
                KSF_LogMsg("WARNING: reset control failure, check config\n");
                KSF_LogMsg("INFO: Attempting to detect CV271x\n");
            }
            set_speed_initial(115200, "");
            _ksfsys_sleep(300);
            // Drops bytes left from before the command, so that reply[0] belongs to the answer.
            FRM_UartFlush(g->hGpsPort);
            _ksfsys_sendLOD("UV\n");
            char reply[21];
            _ksfsys_read_response_CV2700(reply, 20);
            if (reply[0] == '0') {
                KSF_LogMsg("INFO: CV271x found\n");
                // The chip is told the new speed while both sides are still at 115200, and the
                // line changes only after its 0. At 115200 there is nothing to change.
                if (g->dwBootSpeed != 115200) {
                    FRM_UartFlush(g->hGpsPort);
                    char cmd[32];
                    snprintf(cmd, sizeof cmd, "US %lu\n", (unsigned long)g->dwBootSpeed);
                    _ksfsys_sendLOD(cmd);
                    char r2[3];
                    if (_ksfsys_read_response_CV2700(r2, 2) != 0 || r2[0] != '0') {
                        _ksfsys_fail("ERROR: CV271x Baud rate change failed\n");
                        return auto_detect();
                    }
                    if (FRM_UartChangeSpeed(g->hGpsPort, g->dwBootSpeed) != 0)
                        _ksfsys_fail("ERROR: failed to change UART speed to %d\n",
                                     (int)g->dwBootSpeed);
                }
                FRM_UartFlush(g->hGpsPort);
                return KSF_DETECT_CV2710;
            }
            _ksfsys_fail("ERROR: CV271x is not in command mode\n");
        }
        return auto_detect();
    }
    return auto_detect();
}

// A line lent by an earlier boot that the chip link never took (the engine
// did not start) belongs to nobody else: closed before a new boot, so a new
// line lent or a refused boot leaves no descriptor behind.
static void close_unclaimed_line(void)
{
    if (l_hUART1 <= 0) return;
    // hGpsPort is cleared before the close, so it no longer names this descriptor once it is gone.
    if (g_KSF_SysG.hGpsPort == l_hUART1) g_KSF_SysG.hGpsPort = 0;
    FRM_UartClose(l_hUART1);
    KRN_SetGmlPortHandle(-1);
}

// Returns 0 with the line left open and passed on through KRN_SetGmlPortHandle, or -1 with no line
// open. The settings are read before the port is opened, so a missing port name or image path ends
// the boot before the chip is touched.
int KSF_SysBootGps(void)
{
    KSF_SYS_CONTROL *g = &g_KSF_SysG;
    close_unclaimed_line();
    s_hangUpSaid = 0;
    if (!need_key("Kavex:ReceiverComPortName", g->szGpsPort, sizeof g->szGpsPort, "COM port name",
                  "ERROR: failed to obtain COM port name configuration\n"))
        return -1;
    g->dwRunSpeed = KRN_ClampU32(KSF_CfgGetDouble("Kavex:ReceiverComPortSpeed", 115200));
    g->dwBootSpeed = KRN_ClampU32(KSF_CfgGetDouble("Kavex:ReceiverComPortBootSpeed", 115200));
    g->sDtrRole = (int16_t)KSF_CfgGetInt32("Kavex:ReceiverComPortDtr", 1);
    g->sDtrPolarity = (int16_t)KSF_CfgGetInt32("Kavex:ReceiverComPortDtrPolarity", 0);
    g->sRtsRole = (int16_t)KSF_CfgGetInt32("Kavex:ReceiverComPortRts", 0);
    g->sRtsPolarity = (int16_t)KSF_CfgGetInt32("Kavex:ReceiverComPortRtsPolarity", 1);
    // Role, polarity and method are read only when there is a device name to drive. Without one
    // the role keeps its value, which is 0 after KSF_SysInitControl.
    if (copy_key("Kavex:GpsCtrlGpio1DevName", g->szGpio1Dev, sizeof g->szGpio1Dev)) {
        g->sGpio1Role = (int16_t)KSF_CfgGetInt32("Kavex:GpsCtrlGpio1", 0);
        g->sGpio1Polarity = (int16_t)KSF_CfgGetInt32("Kavex:GpsCtrlGpio1Polarity", 0);
        s_gpioMethod[0] = (int16_t)KSF_CfgGetInt32("Kavex:GpsCtrlGpio1ControlMethod", 0);
    }
    if (copy_key("Kavex:GpsCtrlGpio2DevName", g->szGpio2Dev, sizeof g->szGpio2Dev)) {
        g->sGpio2Role = (int16_t)KSF_CfgGetInt32("Kavex:GpsCtrlGpio2", 0);
        g->sGpio2Polarity = (int16_t)KSF_CfgGetInt32("Kavex:GpsCtrlGpio2Polarity", 0);
        s_gpioMethod[1] = (int16_t)KSF_CfgGetInt32("Kavex:GpsCtrlGpio2ControlMethod", 0);
    }
    if (!need_key("Kavex:GmlImagePath", g->szImagePath, sizeof g->szImagePath, "GML image pathname",
                  "ERROR: failed to obtain GML image pathname\n"))
        return -1;
    g->nChipId = KSF_CfgGetInt32("Kavex:ChipID", 2700);
    // The one reading of the plan that says a refused word; the image's
    // configuration word reads it again without a line.
    int32_t plan = KSF_CFG_PLAN_AUTO;
    if (KSF_CfgGetString("Kavex:KavexMode") == nullptr)
        KSF_LogMsgF("WARNING: failed to obtain Kavex mode from configuration file. "
                    "Setting to default %s\n", "AUTO");
    else
        plan = KSF_CfgGetWord("Kavex:KavexMode", KSF_CFG_PLAN_AUTO);
    // Only GSM26 makes an older chip start at 19200; AUTO and the other plans start at 9600.
    int gsm26 = plan == KSF_CFG_PLAN_GSM26;
    if (KSF_CfgGetString("Kavex:ReceiverComPortFlowCtrl") == nullptr)
        KSF_LogMsgF("WARNING: failed to obtain receiver COM port flow control key from "
                    "configuration file. Setting to default %s\n", "0");
    // Read once: the reset and the line's flow control follow the same value.
    s_flowCtrl = KSF_CfgGetBoolean("Kavex:ReceiverComPortFlowCtrl", 0) ? 1 : 0;
    // RTS cannot drive a pin and serve flow control at once. This must come before the reset,
    // where _ksfsys_generateReset uses s_flowCtrl to decide about RTS.
    if (g->sRtsRole != 0) {
        KSF_LogMsg("WARNING: RTS is already controlling POWER or RESET pin. "
                   "RTS flow control is disabled.\n");
        s_flowCtrl = 0;
    }
    KRN_SetGmlToHostFlowCtrl(s_flowCtrl);

    KRN_Trace("INFO: Openning the GML port\n");
    int fd = 0;
    // Up to five tries, 200 ms apart. A descriptor of 0 is not accepted, because 0 means no line
    // in hGpsPort.
    for (int left = 5; left >= 1 && !_ksfsys_cancelled(); left--) {
        if (FRM_UartOpen(&fd, g->szGpsPort, 100) == 0 && fd != 0) break;
        fd = 0;
        KRN_TraceF("ERROR: Failed to open port %s, retry count = %d\n", g->szGpsPort, left);
        _ksfsys_sleep(200);
    }
    if (fd == 0) return -1;
    // The release store pairs with the acquire load in _ksfsys_lineHungUp. From here on a hang-up
    // can be noticed.
    __atomic_store_n(&g->hGpsPort, fd, __ATOMIC_RELEASE);   // tested by other threads

    int detected = _ksfsys_waitReset(gsm26);
    int r = -1;
    // A cancel wins over a detected chip: r stays -1, no download starts, and the line is closed
    // below.
    if (_ksfsys_cancelled()) {
        if (!_ksfsys_lineHungUp())
            KRN_Trace("INFO: KSF_SysBootGps: boot abandoned, the service is stopping\n");
    } else if (detected == KSF_DETECT_CV2700 || detected == KSF_DETECT_CV2700_GSM26) {
        r = _ksfsys_boot_CV2700(detected == KSF_DETECT_CV2700_GSM26);
    } else if (detected == KSF_DETECT_CV2710) {
        r = _ksfsys_boot_CV2710();
    }
    if (r == 0) {
        KRN_SetGmlPortHandle(fd);
        return 0;
    }
    // Has to run before the close and before hGpsPort is cleared, as it needs the open line to
    // poll.
    _ksfsys_lineHungUp();   // a boot that failed on a line that hung up says so
    FRM_UartClose(fd);
    g->hGpsPort = 0;
    return -1;
}
