// Shared pieces of the chip boot tests: a fake clock that runs fast, the
// configuration store, the recording line control that forwards the reset
// line to the chip stand-in, and a builder of firmware images.
#pragma once

#include <atomic>
#include <mutex>
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chipsim.h"
#include "frm_linectl.h"
#include "frm_serial.h"
#include "krn_clock.h"
#include "krn_trace.h"
#include "ksf_cfg.h"
#include "ksf_sys.h"
#include "linectl_recording.h"
#include "vr_test.h"

using namespace vrtest;

// Runs the daemon clock at 50 ms per real millisecond, so the 5 s line
// drains and 10 s waits of the boot take a fraction of a second.
struct FastClock {
    std::atomic<int> stop{0};
    std::thread t;
    FastClock()
    {
        KRN_ClockSetFake(1000);
        t = std::thread([this] {
            while (!stop) {
                KRN_ClockAdvance(50);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~FastClock()
    {
        stop = 1;
        t.join();
        KRN_ClockSetReal();
    }
};

struct Traces {
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static void sink(const char *t)
    {
        std::lock_guard<std::mutex> l(mutex());
        lines().push_back(t);
    }
    Traces()
    {
        lines().clear();
        KRN_TraceSetSink(sink);
    }
    ~Traces() { KRN_TraceSetSink(nullptr); }
    static int count(const std::string &text)
    {
        std::lock_guard<std::mutex> l(mutex());
        int n = 0;
        for (auto &s : lines())
            if (s.find(text) != std::string::npos) n++;
        return n;
    }
    static std::string all()
    {
        std::lock_guard<std::mutex> l(mutex());
        std::string out;
        for (auto &s : lines()) out += s;
        return out;
    }
};

// The chip stand-in that leaves reset when DTR is released.
inline CHIPSIM *&boot_sim()
{
    static CHIPSIM *sim = nullptr;
    return sim;
}
inline int &boot_dtr_active_high()
{
    static int v = 0;
    return v;
}
inline void boot_observer(const LINECTL_CALL *c)
{
    static int prev = 0;
    if (c->kind != LINECTL_CALL_MODEM_SET) return;
    int level = (c->value & LINECTL_DTR) ? 1 : 0;
    int released = boot_dtr_active_high() ? 0 : 1;
    if (level == released && prev != released && boot_sim()) chipsim_reset(boot_sim());
    prev = level;
}

// Modem-line words written, in order.
inline std::vector<uint32_t> modem_words()
{
    std::vector<uint32_t> out;
    for (auto &c : linectl_recording_calls())
        if (c.kind == LINECTL_CALL_MODEM_SET) out.push_back(c.value);
    return out;
}

struct BootTest : ::testing::Test {
    TempDir dir;
    Traces traces;
    void SetUp() override
    {
        KSF_SysInitControl();
        l_hUART1 = -1;
        KSF_CfgOpen(512);
        linectl_recording_reset();
        linectl_recording_observe(boot_observer);
        FRM_SetLineControl(linectl_recording_ops());
        boot_dtr_active_high() = 0;
        KSF_CfgSetString("Kavex:GmlImagePath", dir.file("Kavex.img").c_str());
    }
    void TearDown() override
    {
        close_lent_line();
        linectl_recording_observe(nullptr);
        FRM_SetLineControl(nullptr);
        boot_sim() = nullptr;
        KSF_CfgClose();
    }
    void set(const char *key, const std::string &v) { KSF_CfgSetString(key, v.c_str()); }
    // Closes the line a boot lent, as the chip link would after taking it.
    static void close_lent_line()
    {
        if (g_KSF_SysG.hGpsPort == 0) return;
        if (l_hUART1 == g_KSF_SysG.hGpsPort) l_hUART1 = -1;
        close(g_KSF_SysG.hGpsPort);
        g_KSF_SysG.hGpsPort = 0;
    }
};

// ---- firmware images --------------------------------------------------------
inline void put_be32(std::string &s, uint32_t v)
{
    for (int i = 3; i >= 0; i--) s += (char)(uint8_t)(v >> (8 * i));
}
inline void put_le32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; i++) s += (char)(uint8_t)(v >> (8 * i));
}
inline std::string cfg_block(uint32_t chipId)
{
    std::string b("\xBA\xAB\xAD\xDE\xEF\xBE\xAB\x0C", 8);
    put_le32(b, chipId);
    return b;
}
inline std::string rec(char tag, const std::string &data, uint32_t address = 0x1000)
{
    std::string s(1, tag);
    put_be32(s, address);
    put_be32(s, (uint32_t)data.size());
    return s + data;
}
inline std::string end_rec()
{
    std::string s("E");
    put_be32(s, 0x11223344);
    put_be32(s, 0x55667788);
    return s;
}
// The checksum as the format describes it, computed here on its own.
inline uint16_t ref_checksum(const std::string &b, size_t from, size_t to)
{
    uint32_t a = 0, c = 0;
    for (size_t i = from; i < to; i++) {
        a = (a + (uint8_t)b[i]) & 0xFFFF;
        c = (c + a) & 0xFFFF;
    }
    uint32_t low = (a & 0xFF) + (a >> 8);
    uint32_t high = ((c >> 8) + (c & 0xFF)) & 0xFF;
    return (uint16_t)(((high << 8) | low) & 0xFFFF);
}
// "ud" "qLIM" records... then the checksum (or the given one).
inline std::string image(const std::string &records, int storedChecksum = -1)
{
    std::string s = "udqLIM" + records;
    uint16_t ck = storedChecksum >= 0 ? (uint16_t)storedChecksum : ref_checksum(s, 2, s.size());
    s += (char)(ck >> 8);
    s += (char)(ck & 0xFF);
    return s;
}
