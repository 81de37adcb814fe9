// NMEA status parser (the service reads the engine's state from its own
// output) and the NMEA log files.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "applog.h"
#include "frm_util.h"
#include "regfile.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "svc_failonce.h"
#include "svc_internal.h"

// Reads the engine's own NMEA output to keep the service record up to date, and copies the same
// bytes to a log file when logging is on. KSF_SvcUpdateKavexStatus is the entry: it rolls the log
// when its time is up, writes the raw chunk, cuts it into sentences, splits them with breakMessage
// and stores fix state, satellites, signal level and chip details in g_KSF_Svc. The gsv_ counters
// carry a satellites-in-view group across sentences and calls. Logging needs _KSF_NmeaLogStart
// first, which opens the file.
int32_t gsv_n, gsv_cnt, gsv_svs, gsv_SNR_hi, gsv_SNR_lo, gsv_SNR_total;
char szNmeaLogFileName[4096];

namespace {
KSF_SVC_CONTROL &S = g_KSF_Svc;
FILE *_pFileNmea = nullptr;
// KRN_GetTime value in milliseconds at which the current log was opened, or 0 after a failed open.
// The split check measures the log's age from it.
uint32_t _dwLogStartTime = 0;
KSF_FAIL_ONCE s_nmeaWriteFail;  // a failing write, said once, its end once

// Appends the engine's output to the open log.
void nmea_log_write(const char *data, int length)
{
    // Cleared so that an old error is not reported for this write. If the write fails without
    // setting errno, EIO stands in for it.
    errno = 0;
    if (fwrite(data, 1, (size_t)length, _pFileNmea) == (size_t)length && fflush(_pFileNmea) == 0) {
        if (KSF_FailOnceEnded(&s_nmeaWriteFail))
            KSF_LogMsgF("INFO: NMEA log file %.200s is written again\n", szNmeaLogFileName);
        return;
    }
    int err = errno != 0 ? errno : EIO;
    // The log stays open after a failure, so the next chunk is tried again with a clean stream.
    clearerr(_pFileNmea);
    if (KSF_FailOnce(&s_nmeaWriteFail, err))
        KSF_LogMsgF("ERROR: cannot write NMEA log file %.160s: %.60s\n", szNmeaLogFileName, strerror(err));
}

void copy_field(char *dst, size_t size, const char *src)
{
    // Cuts the text to fit and always terminates it. The "%s" keeps a '%' in the received text
    // from being taken as a format.
    snprintf(dst, size, "%s", src);
}

// Whether the folder can take a new file: a probe file is made in it (only a
// new regular file or a regular file there, never through a link) and
// removed. probe: the probe's path; *err: why it could not be made.
int folder_ok(const char *folder, char *probe, size_t size, int *err)
{
    struct stat st;
    snprintf(probe, size, "%s/.probe", folder);
    *err = 0;
    // Makes one folder level only, so the parent must exist. *err stays 0 on this path, which
    // makes the caller print the plain message instead of naming what stands at the probe path.
    if (stat(folder, &st) != 0 && mkdir(folder, 0777) != 0) return 0;
    int fd = create_regular(probe, O_WRONLY, 0666);
    if (fd < 0) {
        *err = errno;
        return 0;
    }
    close(fd);
    remove(probe);
    return 1;
}

}  // namespace

// Splits line in place at ',' and '*' and returns the number of fields ended by a separator or a
// line end. "$GPGSA,A,3*05" with CR LF gives 4, the checksum being the last field. Without a line
// end the last piece is not counted: "$GPGSA,A" gives 1. At max fields the rest of the line is
// left unsplit.
int breakMessage(char *line, char **fields, int max)
{
    int n = 0;
    char *p = line;
    if (max <= 0) return 0;
    fields[n] = p;
    for (;; p++) {
        char ch = *p;
        if (ch == 0) return n;
        if (ch == '\r' || ch == '\n') {
            *p = 0;
            return n + 1;
        }
        if (ch == ',' || ch == '*') {
            *p = 0;
            n++;
            if (n >= max) return n;
            fields[n] = p + 1;
        }
    }
}

void KSF_SvcResetKavexStatus(void)
{
    // With gsv_cnt at 0 no later sentence can continue an old group; counting starts afresh with
    // sentence number 1.
    gsv_n = gsv_cnt = gsv_SNR_hi = gsv_SNR_lo = gsv_SNR_total = 0;
}

int _NmeaCloseLog(void)
{
    if (!_pFileNmea) return 0;
    int r = fclose(_pFileNmea);
    // Cleared whatever fclose returned, because the stream may not be used again even after a
    // failed close.
    _pFileNmea = nullptr;
    return r;
}

