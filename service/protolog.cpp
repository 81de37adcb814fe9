// Protocol log writer.
#include "protolog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "applog.h"
#include "frm_util.h"
#include "krn_event.h"
#include "krn_time.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "qbp_frame.h"

#define QBP_STAGE_WORDS 20480u
#define QBP_RING_SIZE 0x20000u
#define QBP_CHUNK 4096u
#define QBP_FLUSH_WORDS 0x20000u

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
static FILE *_pFileQBP;
static char _szFileQBP[4200];
static uint32_t _dwCreated;
static uint32_t _dwSplitMin;
static uint32_t _dwWordCount;
static int _nDebugKind;   // 0 none, 3 terminal, 4 file
static int _hDebug = -1;
static QBP_LOG_TAP s_tap;
static std::atomic<int> s_writerReady;

void QPOS_dbgQbpSetTap(QBP_LOG_TAP tap) { s_tap = tap; }
const char *KSF_QbpLogFileName(void) { return _pFileQBP ? _szFileQBP : ""; }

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

static void advance_seq(void)
{
    uint16_t s = (uint16_t)(_qbpTransferHnd.txSeq & 0x7F);
    _qbpTransferHnd.txSeq = (uint16_t)((s + 1) & 0x7F);
}

static int open_qbp_file(const char *folder)
{
    FRM_SYSTEM_TIME t;
    FRM_GetSystemTime(&t);
    snprintf(_szFileQBP, sizeof _szFileQBP, "%s/%02d%02d%02d%02d%02d%02d.qbp", folder,
             t.wYear % 100, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    _pFileQBP = fopen(_szFileQBP, "wb+");
    _dwCreated = KRN_GetTime();
    _dwWordCount = 0;
    if (_pFileQBP) {
        KRN_TraceF("INFO: _KSF_QbpLogStart: created QBP log file %s\n", _szFileQBP);
        return 1;
    }
    KSF_LogMsgF("ERROR: _KSF_QbpLogStart: cannot create QBP log file: %s\n", _szFileQBP);
    return 0;
}

static void _QbpLogStart(void)
{
    static char folder[4096];
    if (_bLogQBP) {
        _dwSplitMin = (uint32_t)KSF_CfgGetDouble("Kavex:LogQbpSplit", 0);
        if (_pFileQBP) {
            fclose(_pFileQBP);
            _pFileQBP = nullptr;
        } else {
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
        // Not executable and not writable by others.
        int fd = open(_pszDebugQbpFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0) {
            KRN_TraceP("ERROR: _KSF_QbpLogStart: cannot open QBP debug log file %s: ",
                       _pszDebugQbpFile);
            _nDebugKind = 0;
            return;
        }
        _hDebug = fd;
        _nDebugKind = 4;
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
    if (_pFileQBP) {
        fclose(_pFileQBP);
        _pFileQBP = nullptr;
    }
    if (_hDebug >= 0) close(_hDebug);
    _hDebug = -1;
    _nDebugKind = 0;
}

// Writes record bytes (already in wire order) to the outputs.
static void _dbgQbpDataTransfer(const uint8_t *bytes, uint32_t count)
{
    if (count == 0 || (!_pFileQBP && _nDebugKind == 0)) return;
    if (_pFileQBP) {
        uint32_t now = KRN_GetTime();
        if (_dwSplitMin != 0 && (uint32_t)(now - _dwCreated + 1000u) / 60000u >= _dwSplitMin) {
            if (_bWorkerThread) {
                _bRestart = 0;
                _QbpLogStart();
            } else {
                _KSF_QbpLogStart();
            }
            _dwCreated = now;
        }
    }
    if (_pFileQBP) {
        uint32_t done = 0;
        int retries = 0;
        while (_pFileQBP && done < count) {
            errno = 0;
            size_t n = fwrite(bytes + done, 1, count - done, _pFileQBP);
            done += (uint32_t)n;
            if (done >= count) break;
            if (errno == EFBIG) {
                KRN_TraceP("WARNING: QPOS_dbgQbpData: QBP log file reached maximum file size: creating new file: ");
                clearerr(_pFileQBP);
                _QbpLogStart();
                _dwCreated = KRN_GetTime();
                if (++retries > 3) break;
            } else {
                // Another failure (a full disk): the rest of this record is dropped.
                KRN_TraceP("ERROR: QPOS_dbgQbpData: cannot write QBP log file: ");
                clearerr(_pFileQBP);
                break;
            }
        }
        _dwWordCount += count / 2;
        if (_pFileQBP && _dwWordCount > QBP_FLUSH_WORDS) {
            fflush(_pFileQBP);
            _dwWordCount = 0;
        }
    }
    if (_nDebugKind != 0) {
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
                close(_hDebug);
                _hDebug = -1;
                _nDebugKind = 0;
                break;
            }
            KRN_TraceP("WARNING: QPOS_dbgQbpData: cannot write to QBP debug file, %d: ", (int)n);
            FRM_Sleep(20);
        }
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
    _bQbpLogStarted = 0;
    return 1;
}

void QPOS_dbgQbpData(const uint16_t *msg)
{
    if (s_tap && msg) s_tap(msg);
    if (!_bQbpLogStarted || !msg ||
        (!_bWorkerThread && !_pFileQBP && _nDebugKind == 0) ||
        (_bWorkerThread && !_bHaveThread)) {
        advance_seq();
        return;
    }
    uint32_t plen = msg[2];
    if (!_bWorkerThread) {
        int32_t n = QPOSLIB_encapTransferMsg(&_qbpTransferHnd, stQbpMsg, msg, QBP_STAGE_WORDS);
        if (n <= 0) {
            KRN_TraceF("ERROR: QPOS_dbgQbpData: QBP debug log buffer full, dropping QBP message of size %d\n",
                       (int)(plen + 3));
            return;
        }
        transfer_words(stQbpMsg, (uint32_t)n);
        return;
    }
    if (!_QbpLogLock()) {
        advance_seq();
        return;
    }
    if (!_pFileQBP && _nDebugKind == 0) {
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
        }
    }
    _QbpLogUnlock();
}
