// Test helper: reader of RINEX 2.10 GPS navigation files (broadcast
// ephemerides), values as written in the file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vr_gnss {

struct RinexEph {
    int prn = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0;           // epoch of toc
    double af0 = 0, af1 = 0, af2 = 0;
    double iode = 0, crs = 0, delta_n = 0, m0 = 0;
    double cuc = 0, e = 0, cus = 0, sqrt_a = 0;
    double toe = 0, cic = 0, omega0 = 0, cis = 0;
    double i0 = 0, crc = 0, omega = 0, omega_dot = 0;
    double idot = 0, l2_codes = 0, week = 0, l2p_flag = 0;
    double sv_accuracy = 0, health = 0, tgd = 0, iodc = 0;
    double tx_time = 0, fit_hours = 0;
    double toc = 0;              // seconds of the GPS week, from the epoch
};

struct RinexNavFile {
    double ion_alpha[4] = {0, 0, 0, 0};
    double ion_beta[4] = {0, 0, 0, 0};
    double utc_a0 = 0, utc_a1 = 0;
    int utc_tot = 0, utc_week = 0;
    int leap_seconds = 0;
    std::vector<RinexEph> eph;
};

// Parses the file; false with a reason when it cannot be read or a record
// is cut short.
bool ReadRinexNav(const std::string& path, RinexNavFile* out, std::string* why);

// GPS seconds of the week of a calendar epoch (GPS time), and its full week.
double GpsSecondsOfWeek(int year, int month, int day, int hour, int minute, double second,
                        int* week);

}  // namespace vr_gnss
