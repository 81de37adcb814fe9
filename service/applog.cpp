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
    char where[100 + LOG_SHOWN_EXTRA];
    snprintf(note, size, "ERROR: KSF_LogMsg: cannot trim the log through %s: %.60s is there\n",
             log_shown(path, strlen(path), 0, 100, where), kind);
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
void trim(FILE* log, long size, char* note, size_t noteSize)
{
    char target[PATH_MAX];
    if (realpath(_szDebugLogPath, target) == nullptr) copy_text(target, sizeof target, _szDebugLogPath);
    if (target[0] == '\0') return;
    char tmp[sizeof target + 8];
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
        if (refused_kind(err)) note_trim_refusal(tmp, note, noteSize);
        trim_in_place(log, start);
        return;
    }
    char buf[4096];
    size_t got;
    bool ok = true;
    while ((got = fread(buf, 1, sizeof buf, log)) > 0) {
        if (fwrite(buf, 1, got, out) != got) ok = false;
    }
    if (fclose(out) != 0) ok = false;
    if (!ok) {
        remove(tmp);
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
        remove(tmp);
        return;
    }
    s_trimRefused[0] = '\0';
}
}  // namespace

void KSF_LogMsgInit(const char* path, const char* appName)
{
    pthread_mutex_lock(&_mutex);
    _init = 1;
    if (path != nullptr && path[0] != '\0') {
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
        // at the path is said once on the trace and left as it is.
        int fd = open_log(_szDebugLogPath);
        int err = errno;
        FILE* f = fd >= 0 ? fdopen(fd, "a+b") : nullptr;
        if (f == nullptr && fd >= 0) close(fd);
        KRN_Trace(line);
        char note[KSF_LOG_LINE_MAX + 1] = "";
        if (f != nullptr) {
            s_logRefused[0] = '\0';
            size_t len = strlen(line);
            fwrite(line, 1, len, f);
            fflush(f);
            if (fseek(f, 0, SEEK_END) == 0) {
                long size = ftell(f);
                if (size > KSF_LOG_MAX_SIZE && !s_noTrim) trim(f, size, note, sizeof note);
            }
            fclose(f);
        } else if (fd < 0 && refused_kind(err)) {
            char buf[96];
            const char* kind = file_kind_text(_szDebugLogPath, buf, sizeof buf);
            if (strncmp(s_logRefused, kind, sizeof s_logRefused - 1) != 0) {
                copy_text(s_logRefused, sizeof s_logRefused, kind);
                char where[100 + LOG_SHOWN_EXTRA];
                KRN_TraceF("ERROR: KSF_LogMsg: cannot write application log %s: %s is there\n",
                           log_shown(_szDebugLogPath, strlen(_szDebugLogPath), 0, 100, where), kind);
            }
        }
        if (note[0] != '\0') {
            s_noTrim = true;
            KSF_LogMsg(note);
            s_noTrim = false;
        }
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
