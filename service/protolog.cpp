// Protocol log writer.
#include "protolog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "applog.h"
#include "frm_util.h"
#include "regfile.h"
#include "krn_clock.h"
#include "krn_event.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "krn_clamp.h"
#include "qbp_frame.h"

#define QBP_STAGE_WORDS 20480u
#define QBP_RING_SIZE 0x20000u
#define QBP_CHUNK 4096u

static int _bQbpLogStarted;
static int _bWorkerThread;
static int _bLogQBP;
static char _szDebugQbpFile[4096];
static char *_pszDebugQbpFile;
static QBP_LINK_STATE _qbpTransferHnd;
static uint16_t stQbpMsg[QBP_STAGE_WORDS];
static uint8_t *_byCircularBuffer;
static uint32_t _dwBufSize = QBP_RING_SIZE;
static uint32_t _dwWrite, _dwRead, _dwBytesUsed;
static pthread_t _hQbpLogThread;
static int _bHaveThread;
static KRN_EVENT _evDebugEvent;
static int _bStop, _bRestart;
static FRM_MUTEX _csLock;
static int _bLockInit;
// The ".qbp" file is written with plain system calls, whole records at a
// time: a record that cannot be written whole is taken back, so the file
// always ends on a record boundary.
static int _hFileQBP = -1;
static char _szFileQBP[4200];
static uint32_t _dwCreated;
static uint32_t _dwSplitMin;
static off_t _fileBytes;        // bytes in the ".qbp" file (whole records)
static int _nDebugKind;   // 0 none, 3 terminal, 4 file
static int _hDebug = -1;
static off_t _debugBytes;       // bytes in a debug output file (whole records)
static QBP_LOG_TAP s_tap;
static std::atomic<int> s_writerReady;
// 1 while the file or the debug output is open; read by the engine thread.
// A file being replaced by a new one stays counted as open.
static std::atomic<int> s_outputOpen;

static void note_outputs(void) { s_outputOpen = _hFileQBP >= 0 || _nDebugKind != 0; }

// Bytes handed to the outputs that do not yet form a whole record (the
// writer's chunks need not end on a record boundary).
static uint8_t s_pend[QBP_CHUNK + 2 * QBP_STAGE_WORDS];
static uint32_t s_pendLen;

// Write errors of the ".qbp" file reach the application log at most once a
// second; the messages dropped in between are counted.
static int s_errLogged;
static uint32_t s_errLoggedAt;
static uint32_t s_errDropped;

static ssize_t qbp_write(int fd, const void *buf, size_t n) { return write(fd, buf, n); }
static QBP_LOG_WRITE s_write = qbp_write;

void QPOS_dbgQbpSetTap(QBP_LOG_TAP tap) { s_tap = tap; }
void KSF_QbpLogSetWrite(QBP_LOG_WRITE fn) { s_write = fn ? fn : qbp_write; }
const char *KSF_QbpLogFileName(void) { return _hFileQBP >= 0 ? _szFileQBP : ""; }

static int _QbpLogLock(void)
{
    if (!_bLockInit) {
        if (FRM_MutexInit(&_csLock) != 0) {
            KRN_Trace("ERROR: _QbpLogLock: failed to init Qbp Debug Log mutext\n");
            return 0;
        }
        _bLockInit = 1;
    }
    FRM_MutexLock(&_csLock);
    return 1;
}

static void _QbpLogUnlock(void) { FRM_MutexUnlock(&_csLock); }

// Messages not logged for want of a byte-order layout, counted from the
// start of logging to its stop; the first one is traced.
static uint32_t s_noLayout;

