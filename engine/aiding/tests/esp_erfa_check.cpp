// Sidereal angle, Sun and Moon of the self-prediction force model against
// ERFA over 2000-2050, and the effect of the series' errors on the tidal
// acceleration and on a day's propagation (native lane: links liberfa).
#include <erfa.h>
#include <erfam.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "esp_orbit.h"

namespace {
// J2000.0 as a Julian date and 50 Julian years in days (18262.5); every test below spreads its
// sample times from these two.
const double kJ2000 = 2451545.0;
const double kSpan = 50 * 365.25;

double Len(const double* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// The angle comes from atan2 of the cross product's length and the dot product, which stays exact
// for angles of a few arcseconds, where an arc cosine near 1 would lose its digits. Both arguments
// scale with the two lengths, so the vectors need not be normalised.
double AngleArcsec(const double* a, const double* b) {
    double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    return std::atan2(Len(c), a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) * ERFA_DR2AS;
}

// Geocentric apparent Sun, true equator and equinox of date, km.
void ErfaSun(double jd, double out[3]) {
    double pvh[2][3], pvb[2][3];
    eraEpv00(jd, 0.0, pvh, pvb);
    // ERFA gives the Earth as seen from the Sun in au; the negated vector is the Sun as seen from
    // the Earth.
    double p[3] = {-pvh[0][0], -pvh[0][1], -pvh[0][2]}, d = Len(p), n[3], v[3], ab[3];
    for (int i = 0; i < 3; ++i) {
        n[i] = p[i] / d;
        // The barycentric velocity goes from au per day to a fraction of the speed of light, the
        // unit eraAb expects.
        v[i] = pvb[1][i] * ERFA_DAU / ERFA_DAYSEC / ERFA_CMPS;
    }
    eraAb(n, v, d, std::sqrt(1.0 - (v[0] * v[0] + v[1] * v[1] + v[2] * v[2])), ab);
    double m[3][3];
    eraPnm80(jd, 0.0, m);
    // eraAb returns a unit direction, so the distance d is put back here, in km; the rotation that
    // follows leaves the length unchanged.
    for (int i = 0; i < 3; ++i) ab[i] *= d * ERFA_DAU / 1000.0;
    eraRxp(m, ab, out);
}

// Geocentric Moon, true equator and equinox of date, km.
void ErfaMoon(double jd, double out[3]) {
    double pv[2][3], m[3][3], p[3];
    eraMoon98(jd, 0.0, pv);
    for (int i = 0; i < 3; ++i) p[i] = pv[0][i] * ERFA_DAU / 1000.0;
    eraPnm80(jd, 0.0, m);
    eraRxp(m, p, out);
}

TEST(EspErfa, SiderealAngleIsIau1982Gmst) {
    double worst = 0;
    for (int k = 0; k <= 500; ++k) {
        // The regular step is 36.525 days; the extra 0.37 day per sample varies the time of day
        // and carries the last sample 185 days past the 50 years.
        double jd = kJ2000 + kSpan * k / 500.0 + 0.37 * k;
        // 2444244.5 is the GPS epoch, 1980-01-06 0h. For k = 0: days = 7300.5, week = 1042, tow =
        // 6.5 * 86400 = 561600 s.
        double days = jd - 2444244.5, week = std::floor(days / 7.0);
        double tow = (days - 7.0 * week) * 86400.0;
        double R[9], theta, j;
        m_gps_to_sidereal(week, tow, 0.0, R, &theta, &j);
        // The date goes to ERFA in two parts because one double holds a present-day Julian date
        // only to about 40 microseconds, some 3e-9 rad of rotation and more than the bound below.
        // The remainder keeps angles on either side of the 0 / 2 pi wrap from differing by a whole
        // turn.
        double d = std::remainder(theta - eraGmst82(2444244.5 + 7.0 * week, tow / 86400.0), 2 * ERFA_DPI);
        worst = std::fmax(worst, std::fabs(d));
    }
    std::printf("GMST: largest difference %.3g rad\n", worst);
    RecordProperty("gmst_rad", std::to_string(worst));
    EXPECT_LT(worst, 2e-9);
}

// The Earth's rate of the frame is the rate of ERFA's IAU 1982 GMST (a
// day before and after), not the rate of the Earth rotation angle.
TEST(EspErfa, FrameRateIsTheRateOfIau1982Gmst) {
    double worst = 0;
    for (int k = 0; k <= 100; ++k) {
        double jd = kJ2000 + kSpan * k / 100.0 + 0.29 * k;
        double a = eraGmst82(jd - 1.0, 0.0), b = eraGmst82(jd + 1.0, 0.0);
        // In two days the angle makes two full turns plus about 0.0344 rad. fmod keeps only that
        // excess, its added 4 pi making the argument positive when b has wrapped below a; the last
        // 4 pi restores the two turns: 12.6008 rad / 172800 s = 7.2921e-5 rad/s.
        double turn = std::fmod(b - a + 4 * ERFA_DPI, 2 * ERFA_DPI) + 4 * ERFA_DPI;
        worst = std::fmax(worst, std::fabs(m_sidereal_rate(jd) - turn / (2 * ERFA_DAYSEC)));
    }
    std::printf("GMST rate: largest difference %.3g rad/s\n", worst);
    EXPECT_LT(worst, 1e-16);
    // The Earth rotation angle's rate, 7.09e-12 rad/s less.
    EXPECT_NEAR(m_sidereal_rate(kJ2000) - 2 * ERFA_DPI * 1.00273781191135448 / ERFA_DAYSEC, 7.09e-12, 0.01e-12);
}

TEST(EspErfa, SunAndMoonOverFiftyYears) {
    const int n = 4000;
    double sa = 0, sa2 = 0, sd = 0, ma = 0, ma2 = 0, md = 0, md2 = 0;
    for (int k = 0; k < n; ++k) {
        double jd = kJ2000 + kSpan * (k + 0.5) / n;
        double s[3], se[3], m[3], me[3];
        m_sun_pos(jd, s);
        ErfaSun(jd, se);
        m_moon_simple(jd, m);
        ErfaMoon(jd, me);
        double a = AngleArcsec(s, se), b = AngleArcsec(m, me);
        double dd = std::fabs(Len(m) - Len(me));
        sa = std::fmax(sa, a);
        // Dividing each square by n while summing makes sa2 the mean square, so its root is the
        // RMS.
        sa2 += a * a / n;
        sd = std::fmax(sd, std::fabs(Len(s) - Len(se)));
        ma = std::fmax(ma, b);
        ma2 += b * b / n;
        md = std::fmax(md, dd);
        md2 += dd * dd / n;
    }
    std::printf("Sun: direction max %.2f\" rms %.2f\", distance max %.0f km\n", sa, std::sqrt(sa2), sd);
    std::printf("Moon: direction max %.1f\" rms %.1f\", distance max %.1f km rms %.1f km\n", ma,
                std::sqrt(ma2), md, std::sqrt(md2));
    EXPECT_LT(sa, 3.0);
    EXPECT_LT(sd, 1500.0);
    EXPECT_LT(ma, 60.0);
    EXPECT_LT(std::sqrt(ma2), 15.0);
    EXPECT_LT(md, 40.0);
}

// Third-body acceleration on a satellite at r (km/s^2).
void Tidal(const double r[3], const double s[3], double mu, double a[3]) {
    double d[3] = {s[0] - r[0], s[1] - r[1], s[2] - r[2]};
    double dn = Len(d), sn = Len(s);
    // The pull on the satellite minus the pull on the Earth's centre: the orbit is relative to
    // that centre, which the body accelerates too.
    for (int i = 0; i < 3; ++i) a[i] = mu * (d[i] / (dn * dn * dn) - s[i] / (sn * sn * sn));
}

TEST(EspErfa, TidalAccelerationAndADaysPropagation) {
    // Relative error of the tidal accelerations at GPS radius.
    double worst_moon = 0, worst_sun = 0;
    for (int k = 0; k < 400; ++k) {
        double jd = kJ2000 + kSpan * (k + 0.5) / 400;
        double s[3], se[3], m[3], me[3];
        m_sun_pos(jd, s);
        ErfaSun(jd, se);
        m_moon_simple(jd, m);
        ErfaMoon(jd, me);
        double ph = 0.7 * k, th = 0.3 * k;
        // The two angles step by different amounts, so the satellite is tried in many directions
        // from the Moon and Sun, always at radius 26560 km.
        double r[3] = {26560 * std::cos(ph) * std::cos(th), 26560 * std::sin(ph) * std::cos(th),
                       26560 * std::sin(th)};
        double a[3], b[3], c[3], d[3];
        Tidal(r, m, 4902.799, a);
        Tidal(r, me, 4902.799, b);
        Tidal(r, s, 1.32712428e11, c);
        Tidal(r, se, 1.32712428e11, d);
        double dm[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
        double ds[3] = {c[0] - d[0], c[1] - d[1], c[2] - d[2]};
        worst_moon = std::fmax(worst_moon, Len(dm) / Len(b));
        worst_sun = std::fmax(worst_sun, Len(ds) / Len(d));
    }
    std::printf("tidal acceleration: largest relative error Moon %.2g, Sun %.2g\n", worst_moon, worst_sun);
    // The tidal term falls with the cube of the distance, so a relative distance error counts
    // about threefold: 40 km in 384400 km is 1.0e-4, or about 3.1e-4 here.
    EXPECT_LT(worst_moon, 5e-4);
    EXPECT_LT(worst_sun, 5e-5);

    // A day of a GPS orbit integrated (RK4, 30 s) with the engine's Sun and
    // Moon and with ERFA's, both at every stage; everything else the same.
    const double leap = 15, t0 = 1590 * 604800.0 + 345600.0;
    // Position in km and velocity in km/s: a nearly circular orbit inclined by 0.96 rad (55
    // degrees), with a period of about 12 hours.
    double y1[6] = {26560, 0, 0, 0, 3.874 * std::cos(0.96), 3.874 * std::sin(0.96)}, y2[6];
    for (int i = 0; i < 6; ++i) y2[i] = y1[i];
    auto deriv = [&](double t, const double* y, bool erfa, double* out) {
        double R[9], th, jd, s[3], m[3];
        double w = std::floor(t / 604800.0);
        // The Julian date returned here feeds whichever Sun and Moon series is chosen, so both
        // runs evaluate them at the same instant.
        m_gps_to_sidereal(w, t - w * 604800.0, leap, R, &th, &jd);
        if (erfa) {
            ErfaSun(jd, s);
            ErfaMoon(jd, m);
        } else {
            m_sun_pos(jd, s);
            m_moon_simple(jd, m);
        }
        m_acc_total(t, y, leap, 0, 1, 1, s, m, out);
    };
    const double h = 30;
    // 2880 steps of 30 s make 86400 s. Run 0 uses the engine's series and run 1 ERFA's, each
    // advancing its own state.
    for (int k = 0; k < 2880; ++k) {
        double t = t0 + k * h;
        for (int which = 0; which < 2; ++which) {
            double* y = which ? y2 : y1;
            double k1[6], k2[6], k3[6], k4[6], yt[6];
            deriv(t, y, which, k1);
            for (int i = 0; i < 6; ++i) yt[i] = y[i] + h / 2 * k1[i];
            deriv(t + h / 2, yt, which, k2);
            for (int i = 0; i < 6; ++i) yt[i] = y[i] + h / 2 * k2[i];
            deriv(t + h / 2, yt, which, k3);
            for (int i = 0; i < 6; ++i) yt[i] = y[i] + h * k3[i];
            deriv(t + h, yt, which, k4);
            // The state changes only after all four slopes are known, since every stage starts
            // from the same y.
            for (int i = 0; i < 6; ++i) y[i] += h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
        }
    }
    double d[3] = {y1[0] - y2[0], y1[1] - y2[1], y1[2] - y2[2]};
    std::printf("a day's propagation: Sun and Moon series against ERFA move the orbit %.3f m\n",
                Len(d) * 1000);
    RecordProperty("day_m", std::to_string(Len(d) * 1000));
    EXPECT_LT(Len(d) * 1000, 1.0);
}

}  // namespace
