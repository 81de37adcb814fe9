// Acquisition success shorter than its Doppler words: the entry of the
// latest acquisition does not keep the satellite of the previous success.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mp_pr.h"
#include "mp_qt.h"
#include "mp_td.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "rm_core.h"
#include "ud_tm.h"

namespace {

typedef std::vector<uint16_t> Msg;

// A 0x0204 of `words` words (header included) for a PRN with C/N0 45.
Msg Success(uint16_t prn, uint16_t words) {
    Msg m(words, 0);
    m[0] = QBPMSG_ACQ_SUCCESS;
    m[2] = (uint16_t)(words - QBP_HDR_WORDS);
    if (words > 3)
        m[3] = prn;
    if (words >= 18) {
        qbp_put32(m.data(), 4, 16794);
        qbp_put32(m.data(), 6, 167936);
        qbp_put32(m.data(), 10, 777000);
        m[14] = 45;
    }
    return m;
}

TEST(AcqShort, NoSatelliteKeptFromThePreviousSuccess) {
    QBP_InitQbpLibrary();
    CF_AL_init();
    UD_TM_Init();
    RM_RF_data.hz_per_doppler = 16368000.0 / std::ldexp(1.0, 38);
    MP_init();

    Msg full = Success(12, 18);
    MP_processDataAcqSuccess(full.data());
    ASSERT_EQ(MP_QT_flags(16) & 0xFF, 12);
    ASSERT_NE(MP_QT_data[MP_QT_ENTRY(16) + MP_QT_W_AGE] & 0x1000u, 0u);   // strong
    const double doppler = MP_DR_data.acq_doppler;

    // PRN word present, Doppler words missing; and a header only.
    for (uint16_t words : {5, 3}) {
        MP_processDataAcqSuccess(full.data());
        Msg shortMsg = Success(9, words);
        MP_processDataAcqSuccess(shortMsg.data());
        EXPECT_EQ(MP_QT_flags(16) & 0xFF, 0) << words;
        EXPECT_EQ(MP_QT_data[MP_QT_ENTRY(16) + MP_QT_W_AGE] & 0x1000u, 0u) << words;
        EXPECT_EQ(MP_DR_data.acq_doppler, doppler) << words;
        EXPECT_EQ(MP_TD_receiveAcqSuccess(shortMsg.data()), -1) << words;
    }
}

}  // namespace
