#!/usr/bin/env python3
"""End-to-end run of the test daemon with real clients on its client port.

The daemon (gvrsvcd_test: chip boot answered as done, a test engine that
writes known sentences to engine serial port 0 and records the "$PQLM" lines
reaching it) runs with a configuration whose first client port is a
pseudo-terminal link in a temporary folder, AutoStartPort and AutoStopPort on.

0. With AutoStartPort alone, the chip is not booted while no client has the
   link open; socat opening it starts the engine and receives its sentences.
1. socat opens the link: the engine starts, socat receives the sentences, a
   "$PQLM" line typed into socat reaches the engine, closing socat stops it.
2. gpsd -N -n opens the link, gpspipe -r receives the sentences through gpsd
   (loopback port picked free); ending gpsd stops the engine.
3. SIGTERM ends the daemon with status 0.
4. A link left at the client-port path names another program's live
   pseudo-terminal: the daemon puts a link to its own terminal there, the
   other terminal keeps its setting and receives nothing while socat on the
   link receives the sentences, and the link is gone after SIGTERM.

Needs socat, gpsd and gpspipe: native lane only.
Usage: daemon_clients_e2e.py --daemon PATH
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..", "testing", "py"))
from vr_script import FAILURES, check, wait_for, read_quiet, stop, verdict  # noqa: E402


def nmea(body):
    cs = 0
    for ch in body[1:]:
        cs ^= ord(ch)
    return "%s*%02X\r\n" % (body, cs)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Reader:
    """Collects a process's standard output in a thread."""

    def __init__(self, stream):
        self.data = b""
        self.lock = threading.Lock()
        self.t = threading.Thread(target=self.run, args=(stream,), daemon=True)
        self.t.start()

    def run(self, stream):
        while True:
            b = stream.read1(4096) if hasattr(stream, "read1") else stream.read(4096)
            if not b:
                return
            with self.lock:
                self.data += b

    def text(self):
        with self.lock:
            return self.data.decode("latin-1")


def write_ini(root, link, klog, switches):
    ini = os.path.join(root, "Kavex.ini")
    with open(ini, "w") as f:
        f.write("[Kavex]\n" + switches +
                "NmeaVirtualComPort1Name=%s\n"
                "NmeaComPort1Name=%s\n"
                "ReceiverComPortName=%s\n"
                "KavexFlashPath=%s\n"
                "DebugLogPath=%s\n"
                "LogFolder=%s\n"
                "DebugLogTraceLevel=0xF0000001\n"
                % (link, os.path.join(root, "no-nmea-device"), os.path.join(root, "no-chip"),
                   os.path.join(root, "Kavex.fsh"), klog, os.path.join(root, "logs")))
    return ini


