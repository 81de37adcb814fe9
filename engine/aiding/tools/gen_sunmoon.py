#!/usr/bin/python3
"""Writes esp_sunmoon_table.cpp: the 50-term solar series (longitude and
distance terms as published) and the lunar series.

The lunar series keeps the leading terms and the mean arguments of the
low-precision formulae; its remaining terms are fitted here to ERFA's Moon
(moon98) over 2000-2050, taken to the true equator and equinox of date
(pnm80) and to the ecliptic with the obliquity the engine uses. Candidate
arguments are combinations of the Moon's mean anomaly l, the Sun's mean
anomaly l', the argument of latitude F and the elongation D, plus the node;
terms below a threshold are dropped.

Usage: gen_sunmoon.py OUTPUT.cpp   (needs python3-numpy and python3-erfa)
       gen_sunmoon.py --check TABLE.cpp   (the committed table is what the
       generator gives, each number to within 1.5 units of its last digit)
"""
import itertools
import re
import sys

import erfa
import numpy as np

TWO_PI = 6.283185307179586
ARCSEC = 206264.80624709636

# Bretagnon and Simon: l, r (1e-7 rad, 1e-7 AU), alpha (rad), nu (rad per
# 10000 Julian years).
SUN = [
    (403406, 0, 4.721964, 1.621043), (195207, -97597, 5.937458, 62830.348067),
    (119433, -59715, 1.115589, 62830.821524), (112392, -56188, 5.781616, 62829.634302),
    (3891, -1556, 5.5474, 125660.5691), (2819, -1126, 1.5120, 125660.9845),
    (1721, -861, 4.1897, 62832.4766), (0, 941, 1.163, 0.813),
    (660, -264, 5.415, 125659.310), (350, -163, 4.315, 57533.850),
    (334, 0, 4.553, -33.931), (314, 309, 5.198, 777137.715),
    (268, -158, 5.989, 78604.191), (242, 0, 2.911, 5.412),
    (234, -54, 1.423, 39302.098), (158, 0, 0.061, -34.861),
    (132, -93, 2.317, 115067.698), (129, -20, 3.193, 15774.337),
    (114, 0, 2.828, 5296.670), (99, -47, 0.52, 58849.27),
    (93, 0, 4.65, 5296.11), (86, 0, 4.35, -3980.70),
    (78, -33, 2.75, 52237.69), (72, -32, 4.50, 55076.47),
    (68, 0, 3.23, 261.08), (64, -10, 1.22, 15773.85),
    (46, -16, 0.14, 188491.03), (38, 0, 3.44, -7756.55),
    (37, 0, 4.37, 264.89), (32, -24, 1.14, 117906.27),
    (29, -13, 2.84, 55075.75), (28, 0, 5.96, -7961.39),
    (27, -9, 5.09, 188489.81), (27, 0, 1.72, 2132.19),
    (25, -17, 2.56, 109771.03), (24, -11, 1.92, 54868.56),
    (21, 0, 0.09, 25443.93), (21, 31, 5.98, -55731.43),
    (20, -10, 4.03, 60697.74), (18, 0, 4.27, 2132.79),
    (17, -12, 0.79, 109771.63), (14, 0, 4.24, -7752.82),
    (13, -5, 2.01, 188491.91), (13, 0, 2.65, 207.81),
    (13, 0, 4.98, 29424.63), (12, 0, 0.93, -7.99),
    (10, 0, 2.21, 46941.14), (10, 0, 3.59, -68.29),
    (10, 0, 1.50, 21463.25), (10, -9, 2.55, 157208.40),
]


def frac(x):
    return (x - np.floor(x)) * TWO_PI


def args(d):
    """Mean arguments (rad): l, l', F, D, node."""
    return (frac(0.374897 + 0.03629164709 * d), frac(0.993126 + 0.0027377785 * d),
            frac(0.259091 + 0.0367481952 * d), frac(0.827362 + 0.03386319198 * d),
            frac(0.347343 - 0.00014709391 * d))


# Leading terms kept as published: multipliers of (l, l', F, D, node).
LON_FIXED = [((1, 0, 0, 0, 0), 22640), ((1, 0, 0, -2, 0), -4586), ((0, 0, 0, 2, 0), 2370),
             ((2, 0, 0, 0, 0), 769), ((0, 1, 0, 0, 0), -668), ((0, 0, 2, 0, 0), -412)]
LAT_FIXED = [((0, 0, 1, 0, 0), 18461)]
DIST_FIXED = [((1, 0, 0, 0, 0), -3.27746), ((1, 0, 0, -2, 0), -0.57994), ((0, 0, 0, 2, 0), -0.46357)]
DIST_MEAN = 60.36298
EARTH_RADIUS = 6378.14


def obliquity(d):
    c = d / 36525.0 + 1.0
    node = args(d)[4]
    return (84428.0 - 47.0 * c + 9.0 * np.cos(node)) / ARCSEC


def series(d, terms, fn):
    a = np.array(args(d))
    return sum(amp * fn(np.dot(np.array(m), a)) for m, amp in terms)


