#!/usr/bin/env python3
"""Visibility table of station 0759 (2005-04-02) from the broadcast
ephemerides of 07590920.05n: for every healthy satellite with toe 525600 s,
its direction, range, Doppler and L1 clock correction at reception time 525600 s of GPS week 1316
(transmission 75 ms earlier, the Earth's rotation over the transit applied),
computed after IS-GPS-200 (20.3.3.4.3) with the local frame of the
geocentric sphere through the station (up is the radial direction).

Also writes the station's geodetic latitude and longitude and the Klobuchar
coefficients of the file header, and checks the ionospheric delay at
elevation 45 deg, azimuth 0, 2005-04-02 00:00 GPS against 3.5920 m.

Usage: gen_sv_tables.py <gnss data dir> <table> [--check]
"""
import math
import sys

MU = 3.986005e14
OMEGA_E = 7.2921151467e-5
C = 299792458.0
L1 = 1575420000.0
F_REL = -4.442807633e-10
PI = 3.1415926535898
WEEK = 1316
T_RX = 525600.0
TRANSIT = 0.075


def rnx_float(text):
    text = text.strip().replace('D', 'E').replace('d', 'e')
    return float(text) if text else 0.0


def read_nav(path):
    with open(path) as f:
        lines = f.read().splitlines()
    alpha, beta = None, None
    k = 0
    while 'END OF HEADER' not in lines[k]:
        if 'ION ALPHA' in lines[k]:
            alpha = [rnx_float(lines[k][2 + 12 * i:14 + 12 * i]) for i in range(4)]
        if 'ION BETA' in lines[k]:
            beta = [rnx_float(lines[k][2 + 12 * i:14 + 12 * i]) for i in range(4)]
        k += 1
    k += 1
    ephs = []
    while k + 7 < len(lines) + 1 and k < len(lines):
        rec = lines[k:k + 8]
        k += 8
        if len(rec) < 8:
            break
        prn = int(rec[0][0:2])
        vals = [rnx_float(rec[0][22 + 19 * i:41 + 19 * i]) for i in range(3)]
        for ln in rec[1:]:
            vals += [rnx_float(ln[3 + 19 * i:22 + 19 * i]) for i in range(4)]
        ephs.append(dict(prn=prn, af0=vals[0], af1=vals[1], af2=vals[2], crs=vals[4], dn=vals[5],
                         m0=vals[6], cuc=vals[7], e=vals[8], cus=vals[9], sqa=vals[10], toe=vals[11],
                         cic=vals[12], om0=vals[13], cis=vals[14], i0=vals[15], crc=vals[16], w=vals[17],
                         omd=vals[18], idot=vals[19], week=int(vals[21]), health=vals[24], tgd=vals[25]))
    return alpha, beta, ephs


def kepler(m, e):
    ea = m
    for _ in range(50):
        ea = m + e * math.sin(ea)
    return ea


def clock_offset(eph, t):
    tk = t - eph['toe']
    a = eph['sqa'] ** 2
    n = math.sqrt(MU / a ** 3) + eph['dn']
    ea = kepler(eph['m0'] + n * tk, eph['e'])
    dt = eph['af0'] + eph['af1'] * tk + eph['af2'] * tk * tk
    return dt + F_REL * eph['e'] * eph['sqa'] * math.sin(ea)


def sat_position(eph, t):
    """ECEF position at GPS system time t (s of the ephemeris week)."""
    a = eph['sqa'] ** 2
    n = math.sqrt(MU / a ** 3) + eph['dn']
    tk = t - eph['toe']
    ea = kepler(eph['m0'] + n * tk, eph['e'])
    e = eph['e']
    nu = math.atan2(math.sqrt(1 - e * e) * math.sin(ea), math.cos(ea) - e)
    phi = nu + eph['w']
    s2, c2 = math.sin(2 * phi), math.cos(2 * phi)
    u = phi + eph['cus'] * s2 + eph['cuc'] * c2
    r = a * (1 - e * math.cos(ea)) + eph['crs'] * s2 + eph['crc'] * c2
    i = eph['i0'] + eph['idot'] * tk + eph['cis'] * s2 + eph['cic'] * c2
    xp, yp = r * math.cos(u), r * math.sin(u)
    om = eph['om0'] + (eph['omd'] - OMEGA_E) * tk - OMEGA_E * eph['toe']
    return (xp * math.cos(om) - yp * math.cos(i) * math.sin(om),
            xp * math.sin(om) + yp * math.cos(i) * math.cos(om),
            yp * math.sin(i))


def rotate(v, th):
    return (v[0] * math.cos(th) + v[1] * math.sin(th), v[1] * math.cos(th) - v[0] * math.sin(th), v[2])


