#!/usr/bin/env python3
"""Reference tables for the WGS84 and datum conversions.

geodetic_cartconvert.txt, one point a line:
    lat_deg lon_deg h_m X Y Z
  X, Y, Z from GeographicLib's CartConvert (geodetic -> ECEF, WGS84).

datum_cs2cs.txt, one point a line:
    name a inv_f dx dy dz X Y Z lat_deg lon_deg h_m
  X, Y, Z: the WGS84 point (CartConvert); lat, lon: PROJ cs2cs with
  +towgs84=dx,dy,dz on the datum ellipsoid; h: PROJ cct running the pipeline
  that projinfo derives for the same two definitions, without the steps that
  keep the height of a two-dimensional datum unchanged.

Usage: gen_geodetic_tables.py OUTDIR [--check]
"""
import os
import subprocess
import sys

LATS = [-90, -89.99, -89.7, -85, -70, -45, -10, -0.5, 0, 0.5, 30, 45, 60, 70, 80, 89,
        89.5, 89.7, 89.99, 90]
LONS = [-180, -120, -45, 0, 10, 90, 179.5]
HEIGHTS = [-100, 0, 1000, 10000]
EXTRA = [(37.4, -122.1, 20200000.0), (-33.9, 18.4, 400000.0), (0, 0, -6000000.0)]

DATUMS = [
    # name, a, 1/f, towgs84
    ("intl", 6378388.0, 297.0, (-87, -98, -121)),
    ("clrk66", 6378206.4, 294.978698213898, (-8, 160, 176)),
    ("bessel", 6377397.155, 299.1528128, (-146, 507, 687)),
]
DATUM_POINTS = [(45, 10, 100), (52.5, 13.4, 35), (35.7, 139.7, 40), (40, -100, 1500),
                (-20, 30, 0), (0, 0, 0), (70, -20, 2000), (-60, 170, 10)]


def run(cmd, text):
    r = subprocess.run(cmd, input=text, check=True, capture_output=True, text=True)
    return r.stdout.strip().splitlines()


def cartconvert(points):
    text = "".join(f"{lat!r} {lon!r} {h!r}\n" for lat, lon, h in points)
    return [line.split() for line in run(["CartConvert", "-p", "9"], text)]


def geodetic_table():
    pts = [(float(a), float(b), float(c)) for a in LATS for b in LONS for c in HEIGHTS]
    pts += [(float(a), float(b), float(c)) for a, b, c in EXTRA]
    xyz = cartconvert(pts)
    return "".join(f"{p[0]!r} {p[1]!r} {p[2]!r} {x} {y} {z}\n" for p, (x, y, z) in zip(pts, xyz))


def datum_table():
    out = []
    for name, a, inv_f, (dx, dy, dz) in DATUMS:
        pts = [(float(p[0]), float(p[1]), float(p[2])) for p in DATUM_POINTS]
        xyz = cartconvert(pts)
        src = ["+proj=longlat", "+datum=WGS84", "+to"]
        ell = [f"+a={a!r}", f"+rf={inv_f!r}", f"+towgs84={dx},{dy},{dz}"]
        text = "".join(f"{lon!r} {lat!r} {h!r}\n" for lat, lon, h in pts)
        ll = run(["cs2cs", "-f", "%.12f"] + src + ["+proj=longlat"] + ell, text)
        pipe = run(["projinfo", "-s", "+proj=longlat +datum=WGS84 +type=crs",
                    "-t", " ".join(["+proj=longlat"] + ell + ["+type=crs"]),
                    "-o", "PROJ", "-q", "--single-line"], "")[0]
        pipe = pipe.replace("+step +proj=push +v_3 ", "").replace("+step +proj=pop +v_3 ", "")
        text4 = "".join(f"{lon!r} {lat!r} {h!r} 0\n" for lat, lon, h in pts)
        llh = run(["cct", "-d", "9"] + pipe.split(), text4)
        for (x, y, z), l1, l2 in zip(xyz, ll, llh):
            lon, lat = l1.split()[:2]
            h = l2.split()[2]
            out.append(f"{name} {a!r} {inv_f!r} {dx} {dy} {dz} {x} {y} {z} {lat} {lon} {h}\n")
    return "".join(out)


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    outdir = sys.argv[1]
    check = "--check" in sys.argv[2:]
    bad = 0
    for name, text in (("geodetic_cartconvert.txt", geodetic_table()),
                       ("datum_cs2cs.txt", datum_table())):
        path = os.path.join(outdir, name)
        if check:
            with open(path) as f:
                if f.read() != text:
                    sys.stderr.write(f"{name} differs from what the tools give now\n")
                    bad = 1
        else:
            with open(path, "w") as f:
                f.write(text)
    return bad


if __name__ == "__main__":
    sys.exit(main())
