// Ionospheric grid corrections: slant delays of SBAS_get_iono against an
// implementation of the public standard's pierce point, IGP cell and
// interpolation written here (Re 6378.1363 km, shell 350 km), the IGP bands
// against the standard's band definitions, and the per-epoch cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "rm_sv.h"
#include "sbas_data.h"
#include "sbas_decoder.h"
#include "sbas_igpwin.h"
#include "sbas_iono.h"
#include "sbas_msg.h"
#include "sdb_int.h"

namespace {

// Satellite direction handed to the corrections (wrapped entry).
struct Dir {
    int16_t az = 0, el = 0;
    uint16_t ret = 0;
    int calls = 0;
} g_dir;

}  // namespace

extern "C" uint16_t __wrap__Z28RM_SV_get_SatelliteDirectiontP15RM_SV_DIRECTION(
    uint16_t, RM_SV_direction* out) {
    ++g_dir.calls;
    if (g_dir.ret == RM_SV_NONE)
        return RM_SV_NONE;
    out->azimuth = g_dir.az;
    out->elevation = g_dir.el;
    out->range = 2.2e7;
    return g_dir.ret;
}

namespace {

const double kPi = 3.141592653589793;
const double kD2R = kPi / 180.0;

// ---- The standard's IGP bands ------------------------------------------

bool North85(int lon) { return lon == -180 || lon == -90 || lon == 0 || lon == 90; }
bool South85(int lon) { return lon == -140 || lon == -50 || lon == 40 || lon == 130; }

// IGPs of a band in transmission order (west to east, south to north).
std::vector<std::pair<int, int>> BandIgps(int band) {
    std::vector<std::pair<int, int>> v;
    if (band <= 8) {
        for (int col = 0; col < 8; ++col) {
            int lon = -180 + 40 * band + 5 * col;
            if (lon % 10 != 0) {
                for (int lat = -55; lat <= 55; lat += 5)
                    v.emplace_back(lat, lon);
                continue;
            }
            if (South85(lon))
                v.emplace_back(-85, lon);
            v.emplace_back(-75, lon);
            v.emplace_back(-65, lon);
            for (int lat = -55; lat <= 55; lat += 5)
                v.emplace_back(lat, lon);
            v.emplace_back(65, lon);
            v.emplace_back(75, lon);
            if (North85(lon))
                v.emplace_back(85, lon);
        }
        return v;
    }
    int s = band == 9 ? 1 : -1;
    for (int lon = -180; lon < 180; lon += 5)
        v.emplace_back(60 * s, lon);
    for (int lat : {65, 70, 75})
        for (int lon = -180; lon < 180; lon += 10)
            v.emplace_back(lat * s, lon);
    for (int lon = (band == 9 ? -180 : -170); lon < 180; lon += 30)
        v.emplace_back(85 * s, lon);
    return v;
}

int NormLon(int lon) { return ((lon + 180) % 360 + 360) % 360 - 180; }

// ---- Grid contents ----------------------------------------------------------

int Givd(int lat, int lon) {
    lon = NormLon(lon);
    if (lat == 85 || lat == -85) {
        // Differences multiples of 9: values taken to 10-degree longitudes
        // from IGPs 30 or 90 degrees apart are whole.
        int k = ((lon - (lat > 0 ? 0 : 10)) % 360 + 360) % 360 / 30;
        return 60 + 9 * (k * 5 % 40);
    }
    return 40 + ((lat + 90) * 7 + (lon + 360) % 360 * 3) % 400;
}

int Givei(int lat, int lon) {
    if (lat == 85 || lat == -85)
        return 5;
    return ((lat + 90) / 5 + (NormLon(lon) + 360) % 360 / 5) % 14;
}

// Sigma of a GIVEI: the square root of the standard's variances.
double GiveiSigma(int givei) {
    const double var[15] = {0.0084, 0.0333, 0.0749, 0.1331, 0.2079, 0.2994, 0.4075, 0.5322,
                            0.6735, 0.8315, 1.1974, 1.8709, 3.3260, 20.7870, 187.0826};
    return std::sqrt(var[givei]);
}

using Pred = std::function<bool(int, int)>;

// Channel 0 of a GEO holds masks of the given bands (bits set by pred);
// window at the user position and every held cell filled from Givd/Givei.
void FillGrid(double ulat, double ulon, const std::vector<int>& bands, const Pred& pred,
           uint16_t flags = 0) {
    std::memset(&SBAS_data, 0, sizeof SBAS_data);
    SBAS_data.flags = flags;
    SBAS_data.lat = ulat;
    SBAS_data.lon = ulon;
    SBAS_data.pos_valid = 1;
    for (auto& ch : SBAS_data.ch)
        for (auto& b : ch.igp)
            b.iodi = 255;
    SBAS_CHANNEL& ch = SBAS_data.ch[0];
    ch.prn = 122;
    ch.igp[0].iodi = 2;
    int rec = 0;
    for (int band : bands) {
        int r = band >= 9 ? 3 : rec++;
        SBAS_IGP_BAND& b = ch.igp[0].band[r];
        auto igps = BandIgps(band);
        for (size_t i = 0; i < igps.size(); ++i)
            if (pred(igps[i].first, igps[i].second))
                b.w[i / 16] |= (uint16_t)(0x8000u >> (i % 16));
        b.w[12] = (uint16_t)((b.w[12] & 0xFF80u) | SBAS_BAND_VALID | band);
        ch.igp[0].stored_bands |= (uint16_t)(1u << band);
    }
    SBAS_UpdatePosition();
    for (int band = 0; band <= 10; ++band)
        for (auto [lat, lon] : BandIgps(band)) {
            uint16_t* c = nullptr;
            if (SBAS_GetIGPData((int16_t)lat, (int16_t)lon, &c))
                *c = (uint16_t)(SBAS_CELL_CHAN_BIT | Givd(lat, lon) << 4 | Givei(lat, lon));
        }
    g_dir = Dir();
}

bool All(int, int) { return true; }

// ---- The standard's pierce point and interpolation --------------------------

struct Ipp {
    double lat, lon;   // degrees
};

Ipp PiercePoint(double ulat, double ulon, double az, double el) {
    const double re = 6378.1363, h = 350.0;
    double pu = ulat * kD2R, lu = ulon * kD2R;
    double psi = kPi / 2 - el - std::asin(re / (re + h) * std::cos(el));
    double pp = std::asin(std::sin(pu) * std::cos(psi) + std::cos(pu) * std::sin(psi) * std::cos(az));
    double s = std::sin(psi) * std::sin(az) / std::cos(pp);
    double lp;
    if ((ulat > 70 && std::tan(psi) * std::cos(az) > std::tan(kPi / 2 - pu)) ||
        (ulat < -70 && -std::tan(psi) * std::cos(az) > std::tan(kPi / 2 + pu)))
        lp = lu + kPi - std::asin(s);
    else
        lp = lu + std::asin(s);
    double lon = lp / kD2R;
    while (lon >= 180)
        lon -= 360;
    while (lon < -180)
        lon += 360;
    return {pp / kD2R, lon};
}

double Obliquity(double el) {
    const double re = 6378.1363, h = 350.0;
    double q = re * std::cos(el) / (re + h);
    return 1.0 / std::sqrt(1 - q * q);
}

double Wrap360(double d) { return d < 0 ? d + 360 : d; }

struct Vert {
    double delay, sigma;   // m
};

// Four IGPs (lat1/lon1 south-west, spans dlat/dlon): IGP1 NE, IGP2 NW,
// IGP3 SW, IGP4 SE with the standard's weights.
Vert Bilinear(Ipp p, int lat1, int lon1, int dlat, int dlon,
              const std::function<double(int, int)>& d, const std::function<double(int, int)>& s) {
    double x = Wrap360(p.lon - lon1) / dlon, y = (p.lat - lat1) / dlat;
    int lat2 = lat1 + dlat, lon2 = NormLon(lon1 + dlon);
    double w[4] = {x * y, (1 - x) * y, (1 - x) * (1 - y), x * (1 - y)};
    int la[4] = {lat2, lat2, lat1, lat1}, lo[4] = {lon2, lon1, lon1, lon2};
    Vert v{0, 0};
    for (int i = 0; i < 4; ++i) {
        v.delay += w[i] * d(la[i], lo[i]);
        v.sigma += w[i] * s(la[i], lo[i]);
    }
    return v;
}

double D(int lat, int lon) { return Givd(lat, lon) * 0.125; }
double S(int lat, int lon) { return GiveiSigma(Givei(lat, lon)); }

// Three IGPs: barycentric weights of the point in the triangle.
Vert Triangle(Ipp p, const int la[3], const int lo[3], int lon_ref) {
    double X[3], Y[3];
    for (int i = 0; i < 3; ++i) {
        X[i] = Wrap360(lo[i] - lon_ref);
        Y[i] = la[i];
    }
    double px = Wrap360(p.lon - lon_ref), py = p.lat;
    double det = (Y[1] - Y[2]) * (X[0] - X[2]) + (X[2] - X[1]) * (Y[0] - Y[2]);
    double a = ((Y[1] - Y[2]) * (px - X[2]) + (X[2] - X[1]) * (py - Y[2])) / det;
    double b = ((Y[2] - Y[0]) * (px - X[2]) + (X[0] - X[2]) * (py - Y[2])) / det;
    double w[3] = {a, b, 1 - a - b};
    Vert v{0, 0};
    for (int i = 0; i < 3; ++i) {
        v.delay += w[i] * D(la[i], lo[i]);
        v.sigma += w[i] * S(la[i], lo[i]);
    }
    return v;
}

// 75 to 85 degrees: the 85-degree values (IGPs d degrees apart) taken
// linearly to the 10-degree longitudes of the 75-degree IGPs.
Vert Band7585(Ipp p, int d) {
    int s = p.lat > 0 ? 1 : -1;
    int lon1 = 10 * (int)std::floor(p.lon / 10);
    int off = s > 0 ? 0 : (d == 30 ? 10 : 40);
    auto at85 = [&](int lon, bool sigma) {
        double rel = Wrap360(lon - off);
        int k = (int)std::floor(rel / d);
        int wl = NormLon(off + d * k), el = NormLon(wl + d);
        double r = (rel - d * k) / d;
        double a = sigma ? S(85 * s, wl) : D(85 * s, wl), b = sigma ? S(85 * s, el) : D(85 * s, el);
        return a + r * (b - a);
    };
    auto dv = [&](int lat, int lon) { return lat == 85 * s ? at85(lon, false) : D(lat, lon); };
    auto sv = [&](int lat, int lon) { return lat == 85 * s ? at85(lon, true) : S(lat, lon); };
    return Bilinear(p, s > 0 ? 75 : -85, lon1, 10, 10, dv, sv);
}

// Above 85 degrees: four 85-degree IGPs 90 degrees apart.
Vert Polar(Ipp p) {
    int s = p.lat > 0 ? 1 : -1;
    int off = s > 0 ? 0 : 40;
    double rel = Wrap360(p.lon - off);
    int l3 = NormLon(off + 90 * (int)std::floor(rel / 90));
    double y = (std::fabs(p.lat) - 85) / 10;
    double x = Wrap360(p.lon - l3) / 90 * (1 - 2 * y) + y;
    int lat = 85 * s;
    int l4 = NormLon(l3 + 90), l1 = NormLon(l3 + 180), l2 = NormLon(l3 + 270);
    double w[4] = {x * y, (1 - x) * y, (1 - x) * (1 - y), x * (1 - y)};
    int lo[4] = {l1, l2, l3, l4};
    Vert v{0, 0};
    for (int i = 0; i < 4; ++i) {
        v.delay += w[i] * D(lat, lo[i]);
        v.sigma += w[i] * S(lat, lo[i]);
    }
    return v;
}

// With the polar band held, 70 and 60 degrees are IGP latitudes and 85 has
// IGPs every 30 degrees; without it, 55, 65 and 75 only and 85 every 90.
int Lat1(Ipp p, bool polar) {
    if (std::fabs(p.lat) >= 60 && !polar)
        return 55 + 10 * (int)std::floor((p.lat - 55) / 10);
    return 5 * (int)std::floor(p.lat / 5);
}

Vert Standard(Ipp p, bool polar) {
    double a = std::fabs(p.lat);
    if (a > 85)
        return Polar(p);
    if (a >= 75)
        return Band7585(p, polar ? 30 : 90);
    int dlon = a >= 60 ? 10 : 5;
    int dlat = a >= 60 && !polar ? 10 : 5;
    return Bilinear(p, Lat1(p, polar), dlon * (int)std::floor(p.lon / dlon), dlat, dlon, D, S);
}

// Corner IGPs the standard takes for a pierce point below 85 degrees.
std::vector<std::pair<int, int>> StandardCorners(Ipp p, bool polar) {
    double a = std::fabs(p.lat);
    int s = p.lat > 0 ? 1 : -1;
    if (a >= 75) {
        int d = polar ? 30 : 90;
        int off = s > 0 ? 0 : (polar ? 10 : 40);
        int w85 = NormLon(off + d * (int)std::floor(Wrap360(p.lon - off) / d));
        int l75 = 10 * (int)std::floor(p.lon / 10);
        return {{85 * s, w85}, {85 * s, NormLon(w85 + d)}, {75 * s, l75}, {75 * s, NormLon(l75 + 10)}};
    }
    int dlon = a >= 60 ? 10 : 5;
    int dlat = a >= 60 && !polar ? 10 : 5;
    int lat1 = Lat1(p, polar), lon1 = dlon * (int)std::floor(p.lon / dlon);
    return {{lat1, lon1}, {lat1, NormLon(lon1 + dlon)}, {lat1 + dlat, lon1},
            {lat1 + dlat, NormLon(lon1 + dlon)}};
}

int BandOf(int lon) { return (NormLon(lon) + 180) / 40; }

struct GeoCase {
    const char* what;
    double ulat, ulon;
    int16_t az, el;   // mrad
    bool polar;       // band 9 (north) or 10 (south) held
};

TEST(IonoGrid, SlantDelayAsTheStandardWithAFullGrid) {
    const GeoCase cases[] = {
        {"mid-latitude", 45.2, 10.7, 500, 600, false},
        {"south, low elevation", -30.4, -60.2, 3000, 300, false},
        {"equator, zenith", 0.3, 100.1, 0, 1570, false},
        {"east across 180", 5.1, 179.5, 1571, 400, false},
        {"west across 180", -12.0, -179.2, 4712, 500, false},
        {"10 x 10 degree cells", 65.3, 20.4, 1000, 800, false},
        {"10 x 10 degree cells, 60 to 65", 61.0, -40.0, 5000, 1100, false},
        {"10 x 10 degree cells, south", -63.0, 150.0, 2500, 900, false},
        {"5 x 10 degree cells", 65.3, 20.4, 1000, 800, true},
        {"5 x 10 degree cells, south", -63.0, 150.0, 2500, 900, true},
        {"5 x 10 degree cells, 70 to 75", 72.0, -100.0, 2000, 1200, true},
        {"75 to 85 north", 78.0, 30.0, 300, 1000, false},
        {"75 to 85 north, band 9", 78.0, 30.0, 300, 1000, true},
        {"75 to 85 south", -80.0, -100.0, 3500, 1000, false},
        {"75 to 85 south, band 10", -80.0, -100.0, 3500, 1000, true},
        {"75 to 85 north below 180", 78.0, 172.0, 1571, 1200, false},
        {"above 85 north", 88.0, 60.0, 2000, 1200, true},
        {"above 85 south across 180", -88.5, -170.0, 1000, 1300, true},
        {"above 85 south near 180", -87.5, -160.0, 4000, 1300, true},
        {"above 85 over the pole", 87.0, -120.0, 0, 1300, true},
    };
    for (const GeoCase& c : cases) {
        Ipp p = PiercePoint(c.ulat, c.ulon, c.az / 1000.0, c.el / 1000.0);
        // The bands of the corner IGPs (at most three records of bands 0-8);
        // above 85 degrees the four corners lie in four bands, so the polar
        // band (record 3) holds them.
        std::vector<int> bands;
        if (c.polar)
            bands.push_back(p.lat > 0 ? 9 : 10);
        for (auto [la, lo] : StandardCorners(p, c.polar)) {
            if (c.polar && std::abs(la) > 55)
                continue;
            int b = BandOf(lo);
            bool have = false;
            for (int x : bands)
                have |= x == b;
            if (!have)
                bands.push_back(b);
        }
        ASSERT_LE(bands.size(), c.polar ? 4u : 3u) << c.what;
        uint16_t flags = 0;
        for (int b : bands)
            if (b == 9)
                flags |= SBAS_FLAG_BAND9;
            else if (b == 10)
                flags |= SBAS_FLAG_BAND10;
        FillGrid(c.ulat, c.ulon, bands, All, flags);
        g_dir.az = c.az;
        g_dir.el = c.el;
        double got = SBAS_get_iono(7, 0.0);
        Vert v = Standard(p, c.polar);
        double f = Obliquity(c.el / 1000.0);
        ASSERT_NE(got, -1.0) << c.what << " IPP " << p.lat << "," << p.lon;
        EXPECT_NEAR(got, v.delay * f, 1.0 / 256) << c.what << " IPP " << p.lat << "," << p.lon;
        const SBAS_IONO_ENTRY& e = SBAS_data.iono[0];
        EXPECT_EQ(e.prn, 7);
        EXPECT_NEAR(e.sigma / 1024.0, v.sigma * f, 1.0 / 1024 + 1e-6) << c.what;
        EXPECT_EQ(e.flags, 0x8000u | 0x0F00u | 0x000Fu) << c.what;
        EXPECT_TRUE(SBAS_data.ch[0].flags & SBAS_CH_IONO_USED);
    }
}

// One corner of the pierce point's cell left out of the mask: the three
// others give the standard's triangle weights when the point lies in their
// triangle.
TEST(IonoGrid, ThreeIgpsGiveTheTriangle) {
    const struct {
        double ulat, ulon;
        int16_t az, el;
    } cases[] = {{20.3, 20.2, 700, 900}, {-33.0, -70.0, 2200, 700}, {41.0, 2.0, 5500, 1100},
                 {23.5, 23.5, 700, 1200}};
    int triangles = 0;
    for (const auto& c : cases) {
        Ipp p = PiercePoint(c.ulat, c.ulon, c.az / 1000.0, c.el / 1000.0);
        int lat1 = 5 * (int)std::floor(p.lat / 5), lon1 = 5 * (int)std::floor(p.lon / 5);
        double x = (p.lon - lon1) / 5, y = (p.lat - lat1) / 5;
        // Corners 0 NE, 1 NW, 2 SE, 3 SW; the point is in the triangle of
        // the others when it lies on the far side of the diagonal.
        const int clat[4] = {lat1 + 5, lat1 + 5, lat1, lat1};
        const int clon[4] = {lon1 + 5, lon1, lon1 + 5, lon1};
        const bool inside[4] = {x + y <= 1, y <= x, y >= x, x + y >= 1};
        for (int out = 0; out < 4; ++out) {
            if (!inside[out])
                continue;
            std::vector<int> bands = {BandOf(lon1)};
            if (BandOf(lon1 + 5) != bands[0])
                bands.push_back(BandOf(lon1 + 5));
            FillGrid(c.ulat, c.ulon, bands,
                     [&](int la, int lo) { return !(la == clat[out] && lo == clon[out]); });
            g_dir.az = c.az;
            g_dir.el = c.el;
            int la[3], lo[3], n = 0;
            for (int k = 0; k < 4; ++k)
                if (k != out) {
                    la[n] = clat[k];
                    lo[n++] = clon[k];
                }
            Vert v = Triangle(p, la, lo, lon1);
            double f = Obliquity(c.el / 1000.0);
            EXPECT_NEAR(SBAS_get_iono(3, 0.0), v.delay * f, 1.0 / 256) << "without corner " << out;
            EXPECT_NEAR(SBAS_data.iono[0].sigma / 1024.0, v.sigma * f, 1.0 / 1024 + 1e-6);
            uint16_t m = (uint16_t)(0xF & ~(1u << out));
            EXPECT_EQ(SBAS_data.iono[0].flags, 0x8000u | (uint16_t)(m << 8) | m);
            ++triangles;
        }
    }
    EXPECT_GE(triangles, 8);
}

// The corner next to the point left out of the mask: the point lies outside
// the three others' triangle, so the next 10-degree cell is taken.
TEST(IonoGrid, ThreeIgpsWithThePointOutsideTryTheNextCell) {
    const struct {
        double ulat, ulon;
        int16_t az, el;
    } cases[] = {{20.3, 20.2, 700, 900}, {-33.0, -70.0, 2200, 700}, {23.5, 23.5, 700, 1200}};
    for (const auto& c : cases) {
        Ipp p = PiercePoint(c.ulat, c.ulon, c.az / 1000.0, c.el / 1000.0);
        int lat1 = 5 * (int)std::floor(p.lat / 5), lon1 = 5 * (int)std::floor(p.lon / 5);
        double x = (p.lon - lon1) / 5, y = (p.lat - lat1) / 5;
        bool sw = x + y < 1;
        int olat = sw ? lat1 : lat1 + 5, olon = sw ? lon1 : lon1 + 5;
        std::vector<int> bands;
        for (int lo : {lon1 - 5, lon1, lon1 + 10}) {
            int b = BandOf(lo);
            bool have = false;
            for (int h : bands)
                have |= h == b;
            if (!have)
                bands.push_back(b);
        }
        FillGrid(c.ulat, c.ulon, bands, [&](int la, int lo) { return !(la == olat && lo == olon); });
        g_dir.az = c.az;
        g_dir.el = c.el;
        // Without the south-west corner the 10-degree cell of option 0 has
        // it as well; the cell of option 1 (5 degrees south) does not.
        Vert v = sw ? Bilinear(p, lat1 - 5, lon1, 10, 10, D, S) : Bilinear(p, lat1, lon1, 10, 10, D, S);
        EXPECT_NEAR(SBAS_get_iono(4, 0.0), v.delay * Obliquity(c.el / 1000.0), 1.0 / 256)
            << "IPP " << p.lat << "," << p.lon << (sw ? " without SW" : " without NE");
        EXPECT_EQ(SBAS_data.iono[0].flags, 0x8F0Fu);
    }
}

// Only the odd 5-degree longitudes at 10-degree latitudes in the mask: the
// 10-degree cell that holds the point spans 180 degrees of longitude.
TEST(IonoGrid, TenDegreeCellAcross180) {
    const struct {
        double ulat, ulon;
        int16_t az;
    } cases[] = {{33.0, 179.0, 1571}, {-21.0, 178.5, 1400}, {33.0, -178.0, 4712}};
    for (const auto& c : cases) {
        const int16_t el = 1000;
        Ipp p = PiercePoint(c.ulat, c.ulon, c.az / 1000.0, el / 1000.0);
        Pred odd = [](int la, int lo) {
            return la % 10 == 0 && ((lo % 10) + 10) % 10 == 5;
        };
        FillGrid(c.ulat, c.ulon, {0, 8, 7}, odd);
        g_dir.az = c.az;
        g_dir.el = el;
        int lat1 = 10 * (int)std::floor(p.lat / 10);
        int lon1 = NormLon(10 * (int)std::floor((p.lon - 5) / 10) + 5);
        Vert v = Bilinear(p, lat1, lon1, 10, 10, D, S);
        EXPECT_NEAR(SBAS_get_iono(9, 0.0), v.delay * Obliquity(el / 1000.0), 1.0 / 256)
            << "IPP " << p.lat << "," << p.lon;
    }
}

// A pierce point at 57 N with no band 9 mask: the 5-degree cell has no
// 60-degree corners, so the 10-degree cells are tried in option order.
TEST(IonoGrid, FiftySevenNorthUsesATenDegreeCell) {
    FillGrid(55.0, 12.0, {4, 5}, All);
    g_dir.az = 0;
    g_dir.el = 1300;
    Ipp p = PiercePoint(55.0, 12.0, 0.0, 1.3);
    ASSERT_GT(p.lat, 55.0);
    ASSERT_LT(p.lat, 60.0);
    // Option 0: 55..65 and 10..20, the standard's 10 x 10 cell.
    Vert v = Bilinear(p, 55, 10, 10, 10, D, S);
    EXPECT_NEAR(SBAS_get_iono(1, 0.0), v.delay * Obliquity(1.3), 1.0 / 256);
}

struct FailCase {
    const char* what;
    std::function<void()> spoil;
};

// Every way to no correction answers -1, whatever else the grid holds.
TEST(IonoGrid, NoCorrectionCases) {
    const double ulat = 40.2, ulon = 10.3;
    const int16_t az = 800, el = 900;
    Ipp p = PiercePoint(ulat, ulon, az / 1000.0, el / 1000.0);
    int lat1 = 5 * (int)std::floor(p.lat / 5), lon1 = 5 * (int)std::floor(p.lon / 5);
    auto cell = [](int la, int lo) {
        uint16_t* c = nullptr;
        SBAS_GetIGPData((int16_t)la, (int16_t)lo, &c);
        return c;
    };
    const FailCase cases[] = {
        {"GIVD 511 at a corner ends the search",
         [&] { *cell(lat1, lon1) = (uint16_t)(SBAS_CELL_CHAN_BIT | 511 << 4 | 3); }},
        {"GIVEI 15 at a corner and the point outside the others' triangle",
         [&] {
             double x = (p.lon - lon1) / 5, y = (p.lat - lat1) / 5;
             int la = x + y < 1 ? lat1 : lat1 + 5, lo = x + y < 1 ? lon1 : lon1 + 5;
             *cell(la, lo) |= 0xF;
         }},
        {"no channel bit left in a corner",
         [&] {
             double x = (p.lon - lon1) / 5, y = (p.lat - lat1) / 5;
             int la = x + y < 1 ? lat1 : lat1 + 5, lo = x + y < 1 ? lon1 : lon1 + 5;
             *cell(la, lo) &= (uint16_t)~SBAS_CELL_CHAN_MASK;
         }},
        {"no masks", [&] { SBAS_ClearIGPMaskSet(0, 0); }},
        {"position not valid", [&] { SBAS_data.pos_valid = 0; }},
        {"no direction", [&] { g_dir.ret = RM_SV_NONE; }},
    };
    for (const FailCase& c : cases) {
        FillGrid(ulat, ulon, {BandOf(lon1), BandOf(lon1 + 5), BandOf(lon1 - 10)}, All);
        g_dir.az = az;
        g_dir.el = el;
        ASSERT_NE(SBAS_get_iono(5, 0.0), -1.0);
        SBAS_data.flags |= SBAS_FLAG_CACHE_STALE;
        c.spoil();
        EXPECT_EQ(SBAS_get_iono(5, 0.0), -1.0) << c.what;
    }
    // Not a GPS PRN.
    FillGrid(ulat, ulon, {BandOf(lon1)}, All);
    for (uint16_t prn : {0, 33, 120})
        EXPECT_EQ(SBAS_get_iono(prn, 0.0), -1.0) << prn;
    EXPECT_EQ(g_dir.calls, 0);
}

// A corner outside the window counts as not usable.
TEST(IonoGrid, CornerOutsideTheWindowIsNotUsable) {
    FillGrid(40.2, 10.3, {4, 5}, All);
    g_dir.az = 0;
    g_dir.el = 1000;
    ASSERT_NE(SBAS_get_iono(2, 0.0), -1.0);
    // Window far away: the grid no longer holds the cell.
    FillGrid(40.2, 10.3, {4, 5}, All);
    SBAS_data.lat = -10.0;
    SBAS_data.lon = 100.0;
    SBAS_UpdatePosition();
    SBAS_data.lat = 40.2;
    SBAS_data.lon = 10.3;
    g_dir.az = 0;
    g_dir.el = 1000;
    EXPECT_EQ(SBAS_get_iono(2, 0.0), -1.0);
    EXPECT_EQ(SBAS_data.iono[0].flags & 0x8000u, 0u);
    EXPECT_EQ(SBAS_data.iono[0].flags & 0xF, 0xFu);   // in the mask, not usable
    EXPECT_EQ(SBAS_data.iono[0].flags & 0x1F00u, 0u);
}

TEST(IonoGrid, OneComputationPerSatelliteAndEpoch) {
    FillGrid(40.2, 10.3, {4, 5, 3}, All);
    g_dir.az = 300;
    g_dir.el = 1000;
    double first = SBAS_get_iono(12, 0.0);
    ASSERT_NE(first, -1.0);
    EXPECT_EQ(SBAS_get_iono(12, 0.0), first);
    EXPECT_EQ(g_dir.calls, 1);
    // A failure with a known direction is kept as well.
    SBAS_data.win.central[5][6] = 0;   // nothing changes the cached answer
    g_dir.el = 200;
    SBAS_ClearIGPMaskSet(0, 0);
    EXPECT_EQ(SBAS_get_iono(13, 0.0), -1.0);
    EXPECT_EQ(SBAS_get_iono(13, 0.0), -1.0);
    EXPECT_EQ(g_dir.calls, 2);
    EXPECT_EQ(SBAS_data.iono[1].prn, 13);
    // No direction: the entry stays free and the next request asks again.
    g_dir.ret = RM_SV_NONE;
    EXPECT_EQ(SBAS_get_iono(14, 0.0), -1.0);
    EXPECT_EQ(SBAS_data.iono[2].prn, 0);
    EXPECT_EQ(SBAS_get_iono(14, 0.0), -1.0);
    EXPECT_EQ(g_dir.calls, 4);
    // The next epoch empties the cache.
    SBAS_data.flags |= SBAS_FLAG_CACHE_STALE;
    g_dir.ret = 0;
    EXPECT_EQ(SBAS_get_iono(13, 0.0), -1.0);
    EXPECT_EQ(SBAS_data.iono[0].prn, 13);
    EXPECT_EQ(SBAS_data.iono[1].prn, 0);
    EXPECT_EQ(SBAS_data.flags & SBAS_FLAG_CACHE_STALE, 0);
    // 16 entries: a 17th PRN gets no correction and no computation.
    for (uint16_t prn = 1; prn <= 16; ++prn)
        SBAS_get_iono(prn, 0.0);
    int calls = g_dir.calls;
    EXPECT_EQ(SBAS_get_iono(17, 0.0), -1.0);
    EXPECT_EQ(g_dir.calls, calls);
}

// ---- IGP bands -------------------------------------------------------------

TEST(IgpBands, PositionsAsTheStandardsBands) {
    for (int band = 0; band <= 10; ++band) {
        auto igps = BandIgps(band);
        ASSERT_EQ(igps.size(), band <= 7 ? 201u : band == 8 ? 200u : 192u) << band;
        for (size_t i = 0; i < igps.size(); ++i) {
            int16_t lat = 0, lon = 0;
            ASSERT_EQ(GetIGPPosition(&lat, &lon, (uint16_t)band, (uint16_t)i), 1) << band << "/" << i;
            EXPECT_EQ(lat, igps[i].first) << band << "/" << i;
            EXPECT_EQ(lon, igps[i].second) << band << "/" << i;
        }
        int16_t lat = 0, lon = 0;
        EXPECT_EQ(GetIGPPosition(&lat, &lon, (uint16_t)band, (uint16_t)igps.size()), 0);
        EXPECT_EQ(GetIGPPosition(&lat, &lon, (uint16_t)band, 0xFFFF), 0);
    }
    int16_t lat = 0, lon = 0;
    EXPECT_EQ(GetIGPPosition(&lat, &lon, 11, 0), 0);
    EXPECT_EQ(GetIGPPosition(&lat, &lon, 0xFFFF, 0), 0);
}

TEST(IgpBands, NthMaskBitAndReceivedBands) {
    std::memset(&SBAS_data, 0, sizeof SBAS_data);
    for (auto& ch : SBAS_data.ch)
        for (auto& b : ch.igp)
            b.iodi = 255;
    SBAS_IGP_MASK_SET& set = SBAS_data.ch[1].igp[1];
    set.iodi = 3;
    set.stored_bands = (1u << 8) | (1u << 10) | (1u << 2);
    // Band 8: every third bit and bit 200, which band 8 does not have.
    for (int i = 0; i < 208; i += 3)
        set.band[0].w[i / 16] |= (uint16_t)(0x8000u >> (i % 16));
    set.band[0].w[12] |= 0x0080u;   // mask bit 200
    set.band[0].w[12] = (uint16_t)((set.band[0].w[12] & 0xFF80u) | SBAS_BAND_VALID | 8);
    // Band 10 in record 3: bits 0 and 191 only, bits past 191 ignored.
    set.band[3].w[0] = 0x8000u;
    set.band[3].w[11] = 0x0001u;
    set.band[3].w[12] = (uint16_t)(0xFF80u | SBAS_BAND_VALID | 10);
    // Band 2 stored as a record but not marked valid.
    set.band[1].w[0] = 0xFFFFu;
    set.band[1].w[12] = 2;

    uint16_t bit = 0;
    for (uint16_t n = 0; n < 67; ++n) {
        ASSERT_EQ(SearchIGPMaskBit(1, 3, 8, n, &bit), 1) << n;
        EXPECT_EQ(bit, 3 * n);
    }
    EXPECT_EQ(SearchIGPMaskBit(1, 3, 8, 67, &bit), 0);   // bits 0..198: 67 set
    EXPECT_EQ(SearchIGPMaskBit(1, 3, 10, 0, &bit), 1);
    EXPECT_EQ(bit, 0);
    EXPECT_EQ(SearchIGPMaskBit(1, 3, 10, 1, &bit), 1);
    EXPECT_EQ(bit, 191);
    EXPECT_EQ(SearchIGPMaskBit(1, 3, 10, 2, &bit), 0);
    EXPECT_EQ(SearchIGPMaskBit(1, 3, 2, 0, &bit), 0);
    EXPECT_EQ(SearchIGPMaskBit(1, 2, 8, 0, &bit), 0);
    EXPECT_EQ(SearchIGPMaskBit(0, 3, 8, 0, &bit), 0);
    EXPECT_EQ(SearchIGPMaskBit(3, 3, 8, 0, &bit), 0);
    EXPECT_EQ(SearchIGPMaskBit(1, 3, 15, 0, &bit), 0);

    EXPECT_EQ(IsIGPMaskReceived(1, 3, 8), 1);
    EXPECT_EQ(IsIGPMaskReceived(1, 3, 10), 1);
    EXPECT_EQ(IsIGPMaskReceived(1, 3, 2), 0);
    EXPECT_EQ(IsIGPMaskReceived(1, 0, 8), 0);
    EXPECT_EQ(IsIGPMaskReceived(7, 3, 8), 0);
    EXPECT_EQ(GetIGPMaskSet(1, 3), &set);
    EXPECT_EQ(GetIGPMaskSet(1, 1), nullptr);
    EXPECT_EQ(GetIGPMaskSet(200, 3), nullptr);
    set.stored_bands = 0;
    EXPECT_EQ(SearchIGPMaskBit(1, 3, 8, 0, &bit), 0);
}

// ---- From messages ---------------------------------------------------------

// IGP masks (type 18) and grid delays (type 26) built from the public
// message format and decoded: the slant delay is the standard's.
TEST(IonoGrid, FromDecodedMessages) {
    const struct {
        double ulat, ulon;
        int16_t az, el;
        std::vector<int> bands;   // announced; the eastern neighbour is not kept
        bool polar;
    } cases[] = {
        {40.2, 10.3, 800, 900, {3, 4, 5}, false},
        {80.0, 10.0, 600, 1100, {3, 4, 5, 9}, true},
        {-35.0, -58.0, 2500, 700, {2, 3}, false},
    };
    for (const auto& c : cases) {
        std::memset(&SBAS_data, 0, sizeof SBAS_data);
        for (uint16_t k = 0; k < KAVEX_SBAS_SAT_NUM; ++k)
            SBAS_InitChannel(k);
        for (uint16_t i = 0; i < SBAS_PRN_NUM; ++i)
            SBAS_data.table[i].prn = (uint16_t)(120 + i);
        SBAS_data.lat = c.ulat;
        SBAS_data.lon = c.ulon;
        SBAS_data.pos_valid = 1;
        SDB_INT_init();
        SDB_INT_clear(1);
        SBAS_UpdatePosition();
        auto feed = [](const vr_gnss::SbasMsg& m) {
            uint16_t q[VR_SBAS_SF_MSG_WORDS];
            vr_gnss::BuildSbasSubframeMsg(q, 131, 5000, m);
            SBAS_HandleMsg(q);
        };
        for (int band : c.bands) {
            std::vector<int> igps;
            for (size_t i = 1; i <= BandIgps(band).size(); ++i)
                igps.push_back((int)i);
            feed(vr_gnss::SbasType18((int)c.bands.size(), band, 1, igps));
        }
        for (int band : c.bands) {
            auto igps = BandIgps(band);
            for (size_t block = 0; 15 * block < igps.size(); ++block) {
                vr_gnss::SbasIgpDelay d[15];
                for (size_t i = 0; i < 15 && 15 * block + i < igps.size(); ++i) {
                    auto [la, lo] = igps[15 * block + i];
                    d[i].givd = Givd(la, lo);
                    d[i].givei = Givei(la, lo);
                }
                feed(vr_gnss::SbasType26(band, (int)block, d, 1));
            }
        }
        ASSERT_EQ(SBAS_data.ch[0].prn, 131);
        g_dir = Dir();
        g_dir.az = c.az;
        g_dir.el = c.el;
        Ipp p = PiercePoint(c.ulat, c.ulon, c.az / 1000.0, c.el / 1000.0);
        Vert v = Standard(p, c.polar);
        double got = SBAS_get_iono(21, 0.0);
        ASSERT_NE(got, -1.0) << "IPP " << p.lat << "," << p.lon;
        EXPECT_NEAR(got, v.delay * Obliquity(c.el / 1000.0), 1.0 / 256)
            << "IPP " << p.lat << "," << p.lon;
        EXPECT_TRUE(SBAS_data.ch[0].flags & SBAS_CH_IONO_USED);
    }
}

}  // namespace
