#!/usr/bin/env python3
"""End-to-end run of the gvrsvcd process: options, configuration file,
single-instance lock, pid file, SIGTERM, the application log, a broken
configuration file that is left alone, a start without the run-time folder
and what the foreground reports on standard error; SIGTERM, SIGINT and
SIGHUP at several moments of the start-up; a detached start; detached
starts with standard streams closed on a broken file; bad command
lines; with --real-daemon, SIGTERM while gvrsvcd itself boots a chip that
never answers.

The test daemon (gvrsvcd_test) answers the chip boot at once and runs a test
engine, so it never touches a serial line of the host.

Usage: daemon_e2e.py --daemon PATH --golden PATH [--real-daemon PATH] [--emulator='CMD ARGS']
"""
import argparse
import configparser
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..", "testing", "py"))
from vr_script import check, wait_for, read_quiet, verdict  # noqa: E402


# Defaults of the configuration keys, transcribed from the key tables.
EXPECTED = {
    "AlgorithmAllow2Dstart": "0x0", "AlgorithmAltitudeAidingValue": "100", "AlgorithmAntennaDelay": "0",
    "AlgorithmMinHardElevation": "2", "AlgorithmMinSoftElevation": "5", "AlgorithmNavigationMode": "1",
    "AlgorithmPostFilter": "0x1F", "AlgorithmPostFilterPed": "0x1F", "AlgorithmPrefilter": "1",
    "AlgorithmPrefilterPed": "1", "AlgorithmRaimMode": "0xFFF", "AlgorithmSbas": "1", "AlgorithmSbasPed": "1",
    "AlgorithmTrackerDutyCycling": "0", "AutoSleepPort": "0", "AutoStart": "1", "AutoStartPort": "0",
    "AutoStartService": "1", "AutoStartServiceDelay": "0", "AutoStopPort": "0", "ChipID": "2700",
    "CplOptions": "0xFFFFFFFF", "DebugLogPath": "Kavex.log", "DebugLogTraceLevel": "0xF0000000",
    "DelaysBetweenLodDownload": "150", "DRspeedDecay": "0.95", "DRspeedLimit": "0.0", "DRtimeLimitHigh": "4",
    "DRtimeLimitLow": "10", "EEFileFullName": "/etc/ephem", "EraseFlashOnce": "1", "EraseNvRamOnce": "1",
    "Esp": "3", "EspPriority": "19", "FactoryTestMode": "0", "FactoryTestUtestPrn": "1",
    "FirstFixOptReacqMode": "3", "FirstFixOptStartMode": "3", "ForceStartNavTimeDelay": "0",
    "ForceStartNavTimeLimit": "0", "ForceStoreLGF": "0", "FrefOutEnable": "0", "GetSystemTime": "0",
    "GetSystemTimeRate": "0", "GmlImagePath": "Kavex.img", "GpsCtrlGpio1": "0",
    "GpsCtrlGpio1ControlMethod": "0", "GpsCtrlGpio1DevName": "", "GpsCtrlGpio1Polarity": "0",
    "GpsCtrlGpio2": "0", "GpsCtrlGpio2ControlMethod": "0", "GpsCtrlGpio2DevName": "",
    "GpsCtrlGpio2Polarity": "0", "GpsProcAutoSleepTimer": "5", "HdopThreshold": "30", "HideLGFtime": "0",
    "InternalLNAEnable": "1", "IntervalNavigationControlFlags": "0", "IntervalNavigationFixTime": "0",
    "IntervalNavigationSleepTime": "0", "IntervalNavigationWaitTime": "0", "LNAConfig": "1",
    "LogFolder": "LogFolder", "LogNmea": "0", "LogNmeaSplit": "0", "LogQbp": "0", "LogQbpSplit": "0",
    "MinSignalCN0": "7", "MinSignalCN0Ped": "7", "NmeaComPort1Name": "/dev/ptya0",
    "NmeaComPort1Speed": "9600", "NmeaNamedPipeIn1Name": "", "NmeaNamedPipeOut1Name": "",
    "NmeaOutputMask": "0x1D", "NmeaOutputRate": "1,1,1,1", "NmeaOutputRateCommand": "0",
    "NmeaVirtualComPort1Name": "", "NmeaVirtualComPort2Name": "", "NmeaVirtualComPort3Name": "",
    "OnShutdownPowerOff": "0", "OnShutdownReset": "0", "OnShutdownSleep": "1", "OnShutdownStop": "0",
    "KavexFlashFlushBlockSize": "2", "KavexFlashFlushInterval": "30", "KavexFlashPath": "Kavex.fsh",
    "KavexFlashPath2": "", "KavexMode": "AUTO", "KavexSys": "KavexSys.so", "PinningDeepModeDelay": "600",
    "PinningDeepModeDelayPed": "0", "PinningPositionThreshold": "50.0", "PinningPositionThresholdPed": "0.0",
    "PinningPosUpdateTimeout": "120", "PinningPosUpdateTimeoutPed": "1", "PinningVelocityThreshold": "1.0",
    "PinningVelocityThresholdPed": "0.0", "ReceiverComPortBootSpeed": "115200", "ReceiverComPortDtr": "1",
    "ReceiverComPortDtrPolarity": "0", "ReceiverComPortFlowCtrl": "0", "ReceiverComPortName": "/dev/ttyS0",
    "ReceiverComPortRts": "0", "ReceiverComPortRtsPolarity": "1", "ReceiverComPortSpeed": "115200",
    "RtcUncertainty": "100", "RTCCalibrationEnableStatus": "1", "RTCCalibrationInterval": "60",
    "SearchEngineDutyCycleEnabled": "0", "SetSystemTime": "0", "SetSystemTimeOffset": "0",
    "SetSystemTimeRate": "0", "SetSystemTimeValid": "0", "TcxoAgingPpb": "1000", "TcxoPpb": "500",
    "TimeoutTo2DReacq": "0", "TimeoutTo2DStart": "0", "UartWriteTotalTimeoutConstant": "0",
    "UraIndexLimit": "-1", "UserVersion": "", "WatchDogRestartTimeout": "0", "WatchDogSleepTimeout": "0",
    "WatchDogWakeupTimeout": "0",
}