// A message the log could not frame: without a layout it is counted (and
// the first traced), one too large for the staging buffer is traced.
static void not_framed(const uint16_t *msg)
{
    int32_t size = QPOSLIB_encapTransferMsg(&_qbpTransferHnd, nullptr, msg, 0);
    if (size > (int32_t)QBP_STAGE_WORDS) {
        KRN_TraceF("ERROR: QPOS_dbgQbpData: QBP debug log buffer full, dropping QBP message of size %d\n",
                   (int)msg[2] + 3);
        return;
    }
    if (s_noLayout++ == 0)
        KRN_TraceF("INFO: QPOS_dbgQbpData: message 0x%04X of %d words not logged: it has no byte-order layout "
                   "(such messages are counted)\n",
                   (unsigned)msg[0], (int)msg[2] + 3);
}

static void advance_seq(void)
{
    uint16_t s = (uint16_t)(_qbpTransferHnd.txSeq & 0x7F);
    _qbpTransferHnd.txSeq = (uint16_t)((s + 1) & 0x7F);
}

// Length of the record at p (avail bytes there); 0 while its header is not
// all there. A byte that does not start a record counts as a unit of 1.
static uint32_t record_len(const uint8_t *p, uint32_t avail)
{
    if (avail < 4) return 0;
    if (p[0] != 0xFC || p[1] != 0xD2) return 1;
    return 2u * (((uint32_t)p[2] << 8) | p[3]) + 12u;
}

// Bytes of the whole records at the start of buf.
static uint32_t whole_records(const uint8_t *buf, uint32_t len, uint32_t *records)
{
    uint32_t at = 0, n = 0;
    for (;;) {
        uint32_t r = record_len(buf + at, len - at);
        if (r == 0 || r > len - at) break;
        at += r;
        n++;
    }
    if (records) *records = n;
    return at;
}

// Creates the file named by the current UTC time; a name already taken (a
// file of the same second) gets the suffix _1, _2, ... so no file is ever
// replaced.
static int open_qbp_file(const char *folder)
{
    int old = _hFileQBP;
    FRM_SYSTEM_TIME t;
    FRM_GetSystemTime(&t);
    char stem[4160];
    snprintf(stem, sizeof stem, "%s/%02d%02d%02d%02d%02d%02d", folder, t.wYear % 100, t.wMonth,
             t.wDay, t.wHour, t.wMinute, t.wSecond);
    int fd = -1;
    for (int k = 0; k < 1000; k++) {
        if (k == 0)
            snprintf(_szFileQBP, sizeof _szFileQBP, "%s.qbp", stem);
        else
            snprintf(_szFileQBP, sizeof _szFileQBP, "%s_%d.qbp", stem, k);
        fd = open(_szFileQBP, O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) break;
    }
    _hFileQBP = fd;
    note_outputs();
    if (old >= 0) close(old);
    _dwCreated = KRN_GetTime();
    _fileBytes = 0;
    if (fd >= 0) {
        KRN_TraceF("INFO: _KSF_QbpLogStart: created QBP log file %s\n", _szFileQBP);
        return 1;
    }
    KSF_LogMsgF("ERROR: _KSF_QbpLogStart: cannot create QBP log file: %s\n", _szFileQBP);
    return 0;
}

static void close_qbp_file(void)
{
    int fd = _hFileQBP;
    _hFileQBP = -1;
    note_outputs();
    if (fd >= 0) close(fd);
}

