/*
 * Reads a RINEX navigation file by fixed columns into header values and a list of ephemerides.
 * ReadRinexNav clears the output, takes the ionosphere, UTC and leap second lines from the header,
 * then reads records of eight lines until the file ends. Numbers go through Field, and each
 * record's clock time is turned into seconds of the week by GpsSecondsOfWeek. On a failure part
 * way through, the records read so far stay in the output.
 */
#include "rinex_nav.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "rinex_text.h"

namespace vr_gnss {
namespace {

// Fortran writes exponents with D, where strtod would stop: 1.5D-09 would read as 1.5. A blank
// column gives 0.
double Field(const std::string& line, size_t col, size_t width) {
    std::string s = RinexColumn(line, col, width);
    for (char& c : s)
        if (c == 'D' || c == 'd')
            c = 'E';
    return std::strtod(s.c_str(), nullptr);
}

// Days from 1980-01-06 of a civil date.
long DaysFromGpsEpoch(int y, int m, int d) {
    auto days_from_civil = [](long yy, long mm, long dd) {
        // Years are counted from March, which puts the leap day at the end of the year and keeps
        // the month formula regular. The constant offset cancels in the subtraction below.
        yy -= mm <= 2;
        long era = (yy >= 0 ? yy : yy - 399) / 400;
        long yoe = yy - era * 400;
        long doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    };
    return days_from_civil(y, m, d) - days_from_civil(1980, 1, 6);
}

}  // namespace

double GpsSecondsOfWeek(int year, int month, int day, int hour, int minute, double second,
                        int* week) {
    // 1980-01-06 was a Sunday and began week 0, so whole weeks and the day of the week come from
    // dividing by 7. 1980-01-13 is day 7: week 1, day 0.
    long days = DaysFromGpsEpoch(year, month, day);
    if (week)
        *week = (int)(days / 7);
    return (double)(days % 7) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
}

bool ReadRinexNav(const std::string& path, RinexNavFile* out, std::string* why) {
    std::ifstream in;
    if (!RinexOpen(in, path, why))
        return false;
    *out = RinexNavFile();
    const bool ended = RinexReadHeader(in, [out](const std::string& line, const std::string& label) {
        if (label.compare(0, 9, "ION ALPHA") == 0) {
            for (int k = 0; k < 4; ++k)
                out->ion_alpha[k] = Field(line, 2 + 12 * k, 12);
        } else if (label.compare(0, 8, "ION BETA") == 0) {
            for (int k = 0; k < 4; ++k)
                out->ion_beta[k] = Field(line, 2 + 12 * k, 12);
        } else if (label.compare(0, 9, "DELTA-UTC") == 0) {
            out->utc_a0 = Field(line, 3, 19);
            out->utc_a1 = Field(line, 22, 19);
            out->utc_tot = (int)Field(line, 41, 9);
            out->utc_week = (int)Field(line, 50, 9);
        } else if (label.compare(0, 12, "LEAP SECONDS") == 0) {
            out->leap_seconds = (int)Field(line, 0, 6);
        }
    });
    std::string line;
    if (!ended) {
        if (why)
            *why = "no end of header in " + path;
        return false;
    }
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \r") == std::string::npos)
            continue;
        std::string l[8];
        l[0] = line;
        // The first line is already read; a record needs seven more, and a file ending before them
        // is an error.
        for (int k = 1; k < 8; ++k) {
            if (!std::getline(in, l[k])) {
                if (why)
                    *why = "record cut short in " + path;
                return false;
            }
        }
        RinexEph e;
        e.prn = (int)Field(l[0], 0, 2);
        int yy = (int)Field(l[0], 3, 2);
        e.year = RinexYear(yy);
        e.month = (int)Field(l[0], 6, 2);
        e.day = (int)Field(l[0], 9, 2);
        e.hour = (int)Field(l[0], 12, 2);
        e.minute = (int)Field(l[0], 15, 2);
        e.second = Field(l[0], 17, 5);
        e.af0 = Field(l[0], 22, 19);
        e.af1 = Field(l[0], 41, 19);
        e.af2 = Field(l[0], 60, 19);
        // Destinations in file order, one row per line after the first. The order of the entries
        // is the file format, and the null entries mark columns that are not read.
        double* v[7][4] = {
            {&e.iode, &e.crs, &e.delta_n, &e.m0},
            {&e.cuc, &e.e, &e.cus, &e.sqrt_a},
            {&e.toe, &e.cic, &e.omega0, &e.cis},
            {&e.i0, &e.crc, &e.omega, &e.omega_dot},
            {&e.idot, &e.l2_codes, &e.week, &e.l2p_flag},
            {&e.sv_accuracy, &e.health, &e.tgd, &e.iodc},
            {&e.tx_time, &e.fit_hours, nullptr, nullptr},
        };
        // Row k comes from line k + 1, with values 19 columns wide after a margin of 3. The third
        // value of a line thus starts at column 41, counted from 0.
        for (int k = 0; k < 7; ++k)
            for (int j = 0; j < 4; ++j)
                if (v[k][j])
                    *v[k][j] = Field(l[k + 1], 3 + 19 * j, 19);
        // Needs the date fields set above. The week result isn't requested, as `e.week` comes from
        // the file.
        e.toc = GpsSecondsOfWeek(e.year, e.month, e.day, e.hour, e.minute, e.second, nullptr);
        out->eph.push_back(e);
    }
    return true;
}

}  // namespace vr_gnss