def candidates(odd_f):
    out = []
    for l, lp, f, dd in itertools.product(range(-4, 5), range(-2, 3), range(-4, 5), range(-4, 5)):
        if (f % 2 == 1) != odd_f:
            continue
        if abs(l) + abs(lp) + abs(f) + abs(dd) > 6 or (l, lp, f, dd) == (0, 0, 0, 0):
            continue
        first = next(v for v in (l, lp, f, dd) if v != 0)
        if first < 0:
            continue
        out.append((l, lp, f, dd, 0))
    if not odd_f:
        out += [(0, 0, 0, 0, 1), (0, 0, 0, 0, 2)]
    return out


def reference(jd):
    """ERFA Moon, true of date, ecliptic of the engine's obliquity: lon, lat, dist."""
    pv = erfa.moon98(jd, 0.0)
    p = np.einsum('nij,nj->ni', erfa.pnm80(jd, 0.0), pv['p'] if pv.dtype.names else pv[:, 0])
    p = p * erfa.DAU / 1000.0
    eps = obliquity(jd - 2451545.0)
    ce, se = np.cos(eps), np.sin(eps)
    x, y, z = p[:, 0], ce * p[:, 1] + se * p[:, 2], -se * p[:, 1] + ce * p[:, 2]
    r = np.sqrt(x * x + y * y + z * z)
    return np.arctan2(y, x), np.arcsin(z / r), r


def fit(d, target, cands, fn, threshold):
    a = np.array(args(d))
    cols = [fn(np.dot(np.array(m), a)) for m in cands]
    A = np.stack(cols, axis=1)
    coef = np.linalg.lstsq(A, target, rcond=None)[0]
    keep = [i for i, c in enumerate(coef) if abs(c) >= threshold]
    A = A[:, keep]
    coef = np.linalg.lstsq(A, target, rcond=None)[0]
    terms = [(cands[k], c) for k, c in zip(keep, coef)]
    terms.sort(key=lambda t: -abs(t[1]))
    return terms, target - A @ coef


def main():
    jd = 2451544.5 + np.arange(0.0, 50 * 365.25 + 1, 0.4137)
    d = jd - 2451545.0
    lon, lat, dist = reference(jd)
    mean_lon = frac(0.606434 + 0.03660110129 * d)
    dlon = (lon - mean_lon + np.pi) % TWO_PI - np.pi
    lon_res = dlon * ARCSEC - series(d, LON_FIXED, np.sin)
    lat_res = lat * ARCSEC - series(d, LAT_FIXED, np.sin)
    dist_res = dist / EARTH_RADIUS - DIST_MEAN - series(d, DIST_FIXED, np.cos)
    lon_t, lr = fit(d, lon_res, candidates(False), np.sin, 2.0)
    lat_t, br = fit(d, lat_res, candidates(True), np.sin, 2.0)
    dist_t, dr = fit(d, dist_res, candidates(False), np.cos, 0.0005)
    sys.stderr.write('longitude %d terms, rms %.2f", max %.2f"\n' % (len(lon_t), np.std(lr), np.max(np.abs(lr))))
    sys.stderr.write('latitude %d terms, rms %.2f", max %.2f"\n' % (len(lat_t), np.std(br), np.max(np.abs(br))))
    sys.stderr.write('distance %d terms, rms %.1f km, max %.1f km\n' % (
        len(dist_t), np.std(dr) * EARTH_RADIUS, np.max(np.abs(dr)) * EARTH_RADIUS))
    out = ['// Generated by tools/gen_sunmoon.py; do not edit.',
           '#include "esp_sunmoon.h"', '']
    out.append('const ESP_SUN_TERM esp_sun_terms[ESP_SUN_TERMS] = {')
    for l, r, a, nu in SUN:
        out.append('    {%d, %d, %r, %r},' % (l, r, a, nu))
    out.append('};')

    def emit(name, count, terms, fmt):
        out.append('')
        out.append('const int %s = %d;' % (count, len(terms)))
        out.append('const ESP_MOON_TERM %s[] = {' % name)
        for m, c in terms:
            out.append('    {{%d, %d, %d, %d, %d}, %s},' % (m + (fmt % c,)))
        out.append('};')

    emit('esp_moon_lon_terms', 'esp_moon_lon_count', LON_FIXED + lon_t, '%.1f')
    emit('esp_moon_lat_terms', 'esp_moon_lat_count', LAT_FIXED + lat_t, '%.1f')
    emit('esp_moon_dist_terms', 'esp_moon_dist_count', DIST_FIXED + dist_t, '%.5f')
    text = '\n'.join(out) + '\n'
    if sys.argv[1] == '--check':
        return check(text, open(sys.argv[2]).read())
    with open(sys.argv[1], 'w') as f:
        f.write(text)
    return 0


def check(made, committed):
    number = re.compile(r'-?\d+(?:\.(\d+))?(?:e-?\d+)?')
    a, b = made.splitlines(), committed.splitlines()
    if len(a) != len(b):
        sys.stderr.write('table has %d lines, the generator gives %d\n' % (len(b), len(a)))
        return 1
    for la, lb in zip(a, b):
        na, nb = list(number.finditer(la)), list(number.finditer(lb))
        if number.sub('#', la) != number.sub('#', lb) or len(na) != len(nb):
            sys.stderr.write('differs:\n  %s\n  %s\n' % (lb, la))
            return 1
        for x, y in zip(na, nb):
            digits = len(y.group(1) or '')
            if abs(float(x.group(0)) - float(y.group(0))) > 1.5 * 10.0 ** -digits:
                sys.stderr.write('differs:\n  %s\n  %s\n' % (lb, la))
                return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