static void _QbpLogStart(void)
{
    static char folder[4096];
    if (_bLogQBP) {
        _dwSplitMin = KRN_ClampU32(KSF_CfgGetDouble("Kavex:LogQbpSplit", 0));
        // An open file is replaced: it is closed once the new one exists.
        if (_hFileQBP < 0) {
            const char *f = KSF_CfgGetString("Kavex:LogFolder");
            if (!f || !f[0] || strlen(f) >= sizeof folder) {
                KSF_LogMsg("ERROR: _KSF_QbpLogStart: cannot create QBP log file, no log folder configured\n");
                return;
            }
            memcpy(folder, f, strlen(f) + 1);
            if (!FRM_TestPath(folder, 1, "wb+")) {
                KSF_LogMsgF("ERROR: _KSF_QbpLogStart: cannot create QBP log file, cannot access log folder: %s\n",
                            folder);
                return;
            }
        }
        open_qbp_file(folder);
    }
    if (_nDebugKind == 0 && _pszDebugQbpFile && _pszDebugQbpFile[0]) {
        // A terminal (a serial line, also through a link), or a regular file
        // made anew or emptied, never through a link; the open never waits.
        // Not executable and not writable by others.
        struct stat st;
        bool device = stat(_pszDebugQbpFile, &st) == 0 && S_ISCHR(st.st_mode);
        int fd = device ? open_char_device(_pszDebugQbpFile, O_WRONLY)
                        : create_regular(_pszDebugQbpFile, O_WRONLY | O_TRUNC, 0644);
        if (fd >= 0 && device && !isatty(fd)) {
            close(fd);
            fd = -1;
            errno = ENOTTY;
        }
        if (fd < 0) {
            if (errno == EINVAL || errno == ELOOP || errno == ENOTTY || errno == ENODEV) {
                char buf[96];
                KSF_LogMsgF("ERROR: _KSF_QbpLogStart: cannot open QBP debug log file %s: %s is there\n",
                            _pszDebugQbpFile, file_kind_text(_pszDebugQbpFile, buf, sizeof buf));
            } else {
                KRN_TraceP("ERROR: _KSF_QbpLogStart: cannot open QBP debug log file %s: ",
                           _pszDebugQbpFile);
            }
            _nDebugKind = 0;
            return;
        }
        _hDebug = fd;
        _nDebugKind = 4;
        _debugBytes = 0;
        note_outputs();
        if (isatty(fd)) {
            struct termios tio;
            memset(&tio, 0, sizeof tio);
            tcflush(fd, TCIOFLUSH);
            tio.c_cflag = CS8 | CREAD | CLOCAL;
            tio.c_iflag = IGNPAR;
            cfsetispeed(&tio, B115200);
            cfsetospeed(&tio, B115200);
            tcsetattr(fd, TCSANOW, &tio);
            _nDebugKind = 3;
        }
        KRN_TraceF("INFO: _KSF_QbpLogStart: '%s' opened for debug QBP logging\n",
                   _pszDebugQbpFile);
    }
}

static void _QbpLogStop(void)
{
    close_qbp_file();
    if (_hDebug >= 0) close(_hDebug);
    _hDebug = -1;
    _nDebugKind = 0;
    note_outputs();
}

static void log_write_error(int err, uint32_t dropped)
{
    uint32_t now = KRN_ClockMs();
    s_errDropped += dropped;
    if (s_errLogged && (uint32_t)(now - s_errLoggedAt) < 1000u) return;
    KSF_LogMsgF("ERROR: QPOS_dbgQbpData: cannot write QBP log file %s: %s; %lu QBP messages dropped\n",
                _szFileQBP, strerror(err), (unsigned long)s_errDropped);
    s_errLogged = 1;
    s_errLoggedAt = now;
    s_errDropped = 0;
}

