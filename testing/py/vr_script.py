"""Helpers shared by the test scripts that drive our programs from outside."""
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
    """SIGTERM, then SIGKILL when the process has not ended in time."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def verdict():
    """The script's exit status: 1 with the count of failed checks, else 0."""
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0
