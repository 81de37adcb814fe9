/*
 * Simulates one reception epoch from broadcast ephemerides and delivers it in two forms: the
 * global measurement tables and RINEX observation text. BuildFixScenario picks an ephemeris per
 * satellite, solves the signal transit time and derives ranges, rates and angles.
 * WriteFixMeasurements and FixRinexObs only read the finished scenario, so the build must come
 * first. Channel k means the same satellite in each array of a scenario.
 */
#include "fix_scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "mp_pr.h"
#include "mp_qt.h"
#include "qbp_msg.h"

namespace vr_gnss {

// Same numbers as the default FixScenarioSpec::pos, which is written out separately; change both
// together.
const double kFixStation[3] = {-3976219.5082, 3382372.5671, 3652512.9849};

namespace {

double WeekDiff(double t, double ref) { return EphWeekDiff(t, ref); }

// Expresses a vector in axes turned by th about z. Both sums are finished before out is written,
// so in and out may be the same array.
void Rotate(double th, const double in[3], double out[3]) {
    double c = std::cos(th), s = std::sin(th);
    double x = c * in[0] + s * in[1], y = -s * in[0] + c * in[1];
    out[0] = x;
    out[1] = y;
    out[2] = in[2];
}

// Calendar date from days since 1970-01-01. The shift moves the origin to 1 March of year 0, which
// puts the leap day at the end of each counted year. For z = 12875: era 5, day of era 1858, year
// of era 5, day of year 32, mp 1, giving 2005-04-02.
void CivilFromDays(long z, int* y, int* m, int* d) {
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long yy = yoe + era * 400;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = (int)(yy + (*m <= 2 ? 1 : 0));
}

}  // namespace

// entry and table have no initialisers in the struct, so they are cleared here; unused channels
// then read as zero entries and null pointers.
FixScenario::FixScenario() {
    memset(entry, 0, sizeof entry);
    for (int k = 0; k < 16; ++k)
        table[k] = nullptr;
}

// On a read failure out keeps its old contents; on success they are replaced, possibly by an empty
// list.
bool LoadFixEphemerides(const std::string& nav_path, std::vector<RinexEph>* out, std::string* why) {
    RinexNavFile nav;
    if (!ReadRinexNav(nav_path, &nav, why))
        return false;
    out->clear();
    for (const RinexEph& e : nav.eph)
        if (e.health == 0)
            out->push_back(e);
    return true;
}

// Works on a local scenario and assigns it at the end, so a failed build leaves out untouched.
bool BuildFixScenario(const std::vector<RinexEph>& ephs, const FixScenarioSpec& spec, FixScenario* out,
                      std::string* why) {
    FixScenario s;
    s.tow_s = spec.tow_s;
    for (int i = 0; i < 3; ++i) {
        s.pos[i] = spec.pos[i];
        s.vel[i] = spec.vel[i];
    }
    s.clock_m = spec.clock_m;
    s.drift_mps = spec.drift_mps;
    double lat, lon, hgt;
    FixEcefToGeodetic(s.pos, &lat, &lon, &hgt);
    const double up[3] = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    const double north[3] = {-std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat)};
    const double east[3] = {-std::sin(lon), std::cos(lon), 0.0};