int _NmeaOpenLog(const char *path, const char *mode)
{
    _NmeaCloseLog();
    if (!path) path = "nmea.log";
    // A new regular file, or the regular file there: never through a link,
    // never a named pipe, a device or a folder.
    _pFileNmea = fopen_regular_mode(path, mode, 0666);
    // Kept at once, since the trace and log calls below may change errno.
    int err = errno;
    if (_pFileNmea) {
        _dwLogStartTime = KRN_GetTime();
        KRN_TraceF("INFO: _NmeaOpenLog: created NMEA log file %s\n", path);
        return 1;
    }
    if (err == EINVAL || err == ELOOP) {
        char buf[96];
        KSF_LogMsgF("ERROR: cannot create NMEA log file: %s: %s is there\n", path, file_kind_text(path, buf, sizeof buf));
    } else {
        KSF_LogMsgF("ERROR: cannot create NMEA log file: %s\n", path);
    }
    // _pFileNmea is null here, so neither the writes nor the split check do anything until logging
    // is started again.
    _dwLogStartTime = 0;
    return 0;
}

void _KSF_NmeaLogStop(void) { _NmeaCloseLog(); }

void _KSF_NmeaLogStart(void)
{
    // Closing comes before the checks, so a call with KSF_CFG_LOGNMEA cleared ends a running log.
    _NmeaCloseLog();
    if (!(S.cfgBits & KSF_CFG_LOGNMEA)) return;
    if (S.szLogFolder[0] == 0) {
        KSF_LogMsg("ERROR: _KSF_NmeaLogStart: no log folder specified, NMEA log cannot be created\n");
        return;
    }
    FRM_SYSTEM_TIME t;
    memset(&t, 0, sizeof t);
    FRM_GetSystemTime(&t);
    char probe[4200];
    int err;
    if (!folder_ok(S.szLogFolder, probe, sizeof probe, &err)) {
        if (err == EINVAL || err == ELOOP) {
            char buf[96];
            KSF_LogMsgF("ERROR: _KSF_NmeaLogStart: cannot access log folder %s: %s is at %s\n", S.szLogFolder,
                        file_kind_text(probe, buf, sizeof buf), probe);
        } else {
            KSF_LogMsgF("ERROR: _KSF_NmeaLogStart: cannot access log folder %s\n", S.szLogFolder);
        }
        return;
    }
    // Named by the time of the start: 5 March 2031, 07:08:09 gives 310305070809.nmea. Two starts
    // within one second get the same name.
    snprintf(szNmeaLogFileName, sizeof szNmeaLogFileName, "%s/%02d%02d%02d%02d%02d%02d.nmea",
             S.szLogFolder, (int)(t.wYear % 100), (int)t.wMonth, (int)t.wDay, (int)t.wHour,
             (int)t.wMinute, (int)t.wSecond);
    _NmeaOpenLog(szNmeaLogFileName, "w+b");
}

