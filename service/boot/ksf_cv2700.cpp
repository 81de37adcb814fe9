// Older chip (CV2700): loader programs and raw image download.
//
// The loader programs are the chip maker's code, which this build does not
// carry: the texts below have the exact record layout, addresses and lengths
// of the real programs, with placeholder data words (a speed switcher's first
// two words name its speed and plan).
#include "ksf_sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "applog.h"
#include "frm_serial.h"
#include "frm_util.h"
#include "krn_trace.h"
#include "krn_upcalls.h"

// Builds the text programs a CV2700 takes before its image, and leads the chip through the
// download. Data words become hexadecimal digits, digits become records with a memory letter and
// an address, and a program is a run of records closed by a start line. _ksfsys_boot_CV2700 sends
// an optional eraser, the speed switcher and the boot loader in that order, then
// _ksfsys_downloadFile streams the raw image at the new speed. The line and the settings come from
// g_KSF_SysG, which must be filled in before the boot is called.
static void add_words(std::string &s, const uint16_t *words, int count)
{
    char hex[8];
    for (int i = 0; i < count; i++) {
        snprintf(hex, sizeof hex, "%04X", (unsigned)words[i]);
        s += hex;
    }
}

// The header line carries 8 address digits for X and 4 for any other letter, and each word adds 4
// digits, so 8 words give 32. Without lineFeed the next header follows straight on the last digit,
// as in the eraser.
static std::string record(char mem, uint32_t address, const uint16_t *words, int count,
                          bool lineFeed)
{
    char head[24];
    if (mem == 'X')
        snprintf(head, sizeof head, "_D X %08X\n", (unsigned)address);
    else
        snprintf(head, sizeof head, "_D Y %04X\n", (unsigned)(address & 0xFFFF));
    std::string s = head;
    add_words(s, words, count);
    if (lineFeed) s += "\n";
    return s;
}

static std::string start(uint32_t address)
{
    char t[24];
    snprintf(t, sizeof t, "_E %08X\n", (unsigned)address);
    return t;
}

const char *KSF_SysLodEraser(void)
{
    // Built on the first call and kept for the life of the program, so the returned pointer stays
    // valid and the caller must not free it.
    static const std::string text = [] {
        uint16_t w[8] = {};
        return record('X', 0x8400, w, 8, false) + record('Y', 0x8400, w, 8, false) + start(0x400);
    }();
    return text.c_str();
}

static std::string switcher(uint16_t speedCode, uint16_t plan)
{
    static const uint32_t xs[7] = {0x0000, 0x2000, 0x4000, 0x6000, 0x8000, 0x9000, 0xA000};
    static const uint32_t ys[3] = {0x0000, 0x2000, 0x3000};
    uint16_t ff = 0xFFFF;
    std::string s;
    // Each address in the two lists gets a record with the single word FFFF, ahead of the two
    // 21-word records at 8400.
    for (uint32_t a : xs) s += record('X', a, &ff, 1, true);
    for (uint32_t a : ys) s += record('Y', a, &ff, 1, true);
    uint16_t w[21] = {};
    w[0] = speedCode;
    w[1] = plan;
    s += record('X', 0x8400, w, 21, true);
    s += record('Y', 0x8400, w, 21, true);
    return s + start(0x400);
}

const char *KSF_SysLodSpeedSwitcher(uint32_t bootSpeed, int gsm26)
{
    // Index 0 to 3 is the speed with plan 0; adding 4 gives the same speed with plan 0x26.
    static const std::string texts[8] = {
        switcher(0x0115, 0), switcher(0x0230, 0), switcher(0x0460, 0), switcher(0x0921, 0),
        switcher(0x0115, 0x26), switcher(0x0230, 0x26), switcher(0x0460, 0x26),
        switcher(0x0921, 0x26),
    };
    // A speed other than the three named falls back to index 0. For 460800 with gsm26 set, k is 2
    // and the text is texts[6].
    int k = bootSpeed == 230400 ? 1 : bootSpeed == 460800 ? 2 : bootSpeed == 921600 ? 3 : 0;
    return texts[k + (gsm26 ? 4 : 0)].c_str();
}

const char *KSF_SysLodBootLoader(void)
{
    static const std::string text = [] {
        uint16_t w[224] = {};
        return record('X', 0x5F20, w, 224, true) + record('X', 0x7F20, w, 224, true) +
               start(0x4F20);
    }();
    return text.c_str();
}