    struct Cand {
        int prn;
        RinexEph eph;
        double elev;
    };
    std::vector<Cand> cands;
    for (int prn = 1; prn <= 32; ++prn) {
        const RinexEph* best = nullptr;
        // Candidates lie within two hours of toe. The strict comparison keeps the earlier list
        // entry when two are equally near, and the wrapped difference lets a toe just across the
        // week boundary match.
        for (const RinexEph& e : ephs)
            if (e.prn == prn && std::fabs(WeekDiff(spec.tow_s, e.toe)) <= 7200.0 &&
                (best == nullptr || std::fabs(WeekDiff(spec.tow_s, e.toe)) < std::fabs(WeekDiff(spec.tow_s, best->toe))))
                best = &e;
        if (best == nullptr)
            continue;
        double p[3], v[3];
        // A nominal 75 ms transit is enough for ranking by elevation; the exact transit is solved
        // later for the chosen satellites.
        EphSatPosVel(*best, spec.tow_s - 0.075, p, v);
        double d[3] = {p[0] - s.pos[0], p[1] - s.pos[1], p[2] - s.pos[2]};
        double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        double el = std::asin((d[0] * up[0] + d[1] * up[1] + d[2] * up[2]) / r);
        cands.push_back({prn, *best, el});
    }
    std::vector<Cand> chosen;
    // With an explicit list the order given becomes the channel order and satellites below the
    // mask are accepted, but one PRN without a usable ephemeris fails the whole build.
    if (!spec.prns.empty()) {
        for (int prn : spec.prns) {
            auto it = std::find_if(cands.begin(), cands.end(), [prn](const Cand& c) { return c.prn == prn; });
            if (it == cands.end()) {
                if (why)
                    *why = "no ephemeris for PRN " + std::to_string(prn);
                return false;
            }
            chosen.push_back(*it);
        }
    } else {
        for (const Cand& c : cands)
            if (c.elev >= spec.elev_mask_deg * M_PI / 180.0)
                chosen.push_back(c);
        // The sort is stable, so equal elevations stay in PRN order and the channel assignment is
        // repeatable.
        std::stable_sort(chosen.begin(), chosen.end(), [](const Cand& a, const Cand& b) { return a.elev > b.elev; });
    }
    int limit = std::min(std::min(spec.max_sats, 16), (int)chosen.size());
    for (int k = 0; k < limit; ++k) {
        const RinexEph& e = chosen[k].eph;
        double tau = 0.075, p[3] = {0, 0, 0}, v[3] = {0, 0, 0}, r = 0.0;
        // Transit time depends on the range and the range on the transmit time, so both are
        // iterated. Satellite motion is tiny compared with the speed of light, so each pass cuts
        // the error by several orders of magnitude and ten are ample.
        for (int it = 0; it < 10; ++it) {
            double p0[3], v0[3];
            EphSatPosVel(e, spec.tow_s - tau, p0, v0);
            // Turns position and velocity into the earth-fixed axes of the reception time, since
            // the earth rotates while the signal travels. Without it the plain distance would not
            // equal the signal path.
            Rotate(kFixOmegaE * tau, p0, p);
            Rotate(kFixOmegaE * tau, v0, v);
            double d[3] = {p[0] - s.pos[0], p[1] - s.pos[1], p[2] - s.pos[2]};
            r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            tau = r / kFixC;
        }
        double l[3] = {(p[0] - s.pos[0]) / r, (p[1] - s.pos[1]) / r, (p[2] - s.pos[2]) / r};
        SDB_SI_entry& en = s.entry[k];
        en.prn = (uint16_t)e.prn;
        en.kind = 1;
        en.step = SDB_SI_STEP_EPHEMERIS;
        en.week = s.week;
        en.tow_ms = (uint32_t)std::floor(spec.tow_s * 1000.0);
        // Keeps the part lost by the floor above, so the two fields together hold the full time.
        en.tow_sub_ms = spec.tow_s * 1000.0 - en.tow_ms;
        en.ura = (uint16_t)0;
        en.age_s = (int32_t)std::lround(WeekDiff(spec.tow_s, e.toe));
        en.x = p[0];
        en.y = p[1];
        en.z = p[2];
        en.vx = v[0];
        en.vy = v[1];
        en.vz = v[2];
        en.r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        en.dt = EphSatClock(e, spec.tow_s - tau);
        s.table[k] = &s.entry[k];
        s.prn[k] = e.prn;
        s.eph[k] = e;
        s.range[k] = r;
        s.rate[k] = l[0] * (v[0] - s.vel[0]) + l[1] * (v[1] - s.vel[1]) + l[2] * (v[2] - s.vel[2]);
        // The default clock_m of -29979.2458 lengthens the pseudorange by that many metres, which
        // is 100 us of light travel.
        s.pseudorange[k] = r - s.clock_m;
        // A closing satellite has a negative rate and so a positive Doppler speed, before the
        // drift is taken off.
        s.speed[k] = -s.rate[k] - s.drift_mps;
        s.transit_s[k] = tau;
        s.sat_clock_s[k] = en.dt;
        double un = l[0] * up[0] + l[1] * up[1] + l[2] * up[2];
        double nn = l[0] * north[0] + l[1] * north[1] + l[2] * north[2];
        double ee = l[0] * east[0] + l[1] * east[1] + l[2] * east[2];
        s.elevation[k] = std::asin(un);
        // Measured from north towards east; atan2 gives -pi to pi, so negative values are moved up
        // into 0 to 2 pi.
        s.azimuth[k] = std::atan2(ee, nn);
        if (s.azimuth[k] < 0)
            s.azimuth[k] += 2 * M_PI;
        s.mask |= (uint16_t)(1u << k);
    }
    s.n = limit;
    *out = s;
    // The assignment copied pointers into the local s, which ends with this function, so they are
    // aimed at out's own entries. Any later copy of a FixScenario needs the same step before its
    // table is used.
    for (int k = 0; k < 16; ++k)
        out->table[k] = k < limit ? &out->entry[k] : nullptr;
    return true;
}

