// Shared fixture of the assistance package tests: a fresh bus, the package
// on a host port in memory mode, the navigation side recording 0x0302, and
// the golden vectors of tests/data/assist_golden.txt.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agps_proto.h"
#include "assist_ag_double.h"
#include "assist_hostport_double.h"
#include "bus_comport_double.h"
#include "qbp_comops.h"
#include "bus_protocol_double.h"
#include "krn_trace.h"
#include "agps_upcalls.h"
#include "user_hooks.h"
#include "../../../service/protolog.h"

// Messages handed to the protocol log.
inline std::vector<std::vector<uint16_t>> g_protocolLogMsgs;
// Copies the 3 header words plus the msg[2] payload words, so a test can look at the message after
// the call has returned.
inline void protocol_log_tap(const uint16_t* msg)
{
    g_protocolLogMsgs.emplace_back(msg, msg + 3u + msg[2]);
}
// Clears the log before hooking the tap in, so a test sees only the messages logged since its own
// start.
inline void protocol_log_double_reset(void)
{
    g_protocolLogMsgs.clear();
    QPOS_dbgQbpSetTap(protocol_log_tap);
}
#include "qbp_bus.h"
#include "vr_test.h"

namespace atest {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// Takes two digits per octet; the bound i + 1 < size drops an odd last digit, and an empty string
// gives no octets.
inline Bytes unhex(const std::string& h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    return b;
}

// Reads hexadecimal words separated by white space and narrows each one to 16 bits.
inline Words unhexw(const std::string& s) {
    Words w;
    std::istringstream in(s);
    std::string t;
    while (in >> t) w.push_back((uint16_t)std::stoul(t, nullptr, 16));
    return w;
}

inline std::string hex(const Bytes& b) {
    std::string s;
    // Two digits and the terminating zero.
    char t[3];
    for (uint8_t x : b) {
        snprintf(t, sizeof t, "%02x", x);
        s += t;
    }
    return s;
}

// Frame of the given prefix, id and payload.
inline Bytes frame(const std::string& prefix, uint8_t id, const Bytes& payload) {
    // Builds prefix, id, payload length (high octet first), payload, star, checksum and CR. With a
    // 6-octet prefix the payload starts at offset 9 and the frame is 12 octets longer than its
    // payload: the 14-octet UTC payload gives 26.
    Bytes f(prefix.begin(), prefix.end());
    f.push_back(id);
    f.push_back((uint8_t)(payload.size() >> 8));
    f.push_back((uint8_t)(payload.size() & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back('*');
    uint8_t sum = 0;
    // The star is already in the frame here, so the sum modulo 256 covers it along with the prefix
    // and header; the checksum itself and the CR stay outside.
    for (uint8_t x : f) sum = (uint8_t)(sum + x);
    f.push_back(sum);
    f.push_back(0x0D);
    return f;
}

// One named case of the golden file. An input case uses in and words (one entry per expected
// message), an output case uses msg and out; noOut tells an expected silence from an output that
// was not given.
struct GoldenCase {
    Bytes in;
    std::vector<Words> words;
    Words msg;
    Bytes out;
    bool noOut = false;
};

// Parses the file on first use and keeps the map for later calls. Each line is a key, one space
// and a value; a "name" line selects the case that the following lines fill, and lines without a
// space are skipped. The map is returned for writing, so indexing it with an unknown name adds an
// empty case.
inline std::map<std::string, GoldenCase>& golden() {
    static std::map<std::string, GoldenCase> g;
    if (g.empty()) {
        std::istringstream in(vrtest::read_file(vrtest::source_dir() +
                                                "/engine/frame/tests/data/assist_golden.txt"));
        std::string line, name;
        while (std::getline(in, line)) {
            size_t sp = line.find(' ');
            if (sp == std::string::npos) continue;
            std::string key = line.substr(0, sp), val = line.substr(sp + 1);
            if (key == "name") name = val;
            else if (key == "in") g[name].in = unhex(val);
            else if (key == "words") g[name].words.push_back(unhexw(val));
            else if (key == "msg") g[name].msg = unhexw(val);
            else if (key == "out") {
                if (val == "-") g[name].noOut = true;
                else g[name].out = unhex(val);
            }
        }
    }
    return g;
}

class Assist : public ::testing::Test {
protected:
    // Fresh for each test, since the framework builds a new fixture object every time.
    ASSIST_HOST h;
    QPOS_COM_PORT* port = nullptr;
    Words cfg = Words(42, 0);

    void SetUp() override {
        QBP_InitQbpLibrary();
        bus_com_reset();
        g_busProtocols.clear();
        protocol_log_double_reset();
        assist_ag_double_install();
        AGPS_proto_activate();
        assist_nav_bind();
        port = qbp_com_open(0);
        assist_host_start(&h, &agps_3gpp_package, port, QBP_PORT_HOST, 0);
        // 0x0400 carries protocol id 4, the assistance package, in its high byte, so refused
        // frames are answered natively unless a test sets another word.
        set_protocol(0x0400);
    }
    void TearDown() override {
        QBP_InitQbpLibrary();
        bus_com_reset();
    }
    // The host double holds the context as a raw slot; this views it as the package's own type.
    AGPS_CONTEXT* ctx() { return reinterpret_cast<AGPS_CONTEXT*>(h.ctx); }
    // The port configuration the host port's routine sees.
    void set_protocol(uint16_t word, uint16_t portIndex = 0) {
        QBP_InitQbpMsg(cfg.data(), 42, QBPMSG_CFG_OUTPUT, QBP_PORT_SAPP);
        cfg[6] = word;
        cfg[7] = portIndex;
        agps_3gpp_package.proto_routine(h.ctx, cfg.data());
    }
    // Feeds bytes, offers every first octet to the package; the results of
    // the in-wrapper calls. Then the navigation side and the host port's
    // output run.
    std::vector<int> feed(const Bytes& b) {
        // Reads until the double reports -100, the end of the input. Only then are the queued
        // messages delivered and the output pumped, so several frames in one call are all decoded
        // before the navigation side sees the first message.
        bus_com_feed(0, b);
        std::vector<int> r;
        int x;
        while ((x = assist_host_read_once(&h)) != -100) r.push_back(x);
        assist_nav_pump();
        assist_host_pump(&h);
        return r;
    }
    // Word 3 of a 0x0302 message is its sub id; the list keeps the order of arrival.
    std::vector<uint16_t> subids() const {
        std::vector<uint16_t> s;
        for (auto& m : g_agReceived) s.push_back(m[3]);
        return s;
    }
    // Takes the octets out, so a second call returns only what was written in between.
    Bytes written() { return bus_com_take_written(0); }
};

}  // namespace atest
