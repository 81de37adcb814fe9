// Self-prediction tests: seed words of real broadcast ephemerides.
#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "esp_pack.h"
#include "navmsg_encode.h"
#include "qbp_msg.h"
#include "rinex_nav.h"
#include "vr_test.h"

namespace esptest {

inline std::string brdc182() { return vrtest::shared_dir() + "/data/gnss/brdc1820.10n"; }

// First healthy ephemeris of the PRN in the file whose toe is at least toe.
inline vr_gnss::RinexEph rinex_eph(int prn, double toe = 0, const std::string& path = brdc182()) {
    vr_gnss::RinexNavFile nav;
    std::string why;
    EXPECT_TRUE(vr_gnss::ReadRinexNav(path, &nav, &why)) << why;
    for (const vr_gnss::RinexEph& e : nav.eph)
        if (e.prn == prn && e.health == 0 && e.toe >= toe) return e;
    ADD_FAILURE() << "no ephemeris for PRN " << prn;
    return vr_gnss::RinexEph();
}

// Subframes 1 to 3, words 1 to 10 (data in bits 29..6, parity in 5..0).
inline void seed_words(const vr_gnss::NavEphParams& p, uint32_t out[30]) {
    uint32_t start = (uint32_t)std::fmod(p.toe + 604800.0 - 7200.0, 604800.0);
    for (int sf = 1; sf <= 3; ++sf)
        vr_gnss::EncodeSubframeWords(p, sf, vr_gnss::TowCountForStart(start + 6u * (uint32_t)(sf - 1)),
                                     out + 10 * (sf - 1));
}

// A prediction file for P points with the seed attached (count 0).
inline std::vector<uint16_t> seeded_file(const vr_gnss::NavEphParams& p, uint16_t points, uint16_t code = 0x29) {
    std::vector<uint16_t> f(esp_file_words(points), 0);
    uint32_t w[30];
    seed_words(p, w);
    for (int k = 0; k < 30; ++k) qbp_put32(f.data(), (size_t)(ESP_F_SEEDS + 2 * k), w[k]);
    f[ESP_F_SEEDCODE] = code;
    return f;
}

}  // namespace esptest
