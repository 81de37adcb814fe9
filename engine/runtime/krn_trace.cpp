// Trace output: console and trace file, one mutex for every thread.
#include "krn_trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logtext.h"
#include "regfile.h"

uint32_t Trace_LogLevel = 0xF0000001u;

int l_bInitialized = 0;
pthread_mutex_t l_csDebug = PTHREAD_MUTEX_INITIALIZER;
int _KRN_console = 0;
FILE *_KRN_pDebugLogFile = nullptr;
static KRN_TRACE_SINK s_sink = nullptr;

int KRN_TraceInitialize(void)
{
    // The mutex is statically initialised; this marks it as in use.
    l_bInitialized = 1;
    return 0;
}

int KRN_TraceUninitialize(void)
{
    int rc = 0;
    pthread_mutex_lock(&l_csDebug);
    _KRN_console = 0;
    if (_KRN_pDebugLogFile) {
        rc = fclose(_KRN_pDebugLogFile);
        _KRN_pDebugLogFile = nullptr;
    }
    l_bInitialized = 0;
    pthread_mutex_unlock(&l_csDebug);
    return rc;
}

int KRN_TraceConfig(int console, int, const char *path)
{
    int err = 0;
    pthread_mutex_lock(&l_csDebug);
    _KRN_console = console;
    if (_KRN_pDebugLogFile) {
        fclose(_KRN_pDebugLogFile);
        _KRN_pDebugLogFile = nullptr;
    }
    if (path && path[0]) {
        // A regular file made anew or emptied, never through a link; a
        // named pipe, a device or a folder there is left alone.
        int fd = create_regular(path, O_WRONLY | O_TRUNC, 0666);
        _KRN_pDebugLogFile = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!_KRN_pDebugLogFile) {
            err = errno;
            if (fd >= 0) close(fd);
        }
    }
    pthread_mutex_unlock(&l_csDebug);
    if (err == EINVAL || err == ELOOP) {
        struct stat st;
        bool link = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
        KRN_TraceF("ERROR: cannot open logfile '%s': %s%s is there\n", path, link ? "a symbolic link to " : "",
                   link && stat(path, &st) != 0 ? "nothing" : file_kind_name(path));
        errno = err;
        return -1;
    }
    if (err) {
        errno = err;
        KRN_TraceP("ERROR: cannot open logfile '%s': ", path);
        return -1;
    }
    return 0;
}

void KRN_TraceLock(void)
{
    pthread_mutex_lock(&l_csDebug);
    l_bInitialized = 1;
}

void KRN_TraceUnlock(void)
{
    pthread_mutex_unlock(&l_csDebug);
}

void KRN_TraceSetSink(KRN_TRACE_SINK sink)
{
    pthread_mutex_lock(&l_csDebug);
    s_sink = sink;
    pthread_mutex_unlock(&l_csDebug);
}

void KRN_Trace(const char *text)
{
    if (!text || !text[0])
        return;
    int saved = errno;
    pthread_mutex_lock(&l_csDebug);
    // Whatever the text, one whole line: control characters in it escaped,
    // one line end (a text already whole is written as it is). Kept off the
    // stack: fibers trace too.
    static char s_line[4 * KRN_TRACE_MAX + 2];
    const size_t given = strlen(text);
    char *big = nullptr;
    const size_t whole = log_line(text, given, nullptr, 0);
    if (whole != given) {
        if (whole >= sizeof s_line && whole != SIZE_MAX)
            big = (char *)malloc(whole + 1);
        if (big)
            log_line(text, given, big, whole + 1);
        else
            log_line_cut(text, given, s_line, sizeof s_line);
        text = big ? big : s_line;
    }
    if (_KRN_console > 0) {
        FILE *out = _KRN_console == 1 ? stdout : stderr;
        fputs(text, out);
        fflush(out);
    }
    if (_KRN_pDebugLogFile) {
        errno = 0;
        size_t len = strlen(text);
        if ((len && fwrite(text, 1, len, _KRN_pDebugLogFile) != len) ||
            fflush(_KRN_pDebugLogFile) != 0) {
            if (errno == EFBIG) {
                fclose(_KRN_pDebugLogFile);
                _KRN_pDebugLogFile = nullptr;
            }
        }
    }
    if (s_sink)
        s_sink(text);
    pthread_mutex_unlock(&l_csDebug);
    free(big);
    errno = saved;
}

void KRN_TraceF(const char *fmt, ...)
{
    char buf[KRN_TRACE_MAX + 1];
    if (!fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = log_format_cut(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0)
        return;
    KRN_Trace(buf);
}

void KRN_TraceP(const char *fmt, ...)
{
    int saved = errno;
    char buf[KRN_TRACE_MAX + 1];
    if (!fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = log_format_cut(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t used = strlen(buf);
    char errtext[128];
    const char *et = strerror_r(saved, errtext, sizeof errtext);
    // A text that ends its line is one, the errno line another; a cut text
    // leaves no room for the errno text, which follows it.
    if (used > 0 && (buf[used - 1] == '\n' || (size_t)n >= sizeof buf)) {
        KRN_Trace(buf);
        used = 0;
    }
    snprintf(buf + used, sizeof buf - used, "errno=%d - %s\n", saved, et);
    KRN_Trace(buf);
    errno = saved;
}