// Returns 1 if the chunk held a GSA, GSV, RMC or $PQLM,EPH sentence, else 0. The bytes are logged
// even if no complete sentence is among them.
int KSF_SvcUpdateKavexStatus(const char *data, int length)
{
    uint32_t now = KRN_GetTime();
    // Rolls one second early: with a split of 10 minutes, an age of 599000 ms gives 600000 / 60000
    // = 10. The unsigned difference survives a wrap of the clock. Rolling before the write puts
    // the whole chunk into the new file.
    if (_pFileNmea && S.dwNmeaLogSplit != 0 &&
        (uint32_t)(now + 1000u - _dwLogStartTime) / 60000u >= S.dwNmeaLogSplit)
        _KSF_NmeaLogStart();
    if (_pFileNmea && data && length > 0) nmea_log_write(data, length);
    if (!data || length <= 0) return 0;

    int interest = 0, received = 0;
    int pos = 0;
    while (pos < length) {
        int end = -1;
        for (int i = pos; i + 1 < length; i++)
            if (data[i] == '\r' && data[i + 1] == '\n') { end = i + 2; break; }
        // A tail without CR LF is not kept for the next call, so the caller has to pass whole
        // sentences for them to be parsed.
        if (end < 0) break;
        int len = end - pos;
        const char *src = data + pos;
        pos = end;
        if (len < 3) continue;
        char line[91];
        // Only the first 90 bytes are parsed. A sentence cut before its CR loses its last piece
        // from the field count.
        int copy = len > 90 ? 90 : len;
        memcpy(line, src, (size_t)copy);
        line[copy] = 0;
        char *f[32];
        int nf = breakMessage(line, f, 32);
        if (nf < 1) continue;
        // Fields past the count read as empty, so short sentences need no separate length check
        // where fld is used.
        auto fld = [&](int i) -> const char * { return i < nf ? f[i] : ""; };
        int fix = 0;
        if (strcmp(f[0], "$PQLM") == 0 && nf >= 3 && strcmp(f[1], "CFG_R") == 0 &&
            strcmp(f[2], "09") == 0) {
            // Each target is a 32-byte array, matching the size passed to copy_field. An empty
            // field leaves the value from an earlier report in place.
            struct { int i; char *dst; } t[] = {{3, S.szVersion}, {7, S.szRfIc}, {8, S.szRfMode},
                                                {9, S.szRfXcs}, {10, S.szTcxoPpb}, {11, S.szTcxoFreq}};
            for (auto &e : t)
                if (fld(e.i)[0]) copy_field(e.dst, 32, fld(e.i));
        } else if (strcmp(f[0], "$GPGGA") == 0) {
            if (fld(1)[0]) {
                copy_field(S.szUtcTime, sizeof S.szUtcTime, fld(1));
                received = 1;
            }
            // A fix needs a satellite used.
            if (nf > 7 && atoi(f[6]) == 1 && atoi(f[7]) > 0) fix = 1;
        } else if (strcmp(f[0], "$GPGSA") == 0) {
            interest = 1;
            if (nf >= 3) {
                // Field 2 is the fix mode: 1 none, 2 for 2D, 3 for 3D. Fields 3 to 14 are the
                // twelve slots for the satellites used.
                int mode = atoi(f[2]);
                int used = 0;
                if (mode > 1)
                    for (int i = 3; i <= 14 && i < nf; i++)
                        if (atoi(f[i]) > 0) used++;
                // A fix without a satellite used is none.
                if (used == 0) mode = 1;
                if (mode == 2 || mode == 3) fix = 1;
                // From KSF_KAVEX_WAKING upwards the state is not overwritten by fix results. The
                // local fix flag is set regardless and can still end a TTFF measurement.
                if (S.kavexState < KSF_KAVEX_WAKING) {
                    if (mode == 2) {
                        if (S.kavexState != KSF_KAVEX_FIX2D) KSF_LogMsg("INFO: 2D fix acquired\n");
                        S.kavexState = KSF_KAVEX_FIX2D;
                        S.bySatellites = (int8_t)used;
                    } else if (mode == 3) {
                        if (S.kavexState != KSF_KAVEX_FIX3D) KSF_LogMsg("INFO: 3D fix acquired\n");
                        S.kavexState = KSF_KAVEX_FIX3D;
                        S.bySatellites = (int8_t)used;
                    } else {
                        if (S.kavexState != KSF_KAVEX_NOFIX) KSF_LogMsg("INFO: No fix\n");
                        S.kavexState = KSF_KAVEX_NOFIX;
                    }
                }
            }
            received = 1;
        } else if (strcmp(f[0], "$GPGSV") == 0) {
            interest = 1;
            if (nf >= 4 && f[1][0] && f[2][0] && f[3][0]) {
                int total = atoi(f[1]), number = atoi(f[2]), inView = atoi(f[3]);
                if (number == 1) {
                    gsv_SNR_hi = gsv_SNR_lo = gsv_SNR_total = gsv_svs = 0;
                    gsv_cnt = total;
                    // Sentence 1 opens a group and the others must follow in order with the same
                    // total. For a total of 3, gsv_n goes 1, 2, 3 and meets gsv_cnt at the last
                    // one, which stores the results.
                    gsv_n = 1;
                } else if (total == gsv_cnt && total > 0 && number == gsv_n + 1) {
                    gsv_n = number;
                } else {
                    gsv_n = gsv_cnt = gsv_svs = gsv_SNR_hi = gsv_SNR_lo = gsv_SNR_total = 0;
                }
                if (S.kavexState < KSF_KAVEX_WAKING) {
                    // A sentence carries up to four satellites of four fields each, from field 4
                    // on. The bound nf - 1 leaves out the checksum: with one satellite nf is 9, so
                    // k = 1 fails on 8 < 8 and the checksum is not read as a satellite number.
                    for (int k = 0; k < 4 && 4 + 4 * k < nf - 1 && k < inView; k++) {
                        const char *prn = fld(4 + 4 * k), *snr = fld(7 + 4 * k);
                        if (prn[0] && snr[0] && atoi(prn) > 0 && atoi(snr) > 16) {
                            int s = atoi(snr);
                            gsv_svs++;
                            gsv_SNR_total += s;
                            if (s > gsv_SNR_hi) gsv_SNR_hi = s;
                            // A low value of 0 means that none has been seen yet, so the first
                            // satellite counted sets it.
                            if (gsv_SNR_lo == 0 || s < gsv_SNR_lo) gsv_SNR_lo = s;
                        }
                    }
                }
                if (gsv_n == gsv_cnt) {
                    // During a fix bySatellites holds the number used, taken from GSA. Otherwise
                    // it shows the satellites in view with a signal above 16.
                    if (S.kavexState != KSF_KAVEX_FIX2D && S.kavexState != KSF_KAVEX_FIX3D)
                        S.bySatellites = (int8_t)gsv_svs;
                    S.wBestSnr = (int16_t)gsv_SNR_hi;
                    gsv_SNR_hi = gsv_SNR_lo = gsv_SNR_total = gsv_cnt = 0;
                }
                received = 1;
            } else {
                gsv_SNR_hi = gsv_SNR_lo = gsv_SNR_total = gsv_cnt = 0;
            }
        } else if (strcmp(f[0], "$PQLM") == 0 && nf >= 2 && strcmp(f[1], "SLEEP") == 0) {
        } else if (strcmp(f[0], "$PQLM") == 0 && nf >= 2 && strcmp(f[1], "STOP") == 0) {
            if (S.kavexState < KSF_KAVEX_BOOTING) S.kavexState = KSF_KAVEX_PAUSED;
            KSF_SvcResetKavexStatus();
            // Forgets what came earlier in this chunk, so those sentences cannot resume the engine
            // right after its stop. Sentences after the stop set it again.
            received = 0;
            KSF_LogMsg("KavexSvc: INFO: $PQLM,STOP kavex paused ($PQLM,STOP)...\n");
        } else if (strcmp(f[0], "$PQLM") == 0 && nf >= 2 && strcmp(f[1], "START") == 0) {
            if (nf >= 3 && f[2][0])
                copy_field(S.szStartMask, sizeof S.szStartMask, f[2]);
            else
                S.szStartMask[0] = 0;
            S.dwTtffStart = now;
            // Bit 2 marks a commanded start and bit 1 a VDD start; with both set the plain TTFF
            // message is used.
            S.wTtffFlags |= 2u;
            if (S.szStartMask[0])
                KSF_LogMsgF("INFO: Kavex commanded start is detected with the mask %s\n", S.szStartMask);
            else
                KSF_LogMsg("INFO: Kavex commanded start is detected\n");
        } else if (strcmp(f[0], "$PQLM") == 0 && nf >= 2 && strcmp(f[1], "EPH") == 0) {
            interest = 1;
            received = 1;
        } else if (strcmp(f[0], "$GPRMC") == 0) {
            interest = 1;
            received = 1;
            if (nf >= 3 && strcmp(f[2], "A") == 0) fix = 1;
        }
        if (fix && (S.wTtffFlags & 3u)) {
            uint32_t t = now;
            // A start time of 0 means unknown. The signed difference copes with a clock wrap and
            // turns down zero, as when start and fix share a chunk and so the same now. A start at
            // 5000 and a fix at 37000 give 32000 ms.
            if (S.dwTtffStart != 0 && (int32_t)(t - S.dwTtffStart) > 0) {
                long ms = (long)(uint32_t)(t - S.dwTtffStart);
                if ((S.wTtffFlags & 3u) == 3u)
                    KSF_LogMsgF("INFO: The TTFF is %ld ms\n", ms);
                else if (S.wTtffFlags & 1u)
                    KSF_LogMsgF("INFO: The TTFF of VDD start including the firmware upload is %ld ms\n", ms);
                else if (S.szStartMask[0])
                    KSF_LogMsgF("INFO: The TTFF of the commanded start with the mask %s is %ld ms\n",
                                S.szStartMask, ms);
                else
                    KSF_LogMsgF("INFO: The TTFF of the commanded start is %ld ms\n", ms);
            } else {
                KSF_LogMsg("INFO: The TTFF is unknown\n");
            }
            S.szStartMask[0] = 0;
            // Clearing both bits makes the time be reported once per start, at the first fix.
            S.wTtffFlags &= (uint16_t)~3u;
        }
    }
    // Checked after the whole chunk, so that a stop inside it has its say before the engine counts
    // as resumed.
    if (received && S.kavexState == KSF_KAVEX_PAUSED) {
        _KSF_SvcResetWatchDogTimes();
        S.kavexState = KSF_KAVEX_RUNNING;
        KSF_LogMsg("INFO: kavex resumed ...\n");
    }
    return interest;
}
