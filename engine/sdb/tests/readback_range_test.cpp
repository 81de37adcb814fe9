// UTC and ionosphere sections read back from flash: a value the broadcast
// page field cannot hold (a damaged exponent word gives infinity or a huge
// number) makes the whole section ignored, like an empty one; the extreme
// values of the fields are taken.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "agps_interface.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "qposlib.h"
#include "sdb_calls.h"
#include "sdb_core.h"
#include "sdb_restore.h"
#include "sdb_utc.h"
#include "vr_bus_recorder.h"

namespace {

const uint16_t kRecPort = 24;
vrtest::BusRecorder g_rec;
// Counts of the assistance callbacks since the last Fresh; the callbacks return 0 through the
// comma operator after counting.
int g_agUtc, g_agIono;
int AgUtc() { return ++g_agUtc, 0; }
int AgIono() { return ++g_agIono, 0; }

// A QBP double as stored: the value, or infinity of the given sign (largest
// exponent word).
struct Stored {
    double v;
    // Sign of the infinity, or 0 for a finite value; when it is not 0, Put does not look at v.
    int inf;
};
const Stored kInf = {0.0, 1}, kMinusInf = {0.0, -1};
Stored V(double v) { return Stored{v, 0}; }

void Put(uint16_t* at, Stored s) {
    if (s.inf == 0) {
        QPOSLIB_DBL_dbl2qbp(at, s.v);
        return;
    }
    // Infinity is assembled by hand, low mantissa half first: plus infinity becomes the words
    // 0x0000, 0x4000, 0x7FFF, and minus infinity differs only in 0xC000.
    const uint32_t mant = s.inf > 0 ? 0x40000000u : 0xC0000000u;
    at[0] = (uint16_t)(mant & 0xFFFFu);
    at[1] = (uint16_t)(mant >> 16);
    at[2] = 0x7FFF;
}

class ReadBackRange : public ::testing::Test {
  protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_rec, kRecPort, {QBPMSG_SDB_UTC, QBPMSG_SDB_IONO});
        SDB_Init(0);
        SDB_DB_init();
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        EXT_AG_interface.AG_utcParameters = AgUtc;
        EXT_AG_interface.AG_ionoParameters = AgIono;
        // Both sections are sent with source 0, which needs bit 0x2000 for UTC and 0x8000 for the
        // ionosphere. With these set, the storage switches cannot be what refuses a case.
        CF_AL_data.sdb_flags = 0xF000;
    }
    void TearDown() override {
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        CF_AL_data.sdb_flags = 0;
    }
    // Puts the defaults back before each case, so that a value taken by one case cannot pass for
    // the result of the next. The drain follows the init so that anything sent by it is not
    // counted.
    void Fresh() {
        SDB_DB_init();
        (void)vrtest::bus_drain(kRecPort);
        g_agUtc = g_agIono = 0;
    }
    // Drains the recorder whatever the id, so it is called once per case.
    static int Sent(uint16_t id) {
        int n = 0;
        for (const auto& m : vrtest::bus_drain(kRecPort))
            n += m[0] == id;
        return n;
    }
};