class Daemon:
    def __init__(self, args, root, extra=(), stdin=subprocess.DEVNULL, umask=None, split=False, closed=()):
        """split: standard error goes to its own file (errors()); closed:
        standard streams the daemon starts without."""
        stamp = time.monotonic_ns()
        self.out = open(os.path.join(root, "out.%d.txt" % stamp), "w+")
        self.err = open(os.path.join(root, "err.%d.txt" % stamp), "w+") if split else None
        env = dict(os.environ, VORN_ROOT=root)

        def pre():
            if umask is not None:
                os.umask(umask)
            for fd in closed:
                os.close(fd)
        self.proc = subprocess.Popen(args.emulator + [args.daemon] + list(extra), cwd=root, env=env,
                                     stdin=stdin, stdout=self.out,
                                     stderr=self.err if split else subprocess.STDOUT,
                                     preexec_fn=pre if umask is not None or closed else None)

    def wait(self, timeout=20):
        rc = self.proc.wait(timeout)
        return rc

    def output(self):
        self.out.flush()
        self.out.seek(0)
        return self.out.read()

    def errors(self):
        self.err.flush()
        self.err.seek(0)
        return self.err.read()


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def lock_is_held(path):
    fd = os.open(path, os.O_WRONLY)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return True
    finally:
        os.close(fd)
    return False


def new_root():
    root = tempfile.mkdtemp(prefix="gvrsvcd_e2e_")
    os.makedirs(os.path.join(root, "var/run"))
    os.makedirs(os.path.join(root, "var/log"))
    return root


def pid_ready(root):
    p = os.path.join(root, "var/run/gvrsvcd.pid")
    return os.path.exists(p) and read(p).endswith("\n")


def running(pid):
    """The process exists and has not ended (a zombie has)."""
    try:
        stat = read("/proc/%d/stat" % pid)
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


ONCE = re.compile(rb"^(EraseFlashOnce|EraseNvRamOnce)\s*=.*$", re.M)


