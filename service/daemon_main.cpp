// Daemon entry.
#include "daemon_main.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "applog.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "ksf_svc.h"
#include "logtext.h"
#include "regfile.h"
#include "svc_paths.h"

char g_KavexIniFile[4096];
int g_bDebug = 0;
int g_bExitOnKey = 0;
volatile sig_atomic_t g_bTerminate = 0;
volatile sig_atomic_t g_stopSignal = 0;
int g_fdlock = -1;
int g_lockErrno = 0;
int (*KSF_DaemonCfgOpen)(int32_t capacity) = KSF_CfgOpen;
int (*KSF_DaemonSvcStart)(void) = KSF_SvcStart;

namespace {

const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"debug", no_argument, nullptr, 'd'},
    {"version", no_argument, nullptr, 'v'},
    {"nondaemon", no_argument, nullptr, 'n'},
    {"configuration", required_argument, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};

char s_lockPath[4096];
char s_pidPath[4096];
// The parent waiting for the detached child's readiness; 0 when none.
pid_t s_readyParent = 0;

const char* lock_path() { return KSF_PathFixed(KSF_LOCK_FILE, s_lockPath, sizeof s_lockPath); }
const char* pid_path() { return KSF_PathFixed(KSF_PID_FILE, s_pidPath, sizeof s_pidPath); }

// Whether this daemon wrote the pid file (and so removes it at its end);
// why it did not, for the application log once that is up.
bool s_pidWritten = false;
char s_pidRefused[KSF_LOG_LINE_MAX];

// The pid file is only a regular file, made anew or emptied, never written
// through a link; anything else there is left alone and said, and so is a
// file that cannot be made or written: the daemon goes on without one. Only
// the lock holder (own) writes it.
void write_pid_file(bool own)
{
    s_pidWritten = false;
    s_pidRefused[0] = '\0';
    if (!own) return;
    int fd = create_regular(pid_path(), O_WRONLY | O_TRUNC, 0666);
    int err = errno;
    if (fd >= 0) {
        char text[16];
        int n = snprintf(text, sizeof text, "%d\n", int(getpid()));
        s_pidWritten = true;
        errno = 0;
        ssize_t w = write(fd, text, size_t(n));
        err = w == n ? 0 : (errno != 0 ? errno : ENOSPC);
        if (close(fd) != 0 && err == 0) err = errno;
        if (err == 0) return;
    }
    // Written once a start, so said once: in the application log once it is up.
    char buf[96], where[120 + LOG_SHOWN_EXTRA];
    log_shown(pid_path(), strlen(pid_path()), 0, 120, where);
    if (fd < 0 && (err == EINVAL || err == ELOOP)) {
        snprintf(s_pidRefused, sizeof s_pidRefused, "ERROR: cannot write pid file %s: %.60s is there\n",
                 where, file_kind_text(pid_path(), buf, sizeof buf));
    } else {
        snprintf(s_pidRefused, sizeof s_pidRefused, "ERROR: cannot write pid file %s: %.60s\n", where,
                 strerror(err));
    }
}

void install(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    // The daemon's signals are held while one is handled, so a readiness
    // signal is never overtaken by the child's death inside its handler.
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGHUP);
    sigaddset(&sa.sa_mask, SIGCHLD);
    sigaddset(&sa.sa_mask, SIGUSR1);
    sigaddset(&sa.sa_mask, SIGALRM);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void onsig(int sig)
{
    switch (sig) {
    // A closed terminal (SIGHUP) and Ctrl-C (SIGINT) stop the daemon as
    // SIGTERM does.
    case SIGTERM:
    case SIGINT:
    case SIGHUP:
        g_bTerminate = 1;
        g_stopSignal = sig;
        break;
    case SIGUSR1: _exit(0);
    case SIGALRM: _exit(1);
    case SIGCHLD: _exit(1);
    default: break;
    }
}

void ShowHelp(const char* prog)
{
    ShowUsage(stdout, prog);
}

