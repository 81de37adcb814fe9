// SBAS selection driven through the feature's own entries: scripted tracker
// channel states (0x0201 epochs) and acquisition failures (0x0205) give the
// recorded sequence of search requests (0x0706) and disables (0x0707).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mp_qt.h"
#include "nav_config.h"
#include "qbp_bus.h"
#include "rm_gc.h"
#include "sbas_data.h"
#include "sbas_select.h"
#include "ud_tm.h"
#include "vr_bus_recorder.h"

namespace {

using Words = std::vector<uint16_t>;

vrtest::BusRecorder g_chip;

// Fixture that starts SBAS with a recorder on the chip port, feeds it channel states and failure
// messages, and renders what it sends as a short script.
class SelTrack : public ::testing::Test {
protected:
    void SetUp() override {
        QBP_InitQbpLibrary();
        vrtest::bus_record(&g_chip, QBP_PORT_CHIP, {QBPMSG_GC_SAT_SEARCH, QBPMSG_GC_DISABLE});
        RM_GC_Init();
        memset(&CF_AL_data, 0, sizeof CF_AL_data);
        CF_AL_data.sbas_mode = 1;
        // With 16 channels the search goes on until three GEOs are acquired, which the script
        // counts on; with 12 it would end after the first.
        CF_AL_data.channels = 16;
        memset(MP_QT_data, 0, sizeof MP_QT_data);
        UD_TM_data.current.week = 0xFFFF;   // no position step
        UD_TM_data.current.tow_ms = 0xFFFFFFFFu;
        SBAS_initialize();
        SBAS_config_complete();   // default scorings
        SBAS_start();
    }

public:
    // One epoch: four strong GPS channels and the given GEOs.
    void epoch(std::initializer_list<uint16_t> geos) {
        // Clearing the whole table makes each epoch complete in itself: a GEO left out of the list
        // is no longer tracked, which is how the script loses 135.
        memset(MP_QT_data, 0, sizeof MP_QT_data);
        uint16_t k = 0;
        for (uint16_t prn : {3, 7, 11, 19}) {
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = prn;
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0] = 40;
            ++k;
        }
        // k runs on from the GPS loop, so the GEOs take entries 4 and up.
        for (uint16_t prn : geos) {
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_FLAGS] = prn;
            MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0] = 38;
            ++k;
        }
        SBAS_handle_track();
    }

    // 0x0205 with payload word 0 = kind and the PRN mask in words 1-2.
    void acq_failure(uint16_t kind, uint32_t mask) {
        uint16_t m[6];
        QBP_InitQbpMsg(m, 6, QBPMSG_ACQ_FAILURE, QBP_PORT_CHIP);
        m[QBP_W_PAYLOAD] = kind;
        // Bit n stands for PRN 120 + n, so 1u << 9 reports 129.
        qbp_put32(m, QBP_W_PAYLOAD + 1, mask);
        SBAS_main(m);
    }

    // "S<prn>" per search request, "E" end-search, "D<hex>" drop mask.
    std::string chip() {
        std::string out;
        for (const Words& w : vrtest::bus_drain(QBP_PORT_CHIP)) {
            if (w[0] == QBPMSG_GC_SAT_SEARCH) {
                const uint32_t m = qbp_get32(w.data(), RM_GC_SAT_W_MASK);
                // Only a mask with exactly one of the bits 0 to 18 prints; 0x200 gives "S129 ", an
                // empty or combined mask nothing.
                for (int b = 0; b < 19; ++b)
                    if (m == (1u << b))
                        out += "S" + std::to_string(120 + b) + " ";
            } else if (w[0] == QBPMSG_GC_DISABLE) {
                // One disable can carry both parts, hence "E DFFFFFFFF " from a single message.
                if (qbp_get32(w.data(), RM_GC_DIS_W_SBAS_SEARCH) == 0xFFFFFFFFu)
                    out += "E ";
                if (uint32_t d = qbp_get32(w.data(), RM_GC_DIS_W_SBAS_TRACK)) {
                    char t[16];
                    snprintf(t, sizeof t, "D%X ", (unsigned)d);
                    out += t;
                }
            }
        }
        return out;
    }
};

// The steps share one fixture and build on each other, so their order matters. Searches follow the
// default ranking 120, 129, 135, 124, 138, and a GEO already tried is passed over.
TEST_F(SelTrack, ScriptedTrackingStates) {
    struct Step {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the fixture is passed
        // in and its helpers have to be public.
        void (*act)(SelTrack*);
        const char* want;
    } script[] = {
        {"pause", [](SelTrack* t) { t->epoch({}); t->epoch({}); }, ""},
        {"third good epoch", [](SelTrack* t) { t->epoch({}); }, ""},
        {"0x0205 of a GPS search starts SBAS", [](SelTrack* t) { t->acq_failure(0, 0); }, "S120 "},
        {"120 tracked", [](SelTrack* t) { t->epoch({120}); }, "E S129 "},
        {"129 not found", [](SelTrack* t) { t->acq_failure(1, 1u << 9); }, "E "},
        {"re-check at the next epoch", [](SelTrack* t) { t->epoch({120}); }, "S135 "},
        {"135 tracked", [](SelTrack* t) { t->epoch({120, 135}); }, "E S124 "},
        {"124 tracked: three GEOs", [](SelTrack* t) { t->epoch({120, 135, 124}); }, "E "},
        {"steady", [](SelTrack* t) { t->epoch({120, 135, 124}); }, ""},
        {"135 lost", [](SelTrack* t) { t->epoch({120, 124}); }, ""},
        {"re-check: next in order", [](SelTrack* t) { t->epoch({120, 124}); }, "S138 "},
        {"SBAS disabled", [](SelTrack* t) {
             // The mode change sends nothing by itself; the message that follows gives SBAS the
             // occasion to act on it.
             CF_AL_data.sbas_mode = 0;
             t->acq_failure(0, 0);
         },
         "E DFFFFFFFF "},
    };
    for (const Step& s : script) {
        s.act(this);
        // chip() drains the recorder, so each step is compared only with what was sent since the
        // previous one, the first also with what SetUp caused.
        EXPECT_EQ(chip(), s.want) << s.what;
    }
    EXPECT_FALSE(SBAS_is_running());
}

}  // namespace
