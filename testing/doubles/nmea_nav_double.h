// Test double of the navigation side the NMEA package reads: builds the fix
// message 0x0206, the satellite message 0x0207 and the PPS time 0x0216 from
// their field maps, and runs a navigation task "Nav" (bus port 3) that posts
// a scripted sequence of such messages.
#pragma once
#include <cstdint>
#include <vector>

struct NmeaFix {
    double x = 0, y = 0, z = 0;          // ECEF, m
    double latDeg = 0, lonDeg = 0;      // WGS84, degrees (stored in radians)
    double height = 0;                  // ellipsoidal, m
    double speed = 0;                   // m/s
    double course = 0;                  // degrees
    double clkOffset = 0, fom = 0;
    double pdop = 0, vdop = 0, hdop = 0;
    uint32_t gpsUsed = 0, sbasUsed = 0;
    uint16_t numUsed = 0;
    uint8_t dim = 0, quality = 0;       // fix word: dim << 8 | quality
    int year = 80, month = 0, day = 0;  // two-digit year; 80: not set
    int hour = 0, minute = 0;
    uint16_t msInMinute = 0;
    double geoid = 0;
    double dLatRad = 0, dLonRad = 0, dHeight = 0;
    uint16_t datum = 1;
    const char* datumName = "";
    uint16_t accFlags = 0;
    double acc[7] = {0, 0, 0, 0, 0, 0, 0};  // words 112, 115, ... 130
};

struct NmeaSat {
    uint16_t prn;
    double azDeg, elDeg;
    uint16_t cn0;
    uint16_t status;
    bool hidden;
};

// 136 words.
std::vector<uint16_t> nmea_nav_fix(const NmeaFix& f);
std::vector<uint16_t> nmea_nav_sats(const std::vector<NmeaSat>& sats);
std::vector<uint16_t> nmea_nav_pps(int year, int month, int day, int hour, int minute, uint16_t ms);

// Navigation task: binds bus port 3, waits gapMs, and sends the messages in
// order, waiting gapMs after each (on the kernel's clock), then ends.
void nmea_nav_start(const std::vector<std::vector<uint16_t>>& script, uint32_t gapMs);
int nmea_nav_sent(void);   // messages sent so far