namespace {
// Outside text (program name, options, paths) escaped for one whole line.
const char* shown(const char* text, char* buf, size_t size)
{
    log_escape(text, strlen(text), buf, size);
    return buf;
}
}  // namespace

void ShowUsage(FILE* out, const char* prog)
{
    char name[1024];
    fprintf(out, "Usage: %s [OPTIONS]\n", shown(prog, name, sizeof name));
    fprintf(out, "\n");
    fprintf(out, "    -d, --debug                   Run as debug mode. Pressing Enter key will shutdown Gvr. Won't turn into daemon.\n");
    fprintf(out, "    -n, --nondaemon               Won't turn into daemon. Exit on SIGTERM, SIGINT or SIGHUP\n");
    fprintf(out, "    -v, --version                 Version\n");
    fprintf(out, "    -h, --help                    Print this help page\n");
    fprintf(out, "    -c, --configuration <path>    configuration file <%s>\n", KSF_DEFAULT_INI_FILE);
    fprintf(out, "\n");
}

int ProcessCmdOptions(int argc, char** argv)
{
    for (;;) {
        int index = 0;
        opterr = 0;   // its own lines would show the option raw
        int c = getopt_long(argc, argv, ":hdvnc:", long_options, &index);
        if (c == -1) break;
        switch (c) {
        case 'h':
            ShowHelp(argv[0]);
            return 0;
        case 'v':
            printf("gvrsvcd GPS service daemon version %s\n", GVRSVCD_VERSION);
            return 0;
        case 'd':
            g_bDebug = 1;
            g_bExitOnKey = 1;
            break;
        case 'n':
            g_bDebug = 1;
            g_bExitOnKey = 0;
            break;
        case 'c':
            if (strlen(optarg) < sizeof g_KavexIniFile) {
                memcpy(g_KavexIniFile, optarg, strlen(optarg) + 1);
            } else {
                fprintf(stderr, "Configuration path too long!\n");
                ShowUsage(stderr, argv[0]);
                return 2;
            }
            break;
        case 0:
            break;
        default: {
            char name[1024], opt[1024];
            const char byte[2] = {char(optopt), '\0'};
            if (c == ':')
                fprintf(stderr, "%s: option -%s requires an argument\n", shown(argv[0], name, sizeof name),
                        shown(byte, opt, sizeof opt));
            else if (optopt != 0 && strchr("hdvnc", optopt) == nullptr)
                fprintf(stderr, "%s: unknown option -%s\n", shown(argv[0], name, sizeof name),
                        shown(byte, opt, sizeof opt));
            else
                fprintf(stderr, "%s: option '%s' not taken\n", shown(argv[0], name, sizeof name),
                        shown(argv[optind - 1], opt, sizeof opt));
            ShowUsage(stderr, argv[0]);
            return 2;
        }
        }
    }
    // The daemon takes no operands.
    if (optind < argc) {
        char name[1024], arg[1024];
        fprintf(stderr, "%s: unexpected argument '%s'\n", shown(argv[0], name, sizeof name),
                shown(argv[optind], arg, sizeof arg));
        ShowUsage(stderr, argv[0]);
        return 2;
    }
    return 1;
}

