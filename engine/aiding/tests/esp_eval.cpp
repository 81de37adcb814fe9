// esp_eval NAV SP3 [HOURS]: gives the self-prediction the broadcast
// ephemerides of the first HOURS (default 4) of the RINEX navigation file
// NAV (the newest healthy one of each satellite), predicts to the end of the
// SP3 file's span and prints, for the horizons +4, +12 and +20 hours after
// the median toe of the ephemerides used (the SP3 epoch nearest to it), the 3-D RMS over all satellites of the prediction and
// of the naive extrapolation of the same broadcast ephemeris, against SP3.
// SP3 is the centre of mass, the broadcast orbit the antenna phase centre;
// both are compared as they are (the offset is 1 to 3 m, mostly radial).
// Files that do not cover the same time (no horizon inside the SP3 file) end
// with one line saying so and status 1.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "esp_calc.h"
#include "esp_orbit.h"
#include "esp_pack.h"
#include "navmsg_encode.h"
#include "qbp_msg.h"
#include "rinex_nav.h"
#include "sp3.h"

using namespace vr_gnss;

namespace {

const int kHorizons[3] = {4, 12, 20};
const uint16_t kPoints = 2 * 96 + 2;  // two days

// Satellite code (configuration with validity) per PRN for mid-2010: 0x21
// Block II/IIA, 0x29 Block IIR / IIR-M, 0x23 Block IIF.
uint16_t sat_code(int prn) {
    static const char kBlock[33] = "RRAARARAAARRRRRRRRRRRRRAFAARRARA";
    char b = (prn >= 1 && prn <= 32) ? kBlock[prn - 1] : 'R';
    return b == 'A' ? 0x21 : b == 'F' ? 0x23 : 0x29;
}

double abs_time(int week, double tow) { return week * 604800.0 + tow; }

struct Sat {
    int prn;
    std::vector<uint16_t> file;
    double par[30];
    double t0;  // absolute time of point 0
};

// Inertial state at absolute time t by cubic Hermite interpolation of the
// neighbouring points; false outside the prediction.
bool predicted(const Sat& s, double t, double out[3]) {
    int count = s.file[ESP_F_COUNT];
    double x = (t - s.t0) / ESP_STEP_S;
    int k = (int)std::floor(x);
    if (k < 0 || k + 1 >= count) return false;
    double p0[3], v0[3], p1[3], v1[3];
    esp_pred_get(s.file.data(), k, p0, v0, nullptr);
    esp_pred_get(s.file.data(), k + 1, p1, v1, nullptr);
    double u = x - k, h = ESP_STEP_S;
    double h00 = 2 * u * u * u - 3 * u * u + 1, h10 = u * u * u - 2 * u * u + u;
    double h01 = -2 * u * u * u + 3 * u * u, h11 = u * u * u - u * u;
    for (int i = 0; i < 3; ++i) out[i] = h00 * p0[i] + h10 * h * v0[i] + h01 * p1[i] + h11 * h * v1[i];
    return true;
}

void to_earth_fixed(double t, double leap, const double in[3], double out[3]) {
    double week = std::floor(t / 604800.0), R[9], th, jd;
    m_gps_to_sidereal(week, t - week * 604800.0, leap, R, &th, &jd);
    for (int j = 0; j < 3; ++j) out[j] = (R[3 * j] * in[0] + R[3 * j + 1] * in[1] + R[3 * j + 2] * in[2]) * 1000.0;
}

// The SP3 epoch within half a 15-min step of absolute time t, or null.
const Sp3Epoch* sp3_epoch_near(const Sp3File& sp3, double t) {
    const Sp3Epoch* ep = nullptr;
    for (const Sp3Epoch& x : sp3.epochs)
        if (std::fabs(abs_time(x.week, x.tow) - t) <= 450.0) ep = &x;
    return ep;
}

// "YYYY-MM-DD hh:mm" of an absolute GPS time (seconds since 1980-01-06).
std::string gps_date(double t) {
    time_t u = (time_t)(315964800.0 + std::floor(t));
    struct tm tm;
    char buf[40];
    if (!gmtime_r(&u, &tm) || !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm)) return "?";
    return buf;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "esp_eval: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return fail("usage: esp_eval NAV SP3 [HOURS]");
    double hours = 4;
    if (argc == 4) {
        char* end = nullptr;
        hours = std::strtod(argv[3], &end);
        if (end == argv[3] || *end || !(hours > 0 && hours <= 48)) return fail(std::string("bad HOURS ") + argv[3]);
    }
    RinexNavFile nav;
    std::string why;
    if (!ReadRinexNav(argv[1], &nav, &why)) return fail(why);
    Sp3File sp3;
    if (!ReadSp3(argv[2], &sp3, &why)) return fail(why);
    if (nav.eph.empty()) return fail(std::string(argv[1]) + ": no ephemeris");

