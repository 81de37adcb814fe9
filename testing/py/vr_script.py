"""Helpers shared by the test scripts that drive our programs from outside."""
import os
import shutil
import signal
import subprocess
import time

FAILURES = []


def check(cond, what):
    """Records a failed check and goes on; the script fails at its end."""
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    return cond


def wait_for(pred, timeout=20.0):
    """Polls pred until it holds or timeout seconds have passed."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return False


def read_quiet(path, mode="r"):
    """The file's content; empty when it cannot be read (yet)."""
    try:
        if "b" in mode:
            with open(path, mode) as f:
                return f.read()
        with open(path, mode, errors="replace") as f:
            return f.read()
    except OSError:
        return b"" if "b" in mode else ""


def stop(proc, timeout=20):
    """SIGTERM, then SIGKILL when the process has not ended in time; True
    when it ended without the kill."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return False
    return True


def end_run(client, daemon, *others):
    """Ends what a live run left, also after a failure: the client, the
    daemon (killed if it still runs), then each of the others (stop)."""
    if client:
        client.finish()
    if daemon and daemon.poll() is None:
        daemon.kill()
        daemon.wait()
    for p in others:
        if p:
            stop(p, 10)


def wait_running(proc, log, what, pred, guard):
    """Waits for pred while proc runs, guard seconds at most (a hang bound
    only); else a RuntimeError naming what, with the end of the file log."""
    if not wait_for(lambda: pred() or proc.poll() is not None, guard) or proc.poll() is not None:
        raise RuntimeError("%s did not come (daemon %s); the log ends:\n%s" % (
            what, "ended" if proc.poll() is not None else "running",
            read_quiet(log, "rb").decode("latin-1")[-3000:]))


def session_members(sid):
    """Pids of the processes left in session sid (a program started with
    start_new_session=True and everything it started)."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == sid:
            out.append(int(d))
    return out


def run_shell(command, cwd, env, timeout):
    """Runs command with bash in a session of its own, its output and errors
    together; killed with its session after timeout s (a failed check).
    Returns the process (ended) and its output as text."""
    proc = subprocess.Popen([shutil.which("bash"), "-c", command],
                            cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        check(False, "ended within %d s: %s" % (timeout, command[:200]))
    return proc, out.decode("latin-1")


def verdict():
    """The script's exit status: 1 with the count of failed checks, else 0."""
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0