void daemonize(void)
{
    if (getppid() == 1) return;
    if (getuid() == 0 || geteuid() == 0) {
        // The account file is read directly (no name service needed).
        if (FILE* f = fopen("/etc/passwd", "r")) {
            struct passwd* pw;
            while ((pw = fgetpwent(f)) != nullptr && strcmp(pw->pw_name, "root") != 0) {
            }
            if (pw != nullptr) {
                syslog(LOG_NOTICE, "KAVEX:setting user to root");
                if (setuid(pw->pw_uid) != 0) {
                    syslog(LOG_ERR, "KAVEX:setuid failed, code=%d (%s)", errno, strerror(errno));
                }
            }
            fclose(f);
        }
    }
    // The parent learns the child's readiness through SIGUSR1; the handlers
    // are in force before the fork so no signal is missed.
    install(SIGCHLD, onsig);
    install(SIGUSR1, onsig);
    install(SIGALRM, onsig);
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "unable to fork daemon, code=%d (%s)", errno, strerror(errno));
        exit(1);
    }
    if (pid > 0) {
        // Only a safety net for a child that hangs: the answer normally
        // comes as readiness or as the child's end.
        alarm(KSF_DAEMON_READY_LIMIT);
        for (;;) pause();
    }
    s_readyParent = getppid();
    signal(SIGCHLD, SIG_DFL);
    // Files of the daemon are never writable by other users.
    umask(022);
    if (setsid() < 0) {
        syslog(LOG_ERR, "KAVEX:unable to create a new session, code %d (%s)", errno, strerror(errno));
        exit(1);
    }
    // The streams stay with the starter until daemon_ready, so what goes
    // wrong before it (lock, configuration store, service start) still
    // reaches the terminal.
}

void daemon_ready(void)
{
    if (s_readyParent == 0) return;
    fflush(stdout);
    fflush(stderr);
    if (freopen("/dev/null", "r", stdin) == nullptr) {
    }
    if (freopen("/dev/null", "w", stdout) == nullptr) {
    }
    if (freopen("/dev/null", "w", stderr) == nullptr) {
    }
    kill(s_readyParent, SIGUSR1);
    s_readyParent = 0;
}

int GetLock(void)
{
    const char* path = lock_path();
    KRN_TraceF("INFO: GetLock: before open %s\n", path);
    g_lockErrno = 0;
    // Only a regular file takes the lock: a named pipe, a device or a link
    // there is never opened through.
    int fd = path[0] != '\0' ? create_regular(path, O_WRONLY, 0644) : -1;
    if (fd < 0) {
        g_lockErrno = path[0] != '\0' && errno != 0 ? errno : ENAMETOOLONG;
        errno = g_lockErrno;
        if (g_lockErrno == EINVAL || g_lockErrno == ELOOP) {
            char kind[64];
            KRN_TraceF("ERROR: GetLock: can't open %s: %s is there\n", path,
                       file_kind_text(path, kind, sizeof kind));
        } else {
            KRN_TraceP("ERROR: GetLock: can't open %s: ", path);
        }
        return 0;
    }
    KRN_TraceF("INFO: GetLock: opened %s, attempting lock\n", path);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) < 0) {
        // EAGAIN and EACCES: another process holds the lock.
        g_lockErrno = (errno == EAGAIN || errno == EACCES) ? 0 : (errno != 0 ? errno : EIO);
        KRN_TraceP("ERROR: GetLock: fcntl(, F_SETLK, ) %s: ", path);
        close(fd);
        g_fdlock = -1;
        return 0;
    }
    KRN_TraceF("INFO: GetLock: %s locked to prevent multiple daemon instances\n", path);
    g_fdlock = fd;
    return 1;
}

int ReleaseLock(void)
{
    if (g_fdlock == -1) return 1;
    const char* path = lock_path();
    KRN_TraceF("INFO: ReleaseLock: attempting unlock of %s\n", path);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(g_fdlock, F_SETLK, &fl) < 0) {
        KRN_TraceP("ERROR: ReleaseLock: fcntl(, F_UNLCK, ) %s: ", path);
        close(g_fdlock);
        g_fdlock = -1;
        return 0;
    }
    close(g_fdlock);
    g_fdlock = -1;
    if (remove(path) != 0) {
        KRN_TraceP("ERROR: ReleaseLock: failed to removed file %s: ", path);
        return 1;
    }
    KRN_TraceF("INFO: ReleaseLock: file %s unlocked and closed\n", path);
    return 1;
}

namespace {

// Why the start failed: to syslog, the application log, and the starter's
// standard error while a detached start still waits for readiness (in the
// foreground the trace console carries the log line).
void start_failed(const char* why)
{
    syslog(LOG_ERR, "%s", why);
    KSF_LogMsgF("ERROR: %s\n", why);
    if (s_readyParent != 0) {
        fprintf(stderr, "gvrsvcd: %s\n", why);
        fflush(stderr);
    }
}

const char* signal_name(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
    }
}