def station(path):
    with open(path) as f:
        for ln in f:
            if 'APPROX POSITION XYZ' in ln:
                return tuple(float(v) for v in ln.split()[:3])
    raise SystemExit('no station position')


def geodetic(p):
    a, e2 = 6378137.0, 0.0066943799901378
    x, y, z = p
    rho = math.hypot(x, y)
    lat = math.atan2(z, rho * (1 - e2))
    for _ in range(20):
        nrad = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
        h = rho / math.cos(lat) - nrad
        lat = math.atan2(z, rho * (1 - e2 * nrad / (nrad + h)))
    return lat, math.atan2(y, x)


def klobuchar(alpha, beta, lat, lon, az, el, tow):
    """IS-GPS-200 20.3.3.5.2.5; angles in rad, result in s."""
    e = el / PI
    psi = 0.0137 / (e + 0.11) - 0.022
    phi_i = max(-0.416, min(0.416, lat / PI + psi * math.cos(az)))
    lam_i = lon / PI + psi * math.sin(az) / math.cos(phi_i * PI)
    phi_m = phi_i + 0.064 * math.cos((lam_i - 1.617) * PI)
    t = (43200 * lam_i + tow) % 86400
    amp = max(0.0, sum(alpha[n] * phi_m ** n for n in range(4)))
    per = max(72000.0, sum(beta[n] * phi_m ** n for n in range(4)))
    x = 2 * PI * (t - 50400) / per
    f = 1 + 16 * (0.53 - e) ** 3
    if abs(x) < 1.57:
        return f * (5e-9 + amp * (1 - x * x / 2 + x ** 4 / 24))
    return f * 5e-9


def generate(datadir):
    alpha, beta, ephs = read_nav(datadir + '/07590920.05n')
    p = station(datadir + '/07590920.05o')
    lat, lon = geodetic(p)
    iono45 = klobuchar(alpha, beta, lat, lon, 0.0, math.radians(45.0), 518400.0) * C
    if abs(iono45 - 3.5920) > 0.0005:
        raise SystemExit('Klobuchar delay at 45 deg: %.4f m, expected 3.5920 m' % iono45)
    rr = math.sqrt(sum(v * v for v in p))
    rho = math.hypot(p[0], p[1])
    up = tuple(v / rr for v in p)
    east = (-p[1] / rho, p[0] / rho, 0.0)
    north = (-p[0] / rho * p[2] / rr, -p[1] / rho * p[2] / rr, rho / rr)
    out = ['# station 0759 ECEF %.4f %.4f %.4f' % p,
           '# geodetic lat lon (rad) %.12f %.12f' % (lat, lon),
           '# iono alpha %r %r %r %r' % tuple(alpha),
           '# iono beta %r %r %r %r' % tuple(beta),
           '# klobuchar 45 deg az 0 at tow 518400: %.6f m' % iono45,
           '# week %d reception tow %.3f s, transit %.3f s' % (WEEK, T_RX, TRANSIT),
           '# prn az_mrad el_mrad range_m doppler_mhz clock_s (L1, with TGD)']
    seen = set()
    for eph in ephs:
        if eph['toe'] != T_RX or eph['health'] != 0 or eph['prn'] in seen:
            continue
        seen.add(eph['prn'])
        t = T_RX - TRANSIT
        dt = clock_offset(eph, t)
        t -= dt
        s = rotate(sat_position(eph, t), OMEGA_E * TRANSIT)
        h = 0.01
        s1 = sat_position(eph, t + h)
        s0 = sat_position(eph, t - h)
        v = rotate(tuple((a - b) / (2 * h) for a, b in zip(s1, s0)), OMEGA_E * TRANSIT)
        d = tuple(a - b for a, b in zip(s, p))
        rng = math.sqrt(sum(x * x for x in d))
        n_ = sum(a * b for a, b in zip(d, north))
        e_ = sum(a * b for a, b in zip(d, east))
        u_ = sum(a * b for a, b in zip(d, up))
        az = math.atan2(e_, n_)
        if az < 0:
            az += 2 * math.pi
        el = math.atan2(u_, math.hypot(n_, e_))
        los = tuple(x / rng for x in d)
        dop = -L1 / C * sum(a * b for a, b in zip(los, v))
        out.append('%d %.4f %.4f %.3f %.3f %.12e' % (eph['prn'], az * 1000, el * 1000, rng, dop * 1000,
                                                      dt - eph['tgd']))
    return '\n'.join(out) + '\n'


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    text = generate(sys.argv[1])
    if '--check' in sys.argv[3:]:
        with open(sys.argv[2]) as f:
            if f.read() != text:
                raise SystemExit('table differs from the computation')
        print('table agrees')
        return
    with open(sys.argv[2], 'w') as f:
        f.write(text)


if __name__ == '__main__':
    main()
