#!/usr/bin/env python3
"""Reference tables of satellite positions for the position cache tests.

Writes into <outdir>:
  orbit_ephemerides.txt  the RINEX 2.10 broadcast ephemerides used (one per line)
  orbit_rtklib.txt       positions and clocks that rnx2rtkp (Debian rtklib,
                         run as a program) traces for 07590920.05o/.05n
  orbit_isgps.txt        positions, velocities and clocks of an IS-GPS-200
                         computation written here, at epochs across every fit
                         interval, across a week crossover and with a transit
  orbit_igs.txt          IGS final orbit positions (SP3) with the ephemeris
                         used and the 3-D RMS of broadcast minus IGS final orbit (SP3) on
                         2010-07-01

The IS-GPS-200 computation is the user algorithm of Table 20-IV with every
term at the GPS transmission time t, and the derivatives of its expressions
for the velocity; it is checked here against rnx2rtkp before anything is
written.

--check regenerates into a temporary folder and compares with <outdir>.
"""
import datetime
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

GM = 3.986005e14
OMEGA_E = 7.2921151467e-5
F_REL = -4.442807633e-10
GPS0 = datetime.datetime(1980, 1, 6)
WEEK_S = 604800


def gps_week_tow(dt):
    d = dt - GPS0
    s = d.days * 86400 + d.seconds + d.microseconds * 1e-6
    w = int(s // WEEK_S)
    return w, s - w * WEEK_S


def rnx_float(text):
    text = text.strip().replace('D', 'E').replace('d', 'E')
    return float(text) if text else 0.0


def read_rinex_nav(path):
    """Ephemerides of a RINEX 2.10 GPS navigation file, in file order."""
    with open(path) as f:
        lines = f.read().splitlines()
    i = 0
    while 'END OF HEADER' not in lines[i]:
        i += 1
    i += 1
    out = []
    while i + 7 < len(lines) + 1 and i < len(lines):
        if not lines[i].strip():
            i += 1
            continue
        rec = lines[i:i + 8]
        i += 8
        h = rec[0]
        prn = int(h[0:2])
        yy, mo, dd, hh, mi = (int(h[k:k + 3]) for k in (2, 5, 8, 11, 14))
        ss = float(h[17:22])
        year = yy + (2000 if yy < 80 else 1900)
        toc_dt = datetime.datetime(year, mo, dd, hh, mi) + datetime.timedelta(seconds=ss)
        vals = [rnx_float(h[22 + 19 * k:41 + 19 * k]) for k in range(3)]
        for line in rec[1:]:
            line = line.ljust(80)
            vals += [rnx_float(line[3 + 19 * k:22 + 19 * k]) for k in range(4)]
        af0, af1, af2 = vals[0:3]
        iode, crs, dn, m0 = vals[3:7]
        cuc, e, cus, sqa = vals[7:11]
        toe, cic, om0, cis = vals[11:15]
        i0, crc, w, omd = vals[15:19]
        idot, _l2, week, _l2p = vals[19:23]
        _acc, health, tgd, iodc = vals[23:27]
        wc, toc = gps_week_tow(toc_dt)
        out.append(dict(prn=prn, week_toe=int(week), toe=toe, e=e, i0=i0, omd=omd, sqa=sqa,
                        om0=om0, w=w, m0=m0, af0=af0, af1=af1, af2=af2, tgd=tgd,
                        iodc=int(iodc), iode=int(iode), week_toc=wc, toc=round(toc), dn=dn,
                        crs=crs, crc=crc, cus=cus, cuc=cuc, cis=cis, cic=cic, idot=idot,
                        health=int(health)))
    return out


EPH_FIELDS = ['prn', 'health', 'week_toe', 'toe', 'e', 'i0', 'omd', 'sqa', 'om0', 'w', 'm0',
              'af0', 'af1', 'af2', 'tgd', 'iodc', 'iode', 'week_toc', 'toc', 'dn', 'crs', 'crc',
              'cus', 'cuc', 'cis', 'cic', 'idot']


def eph_line(idx, eph):
    parts = [str(idx)]
    for k in EPH_FIELDS:
        v = eph[k]
        parts.append(str(v) if isinstance(v, int) else repr(float(v)))
    return ' '.join(parts)


def kepler(m, e):
    ea = m
    for _ in range(50):
        nxt = ea - (ea - e * math.sin(ea) - m) / (1.0 - e * math.cos(ea))
        if abs(nxt - ea) < 1e-15:
            ea = nxt
            break
        ea = nxt
    return ea


def orbit(eph, week, t, transit_s=0.0):
    """Position, velocity and clock (with TGD subtracted) at GPS week/time t.

    With a transit time the position and velocity are rotated by the Earth's
    rotation during it (the frame of the reception time)."""
    a = eph['sqa'] ** 2
    n = math.sqrt(GM / a ** 3) + eph['dn']
    tk = (week - eph['week_toe']) * WEEK_S + t - math.floor(eph['toe'])
    tc = (week - eph['week_toc']) * WEEK_S + t - math.floor(eph['toc'])
    e = eph['e']
    m = eph['m0'] + n * tk
    ea = kepler(m, e)
    dt = eph['af0'] + eph['af1'] * tc + eph['af2'] * tc * tc
    dt += F_REL * e * eph['sqa'] * math.sin(ea)
    dt -= eph['tgd']
    nu = math.atan2(math.sqrt(1 - e * e) * math.sin(ea), math.cos(ea) - e)
    phi = nu + eph['w']
    s2, c2 = math.sin(2 * phi), math.cos(2 * phi)
    u = phi + eph['cus'] * s2 + eph['cuc'] * c2
    r = a * (1 - e * math.cos(ea)) + eph['crs'] * s2 + eph['crc'] * c2
    inc = eph['i0'] + eph['cis'] * s2 + eph['cic'] * c2 + eph['idot'] * tk
    om = eph['om0'] + (eph['omd'] - OMEGA_E) * tk - OMEGA_E * eph['toe']
    xp, yp = r * math.cos(u), r * math.sin(u)
    x = xp * math.cos(om) - yp * math.cos(inc) * math.sin(om)
    y = xp * math.sin(om) + yp * math.cos(inc) * math.cos(om)
    z = yp * math.sin(inc)
    # Velocity (IS-GPS-200 derivatives of the expressions above).
    edot = n / (1 - e * math.cos(ea))
    nudot = edot * math.sqrt(1 - e * e) / (1 - e * math.cos(ea))
    udot = nudot * (1 + 2 * (eph['cus'] * c2 - eph['cuc'] * s2))
    rdot = a * e * math.sin(ea) * edot + 2 * nudot * (eph['crs'] * c2 - eph['crc'] * s2)
    idotk = eph['idot'] + 2 * nudot * (eph['cis'] * c2 - eph['cic'] * s2)
    omdot = eph['omd'] - OMEGA_E
    xpd = rdot * math.cos(u) - r * udot * math.sin(u)
    ypd = rdot * math.sin(u) + r * udot * math.cos(u)
    vx = (-xp * omdot * math.sin(om) + xpd * math.cos(om) - ypd * math.sin(om) * math.cos(inc)
          - yp * (omdot * math.cos(om) * math.cos(inc) - idotk * math.sin(om) * math.sin(inc)))
    vy = (xp * omdot * math.cos(om) + xpd * math.sin(om) + ypd * math.cos(om) * math.cos(inc)
          - yp * (omdot * math.sin(om) * math.cos(inc) + idotk * math.cos(om) * math.sin(inc)))
    vz = ypd * math.sin(inc) + yp * idotk * math.cos(inc)
    th = OMEGA_E * transit_s
    ct, st = math.cos(th), math.sin(th)
    pos = (x * ct + y * st, y * ct - x * st, z)
    vel = (vx * ct + vy * st, vy * ct - vx * st, vz)
    return pos, vel, dt


def run_rnx2rtkp(datadir, work):
    for f in ('07590920.05o', '07590920.05n'):
        shutil.copy(os.path.join(datadir, f), work)
    subprocess.run(['rnx2rtkp', '-p', '0', '-x', '4', '-o', 'out.pos', '07590920.05o',
                    '07590920.05n'], cwd=work, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    pat = re.compile(r'^\d (\d+)/(\d+)/(\d+) (\d+):(\d+):([\d.]+) sat=\s*(\d+) rs=\s*(\S+)\s+(\S+)\s+(\S+)'
                     r' dts=\s*(\S+)')
    rows = []
    with open(os.path.join(work, 'out.pos.trace')) as f:
        for line in f:
            mt = pat.match(line)
            if not mt:
                continue
            y, mo, d, h, mi = (int(mt.group(k)) for k in range(1, 6))
            sec = mt.group(6)
            whole, frac = sec.split('.')
            when = datetime.datetime(y, mo, d, h, mi, int(whole))
            w, tow = gps_week_tow(when)
            rows.append((w, int(round(tow)), int(frac.ljust(6, '0')[:6]), int(mt.group(7)),
                         float(mt.group(8)), float(mt.group(9)), float(mt.group(10)),
                         float(mt.group(11))))
    return rows


def select_eph(ephs, prn, week, t):
    """The ephemeris nearest in toe (within 2 h), as the trace's program does."""
    best, bd = None, None
    for i, e in enumerate(ephs):
        if e['prn'] != prn:
            continue
        d = abs((week - e['week_toe']) * WEEK_S + t - e['toe'])
        if d > 7200:
            continue
        if bd is None or d <= bd:
            best, bd = i, d
    return best


def read_sp3(path):
    out = []
    week = tow = None
    with open(path) as f:
        for line in f:
            if line.startswith('* '):
                p = line.split()
                sec = float(p[6])
                when = datetime.datetime(int(p[1]), int(p[2]), int(p[3]), int(p[4]), int(p[5]),
                                         int(sec))
                week, tow = gps_week_tow(when)
            elif line.startswith('PG') and week is not None:
                if line[46:60].strip() == '999999.999999':
                    continue   # flagged (no clock): PRN 1 all day
                prn = int(line[2:4])
                x, y, z = (float(line[4 + 14 * k:18 + 14 * k]) * 1000.0 for k in range(3))
                out.append((week, int(round(tow)), prn, x, y, z))
    return out


def generate(datadir, out):
    ephs = read_rinex_nav(os.path.join(datadir, '07590920.05n'))
    n05 = len(ephs)
    brdc = read_rinex_nav(os.path.join(datadir, 'brdc1820.10n'))
    ephs += brdc
    lines = ['# idx ' + ' '.join(EPH_FIELDS)]
    lines += [eph_line(i, e) for i, e in enumerate(ephs)]
    with open(os.path.join(out, 'orbit_ephemerides.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')

    # (a) rnx2rtkp trace: transmission GPS time, ECEF position (m), clock (ns,
    # without the group delay).
    work = tempfile.mkdtemp(prefix='rtk')
    try:
        rows = run_rnx2rtkp(datadir, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    worst_p = worst_c = 0.0
    lines = ['# eph week tow_s usec x y z dts_ns  (rnx2rtkp trace)']
    for (w, tow, us, prn, x, y, z, dts) in rows:
        t = tow + us * 1e-6
        i = select_eph(ephs[:n05], prn, w, t)
        if i is None:
            continue
        (px, py, pz), _v, dt = orbit(ephs[i], w, t)
        worst_p = max(worst_p, math.dist((px, py, pz), (x, y, z)))
        worst_c = max(worst_c, abs((dt + ephs[i]['tgd']) * 1e9 - dts))
        lines.append('%d %d %d %d %.3f %.3f %.3f %.3f' % (i, w, tow, us, x, y, z, dts))
    if worst_p > 0.005 or worst_c > 0.002:
        sys.exit('IS-GPS-200 computation disagrees with rnx2rtkp: %.4f m, %.4f ns' % (worst_p, worst_c))
    with open(os.path.join(out, 'orbit_rtklib.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')

    # (b) IS-GPS-200 at epochs across each fit interval (toe -2 h .. +2 h),
    # with and without a 75 ms transit; week crossover: the same orbits with
    # toe and toc moved to second 0 of the next week, evaluated on both sides
    # of the week boundary; reception at second 0 with a 75 ms transit.
    offsets = [-7200, -5400.25, -3600, -1, 0, 1, 1800.5, 3600, 5399.875, 7200]
    lines = ['# eph week tow_ms sub_ms transit_ms x y z vx vy vz dt  (IS-GPS-200)']
    cases = []
    for i, e in enumerate(ephs):
        if e['health'] != 0:
            continue
        for k, off in enumerate(offsets):
            transit = 75.0 if k % 3 == 1 else 0.0
            cases.append((i, e, e['week_toe'], e['toe'] + off, transit))
    cross = []
    for i, e in enumerate(ephs[:n05]):
        if e['toe'] != 525600 or e['health'] != 0:
            continue
        c = dict(e)
        c['week_toe'] = e['week_toe'] + 1
        c['week_toc'] = e['week_toe'] + 1
        c['toe'] = 0.0
        c['toc'] = 0
        cross.append(c)
    base = len(ephs)
    with open(os.path.join(out, 'orbit_ephemerides.txt'), 'a') as f:
        for j, c in enumerate(cross):
            f.write(eph_line(base + j, c) + '\n')
            for off, transit in ((-7200, 0.0), (-0.5, 0.0), (-0.05, 75.0), (0, 75.0), (0.025, 75.0),
                                 (3600, 0.0), (7200, 75.0)):
                cases.append((base + j, c, c['week_toe'], off, transit))
    for (i, e, week, trx, transit) in cases:
        # trx: GPS transmission time in the week; the reception time is
        # trx + transit, written as week, whole ms and the sub-ms part.
        rx = trx + transit * 1e-3
        w = week
        while rx < 0:
            rx += WEEK_S
            w -= 1
        ms = math.floor(rx * 1000.0 + 1e-9)
        sub = rx * 1000.0 - ms
        if abs(sub) < 1e-6:
            sub = 0.0
        t = (ms + sub - transit) * 1e-3
        tw = w
        if t < 0:
            t += WEEK_S
            tw -= 1
        (x, y, z), (vx, vy, vz), dt = orbit(e, tw, t, transit_s=transit * 1e-3)
        # Velocity sanity: the analytic form against a central difference
        # of the position (0.5 s step).
        (a1, _, _) = orbit(e, tw, t - 0.5)
        (a2, _, _) = orbit(e, tw, t + 0.5)
        (_, vs, _) = orbit(e, tw, t)
        fd = [(p2 - p1) for p1, p2 in zip(a1, a2)]
        if transit == 0.0 and max(abs(a - b) for a, b in zip(fd, vs)) > 1e-3:
            sys.exit('velocity formula disagrees with the position difference')
        lines.append('%d %d %d %.6f %.3f %.6f %.6f %.6f %.9f %.9f %.9f %.15e' %
                     (i, w, ms, sub, transit, x, y, z, vx, vy, vz, dt))
    with open(os.path.join(out, 'orbit_isgps.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')

    # IGS final orbit against the broadcast ephemeris of 2010-07-01: for every
    # SP3 epoch and satellite (entries flagged without a clock left out), the
    # healthy ephemeris with the nearest toe within 2 h; 3-D RMS of the
    # difference.
    sp3 = read_sp3(os.path.join(datadir, 'igs15904.sp3'))
    brdc_idx = list(range(n05, n05 + len(brdc)))
    sq = 0.0
    count = 0
    lines = ['# week tow_s prn eph x y z  (IGS final, m)']
    for (w, tow, prn, x, y, z) in sp3:
        best, bd = None, None
        for i in brdc_idx:
            e = ephs[i]
            if e['prn'] != prn or e['health'] != 0:
                continue
            d = abs((w - e['week_toe']) * WEEK_S + tow - e['toe'])
            if d <= 7200 and (bd is None or d < bd):
                best, bd = i, d
        if best is None:
            continue
        (bx, by, bz), _v, _dt = orbit(ephs[best], w, tow)
        sq += (bx - x) ** 2 + (by - y) ** 2 + (bz - z) ** 2
        count += 1
        lines.append('%d %d %d %d %.3f %.3f %.3f' % (w, tow, prn, best, x, y, z))
    rms = math.sqrt(sq / count)
    lines.insert(0, '# rms_m %.4f count %d' % (rms, count))
    with open(os.path.join(out, 'orbit_igs.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    return rms, worst_p, worst_c


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    check = '--check' in sys.argv
    datadir = args[0]
    outdir = args[1]
    names = ['orbit_ephemerides.txt', 'orbit_rtklib.txt', 'orbit_isgps.txt', 'orbit_igs.txt']
    if not check:
        rms, wp, wc = generate(datadir, outdir)
        print('broadcast - IGS rms %.4f m; IS-GPS-200 vs rnx2rtkp worst %.4f m %.4f ns' % (rms, wp, wc))
        return 0
    tmp = tempfile.mkdtemp(prefix='orbit')
    try:
        rms, wp, wc = generate(datadir, tmp)
        print('broadcast - IGS rms %.4f m; IS-GPS-200 vs rnx2rtkp worst %.4f m %.4f ns' % (rms, wp, wc))
        bad = 0
        for n in names:
            with open(os.path.join(tmp, n)) as a, open(os.path.join(outdir, n)) as b:
                if a.read() != b.read():
                    print('differs: ' + n)
                    bad += 1
        return 1 if bad else 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
