#!/usr/bin/env python3
"""GPS week / time of week of UTC instants, from `date -u` and the published
leap-second list (tzdata's leap-seconds.list).

Writes one line per instant:
    YYYY-MM-DD HH:MM:SS.mmm week tow_ms gps_minus_utc_s
A second of 60 is an inserted leap second (its GPS time is that of second 59
of the same minute plus one second, with the offset before the event).

Usage: gen_time_table.py [--leap-list PATH] [--check FILE | --out FILE]
"""
import argparse
import subprocess
import sys

INSTANTS = [
    "1980-01-06 00:00:00.000",
    "1980-01-06 00:00:00.001",
    "1981-06-30 23:59:59.000",
    "1981-06-30 23:59:60.000",
    "1981-07-01 00:00:00.000",
    "1999-08-21 23:59:46.999",
    "1999-08-21 23:59:47.000",
    "1999-08-22 00:00:00.000",
    "2000-02-29 12:00:00.000",
    "2000-03-01 00:00:00.000",
    "2005-12-31 23:59:60.000",
    "2006-01-01 00:00:00.000",
    "2012-03-02 12:30:30.000",
    "2012-06-30 23:59:59.999",
    "2012-06-30 23:59:60.000",
    "2012-06-30 23:59:60.500",
    "2012-07-01 00:00:00.000",
    "2015-06-30 23:59:60.000",
    "2016-12-31 23:59:58.000",
    "2016-12-31 23:59:59.000",
    "2016-12-31 23:59:59.999",
    "2016-12-31 23:59:60.000",
    "2016-12-31 23:59:60.999",
    "2017-01-01 00:00:00.000",
    "2017-01-01 00:00:01.000",
    "2019-04-06 23:59:41.999",
    "2019-04-06 23:59:42.000",
    "2019-04-07 00:00:00.000",
    "2024-02-29 06:07:08.009",
    "2026-12-17 09:30:00.250",
    "2038-11-20 23:59:41.999",
    "2038-11-20 23:59:42.000",
    "2079-12-31 23:59:59.999",
]

GPS_EPOCH_UNIX = 315964800        # 1980-01-06 00:00:00 UTC
NTP_TO_UNIX = 2208988800


def read_leaps(path):
    """(unix time of the change, TAI - UTC after it), in order."""
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            ntp, tai = line.split()[:2]
            out.append((int(ntp) - NTP_TO_UNIX, int(tai)))
    return out


def unix_of(date_time):
    r = subprocess.run(["date", "-u", "-d", date_time, "+%s"], check=True,
                       capture_output=True, text=True)
    return int(r.stdout.strip())


def gps_minus_utc(leaps, unix):
    tai = 10
    for t, v in leaps:
        if unix >= t:
            tai = v
    return tai - 19


def row(leaps, instant):
    day, clock = instant.split()
    hh, mm, ss = clock.split(":")
    sec, ms = ss.split(".")
    leap_second = sec == "60"
    base = f"{day} {hh}:{mm}:{59 if leap_second else int(sec):02d}"
    unix = unix_of(base) + (1 if leap_second else 0)
    # During an inserted second the offset before the event holds.
    off = gps_minus_utc(leaps, unix - 1 if leap_second else unix)
    gps_ms = (unix - GPS_EPOCH_UNIX + off) * 1000 + int(ms)
    return f"{instant} {gps_ms // 604800000} {gps_ms % 604800000} {off}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--leap-list", default="/usr/share/zoneinfo/leap-seconds.list")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--check")
    g.add_argument("--out")
    a = ap.parse_args()
    leaps = read_leaps(a.leap_list)
    text = "".join(row(leaps, i) + "\n" for i in INSTANTS)
    if a.check:
        with open(a.check) as f:
            old = f.read()
        if old != text:
            sys.stderr.write("table differs from date -u and the leap-second list:\n")
            sys.stderr.write(text)
            return 1
        return 0
    if a.out:
        with open(a.out, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
