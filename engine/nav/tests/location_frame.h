// Assistance frames for the tests of a reference location, and the fixture
// that sends them through the frame package on the station epochs.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ag_data.h"
#include "agps_proto.h"
#include "fix_epoch_fixture.h"
#include "vr_bus_recorder.h"

int AGPS_3GPP_msgHandler(AGPS_CONTEXT* c, const uint8_t* frame, AGPS_INPUT_AREA* area, uint16_t version);

namespace loctest {

// Station 0759 in latitude, longitude (CartConvert of its header) and metres.
const double kStationLat = 35.160875, kStationLon = 139.613837;
const uint16_t kStationAlt = 70;

// A measurement request frame carrying a reference location of shape 9 at
// the given position, uncertainty code k (semi-major and semi-minor).
inline std::vector<uint8_t> location_frame(double latDeg, double lonDeg, uint8_t k, uint16_t alt = 0) {
    uint8_t p[15] = {};
    p[0] = 0x50;   // request type 1, reference location follows
    p[1] = 0x90;   // shape 9
    const uint32_t n = (uint32_t)(std::fabs(latDeg) / 90.0 * 8388608.0);
    const int32_t lon = (int32_t)(lonDeg / 360.0 * 16777216.0);
    p[2] = (uint8_t)((latDeg < 0 ? 0x80 : 0) | ((n >> 16) & 0x7F));
    p[3] = (uint8_t)(n >> 8);
    p[4] = (uint8_t)n;
    p[5] = (uint8_t)(lon >> 16);
    p[6] = (uint8_t)(lon >> 8);
    p[7] = (uint8_t)lon;
    p[8] = (uint8_t)((alt >> 8) & 0x7F);
    p[9] = (uint8_t)alt;
    p[10] = k & 0x7F;
    p[11] = k & 0x7F;
    p[14] = 100;
    std::vector<uint8_t> f = {'#', '!', 'G', 'S', 'M', 'A', 4, 0, 15};
    f.insert(f.end(), p, p + 15);
    f.push_back('*');
    uint8_t sum = 0;
    for (uint8_t b : f)
        sum = (uint8_t)(sum + b);
    f.push_back(sum);
    f.push_back('\r');
    return f;
}

// The station epochs with the assistance input recorded on bus port 30.
class LocationFixture : public fixtest::FixEpochs {
protected:
    static const uint16_t kRec = 30;
    vrtest::BusRecorder rec_;

    void SetUp() override {
        FixEpochs::SetUp();
        memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface);
        AGPS_activate();
        vrtest::bus_record(&rec_, kRec, {QBPMSG_PROTO_AGPS_IN});
    }
    void TearDown() override { memset(&EXT_AG_interface, 0, sizeof EXT_AG_interface); }
    // The frame through the frame package's input handlers, then its
    // reference location through the navigation task's two entries; the
    // result.
    int16_t Send(const std::vector<uint8_t>& frame) {
        static AGPS_CONTEXT c;
        static AGPS_INPUT_AREA area;
        memset(&c, 0, sizeof c);
        c.busPort = QBP_PORT_HOST;
        EXPECT_EQ(AGPS_3GPP_msgHandler(&c, frame.data(), &area, 1), 0);
        int16_t result = -100;
        for (auto& m : vrtest::bus_drain(kRec)) {
            if (m[3] != AGPS_IN_LOCATION)
                continue;
            AG_MSG_STATUS st;
            EXT_AG_interface.AG_receiveMessage(m.data(), &st);
            EXT_AG_interface.AG_processMessage(&st);
            result = st.result;
        }
        return result;
    }
};

}  // namespace loctest
