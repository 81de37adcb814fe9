/*
 * Builds navigation messages as word vectors and plays a list of them onto the bus from its own
 * kernel task. A test makes messages with the builder functions and hands them to nmea_nav_start,
 * which stores a copy and creates the task. The task binds its port, waits one gap, then sends
 * each message and waits again, while nmea_nav_sent reports how many have gone out.
 */
#include "nmea_nav_double.h"

#include <cstring>

#include "qbp_bus.h"
#include "qposlib.h"

namespace {
const double kDegToRad = 0.017453292519943295;

void put_dbl(std::vector<uint16_t>& m, size_t k, double v) { QPOSLIB_DBL_dbl2qbp(&m[k], v); }

std::vector<std::vector<uint16_t>> g_script;
uint32_t g_gap;
int g_sent;
QPOS_TASK g_navTask;
QPOS_MSG_PORT g_navPort;

void nav_task(void) {
    QPOS_InitPort(&g_navPort, 0x0010, QPOS_FindTask(nullptr));
    QBP_SetSubsQbpPort(3, &g_navPort);
    QPOS_Delay(g_gap);
    for (auto& m : g_script) {
        QBP_SendQbpMsg(m.data());
        ++g_sent;
        QPOS_Delay(g_gap);
    }
}
}  // namespace

std::vector<uint16_t> nmea_nav_fix(const NmeaFix& f) {
    std::vector<uint16_t> m(136, 0);
    m[0] = 0x0206;
    m[1] = 3;
    // The length word leaves out the three header words: 136 - 3 = 133.
    m[2] = 133;
    put_dbl(m, 11, f.x);
    put_dbl(m, 14, f.y);
    put_dbl(m, 17, f.z);
    put_dbl(m, 20, f.latDeg * kDegToRad);
    put_dbl(m, 23, f.lonDeg * kDegToRad);
    put_dbl(m, 26, f.height);
    put_dbl(m, 47, f.speed);
    put_dbl(m, 50, f.course);
    put_dbl(m, 53, f.clkOffset);
    put_dbl(m, 59, f.fom);
    put_dbl(m, 62, f.pdop);
    put_dbl(m, 65, f.vdop);
    put_dbl(m, 68, f.hdop);
    qbp_put32(m.data(), 80, f.gpsUsed);
    qbp_put32(m.data(), 82, f.sbasUsed);
    m[84] = f.numUsed;
    m[86] = (uint16_t)((f.dim << 8) | f.quality);
    m[87] = (uint16_t)((f.year << 9) | (f.month << 5) | f.day);
    // The day takes the low 5 bits, the month the next 4 and the year the rest: 24-03-15 packs to
    // 12288 + 96 + 15 = 0x306F.
    m[88] = (uint16_t)((f.hour << 6) | f.minute);
    m[89] = f.msInMinute;
    put_dbl(m, 90, f.geoid);
    put_dbl(m, 93, f.dLatRad);
    put_dbl(m, 96, f.dLonRad);
    put_dbl(m, 99, f.dHeight);
    m[102] = f.datum;
    m[103] = f.accFlags;
    char name[16] = {0};
    // A name of 16 or more characters fills the field with no terminator; a shorter one is padded
    // with zeros.
    strncpy(name, f.datumName ? f.datumName : "", sizeof name);
    qbp_put_bytes(m.data(), 2 * 104, name, 16);
    for (int i = 0; i < 7; ++i)
        put_dbl(m, 112 + 3 * i, f.acc[i]);
    return m;
}

std::vector<uint16_t> nmea_nav_sats(const std::vector<NmeaSat>& sats) {
    size_t n = sats.size();
    std::vector<uint16_t> m(6 + 22 * n, 0);
    m[0] = 0x0207;
    m[1] = 3;
    // Three more words stand between the header and the first 22-word record, so two satellites
    // give 50 words in all and a length of 47.
    m[2] = (uint16_t)(22 * n + 3);
    for (size_t i = 0; i < n; ++i) {
        size_t b = 6 + 22 * i;
        m[b] = sats[i].prn;
        m[b + 1] = sats[i].hidden ? 0x8000 : 0;
        put_dbl(m, b + 8, sats[i].azDeg * kDegToRad);
        put_dbl(m, b + 11, sats[i].elDeg * kDegToRad);
        m[b + 20] = sats[i].cn0;
        m[b + 21] = sats[i].status;
    }
    return m;
}

std::vector<uint16_t> nmea_nav_pps(int year, int month, int day, int hour, int minute, uint16_t ms) {
    std::vector<uint16_t> m(6, 0);
    m[0] = 0x0216;
    m[1] = 3;
    m[2] = 3;
    m[3] = (uint16_t)((year << 9) | (month << 5) | day);
    m[4] = (uint16_t)((hour << 6) | minute);
    m[5] = ms;
    return m;
}

void nmea_nav_start(const std::vector<std::vector<uint16_t>>& script, uint32_t gapMs) {
    // Script, gap and counter are set before the task is created, since nav_task uses them as soon
    // as it runs.
    g_script = script;
    g_gap = gapMs;
    g_sent = 0;
    QPOS_CreateTask(&g_navTask, "Nav", nav_task, 39, 4000);
}

int nmea_nav_sent(void) { return g_sent; }