int _ksfsys_downloadFile(const char *path)
{
    int line = g_KSF_SysG.hGpsPort;
    FILE *f = _ksfsys_openImage(path);
    if (!f) {
        // _ksfsys_openImage deals with EINVAL in its own log line, so only other errors are logged
        // here.
        if (errno != EINVAL) KSF_LogMsgF("ERROR: Fail to open image file %s\n", path);
        return -1;
    }
    int32_t len = FRM_FileLen(f);
    if (len < 0) len = 0;
    KRN_TraceF("INFO: Downloading image file %s (%lu bytes)\n", path, (unsigned long)len);
    static uint8_t buf[4096];
    int result = 0;
    int32_t sent = 0;
    while (sent < len) {
        if (_ksfsys_cancelled()) {
            result = -1;
            break;
        }
        // A piece is at most 4096 bytes, which keeps it within the int16_t that FRM_UartSend
        // returns. An image of 10000 bytes goes out as 4096, 4096 and 1808.
        uint32_t piece = (uint32_t)(len - sent) > sizeof buf ? (uint32_t)sizeof buf
                                                             : (uint32_t)(len - sent);
        if (fread(buf, 1, piece, f) != piece) {
            KRN_Trace("\n");
            KSF_LogMsgF("ERROR: Failed to read image file %s\n", path);
            result = -1;
            break;
        }
        int16_t n = FRM_UartSend(line, buf, piece);
        if (n < 0 || (uint32_t)n != piece) {
            KRN_Trace("\n");
            _ksfsys_fail("ERROR: Failed to wrte image file %s to UART\n", path);
            result = -1;
            break;
        }
        sent += (int32_t)piece;
        // The 64-bit product keeps sent * 100 from overflowing once more than about 21 MB have
        // gone out. The last piece prints 100% and ends the progress line.
        if (sent < len)
            KRN_TraceF("%3d%%", (int)((int64_t)sent * 100 / len));
        else
            KRN_Trace(" 100%\n");
        _ksfsys_drain(line);
    }
    fclose(f);
    if (result == 0)
        KRN_TraceF("INFO: Download complete of image file %s; %d bytes\n", path, (int)len);
    // This wait runs after a failure too, and a cancel during it turns a finished download into a
    // failed one.
    if (_ksfsys_sleep(10000) != 0) result = -1;
    return result;
}

int _ksfsys_boot_CV2700(int plan)
{
    KSF_SYS_CONTROL *g = &g_KSF_SysG;
    int erase = KSF_CfgGetBoolean("Kavex:EraseNvRamOnce", 0);
    uint32_t delay = KSF_CfgGetUnsignedInt32("Kavex:DelaysBetweenLodDownload", 150);
    KRN_TraceF("INFO: Delays between LOD download %d ms\n", (int)delay);
    KRN_Trace("INFO: downloading Kavex GML firmware(CV2700)\n");
    if (erase) {
        const char *t = KSF_SysLodEraser();
        _ksfsys_sendLOD(t);
        KRN_TraceF("INFO: Download complete of NVRAM eraser, %d bytes\n", (int)strlen(t));
        // A cancel during one of these waits ends the boot before the next program is sent.
        if (_ksfsys_sleep(delay) != 0) return -1;
    }
    const char *sw = KSF_SysLodSpeedSwitcher(g->dwBootSpeed, plan);
    _ksfsys_sendLOD(sw);
    KRN_TraceF("INFO: Download complete of speed switcher, %d bytes\n", (int)strlen(sw));
    if (_ksfsys_sleep(delay) != 0) return -1;
    // The switcher itself still travels at the old speed, so the line changes only after it was
    // sent and the delay has passed. The boot loader and the image then go out at dwBootSpeed.
    if (FRM_UartChangeSpeed(g->hGpsPort, g->dwBootSpeed) != 0) {
        KRN_TraceF("ERROR: Failed to change UART speed to %lu bps\n",
                   (unsigned long)g->dwBootSpeed);
        return -1;
    }
    const char *bl = KSF_SysLodBootLoader();
    _ksfsys_sendLOD(bl);
    KRN_TraceF("INFO: Download complete of boot loader, %d bytes\n", (int)strlen(bl));
    if (_ksfsys_sleep(delay) != 0) return -1;
    if (_ksfsys_downloadFile(g->szImagePath) == 0) {
        KRN_Trace("INFO: download completed successfully\n");
        return 0;
    }
    KRN_TraceF("ERROR: Failed to download GML image file %s\n", g->szImagePath);
    return -1;
}