def start_daemon(daemon_path, root, ini):
    """The daemon on the configuration ini, rooted at root; its output goes
    to root/daemon.out (returned open)."""
    out = open(os.path.join(root, "daemon.out"), "w+")
    env = dict(os.environ, VORN_ROOT=root)
    daemon = subprocess.Popen([os.path.abspath(daemon_path), "-n", "-c", ini], cwd=root, env=env,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    return daemon, out


def keep_on_failure(root, out):
    """After a scenario: its daemon output shown when a check failed, its
    folder removed otherwise."""
    if FAILURES:
        out.seek(0)
        print("--- daemon output (tail)\n" + out.read()[-3000:])
    else:
        shutil.rmtree(root, ignore_errors=True)


def start_port_alone(daemon_path):
    """AutoStartPort alone: no boot until socat opens the link."""
    root = tempfile.mkdtemp(prefix="gvrsvcd_clients0_")
    os.makedirs(os.path.join(root, "var/run"))
    link = os.path.join(root, "gps0")
    klog = os.path.join(root, "Kavex.log")
    ini = write_ini(root, link, klog, "AutoStartService=1\nAutoStart=0\nAutoStartPort=1\n")
    daemon, out = start_daemon(daemon_path, root, ini)
    sc = None
    try:
        check(wait_for(lambda: "INFO: opened NMEA Virtual Serial Port1" in read_quiet(out.name)),
              "AutoStartPort alone: client port made")
        time.sleep(2.5)   # more than two poll periods of the port
        check("INFO: GML firmware download starting" not in read_quiet(klog)
              and "INFO: Auto starting GPS" not in read_quiet(klog),
              "AutoStartPort alone: no chip boot without a client")
        sc = subprocess.Popen(["socat", "-u", "FILE:%s,raw,echo=0" % link, "-"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        rd = Reader(sc.stdout)
        check(wait_for(lambda: "INFO: Kavex GPS started" in read_quiet(klog)),
              "AutoStartPort alone: socat opening the link starts the engine")
        check(wait_for(lambda: "$GPRMC,123519,A" in rd.text()), "AutoStartPort alone: socat receives sentences")
        daemon.send_signal(signal.SIGTERM)
        check(daemon.wait(20) == 0, "AutoStartPort alone: SIGTERM ends the daemon with status 0")
    finally:
        if sc is not None:
            stop(sc)
        stop(daemon)
    keep_on_failure(root, out)


def stale_link(daemon_path):
    """A link from an earlier run that names another program's terminal."""
    root = tempfile.mkdtemp(prefix="gvrsvcd_clients4_")
    os.makedirs(os.path.join(root, "var/run"))
    link = os.path.join(root, "gps0")
    klog = os.path.join(root, "Kavex.log")
    other, other_slave = os.openpty()
    other_name = os.ttyname(other_slave)
    os.set_blocking(other, False)
    setting = termios.tcgetattr(other)
    os.symlink(other_name, link)
    ini = write_ini(root, link, klog, "AutoStartService=1\nAutoStart=1\n")
    daemon, out = start_daemon(daemon_path, root, ini)
    sc = None
    try:
        check(wait_for(lambda: "INFO: opened NMEA Virtual Serial Port1" in read_quiet(out.name)),
              "stale link: client port made")
        target = os.readlink(link) if os.path.islink(link) else ""
        check(target.startswith("/dev/pts/") and target != other_name,
              "stale link: replaced by a link to the daemon's own terminal (%r, other %r)" % (target, other_name))
        sc = subprocess.Popen(["socat", "-u", "FILE:%s,raw,echo=0" % link, "-"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        rd = Reader(sc.stdout)
        check(wait_for(lambda: rd.text().count("$GPGGA,123519") >= 2),
              "stale link: socat on the link receives the sentences")
        try:
            heard = os.read(other, 4096)
        except BlockingIOError:
            heard = b""
        check(heard == b"", "stale link: the other program's terminal receives nothing: %r" % heard[:200])
        check(termios.tcgetattr(other) == setting, "stale link: the other terminal keeps its setting")
        daemon.send_signal(signal.SIGTERM)
        check(daemon.wait(20) == 0, "stale link: SIGTERM ends the daemon with status 0")
        check(not os.path.lexists(link), "stale link: the daemon's link is gone after it ended")
    finally:
        if sc is not None:
            stop(sc)
        stop(daemon)
        os.close(other)
        os.close(other_slave)
    keep_on_failure(root, out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    args = ap.parse_args()
    for prog in ("socat", "gpsd", "gpspipe"):
        if shutil.which(prog) is None:
            print("%s missing" % prog)
            return 1

    start_port_alone(args.daemon)
    stale_link(args.daemon)

    root = tempfile.mkdtemp(prefix="gvrsvcd_clients_")
    os.makedirs(os.path.join(root, "var/run"))
    os.makedirs(os.path.join(root, "var/log"))
    link = os.path.join(root, "gps0")
    klog = os.path.join(root, "Kavex.log")
    seen = os.path.join(root, "test_engine_input.log")
    ini = write_ini(root, link, klog, "AutoStartService=1\nAutoStart=0\nAutoStartPort=1\nAutoStopPort=1\n")
    daemon, out = start_daemon(args.daemon, root, ini)
    helpers = []
    try:
        starting = "INFO: KSF_SvcStartUpKavex: Kavex system starting"
        shutdown = "INFO: Kavex GPS shutdown\n"
        # No client yet: AutoStopPort starts the engine once and stops it.
        check(wait_for(lambda: os.path.islink(link)), "client port link made")
        check(wait_for(lambda: read_quiet(klog).count(shutdown) == 1),
              "initial start and stop without a client")
        check(read_quiet(klog).count(starting) == 0, "no start request before a client")

        # 1. socat as the client.
        sc = subprocess.Popen(["socat", "-", "FILE:%s,raw,echo=0" % link], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        helpers.append(sc)
        rd = Reader(sc.stdout)
        check(wait_for(lambda: read_quiet(klog).count(starting) == 1),
              "opening the link starts the engine (%r)" % starting)
        # Sentences written while no client had the port open may still wait
        # in it; the engine discards client input when it opens its host
        # port.  Two batches (one a second) seen after the start are fresh.
        check(wait_for(lambda: read_quiet(klog).count("INFO: Kavex GPS started") == 2),
              "engine started for the client")
        gga = rd.text().count("$GPGGA,123519")
        check(wait_for(lambda: rd.text().count("$GPGGA,123519") >= gga + 2 and "$GPRMC,123519,A" in rd.text()),
              "socat receives the test engine's sentences")
        lines = [l for l in rd.text().split("\r\n") if l.startswith("$GPGGA")]
        check(nmea("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,").strip() in lines,
              "GGA sentence arrives whole with its checksum")
        cmd = nmea("$PQLM,E2E,SOCAT")
        sc.stdin.write(cmd.encode())
        sc.stdin.flush()
        check(wait_for(lambda: cmd.strip() in read_quiet(seen).splitlines()),
              "the typed $PQLM line reaches the engine: %r" % read_quiet(seen))
        check(wait_for(lambda: "INFO: 3D fix acquired" in read_quiet(klog)),
              "the status parser reads the engine's output")
        sc.stdin.close()
        sc.wait(10)
        check(wait_for(lambda: read_quiet(klog).count(shutdown) == 2),
              "closing the client stops the engine")
        check("INFO: Kavex system stopping" in read_quiet(klog), "stop request logged")

        # 2. gpsd as the client, gpspipe reading through it.  gpsd writes
        # its probe strings as soon as it has opened the link: that input
        # marks the client as open and starts the engine.
        port = free_port()
        glog = open(os.path.join(root, "gpsd.log"), "w+")
        gpsd = subprocess.Popen(["gpsd", "-N", "-n", "-F", os.path.join(root, "gpsd.sock"), "-S", str(port),
                                 link], stdin=subprocess.DEVNULL, stdout=glog, stderr=subprocess.STDOUT)
        helpers.append(gpsd)
        check(wait_for(lambda: read_quiet(klog).count(starting) == 2), "gpsd opening the link starts the engine")
        pipe = subprocess.run(["timeout", "20", "gpspipe", "-r", "-n", "12", "localhost:%d" % port],
                              capture_output=True, text=True, errors="replace")
        got = pipe.stdout
        check("$GPGGA,123519" in got and "$GPRMC,123519,A" in got and "$GPGSA,A,3" in got,
              "gpspipe -r receives the sentences through gpsd: %r" % got[-400:])
        stop(gpsd)
        check(wait_for(lambda: read_quiet(klog).count(shutdown) == 3), "ending gpsd stops the engine")

        # 3. SIGTERM.
        daemon.send_signal(signal.SIGTERM)
        check(daemon.wait(20) == 0, "SIGTERM ends the daemon with status 0")
    finally:
        for h in helpers:
            stop(h)
        stop(daemon)
    if FAILURES:
        out.seek(0)
        print("--- daemon output (tail)\n" + out.read()[-3000:])
        print("--- application log\n" + read_quiet(klog)[-3000:])
    else:
        shutil.rmtree(root, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
