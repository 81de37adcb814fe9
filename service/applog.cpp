// Application log.
#include "applog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "krn_clock.h"
#include "krn_trace.h"
#include "logtext.h"
#include "regfile.h"
#include "svc_failonce.h"
#include "svc_paths.h"

namespace {
int _init = 0;
pthread_mutex_t _mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
char _szDebugLogPath[4096];
char _szAppName[32];

void copy_text(char* dst, size_t size, const char* src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Set while a line about the log itself is written: it never trims.
bool s_noTrim = false;
// The last refusal said about the log or its trim file ("" none): each is
// said once, not with every line.
char s_logRefused[64];
char s_trimRefused[64];
// Other failures of the log and of its trim, said once, their end once.
KSF_FAIL_ONCE s_logFail, s_trimFail;

// Room for a path in a line of the log's own: 100 bytes escaped, a cut one
// said.
#define LOG_SHOWN_PATH (100 + LOG_SHOWN_EXTRA)
const char* shown_path(const char* path, char* out)
{
    return log_shown(path, strlen(path), 0, 100, out);
}

// Said about the log itself, which lost the line: on the trace, and on
// standard error unless the trace's console is standard error already.
void say_unlogged(const char* text)
{
    KRN_Trace(text);
    if (_KRN_console <= 1) {
        fputs(text, stderr);
        fflush(stderr);
    }
}

// The log could not be opened or written (err); said once.
void log_failed(int err)
{
    if (!KSF_FailOnce(&s_logFail, err)) return;
    char text[KSF_LOG_LINE_MAX + 1], where[LOG_SHOWN_PATH];
    snprintf(text, sizeof text, "ERROR: KSF_LogMsg: cannot write application log %s: %.60s\n",
             shown_path(_szDebugLogPath, where), strerror(err));
    say_unlogged(text);
}

// The log took a line: the end of a failure said before, for a note.
void log_written(char* note, size_t size)
{
    bool said = s_logRefused[0] != '\0';
    s_logRefused[0] = '\0';
    if (KSF_FailOnceEnded(&s_logFail)) said = true;
    if (!said) return;
    char where[LOG_SHOWN_PATH];
    snprintf(note, size, "INFO: KSF_LogMsg: application log %s is written again\n",
             shown_path(_szDebugLogPath, where));
    if (_KRN_console <= 1) {
        fputs(note, stderr);
        fflush(stderr);
    }
}

// The trim failed (err) on path: a note, once.
void trim_failed(const char* path, int err, char* note, size_t size)
{
    char where[LOG_SHOWN_PATH];
    if (KSF_FailOnce(&s_trimFail, err))
        snprintf(note, size, "ERROR: KSF_LogMsg: cannot trim the log through %s: %.60s\n", shown_path(path, where),
                 strerror(err));
}

// The log for appending and reading: the regular file there (also through
// a link), or a new one made without following a link; else -1 with errno.
int open_log(const char* path)
{
    int fd = open_regular(path, O_RDWR | O_APPEND);
    if (fd >= 0 || errno != ENOENT) return fd;
    return create_regular(path, O_RDWR | O_APPEND, 0666);
}

// Whether err says that something else than a regular file is at a path.
bool refused_kind(int err)
{
    return err == EINVAL || err == ELOOP;
}

// note: why the cut copy could not take the log's place, for one line.
void note_trim_refusal(const char* path, char* note, size_t size)
{
    char buf[96];
    const char* kind = file_kind_text(path, buf, sizeof buf);
    if (strncmp(s_trimRefused, kind, sizeof s_trimRefused - 1) == 0) return;
    copy_text(s_trimRefused, sizeof s_trimRefused, kind);
    char where[LOG_SHOWN_PATH];
    snprintf(note, size, "ERROR: KSF_LogMsg: cannot trim the log through %s: %.60s is there\n",
             shown_path(path, where), kind);
}

// Cuts the log down in place (no cut copy could be made): the kept part is
// read, the file emptied and the part written back.
void trim_in_place(FILE* log, long start)
{
    static char kept[KSF_LOG_KEEP_SIZE];
    if (fseek(log, start, SEEK_SET) != 0) return;
    size_t n = fread(kept, 1, sizeof kept, log);
    if (ferror(log) || fflush(log) != 0 || ftruncate(fileno(log), 0) != 0 || fseek(log, 0, SEEK_SET) != 0)
        return;
    fwrite(kept, 1, n, log);
    fflush(log);
}

// Cuts the log down to the whole lines that begin in its last 32768 bytes.
// The cut copy is written beside the file it replaces, under that file's
// name plus a suffix (never the log itself), and renamed over it; for a log
// path that is a symbolic link that file is the link's target, so the link
// stays and its target is what is cut. The copy is made only as a new
// regular file (never through a link) and renamed only over the file the
// log is; else the log is cut in place. note: a line to log afterwards.
// Its buffers are static (it runs under the log's mutex, never nested): a
// line may come from a thread with a small stack.
__attribute__((noinline)) void trim(FILE* log, long size, char* note, size_t noteSize)
{
    static char target[PATH_MAX];
    if (realpath(_szDebugLogPath, target) == nullptr) copy_text(target, sizeof target, _szDebugLogPath);
    if (target[0] == '\0') return;
    static char tmp[sizeof target + 8];
    snprintf(tmp, sizeof tmp, "%s.trim", target);
    // A line begins at the cut when the byte before it ends a line.
    long start = size - KSF_LOG_KEEP_SIZE;
    bool atLineStart = false;
    if (fseek(log, start - 1, SEEK_SET) == 0) atLineStart = (fgetc(log) == '\n');
    if (fseek(log, start, SEEK_SET) != 0) return;
    int c;
    if (!atLineStart) {
        while ((c = fgetc(log)) != EOF && c != '\n') {
        }
    }
    start = ftell(log);
    int fd = create_regular(tmp, O_WRONLY | O_TRUNC, 0666);
    FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (out == nullptr) {
        int err = errno;
        if (fd >= 0) close(fd);
        if (refused_kind(err))
            note_trim_refusal(tmp, note, noteSize);
        else
            trim_failed(tmp, err, note, noteSize);
        trim_in_place(log, start);
        return;
    }
    static char buf[4096];
    size_t got;
    int err = 0;
    while ((got = fread(buf, 1, sizeof buf, log)) > 0) {
        if (fwrite(buf, 1, got, out) != got && err == 0) err = errno;
    }
    if (fclose(out) != 0 && err == 0) err = errno;
    if (err != 0) {
        remove(tmp);
        trim_failed(tmp, err, note, noteSize);
        return;
    }
    // Only the file the log is gets replaced.
    struct stat held, named;
    if (fstat(fileno(log), &held) != 0 || lstat(target, &named) != 0 || !S_ISREG(named.st_mode) ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        remove(tmp);
        if (lstat(target, &named) == 0 && !S_ISREG(named.st_mode)) note_trim_refusal(target, note, noteSize);
        return;
    }
    if (rename(tmp, target) != 0) {
        err = errno;
        remove(tmp);
        trim_failed(target, err, note, noteSize);
        return;
    }
    bool said = s_trimRefused[0] != '\0';
    s_trimRefused[0] = '\0';
    if (KSF_FailOnceEnded(&s_trimFail)) said = true;
    char where[LOG_SHOWN_PATH];
    if (said)
        snprintf(note, noteSize, "INFO: KSF_LogMsg: the log is trimmed through %s again\n", shown_path(target, where));
}
}  // namespace

void KSF_LogMsgInit(const char* path, const char* appName)
{
    pthread_mutex_lock(&_mutex);
    _init = 1;
    if (path != nullptr && path[0] != '\0') {
        // What was said about another log has no end to say for this one.
        if (strncmp(_szDebugLogPath, path, sizeof _szDebugLogPath - 1) != 0) {
            s_logRefused[0] = s_trimRefused[0] = '\0';
            s_logFail.err = s_trimFail.err = 0;
        }
        copy_text(_szDebugLogPath, sizeof _szDebugLogPath, path);
    } else if (_szDebugLogPath[0] == '\0') {
        KSF_PathFixed(KSF_DEFAULT_LOG_FILE, _szDebugLogPath, sizeof _szDebugLogPath);
    }
    if (appName != nullptr) copy_text(_szAppName, sizeof _szAppName, appName);
    pthread_mutex_unlock(&_mutex);
}

void KSF_LogMsgDeinit(void)
{
    pthread_mutex_lock(&_mutex);
    _init = 0;
    pthread_mutex_unlock(&_mutex);
}

void KSF_LogMsg(const char* text)
{
    if (text == nullptr) return;
    if (!_init) {
        KRN_Trace("WARNING: KSF_LogMsg: called before KSF_LogMsgInit\n");
        KSF_LogMsgInit(nullptr, nullptr);
    }
    pthread_mutex_lock(&_mutex);
    if (_szDebugLogPath[0] != '\0') {
        int64_t sec = 0;
        if (KRN_ClockGetSystem(&sec) != 0) sec = 0;
        time_t t = time_t(sec);
        struct tm tmv;
        memset(&tmv, 0, sizeof tmv);
        gmtime_r(&t, &tmv);
        char line[KSF_LOG_LINE_MAX + 1];
        unsigned yy = unsigned((tmv.tm_year + 1900) % 100);
        int head = snprintf(line, sizeof line, "%02u/%02u/%02u %02u:%02u:%02u: %s%s", yy,
                            unsigned(tmv.tm_mon + 1), unsigned(tmv.tm_mday), unsigned(tmv.tm_hour),
                            unsigned(tmv.tm_min), unsigned(tmv.tm_sec), _szAppName,
                            _szAppName[0] != '\0' ? ": " : "");
        // The text as one whole line: control characters in it escaped, one
        // line end, kept by a cut line too, which says it was cut.
        log_line_cut(text, strlen(text), line + head, sizeof line - size_t(head));
        // Only a regular file is written: a named pipe, a device or a folder
        // at the path is said once on the trace and left as it is; a log
        // that cannot be written is said once, and so is the end of that.
        int fd = open_log(_szDebugLogPath);
        int err = errno;
        FILE* f = fd >= 0 ? fdopen(fd, "a+b") : nullptr;
        if (f == nullptr && fd >= 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
        if (fd < 0 && !refused_kind(err)) log_failed(err);
        KRN_Trace(line);
        char note[KSF_LOG_LINE_MAX + 1] = "", trimNote[KSF_LOG_LINE_MAX + 1] = "";
        if (f != nullptr) {
            size_t len = strlen(line);
            errno = 0;
            if (fwrite(line, 1, len, f) == len && fflush(f) == 0) {
                log_written(note, sizeof note);
            } else {
                log_failed(errno != 0 ? errno : EIO);
            }
            if (fseek(f, 0, SEEK_END) == 0) {
                long size = ftell(f);
                if (size > KSF_LOG_MAX_SIZE && !s_noTrim) trim(f, size, trimNote, sizeof trimNote);
            }
            fclose(f);
        } else if (refused_kind(err)) {
            char buf[96];
            const char* kind = file_kind_text(_szDebugLogPath, buf, sizeof buf);
            if (strncmp(s_logRefused, kind, sizeof s_logRefused - 1) != 0) {
                copy_text(s_logRefused, sizeof s_logRefused, kind);
                char text[KSF_LOG_LINE_MAX + 1], where[LOG_SHOWN_PATH];
                snprintf(text, sizeof text, "ERROR: KSF_LogMsg: cannot write application log %s: %s is there\n",
                         shown_path(_szDebugLogPath, where), kind);
                say_unlogged(text);
            }
        }
        const bool noTrim = s_noTrim;
        s_noTrim = true;
        if (note[0] != '\0') KSF_LogMsg(note);
        if (trimNote[0] != '\0') KSF_LogMsg(trimNote);
        s_noTrim = noTrim;
    }
    pthread_mutex_unlock(&_mutex);
}

void KSF_LogMsgF(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    KSF_LogMsgV(fmt, ap);
    va_end(ap);
}

void KSF_LogMsgV(const char* fmt, va_list args)
{
    char buf[255];
    va_list ap;
    va_copy(ap, args);
    // A cut text says so and keeps its line end, so the next entry starts a
    // line of its own.
    int n = log_format_cut(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    KSF_LogMsg(buf);
}