def normalise(text):
    return ONCE.sub(rb"\1=<once>", text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--golden", required=True)
    ap.add_argument("--real-daemon", default="", help="gvrsvcd itself, for the boot interrupted by SIGTERM")
    ap.add_argument("--emulator", default="", help="command line that runs the daemon, split at blanks")
    args = ap.parse_args()
    args.emulator = args.emulator.split()
    args.daemon = os.path.abspath(args.daemon)
    if args.real_daemon:
        args.real_daemon = os.path.abspath(args.real_daemon)
    golden = read(args.golden, "rb")
    roots = []

    # 1. First start in an empty folder, with an open umask.
    root = new_root()
    roots.append(root)
    ini = os.path.join(root, "Kavex.ini")
    lock = os.path.join(root, "var/run/gvrsvcd.lck")
    pidf = os.path.join(root, "var/run/gvrsvcd.pid")
    d1 = Daemon(args, root, ["-n", "-c", ini], umask=0)
    check(wait_for(lambda: pid_ready(root) and os.path.exists(ini)), "daemon came up")
    # The service consumes the once-only erase switches when it starts the
    # engine (automatic start is on by default); everything else is the
    # golden file.
    check(normalise(read(ini, "rb")) == normalise(golden), "configuration file equals the golden file")
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    cp.read(ini)
    check(cp.sections() == ["Kavex"], "one section Kavex")
    got = dict(cp.items("Kavex")) if cp.has_section("Kavex") else {}
    for k in ("EraseFlashOnce", "EraseNvRamOnce"):
        got[k] = EXPECTED.get(k)
    check(got == EXPECTED, "configparser reads every key with its default")
    if got != EXPECTED:
        for k in sorted(set(got) | set(EXPECTED)):
            if got.get(k) != EXPECTED.get(k):
                print("  key", k, "file", repr(got.get(k)), "expected", repr(EXPECTED.get(k)))
    check(read(pidf).strip() == str(d1.proc.pid), "pid file holds the pid")
    # No file yet is the normal first start: said as such, not as an error.
    # The trace has its own writer thread: wait for the line, not for luck.
    first_line = "INFO: KSF_CfgLoadFile: no file %s yet, starting from the defaults\n" % ini
    check(wait_for(lambda: first_line in d1.output()), "first start says it starts from the defaults")
    first_out = d1.output()
    check("cannot load file" not in first_out and "inifile: cannot open" not in first_out,
          "first start reports no load failure: %r" % [l for l in first_out.splitlines() if ini in l])
    check(lock_is_held(lock), "lock is held")
    lsl = shutil.which("lslocks")
    if lsl:
        out = subprocess.run([lsl, "-p", str(d1.proc.pid), "-o", "MODE,PATH", "-n"], capture_output=True,
                             text=True).stdout
        check("WRITE" in out and "gvrsvcd.lck" in out, "lslocks shows the write lock: %r" % out)
    for f in (ini, lock, pidf):
        check(os.stat(f).st_mode & 0o022 == 0, "%s not writable by others" % os.path.basename(f))

    # 2. A second daemon (no -n) gives up before it reports readiness: its
    # parent ends with status 1; the first keeps its files.
    d2 = Daemon(args, root, ["-c", ini])
    rc2 = d2.wait()
    check(rc2 == 1 and "Gaviro daemon is already running!" in d2.output(),
          "second daemon's parent ends with status 1 and the child's message (%r, %r)" % (rc2, d2.output()))
    check(read(pidf).strip() == str(d1.proc.pid), "second daemon left the pid file alone")
    check(lock_is_held(lock) and d1.proc.poll() is None, "first daemon still runs and holds the lock")
    def strays():
        found = []
        for p in os.listdir("/proc"):
            if not p.isdigit() or p == str(d1.proc.pid):
                continue
            try:
                cmd = read("/proc/%s/cmdline" % p, "rb")
            except OSError:
                continue
            if args.daemon.encode() in cmd and ini.encode() in cmd:
                found.append(p)
        return found
    check(wait_for(lambda: strays() == []), "the second daemon's child has ended: %r" % strays())

    # 3. A detached start whose service starts: the starter ends with status
    # 0 only once the service has started (its trace file says so by then),
    # and the daemon runs on until SIGTERM.
    droot = new_root()
    roots.append(droot)
    dini = os.path.join(droot, "Kavex.ini")
    dtrace = os.path.join(droot, "trace.txt")
    dpidf = os.path.join(droot, "var/run/gvrsvcd.pid")
    with open(dini, "w") as f:
        f.write("[Kavex]\nDebugLogTraceFile=%s\nNmeaComPort1Name=%s\n"
                % (dtrace, os.path.join(droot, "no-nmea-device")))
    dd = Daemon(args, droot, ["-c", dini])
    rc = dd.wait()
    dpid = int(read_quiet(dpidf).strip() or "0")
    check(rc == 0, "detached start: the starter ends with status 0 (%r, %r)" % (rc, dd.output()))
    check("INFO: KSF_SvcStart: service thread started OK" in read_quiet(dtrace),
          "detached start: the service had started when the starter ended")
    check(dpid > 0 and running(dpid), "detached start: the daemon runs (%r)" % dpid)
    check(wait_for(lambda: "Kavex service has started" in read_quiet(os.path.join(droot, "Kavex.log"))),
          "detached start: the service runs")
    if dpid > 0 and running(dpid):
        os.kill(dpid, signal.SIGTERM)
        ended = wait_for(lambda: not running(dpid))
        check(ended and not os.path.exists(dpidf), "detached daemon ends on SIGTERM and removes its pid file")
        if not ended:
            os.kill(dpid, signal.SIGKILL)

    # 4. SIGTERM ends the first daemon with status 0 and removes pid and lock files.
    d1.proc.send_signal(signal.SIGTERM)
    check(d1.wait() == 0, "SIGTERM: exit status 0")
    check(not os.path.exists(pidf), "pid file removed")
    check(not os.path.exists(lock), "lock file removed")
    check(os.stat(os.path.join(root, "Kavex.log")).st_mode & 0o022 == 0, "Kavex.log not writable by others")
    log = read(os.path.join(root, "Kavex.log"))
    check(re.search(r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d: KavexSvc: INFO: Kavex service shutdown initiated by SIGTERM$",
                    log, re.M) is not None, "application log line: %r" % log)

    # 4b. SIGTERM, SIGINT (Ctrl-C) and SIGHUP (a closed terminal) at several
    # moments of the start-up: each ends the -n daemon in order, with status
    # 0, its stop logged, and no pid file, lock file or NMEA link left.
    sroot = new_root()
    roots.append(sroot)
    sini = os.path.join(sroot, "Kavex.ini")
    link = os.path.join(sroot, "gps0")
    slog = os.path.join(sroot, "Kavex.log")
    with open(sini, "w") as f:
        f.write("[Kavex]\nNmeaVirtualComPort1Name=%s\nNmeaComPort1Name=%s\n"
                % (link, os.path.join(sroot, "no-nmea-device")))
    moments = (
        ("lock taken", lambda d: "locked to prevent multiple daemon instances" in d.output()),
        ("service thread started", lambda d: "INFO: KSF_SvcStart: service thread started OK" in d.output()),
        ("service running", lambda d: "Kavex service has started" in read_quiet(slog)
                            and os.path.islink(link)),
    )
    for signame in ("SIGTERM", "SIGINT", "SIGHUP"):
        for moment, reached in moments:
            what = "%s when %s" % (signame, moment)
            d = Daemon(args, sroot, ["-n", "-c", sini])
            check(wait_for(lambda: reached(d) or d.proc.poll() is not None), "%s: moment reached" % what)
            d.proc.send_signal(getattr(signal, signame))
            rc = d.wait()
            check(rc == 0, "%s: exit status 0 (%r)" % (what, rc))
            left = [p for p in (os.path.join(sroot, "var/run/gvrsvcd.pid"),
                                os.path.join(sroot, "var/run/gvrsvcd.lck"), link) if os.path.lexists(p)]
            check(left == [], "%s: nothing left behind: %r" % (what, left))
            check(("INFO: Kavex service shutdown initiated by %s\n" % signame) in read_quiet(slog),
                  "%s: the stop is logged" % what)
            os.remove(slog)

    # 5. A second start leaves the complete file untouched.
    old = time.time() - 3600
    os.utime(ini, (old, old))
    before = os.stat(ini)
    first = read(ini, "rb")
    d4 = Daemon(args, root, ["-n", "-c", ini])
    check(wait_for(lambda: pid_ready(root)), "second start came up")
    time.sleep(0.3)
    # Meanwhile a second instance with -n reports the lock and goes on
    # without it: the running daemon's pid and lock files are not its own.
    d3 = Daemon(args, root, ["-n", "-c", ini])
    check(wait_for(lambda: "Gaviro daemon is already running!" in d3.output()), "-n instance reports the lock")
    check(wait_for(lambda: "INFO: KSF_SvcStart: service thread started OK" in d3.output()), "-n instance goes on")
    check(read(pidf).strip() == str(d4.proc.pid), "-n instance leaves the running daemon's pid file alone")
    d3.proc.send_signal(signal.SIGTERM)
    check(d3.wait() == 0, "-n instance ends with status 0 on SIGTERM")
    check(read_quiet(pidf).strip() == str(d4.proc.pid), "the running daemon's pid file stays after the -n instance")
    check(os.path.exists(lock) and lock_is_held(lock), "the running daemon's lock file stays")
    d4.proc.send_signal(signal.SIGTERM)
    check(d4.wait() == 0, "second start ends with status 0")
    after = os.stat(ini)
    check(read(ini, "rb") == first and after.st_mtime == before.st_mtime and after.st_ino == before.st_ino,
          "second start leaves content and mtime unchanged")

    # 6. A broken configuration file stays byte-identical; the daemon runs on
    # defaults, its log says which file failed to load and why, and in the
    # foreground standard error hears of it too.
    klog = os.path.join(root, "Kavex.log")
    for broken, why in ((b"[Kavex]\nAutoStart=0\nthis is not a key line\n", "syntax error in %s (3)" % ini),
                        (b"[Kavex]\nAutoStart=0\x00\n", "NUL byte in %s (2)" % ini)):
        with open(ini, "wb") as f:
            f.write(broken)
        os.utime(ini, (old, old))
        d5 = Daemon(args, root, ["-n", "-c", ini], split=True)
        check(wait_for(lambda: pid_ready(root)), "daemon with a broken file came up (%s)" % why)
        time.sleep(0.3)
        d5.proc.send_signal(signal.SIGTERM)
        check(d5.wait() == 0, "daemon with a broken file ends with status 0 (%s)" % why)
        check(read(ini, "rb") == broken and os.stat(ini).st_mtime == old, "broken file left untouched (%s)" % why)
        line = "ERROR: configuration file could not be loaded: %s; running on defaults, file left unchanged\n" % why
        check(read(klog).count(line) == 1, "the log says which file failed to load and why: %r" % line)
        check(why in d5.errors(), "standard error hears why the file failed to load (%s)" % why)
        check("ERROR: KSF_CfgLoadFile: cannot load file: %s\n" % ini in d5.errors(),
              "a file that fails to load is reported as an error (%s)" % why)
    log = read(klog)
    check("WARNING: inifile: syntax error in %s (3):" % ini in log + read(os.path.join(root, "var/log/Kavex.log")),
          "syntax error is reported")

    # 6b. Detached starts with standard streams closed, on a broken file:
    # nothing the daemon opens takes a stream's number, which detaching sets
    # to /dev/null. So the lock is held, a second start is refused while the
    # first runs (the pid file names the first), and the broken file is left
    # byte for byte at the stop.
    croot = new_root()
    roots.append(croot)
    cini = os.path.join(croot, "Kavex.ini")
    clock = os.path.join(croot, "var/run/gvrsvcd.lck")
    cpidf = os.path.join(croot, "var/run/gvrsvcd.pid")
    broken = b"[Kavex]\nAutoStart=0\nNmeaComPort1Name=%s\nthis is not a key line\n" % \
        os.path.join(croot, "no-nmea-device").encode()
    for closed in ((0,), (1,), (2,), (0, 1), (0, 2), (1, 2), (0, 1, 2)):
        what = "streams %s closed" % ",".join(map(str, closed))
        with open(cini, "wb") as f:
            f.write(broken)
        os.utime(cini, (old, old))
        first = Daemon(args, croot, ["-c", cini], closed=closed)
        rc = first.wait()
        dpid = int(read_quiet(cpidf).strip() or "0")
        check(rc == 0 and dpid > 0 and running(dpid), "%s: detached start (%r, %r)" % (what, rc, dpid))
        if not (dpid > 0 and running(dpid)):
            continue
        check(lock_is_held(clock), "%s: the lock is held" % what)
        second = Daemon(args, croot, ["-c", cini], closed=closed)
        rc2 = second.wait()
        check(rc2 == 1, "%s: a second start is refused (%r)" % (what, rc2))
        check(read_quiet(cpidf).strip() == str(dpid), "%s: the pid file names the first" % what)
        os.kill(dpid, signal.SIGTERM)
        ended = wait_for(lambda: not running(dpid))
        check(ended, "%s: the daemon ends on SIGTERM" % what)
        if not ended:
            os.kill(dpid, signal.SIGKILL)
        others = [p for p in os.listdir("/proc") if p.isdigit() and p != str(dpid)
                  and cini.encode() in (read_quiet("/proc/%s/cmdline" % p, "rb") or b"")]
        for p in others:
            os.kill(int(p), signal.SIGKILL)
        check(others == [], "%s: no second daemon ran: %r" % (what, others))
        check(read(cini, "rb") == broken and os.stat(cini).st_mtime == old,
              "%s: the broken file is left untouched" % what)
        check(not os.path.exists(clock) and not os.path.exists(cpidf), "%s: lock and pid file removed" % what)

    # 7. With -d, SIGTERM does not end the daemon; a key stroke does.
    d6 = Daemon(args, root, ["-d", "-c", ini], stdin=subprocess.PIPE)
    check(wait_for(lambda: pid_ready(root) and read(pidf).strip() == str(d6.proc.pid)), "-d daemon came up")
    d6.proc.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    check(d6.proc.poll() is None, "-d daemon ignores SIGTERM")
    d6.proc.stdin.write(b"\n")
    d6.proc.stdin.flush()
    check(d6.wait() == 0, "-d daemon ends on Enter with status 0")
    check("INFO: Kavex service shutdown initiated by key stroke" in read(os.path.join(root, "Kavex.log")),
          "key stroke shutdown is logged")
    # Ctrl-C and a closed terminal end it too.
    for signame in ("SIGINT", "SIGHUP"):
        d6 = Daemon(args, root, ["-d", "-c", ini], stdin=subprocess.PIPE)
        check(wait_for(lambda: pid_ready(root) and read(pidf).strip() == str(d6.proc.pid)),
              "-d daemon came up (%s)" % signame)
        d6.proc.send_signal(getattr(signal, signame))
        check(d6.wait() == 0, "-d daemon ends on %s with status 0" % signame)
        check(not os.path.exists(pidf) and not os.path.exists(lock), "-d daemon gave back its files (%s)" % signame)
        check(("INFO: Kavex service shutdown initiated by %s" % signame) in read(os.path.join(root, "Kavex.log")),
              "%s shutdown is logged" % signame)

    # 7b. Without the run-time folder the lock cannot be taken, and the
    # message gives the reason. A daemon start reports the failure through its
    # parent's status; a foreground instance says so on standard error, with
    # the other errors found before its application log is open, and goes on.
    root = tempfile.mkdtemp(prefix="gvrsvcd_e2e_")
    roots.append(root)
    ini = os.path.join(root, "Kavex.ini")
    lock = os.path.join(root, "var/run/gvrsvcd.lck")
    tracef = os.path.join(root, "no-folder", "trace.txt")
    with open(ini, "w") as f:
        f.write("[Kavex]\nDebugLogTraceConsole=0\nDebugLogTraceFile=%s\n" % tracef)
    why = "Gaviro daemon cannot take its lock %s: No such file or directory" % lock
    d = Daemon(args, root, ["-c", ini])
    rc = d.wait()
    check(rc == 1 and why in d.output() and "already running" not in d.output(),
          "daemon start without the run-time folder fails with the reason (%r, %r)" % (rc, d.output()))
    check(not os.path.exists(os.path.join(root, "Kavex.log")), "the failed start went no further")
    d = Daemon(args, root, ["-n", "-c", ini], split=True)
    klog = os.path.join(root, "Kavex.log")
    check(wait_for(lambda: "INFO: _KSF_SvcWorkThread: Kavex service has started" in read_quiet(klog)),
          "foreground instance goes on without the lock")
    err = d.errors()
    check("ERROR: GetLock: can't open %s: errno=2 - No such file or directory" % lock in err,
          "the lock error reaches standard error: %r" % err[:600])
    check(why in err and "already running" not in d.output() + err, "the reason is given, not 'already running'")
    check("ERROR: cannot open logfile '%s'" % tracef in err, "the trace file error reaches standard error")
    d.proc.send_signal(signal.SIGTERM)
    check(d.wait() == 0, "foreground instance without the lock ends with status 0 on SIGTERM")
    check(not os.path.exists(os.path.join(root, "var")), "no run-time folder made")

    # 8. The real daemon booting a chip that never answers (a pseudo-terminal
    # this test holds and drains): SIGTERM during the chip detection ends the
    # boot at its next wait and the daemon within seconds.
    if args.real_daemon:
        root = new_root()
        roots.append(root)
        master, slave = os.openpty()
        chip = os.ttyname(slave)
        os.close(slave)
        drain = {"on": True}

        def sink():
            while drain["on"]:
                r, _, _ = select.select([master], [], [], 0.05)
                if r:
                    try:
                        os.read(master, 4096)
                    except OSError:
                        time.sleep(0.05)

        t = threading.Thread(target=sink, daemon=True)
        t.start()
        ini = os.path.join(root, "Kavex.ini")
        with open(ini, "w") as f:
            f.write("[Kavex]\nReceiverComPortName=%s\nChipID=2710\nGmlImagePath=%s\n"
                    "KavexFlashPath=%s\nNmeaComPort1Name=%s\n"
                    % (chip, os.path.join(root, "Kavex.img"), os.path.join(root, "Kavex.fsh"),
                       os.path.join(root, "no-nmea-device")))
        real = Daemon(argparse.Namespace(emulator=args.emulator, daemon=args.real_daemon), root,
                      ["-n", "-c", ini])
        klog = os.path.join(root, "Kavex.log")
        check(wait_for(lambda: "INFO: GML firmware download starting" in read_quiet(klog)),
              "real daemon starts the chip boot")
        time.sleep(1.0)
        t0 = time.monotonic()
        real.proc.send_signal(signal.SIGTERM)
        try:
            rc = real.wait(15)
        except subprocess.TimeoutExpired:
            real.proc.kill()
            rc = real.wait()
        spent = time.monotonic() - t0
        check(rc == 0 and spent < 5.0, "SIGTERM during the boot ends the daemon promptly (%r, %.1f s)" % (rc, spent))
        check("INFO: GML firmware download abandoned, stop requested" in read_quiet(klog),
              "the abandoned boot is logged")
        drain["on"] = False
        os.close(master)

    # 9. Help and version: status 0; a bad command line: the usage on
    # standard error and status 2; neither touches a file.
    root = new_root()
    roots.append(root)
    for opt, text in (("-h", "Usage: "), ("-v", "gvrsvcd"), ("--help", "Usage: "), ("--version", "gvrsvcd")):
        d = Daemon(args, root, [opt])
        check(d.wait() == 0 and d.output().startswith(text), "%s prints and exits 0" % opt)
    d = Daemon(args, root, ["--help"])
    d.wait()
    helptext = d.output()
    for opt in ("-d", "--debug", "-n", "--nondaemon", "-v", "--version", "-h", "--help", "-c", "--configuration"):
        check(re.search(r"(^|[ ,])%s([ ,]|$)" % re.escape(opt), helptext, re.M) is not None,
              "help names %s" % opt)
    bad = (["--bogus"], ["-x"], ["-c"], ["--configuration"], ["--nondaemon=1"], ["-n", "extra"],
           ["-c", "/" + "x" * 4095], ["-n", "--bogus"])
    for argv in bad:
        d = Daemon(args, root, argv, split=True)
        rc = d.wait()
        check(rc == 2, "%r ends with status 2 (%r)" % (argv[:2], rc))
        check("Usage: " in d.errors() and d.output() == "", "%r: the usage on standard error" % argv[:2])
        if len(argv) == 2 and len(argv[1]) > 4000:
            check(d.errors().startswith("Configuration path too long!\n"), "too long -c path named")
    check(os.listdir(os.path.join(root, "var/run")) == [], "no lock or pid file after -h/-v or a bad command line")
    check(not os.path.exists(os.path.join(root, "Kavex.log")), "no log after -h/-v or a bad command line")
    check(not os.path.exists(os.path.join(root, "Kavex.ini")), "no configuration file made")

    for r in roots:
        shutil.rmtree(r, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