// Goes through all 16 channels, not just the first n, so that values from an earlier, larger epoch
// do not linger.
void WriteFixMeasurements(const FixScenario& s, double cn0) {
    for (int k = 0; k < 16; ++k) {
        bool on = k < s.n;
        MP_PR_data.pseudorange[k] = on ? s.pseudorange[k] : 0.0;
        MP_PR_data.range[k] = on ? s.range[k] : 0.0;
        MP_PR_data.transit[k] = on ? s.transit_s[k] * 1000.0 : MP_TRANSIT_DEFAULT;
        MP_DR_data.speed[k] = on ? s.speed[k] : 0.0;
        MP_DR_data.doppler[k] = on ? s.speed[k] * MP_L1 / MP_C : 0.0;
        uint16_t* w = &MP_QT_data[MP_QT_ENTRY(k)];
        memset(w, 0, MP_QT_ENTRY_WORDS * sizeof(uint16_t));
        if (on) {
            w[MP_QT_W_FLAGS] = (uint16_t)(s.prn[k] & 0xFF);
            w[MP_QT_W_CN0] = (uint16_t)((int)std::lround(cn0) & 0xFF);
            w[MP_QT_W_AGE] = 1;
        }
    }
    MP_PR_data.week = s.week;
    MP_PR_data.tow_ms = std::floor(s.tow_s * 1000.0);
    MP_PR_data.sub_ms = s.tow_s * 1000.0 - MP_PR_data.tow_ms;
    for (int i = 0; i < 3; ++i)
        MP_PR_data.pos[i] = s.pos[i];
}

std::string FixRinexObs(const std::vector<FixScenario>& epochs) {
    std::string out;
    char line[128];
    // Header lines hold 60 columns of content followed by a 20-column label, both padded with
    // blanks.
    auto add = [&](const char* body, const char* label) {
        snprintf(line, sizeof line, "%-60s%-20s\n", body, label);
        out += line;
    };
    add("     2.10           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE");
    add("fix_scenario", "MARKER NAME");
    char pos[64];
    const double* p = epochs.empty() ? kFixStation : epochs[0].pos;
    snprintf(pos, sizeof pos, "%14.4f%14.4f%14.4f", p[0], p[1], p[2]);
    add(pos, "APPROX POSITION XYZ");
    add("        0.0000        0.0000        0.0000", "ANTENNA: DELTA H/E/N");
    add("     1     1", "WAVELENGTH FACT L1/2");
    add("     1    C1", "# / TYPES OF OBSERV");
    add("", "END OF HEADER");
    for (const FixScenario& s : epochs) {
        // With the default clock term the tag reads 100 us later than the true reception time.
        double tag = s.tow_s - s.clock_m / kFixC;  // receiver clock reading
        long wsec = (long)std::floor(tag);
        double frac = tag - wsec;
        // For week 1316 and second 520200: 3657 + 9212 + 6 = 12875 days, which is 2005-04-02, and
        // 1800 s remain, which is 00:30:00.
        long days = 3657 + (long)s.week * 7 + wsec / 86400;  // 1980-01-06 is day 3657 of 1970
        long sod = wsec % 86400;
        int y, mo, d;
        CivilFromDays(days, &y, &mo, &d);
        snprintf(line, sizeof line, " %02d %2d %2d %2ld %2ld%11.7f  0%3d", y % 100, mo, d, sod / 3600, (sod / 60) % 60,
                 (double)(sod % 60) + frac, s.n);
        out += line;
        for (int k = 0; k < s.n && k < 12; ++k) {
            snprintf(line, sizeof line, "G%02d", s.prn[k]);
            out += line;
        }
        out += "\n";
        // An epoch line has room for 12 satellites; the rest go on continuation lines indented by
        // 32 blanks. With 14 satellites, two are continued.
        for (int k = 12; k < s.n; k += 12) {
            out += std::string(32, ' ');
            for (int j = k; j < s.n && j < k + 12; ++j) {
                snprintf(line, sizeof line, "G%02d", s.prn[j]);
                out += line;
            }
            out += "\n";
        }
        for (int k = 0; k < s.n; ++k) {
            // Unlike pseudorange, C1 is a raw observation and still contains the satellite clock:
            // a correction of +1 us makes it about 299.8 m shorter. The order must match the
            // satellite list above.
            double c1 = s.range[k] - s.clock_m - kFixC * s.sat_clock_s[k];
            snprintf(line, sizeof line, "%14.3f  \n", c1);
            out += line;
        }
    }
    return out;
}

}  // namespace vr_gnss