// Waits with the stop signals let through by mask. With -d a key stroke (or
// the end of standard input), SIGINT or SIGHUP ends the wait, SIGTERM does
// not; otherwise any of the three.
void wait_for_shutdown(const sigset_t* mask)
{
    if (g_bExitOnKey) {
        for (;;) {
            if (g_bTerminate && g_stopSignal != SIGTERM) break;
            struct pollfd in;
            in.fd = 0;
            in.events = POLLIN;
            in.revents = 0;
            int r = ppoll(&in, 1, nullptr, mask);
            if (r < 0 && errno == EINTR) continue;
            if (r > 0 && (in.revents & POLLNVAL) == 0) getchar();
            KSF_LogMsg("INFO: Kavex service shutdown initiated by key stroke\n");
            return;
        }
    } else {
        while (!g_bTerminate) sigsuspend(mask);
    }
    KSF_LogMsgF("INFO: Kavex service shutdown initiated by %s\n", signal_name(g_stopSignal));
}

}  // namespace

int KSF_DaemonMain(int argc, char** argv)
{
    // Before anything is opened: a lock, a held file or a socket on a
    // closed standard stream's number would be replaced when the daemon
    // detaches, or written into as if it were the stream.
    if (fill_standard_streams() != 0) {
        fprintf(stderr, "gvrsvcd: cannot open /dev/null on a closed standard stream: %s\n", strerror(errno));
        return 1;
    }
    KSF_PathInit();
    KSF_PathFixed(KSF_DEFAULT_INI_FILE, g_KavexIniFile, sizeof g_KavexIniFile);
    int parsed = ProcessCmdOptions(argc, argv);
    if (parsed != 1) {
        fflush(stdout);
        return parsed;
    }

    openlog("gvrsvc_daemon", LOG_PID, LOG_LOCAL5);
    syslog(LOG_INFO, "Gvr: Starting");
    if (!g_bDebug) {
        daemonize();
    } else {
        // Files of the daemon are never writable by other users.
        mode_t m = umask(0);
        umask(m | 022);
    }

    // The stop signals are held from here on and taken only by the wait for
    // the shutdown below, so one that arrives at any moment of the start-up
    // ends the daemon in order. The service's threads inherit the mask: the
    // signal is never spent on one of them.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGHUP);
    install(SIGTERM, onsig);
    install(SIGINT, onsig);
    install(SIGHUP, onsig);

    // Trace output first, so that what goes wrong from here on reaches
    // standard error in the foreground.
    KRN_TraceInitialize();
    KRN_TraceConfig(g_bDebug ? 2 : 0, 0, nullptr);

    if (!GetLock()) {
        if (g_lockErrno == 0) {
            printf("Gaviro daemon is already running!\n");
            fflush(stdout);
            syslog(LOG_WARNING, "Gaviro daemon appears to be already running!\n");
        } else {
            char kind[64];
            const char* why = g_lockErrno == EINVAL || g_lockErrno == ELOOP
                                  ? file_kind_text(lock_path(), kind, sizeof kind)
                                  : strerror(g_lockErrno);
            const char* is = g_lockErrno == EINVAL || g_lockErrno == ELOOP ? " is there" : "";
            fprintf(stderr, "Gaviro daemon cannot take its lock %s: %s%s\n", lock_path(), why, is);
            fflush(stderr);
            syslog(LOG_ERR, "Gaviro daemon cannot take its lock %s: %s%s\n", lock_path(), why, is);
        }
        if (!g_bDebug) {
            KRN_TraceUninitialize();
            closelog();
            return 1;
        }
    }

    install(SIGCHLD, onsig);
    install(SIGUSR1, onsig);
    install(SIGALRM, onsig);

    // The pid file belongs to the lock holder: an instance that goes on
    // without the lock leaves the running daemon's file alone.
    write_pid_file(g_fdlock >= 0);
    int loaded = KSF_CfgLoadFile(g_KavexIniFile);
    // Why the file did not load (it names the file), for the log below; the
    // store keeps it until the next load.
    const char* loadError = loaded > 0 ? "" : KSF_CfgGetLoadError();
    if (loaded <= 0 && KSF_DaemonCfgOpen(64) <= 0) {
        KRN_Trace("INFO: Kavex Configuration init Failure\n");
        // Its path is a setting: the default application log hears of it.
        KSF_LogMsgInit(nullptr, "KavexSvc");
        if (s_pidRefused[0] != '\0') KSF_LogMsg(s_pidRefused);
        start_failed("the configuration store could not be started");
        if (s_pidWritten) remove(pid_path());
        ReleaseLock();
        KRN_TraceUninitialize();
        closelog();
        return 1;
    }
    KSF_CfgSetDefaults();

    // The application log first: a refused setting or a failed save below
    // is said in it.
    char logPath[4096];
    KSF_LogMsgInit(KSF_CfgGetStringCopy("Kavex:DebugLogPath", logPath, sizeof logPath), "KavexSvc");
    if (s_pidRefused[0] != '\0') KSF_LogMsg(s_pidRefused);
    KSF_CfgSaveFile(g_KavexIniFile, 1);

    char traceFile[4096];
    const char* tf = KSF_CfgGetStringCopy("Kavex:DebugLogTraceFile", traceFile, sizeof traceFile);
    int console = KSF_CfgGetInt32("Kavex:DebugLogTraceConsole", g_bDebug ? 2 : 0);
    if (KRN_TraceConfig(console, KSF_CfgGetInt32("Kavex:DebugLogTraceOutput", g_bDebug ? 1 : 0),
                        tf != nullptr && tf[0] != '\0' ? tf : nullptr) != 0 &&
        g_bDebug && console <= 0) {
        // The trace reported it to nowhere: the foreground still hears of it.
        int e = errno;
        char shown[4 * 256];
        log_escape(tf, strlen(tf), shown, sizeof shown);
        fprintf(stderr, "ERROR: cannot open logfile '%s': %s\n", shown, strerror(e));
        fflush(stderr);
    }

    if (KSF_CfgIsProtected(g_KavexIniFile)) {
        // Shown texts short enough for the whole line to fit the log's.
        char why[130 + LOG_SHOWN_EXTRA];
        if (loadError[0] != '\0') {
            KSF_LogMsgF("ERROR: configuration file could not be loaded: %s; running on defaults, "
                        "file left unchanged\n", log_shown(loadError, strlen(loadError), 0, 130, why));
        } else {
            KSF_LogMsgF("ERROR: configuration file %s could not be loaded; running on defaults, "
                        "file left unchanged\n", log_shown(g_KavexIniFile, strlen(g_KavexIniFile), 0, 130, why));
        }
    }

    int status = 0;
    if (!KSF_SvcInit()) {
        start_failed("Failed to initialize Kavex service!");
        status = 2;
    } else {
        if (!KSF_DaemonSvcStart()) {
            start_failed("Failed to start Kavex Navigation!");
            status = 1;
        } else {
            // A detached daemon reports success only now that its service
            // has started; every failure before ends the starter non-zero.
            daemon_ready();
            wait_for_shutdown(&waitMask);
            if (!KSF_SvcStop(3)) {
                syslog(LOG_ERR, "Failed to stop Kavex Navigation!\n");
                status = 3;
            }
        }
        if (!KSF_SvcDeinit()) {
            syslog(LOG_ERR, "Failed to deinitialize Kavex service!\n");
            status = 4;
        }
    }

    KSF_CfgClose();
    KRN_TraceUninitialize();
    syslog(LOG_NOTICE, "Gvr:terminated");
    closelog();
    if (s_pidWritten && remove(pid_path()) != 0) {
        KRN_TraceP("ERROR: failed to removed pid file %s: ", pid_path());
    }
    ReleaseLock();
    return status;
}
