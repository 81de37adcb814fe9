// Shared fixture of the NMEA tests run outside the kernel: a fresh bus and
// subsystem, and a probe bus port that subscribes to ids and copies what the
// bus delivers to it.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus_comport_double.h"
#include "krn_trace.h"
#include "nmea.h"
#include "nmea_nav_double.h"
#include "qbp_bus.h"
#include "qbp_comops.h"
#include "ksf_cfg.h"
#include "user_hooks.h"

namespace nmeatest {

// "$" + body + "*hh\r\n" with the XOR checksum of the body.
inline std::string sentence(const std::string& body) {
    unsigned c = 0;
    for (char ch : body)
        c ^= (unsigned char)ch;
    char b[8];
    snprintf(b, sizeof b, "*%02X\r\n", c);
    return "$" + body + b;
}

typedef std::vector<uint16_t> Msg;

// Text of a QBPMSG_PROTO_NMEA message copy (length word = characters).
inline std::string text_of(const Msg& m) {
    std::string s;
    for (size_t i = 6; i < 2 * m.size(); ++i) {
        uint8_t b = qbp_get_byte(m.data(), i);
        if (b == 0)
            break;
        s += (char)b;
    }
    return s;
}

inline Msg copy_of(const uint16_t* m) {
    uint32_t words = 3u + m[2];
    if (m[0] == QBPMSG_PROTO_NMEA)
        words = 3u + (m[2] + 2u) / 2u;
    return Msg(m, m + words);
}

// A bus port bound to an owner-less kernel port.
struct Probe {
    QPOS_MSG_PORT port;
    uint16_t bus = 0;
    uint16_t sub[40];
    void bind(uint16_t busPort, const std::vector<uint16_t>& ids) {
        bus = busPort;
        QPOS_InitPort(&port, 0x0010, nullptr);
        QBP_SetSubsQbpPort(bus, &port);
        if (ids.empty())
            return;
        QBP_InitQbpMsg(sub, (uint16_t)(ids.size() + 4), QBPMSG_SUBSCRIBE, bus);
        for (size_t i = 0; i < ids.size(); ++i)
            sub[3 + i] = ids[i];
        QBP_SendQbpMsg(sub);
    }
    std::vector<Msg> drain() {
        std::vector<Msg> out;
        while (QBP_IsMsgAvailable(bus) == 0) {
            if (QBP_IsQbpMsg(bus) == -1) {
                QBP_GetMsg(bus);
                continue;
            }
            QbpMsg* m = QBP_GetQbpMsg(bus);
            if (m)
                out.push_back(copy_of(m));
        }
        return out;
    }
    // Texts of the 0x0301 messages drained.
    std::vector<std::string> texts() {
        std::vector<std::string> t;
        for (auto& m : drain())
            if (m[0] == QBPMSG_PROTO_NMEA)
                t.push_back(text_of(m));
        return t;
    }
};

inline std::string g_trace;
inline void sink(const char* t) { g_trace += t; }

// Bus port 5 is the subsystem's; port 1 stands for the host port and takes
// every text; port 7 for the storable application takes what the decoder
// sends.
class NmeaBus : public ::testing::Test {
protected:
    Probe nmea, host, sapp;
    uint32_t savedTrace = 0;
    void SetUp() override {
        g_trace.clear();
        KRN_TraceSetSink(sink);
        savedTrace = Trace_LogLevel;
        QBP_InitQbpLibrary();
        // The user hooks start from an empty configuration: every rate 1,
        // the NMEACFG command refused.
        KSF_CfgOpen(0);
        USER_protocol_init(0);
        bus_com_reset();
        QPOS_InitPort(&nmea.port, 0x0010, nullptr);
        nmea.bus = NMEA_BUS_PORT;
        Init_Subsystem_NMEA(&nmea.port);
        host.bind(1, {QBPMSG_PROTO_NMEA});
        sapp.bind(7, {0x020B, 0x0214, 0x0805, 0x0808, 0x0801, 0x021C, 0x0812, 0x0804});
        nmea.drain();
    }
    void TearDown() override {
        Trace_LogLevel = savedTrace;
        KRN_TraceSetSink(nullptr);
        KSF_CfgClose();
    }
};

}  // namespace nmeatest