// Writes whole records to the ".qbp" file. A record cut short by the file
// size limit is taken back and written whole into a new file; on any other
// failure (a full disk) it is taken back and the rest of the records are
// dropped, so the next write starts on a record boundary.
static void file_write(const uint8_t *buf, uint32_t len)
{
    uint32_t done = 0;
    while (_hFileQBP >= 0 && done < len) {
        uint32_t at = done;
        int err = 0;
        while (at < len) {
            errno = 0;
            ssize_t n = s_write(_hFileQBP, buf + at, len - at);
            if (n > 0) {
                at += (uint32_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            err = n < 0 && errno != 0 ? errno : ENOSPC;
            break;
        }
        if (at == len) {
            _fileBytes += len - done;
            break;
        }
        uint32_t keep = whole_records(buf + done, at - done, nullptr);
        if (keep < at - done && ftruncate(_hFileQBP, _fileBytes + (off_t)keep) != 0) {
            // The torn record cannot be taken back: no more records go to this file.
            log_write_error(errno, 0);
            close_qbp_file();
        }
        _fileBytes += keep;
        done += keep;
        if (_hFileQBP < 0) break;
        if (err == EFBIG && _fileBytes > 0) {
            errno = err;
            KRN_TraceP("WARNING: QPOS_dbgQbpData: QBP log file reached maximum file size: creating new file: ");
            _QbpLogStart();
            _dwCreated = KRN_GetTime();
            continue;
        }
        uint32_t lost = 0;
        whole_records(buf + done, len - done, &lost);
        log_write_error(err, lost);
        break;
    }
}

static void debug_write(const uint8_t *bytes, uint32_t count)
{
    uint32_t done = 0;
    int failures = 0;
    while (done < count) {
        ssize_t n = write(_hDebug, bytes + done, count - done);
        if (n > 0) {
            if ((uint32_t)n < count - done) {
                KRN_TraceP("WARNING: QPOS_dbgQbpData: wrote short to QBP debug device/file: attempted %d, actual %d bytes; retrying remainder: ",
                           (int)(count - done), (int)n);
                FRM_Sleep(20);
            }
            done += (uint32_t)n;
            failures = 0;
            continue;
        }
        if (++failures >= 51) {
            KRN_TraceP("ERROR: QPOS_dbgQbpData: cannot write to QBP debug device/file, %d; closing debug log: ",
                       (int)n);
            // A file keeps whole records only.
            if (_nDebugKind == 4)
                (void)!ftruncate(_hDebug, _debugBytes + (off_t)whole_records(bytes, done, nullptr));
            close(_hDebug);
            _hDebug = -1;
            _nDebugKind = 0;
            note_outputs();
            return;
        }
        KRN_TraceP("WARNING: QPOS_dbgQbpData: cannot write to QBP debug file, %d: ", (int)n);
        FRM_Sleep(20);
    }
    _debugBytes += count;
}

// Writes whole records (in wire order) to the outputs.
static void write_records(const uint8_t *bytes, uint32_t count)
{
    if (count == 0 || (_hFileQBP < 0 && _nDebugKind == 0)) return;
    if (_hFileQBP >= 0) {
        uint32_t now = KRN_GetTime();
        if (_dwSplitMin != 0 && (uint32_t)(now - _dwCreated + 1000u) / 60000u >= _dwSplitMin) {
            if (_bWorkerThread) {
                if (_QbpLogLock()) {
                    _bRestart = 0;
                    _QbpLogUnlock();
                }
                _QbpLogStart();
            } else {
                _KSF_QbpLogStart();
            }
            _dwCreated = now;
        }
    }
    if (_hFileQBP >= 0) file_write(bytes, count);
    if (_nDebugKind != 0) debug_write(bytes, count);
}

// Takes the byte stream of records and passes them on whole.
static void _dbgQbpDataTransfer(const uint8_t *bytes, uint32_t count)
{
    while (count > 0) {
        uint32_t n = count;
        if (n > sizeof s_pend - s_pendLen) n = (uint32_t)sizeof s_pend - s_pendLen;
        memcpy(s_pend + s_pendLen, bytes, n);
        s_pendLen += n;
        bytes += n;
        count -= n;
        uint32_t whole = whole_records(s_pend, s_pendLen, nullptr);
        // Never the case for the records built here; a full buffer goes out as it is.
        if (whole == 0 && s_pendLen == sizeof s_pend) whole = s_pendLen;
        write_records(s_pend, whole);
        memmove(s_pend, s_pend + whole, s_pendLen - whole);
        s_pendLen -= whole;
    }
}

static void transfer_words(const uint16_t *words, uint32_t count)
{
    static uint8_t bytes[2 * QBP_STAGE_WORDS];
    qbp_record_to_bytes(words, count, bytes);
    _dbgQbpDataTransfer(bytes, 2 * count);
}

static void *_QbpLogThread(void *)
{
    static uint8_t chunk[QBP_CHUNK];
    if (!_QbpLogLock()) {
        _bStop = 1;
        return nullptr;
    }
    s_pendLen = 0;
    _QbpLogStart();
    s_writerReady = 1;
    for (;;) {
        // Everything in the ring is written on each wake, and once more at the
        // stop, so the end of a log is never left behind.
        while (_dwBytesUsed > 0) {
            uint32_t n = _dwBytesUsed < QBP_CHUNK ? _dwBytesUsed : QBP_CHUNK;
            if (n > _dwBufSize - _dwRead) n = _dwBufSize - _dwRead;
            memcpy(chunk, _byCircularBuffer + _dwRead, n);
            _QbpLogUnlock();
            _dbgQbpDataTransfer(chunk, n);
            _QbpLogLock();
            _dwRead += n;
            if (_dwRead >= _dwBufSize) _dwRead = 0;
            _dwBytesUsed -= n;
        }
        if (_bStop) break;
        if (_bRestart) {
            _bRestart = 0;
            _QbpLogUnlock();
            _QbpLogStart();
            _QbpLogLock();
            continue;
        }
        _QbpLogUnlock();
        KRN_WaitForEvent(&_evDebugEvent, 0);
        _QbpLogLock();
        KRN_ResetEvent(&_evDebugEvent);
    }
    _QbpLogUnlock();
    _QbpLogStop();
    return nullptr;
}

int _KSF_QbpLogStart(void)
{
    const char *pb = KSF_CfgGetString("Kavex:PgmlPlaybackFile");
    _bWorkerThread = !pb || !pb[0];
    _pszDebugQbpFile = KSF_CfgGetStringCopy("Kavex:DebugQbpFile", _szDebugQbpFile,
                                            sizeof _szDebugQbpFile);
    _bLogQBP = KSF_CfgGetBoolean("Kavex:LogQbp", 0) ? 1 : 0;
    if (!_bLogQBP && (!_pszDebugQbpFile || !_pszDebugQbpFile[0])) {
        if (_bQbpLogStarted) _KSF_QbpLogStop();
        return 0;
    }
    if (!_bQbpLogStarted) {
        QBP_InitLinkState(&_qbpTransferHnd);
        _bQbpLogStarted = 1;
        s_pendLen = 0;
        s_errLogged = 0;
        s_errDropped = 0;
    }
    if (!_bWorkerThread) {
        _QbpLogStart();
        return 1;
    }
    if (!_QbpLogLock()) {
        _bQbpLogStarted = 0;
        return 0;
    }
    if (_bHaveThread) {
        KRN_Trace("INFO: QBP debug logging requesting a restart\n");
        _bRestart = 1;
        KRN_SetEvent(&_evDebugEvent);
        _QbpLogUnlock();
        return 1;
    }
    if (KRN_CreateEvent(&_evDebugEvent, "QbpLog") != 0) {
        KRN_Trace("ERROR: failed to Qbp Log worker, create event failed\n");
        _QbpLogUnlock();
        _bQbpLogStarted = 0;
        return 0;
    }
    _byCircularBuffer = (uint8_t *)malloc(_dwBufSize);
    if (!_byCircularBuffer) {
        KRN_Trace("ERROR: failed to Qbp Log worker, no memory\n");
        KRN_DestroyEvent(&_evDebugEvent);
        _QbpLogUnlock();
        _bQbpLogStarted = 0;
        return 0;
    }
    _dwWrite = _dwRead = _dwBytesUsed = 0;
    s_writerReady = 0;
    _bStop = 0;
    _bRestart = 0;
    if (FRM_CreateThread(&_hQbpLogThread, 0, 0, _QbpLogThread, nullptr) != 0) {
        KRN_Trace("ERROR: failed to create Qbp Debug Log worker thread\n");
        free(_byCircularBuffer);
        _byCircularBuffer = nullptr;
        KRN_DestroyEvent(&_evDebugEvent);
        _QbpLogUnlock();
        _bQbpLogStarted = 0;
        return 0;
    }
    _bHaveThread = 1;
    _QbpLogUnlock();
    // Messages sent from here on find the outputs the writer opened.
    for (int i = 0; i < 2000 && !s_writerReady.load(); i++) usleep(1000);
    _QbpLogLock();
    KRN_TraceF("INFO: QBP debug logging has started, QbpLog=%d, DebugQbpFile=%s\n", _bLogQBP,
               _pszDebugQbpFile && _pszDebugQbpFile[0] ? _pszDebugQbpFile : "<none>");
    _QbpLogUnlock();
    return 1;
}

int _KSF_QbpLogStop(void)
{
    if (!_bQbpLogStarted) return 0;
    if (_bHaveThread) {
        if (!_QbpLogLock()) return 0;
        KRN_Trace("INFO: QBP debug logging requesting to stop\n");
        _bStop = 1;
        _bRestart = 0;
        KRN_SetEvent(&_evDebugEvent);
        _QbpLogUnlock();
        FRM_WaitThread(_hQbpLogThread, 2000);
        _QbpLogLock();
        free(_byCircularBuffer);
        _byCircularBuffer = nullptr;
        _bHaveThread = 0;
        KRN_DestroyEvent(&_evDebugEvent);
        _QbpLogUnlock();
        FRM_MutexDestroy(&_csLock);
        _bLockInit = 0;
    }
    _QbpLogStop();
    if (s_noLayout)
        KRN_TraceF("INFO: _KSF_QbpLogStop: %lu messages not logged (no byte-order layout)\n",
                   (unsigned long)s_noLayout);
    s_noLayout = 0;
    _bQbpLogStarted = 0;
    return 1;
}

void QPOS_dbgQbpData(const uint16_t *msg)
{
    if (s_tap && msg) s_tap(msg);
    if (!_bQbpLogStarted || !msg ||
        !s_outputOpen.load() ||
        (_bWorkerThread && !_bHaveThread)) {
        advance_seq();
        return;
    }
    uint32_t plen = msg[2];
    if (!_bWorkerThread) {
        int32_t n = QPOSLIB_encapTransferMsg(&_qbpTransferHnd, stQbpMsg, msg, QBP_STAGE_WORDS);
        if (n <= 0) {
            not_framed(msg);
            return;
        }
        transfer_words(stQbpMsg, (uint32_t)n);
        return;
    }
    if (!_QbpLogLock()) {
        advance_seq();
        return;
    }
    if (!s_outputOpen.load()) {
        advance_seq();
        _QbpLogUnlock();
        return;
    }
    uint32_t bytes = 2u * (plen + 9u);
    uint32_t freeBytes = _dwBufSize - _dwBytesUsed;
    if (freeBytes < 2u * bytes) {
        KRN_TraceF("ERROR: QPOS_dbgQbpData: QBP debug log buffer full, dropping QBP message, free=%lu bytes, msgsiz=%lu\n",
                   (unsigned long)freeBytes, (unsigned long)bytes);
        advance_seq();
    } else {
        int32_t n = QPOSLIB_encapTransferMsg(&_qbpTransferHnd, stQbpMsg, msg, QBP_STAGE_WORDS);
        if (n > 0) {
            static uint8_t rec[2 * QBP_STAGE_WORDS];
            uint32_t len = 2u * (uint32_t)n;
            qbp_record_to_bytes(stQbpMsg, (uint32_t)n, rec);
            uint32_t first = len < _dwBufSize - _dwWrite ? len : _dwBufSize - _dwWrite;
            memcpy(_byCircularBuffer + _dwWrite, rec, first);
            memcpy(_byCircularBuffer, rec + first, len - first);
            _dwWrite = (_dwWrite + len) % _dwBufSize;
            _dwBytesUsed += len;
            KRN_SetEvent(&_evDebugEvent);
        } else {
            not_framed(msg);
        }
    }
    _QbpLogUnlock();
}