    double start = 1e300;
    std::vector<double> tocAbs(nav.eph.size());
    for (size_t i = 0; i < nav.eph.size(); ++i) {
        const RinexEph& e = nav.eph[i];
        int w = 0;
        double tow = GpsSecondsOfWeek(e.year, e.month, e.day, e.hour, e.minute, e.second, &w);
        tocAbs[i] = abs_time(w, tow);
        if (tocAbs[i] < start) start = tocAbs[i];
    }
    double cut = start + hours * 3600.0;
    std::map<int, size_t> last;
    for (size_t i = 0; i < nav.eph.size(); ++i) {
        const RinexEph& e = nav.eph[i];
        if (e.health != 0 || tocAbs[i] >= cut || e.prn < 1 || e.prn > 32) continue;
        auto it = last.find(e.prn);
        if (it == last.end() || abs_time((int)e.week, e.toe) >= abs_time((int)nav.eph[it->second].week, nav.eph[it->second].toe))
            last[e.prn] = i;
    }
    if (last.empty()) return fail(std::string(argv[1]) + ": no healthy ephemeris in the first hours");
    const double leap = nav.leap_seconds ? nav.leap_seconds : 15;
    const Sp3Epoch& endEpoch = sp3.epochs.back();
    double end = abs_time(endEpoch.week, endEpoch.tow);

    std::vector<double> toes;
    for (const auto& kv : last) toes.push_back(abs_time((int)nav.eph[kv.second].week, nav.eph[kv.second].toe));
    std::sort(toes.begin(), toes.end());
    const double tref = toes[toes.size() / 2];
    bool covered = false;
    for (int N : kHorizons) covered = covered || sp3_epoch_near(sp3, tref + N * 3600.0) != nullptr;
    if (!covered) {
        const Sp3Epoch& first = sp3.epochs.front();
        return fail(std::string(argv[1]) + " and " + argv[2] + " do not cover the same time (ephemerides of " +
                    gps_date(start) + ", orbits of " + gps_date(abs_time(first.week, first.tow)) + " to " +
                    gps_date(end) + ")");
    }

    std::vector<Sat> sats;
    for (const auto& kv : last) {
        const RinexEph& e = nav.eph[kv.second];
        NavEphParams p = ParamsFromRinex(e);
        Sat s;
        s.prn = kv.first;
        s.file.assign(esp_file_words(kPoints), 0);
        uint32_t start_s = (uint32_t)std::fmod(e.toe + 604800.0 - 7200.0, 604800.0);
        for (int sf = 1; sf <= 3; ++sf) {
            uint32_t w[10];
            EncodeSubframeWords(p, sf, TowCountForStart(start_s + 6u * (uint32_t)(sf - 1)), w);
            for (int k = 0; k < 10; ++k) qbp_put32(s.file.data(), ESP_F_SEEDS + 2 * (10 * (sf - 1) + k), w[k]);
        }
        s.file[ESP_F_SEEDCODE] = sat_code(s.prn);
        ESP_CALC_CTX c = {s.file.data(), (uint16_t)s.prn, kPoints, (uint16_t)leap, (uint16_t)e.week, nullptr, nullptr};
        uint16_t before = 0;
        for (;;) {
            uint16_t n = ESP_calcPredictionsOn(&c);
            if (n == before) break;
            before = n;
            s.t0 = abs_time(s.file[ESP_F_WEEK], qbp_get32(s.file.data(), ESP_F_TOW));
            if (s.t0 + (n - 1) * (double)ESP_STEP_S > end + ESP_STEP_S) break;
        }
        if (s.file[ESP_F_COUNT] == 0) {
            std::fprintf(stderr, "esp_eval: G%02d: no prediction\n", s.prn);
            continue;
        }
        esp_decode_params(s.file.data(), (uint16_t)s.prn, (uint16_t)e.week, s.par);
        sats.push_back(std::move(s));
    }

    for (int N : kHorizons) {
        const Sp3Epoch* ep = sp3_epoch_near(sp3, tref + N * 3600.0);
        if (!ep) {
            std::printf("+%dh predicted - naive -\n", N);
            continue;
        }
        double te = abs_time(ep->week, ep->tow);
        double sp = 0, sn = 0;
        int np = 0, nn = 0;
        for (const Sat& s : sats) {
            auto it = ep->pos.find(s.prn);
            if (it == ep->pos.end()) continue;
            const std::vector<double>& truth = it->second;
            double in[3], ef[3];
            if (predicted(s, te, in)) {
                to_earth_fixed(te, leap, in, ef);
                for (int i = 0; i < 3; ++i) sp += (ef[i] - truth[i]) * (ef[i] - truth[i]);
                ++np;
            }
            double week = std::floor(te / 604800.0), pos[3], vel[3];
            m_svpe(s.par, te - week * 604800.0, week, 1, pos, vel);
            for (int i = 0; i < 3; ++i) sn += (pos[i] - truth[i]) * (pos[i] - truth[i]);
            ++nn;
        }
        if (!np || !nn) {
            std::printf("+%dh predicted - naive -\n", N);
            continue;
        }
        std::printf("+%dh predicted %.1f naive %.1f\n", N, std::sqrt(sp / np), std::sqrt(sn / nn));
    }
    return 0;
}