TEST_F(ReadBackRange, UtcSection) {
    // a1 is a signed 24-bit field in units of 2^-50, so it runs from -2^23 units, which is -2^-27,
    // to one unit below 2^-27. a0 has 32 bits in units of 2^-30 and runs from -2 to 2 - 2^-30.
    const double a1max = std::ldexp(1.0, -27);
    struct Case {
        Stored a0, a1;
        bool taken;
    } cases[] = {
        {V(5.0 * std::ldexp(1.0, -30)), V(std::ldexp(1.0, -50)), true},
        {V(-2.0), V(-a1max), true},
        {V(2.0 - std::ldexp(1.0, -30)), V(a1max - std::ldexp(1.0, -50)), true},
        {V(2.5), V(0.0), false},
        {V(-1e300), V(0.0), false},
        {kInf, V(0.0), false},
        {V(0.0), V(std::ldexp(1.0, -20)), false},
        {V(0.0), kMinusInf, false},
    };
    for (const Case& c : cases) {
        Fresh();
        // Copied after Fresh and before the message, to show that a refused section leaves the old
        // coefficients in place.
        const SDB_UTC defaults = db.utc;
        uint16_t m[24];
        QBP_InitQbpMsg(m, 24, QBPMSG_SDB_UTC_DATA, 7);
        m[3] = 20;
        // Week and time are not zero, since a section with both zero counts as empty and would be
        // ignored for that reason.
        m[7] = 1591;
        qbp_put32(m, 8, 61440);
        Put(m + 10, c.a0);
        Put(m + 13, c.a1);
        qbp_put32(m, 16, 147456);
        m[18] = 18, m[19] = 0x37, m[20] = 137, m[21] = 7, m[22] = 18, m[23] = 0;
        SDB_main(m);
        SCOPED_TRACE(std::to_string(c.a0.v) + " " + std::to_string(c.a0.inf) + " / " +
                     std::to_string(c.a1.v) + " " + std::to_string(c.a1.inf));
        EXPECT_EQ(Sent(QBPMSG_SDB_UTC), c.taken ? 1 : 0);
        EXPECT_EQ(g_agUtc, c.taken ? 1 : 0);
        EXPECT_EQ(db.utc.source, c.taken ? 0 : SDB_UTC_SOURCE_DEFAULTS);
        // Compared exactly: the longest accepted value, 2 - 2^-30, needs 31 significant bits.
        EXPECT_EQ(db.utc.a0, c.taken ? c.a0.v : defaults.a0);
        EXPECT_EQ(db.utc.a1, c.taken ? c.a1.v : defaults.a1);
        EXPECT_TRUE(std::isfinite(db.utc.a0) && std::isfinite(db.utc.a1));
    }
}

TEST_F(ReadBackRange, IonosphereSection) {
    // Powers of two of one unit of each coefficient; each field is a signed byte, -128 to 127
    // units.
    static const int kAlphaExp[4] = {-30, -27, -24, -24};
    static const int kBetaExp[4] = {11, 14, 16, 16};
    struct Case {
        int which;   // -1 none; 0-3 alpha, 4-7 beta
        Stored v;
        bool taken;
    } cases[] = {
        {-1, V(0.0), true},
        {0, V(std::ldexp(1.0, -22)), false},
        {3, V(1e300), false},
        {4, kInf, false},
        {7, V(-1e7), false},
        {6, kMinusInf, false},
    };
    for (const Case& c : cases) {
        Fresh();
        uint16_t m[34];
        QBP_InitQbpMsg(m, 34, QBPMSG_SDB_IONO_DATA, 7);
        m[3] = 21;
        m[6] = 1591;
        m[7] = 0;
        qbp_put32(m, 8, 61440);
        // The field extremes: -128 and 127 units.
        double want[8];
        for (int j = 0; j < 4; j++) {
            want[j] = std::ldexp(j % 2 ? 127.0 : -128.0, kAlphaExp[j]);
            want[4 + j] = std::ldexp(j % 2 ? -128.0 : 127.0, kBetaExp[j]);
        }
        // Eight values of three words each fill words 10 to 33, the end of the message.
        for (int k = 0; k < 8; k++)
            Put(m + 10 + 3 * k, k == c.which ? c.v : V(want[k]));
        SDB_main(m);
        SCOPED_TRACE(c.which);
        EXPECT_EQ(Sent(QBPMSG_SDB_IONO), c.taken ? 1 : 0);
        EXPECT_EQ(g_agIono, c.taken ? 1 : 0);
        EXPECT_EQ(db.iono.source, c.taken ? 0 : SDB_UTC_SOURCE_DEFAULTS);
        // The defaults are all zero here, so a single coefficient stored before the refusal would
        // show.
        for (int j = 0; j < 4; j++) {
            EXPECT_EQ(db.iono.alpha[j], c.taken ? want[j] : 0.0) << j;
            EXPECT_EQ(db.iono.beta[j], c.taken ? want[4 + j] : 0.0) << j;
        }
    }
}

}  // namespace
