/*
 * Reads a RINEX observation file into epochs, each holding the GPS satellites seen at that time.
 * The header supplies the list of observation types, which fixes both the number of lines per
 * satellite and the length of the arrays in each RinexObsSat. For each epoch ReadRinexObs reads
 * the satellite list, then one block of lines per satellite in the same order. An index from
 * TypeIndex is valid in `value`, `has` and `lli` of every satellite.
 */
#include "rinex_obs.h"

#include <cstdlib>
#include <fstream>

#include "rinex_nav.h"
#include "rinex_text.h"

namespace vr_gnss {
namespace {

std::string Sub(const std::string& line, size_t col, size_t width) { return RinexColumn(line, col, width); }

bool Blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

}  // namespace

int RinexObsFile::TypeIndex(const std::string& type) const {
    for (size_t k = 0; k < types.size(); ++k)
        if (types[k] == type)
            return (int)k;
    return -1;
}

bool ReadRinexObs(const std::string& path, RinexObsFile* out, std::string* why) {
    std::ifstream in;
    if (!RinexOpen(in, path, why))
        return false;
    *out = RinexObsFile();
    const bool ended = RinexReadHeader(in, [out](const std::string& line, const std::string& label) {
        if (label.compare(0, 19, "APPROX POSITION XYZ") == 0) {
            for (int k = 0; k < 3; ++k)
                out->approx_xyz[k] = std::strtod(Sub(line, 14 * k, 14).c_str(), nullptr);
        } else if (label.compare(0, 19, "# / TYPES OF OBSERV") == 0) {
            // A header line holds up to nine types. They are appended, so a continuation line
            // extends the list.
            for (int k = 0; k < 9; ++k) {
                std::string t = Sub(line, 10 + 6 * k, 2);
                if (!Blank(t))
                    out->types.push_back(t);
            }
        } else if (label.compare(0, 8, "INTERVAL") == 0) {
            out->interval = std::strtod(Sub(line, 0, 10).c_str(), nullptr);
        }
    });
    std::string line;
    // Without types the number of lines per satellite would be unknown, so an empty list is an
    // error too.
    if (!ended || out->types.empty()) {
        if (why)
            *why = "no header or no observation types";
        return false;
    }
    const size_t ntypes = out->types.size();
    while (std::getline(in, line)) {
        if (Blank(line))
            continue;
        RinexObsEpoch e;
        int yy = std::atoi(Sub(line, 1, 2).c_str());
        e.year = RinexYear(yy);
        e.month = std::atoi(Sub(line, 4, 2).c_str());
        e.day = std::atoi(Sub(line, 7, 2).c_str());
        e.hour = std::atoi(Sub(line, 10, 2).c_str());
        e.minute = std::atoi(Sub(line, 13, 2).c_str());
        e.second = std::strtod(Sub(line, 15, 11).c_str(), nullptr);
        e.flag = std::atoi(Sub(line, 28, 1).c_str());
        const int nsat = std::atoi(Sub(line, 29, 3).c_str());
        std::vector<std::string> ids;
        std::string list = line;
        // An epoch line holds twelve satellites; the thirteenth, k = 12, makes the loop fetch a
        // continuation line and start again at column 32.
        for (int k = 0; k < nsat; ++k) {
            if (k > 0 && k % 12 == 0 && !std::getline(in, list))
                break;
            ids.push_back(Sub(list, 32 + 3 * (k % 12), 3));
        }
        // The counts differ when a continuation line was missing, and also when the count in the
        // file is negative.
        if ((int)ids.size() != nsat) {
            if (why)
                *why = "epoch cut short";
            return false;
        }
        if (e.flag > 1) {   // event records: skip their lines
            for (int k = 0; k < nsat; ++k)
                std::getline(in, line);
            continue;
        }
        for (int k = 0; k < nsat; ++k) {
            RinexObsSat s;
            // All three arrays get full length up front, so blank observations keep their place as
            // 0 with `has` false.
            s.value.assign(ntypes, 0.0);
            s.has.assign(ntypes, false);
            s.lli.assign(ntypes, 0);
            std::string obs;
            for (size_t t = 0; t < ntypes; ++t) {
                // Five observations fit on a line, so a new one is read at t = 0, 5, 10 and so on;
                // seven types take two lines.
                if (t % 5 == 0 && !std::getline(in, obs)) {
                    if (why)
                        *why = "observation cut short";
                    return false;
                }
                // Each observation takes 16 columns: 14 for the value, then one for the
                // loss-of-lock digit. The last column is not read.
                const std::string v = Sub(obs, 16 * (t % 5), 14);
                if (!Blank(v)) {
                    s.value[t] = std::strtod(v.c_str(), nullptr);
                    s.has[t] = true;
                }
                const std::string l = Sub(obs, 16 * (t % 5) + 14, 1);
                s.lli[t] = Blank(l) ? 0 : std::atoi(l.c_str());
            }
            const std::string& id = ids[k];
            // Other systems are dropped only after their lines have been consumed; skipping
            // earlier would leave the next satellite reading the wrong lines. A blank system
            // letter counts as GPS.
            if (id[0] != 'G' && id[0] != ' ')
                continue;
            s.prn = std::atoi(id.substr(1).c_str());
            e.sats.push_back(s);
        }
        // Fills in the week and seconds of the week from the calendar fields, through the same
        // conversion the navigation reader uses for toc.
        e.sow = GpsSecondsOfWeek(e.year, e.month, e.day, e.hour, e.minute, e.second, &e.week);
        out->epochs.push_back(e);
    }
    return true;
}

}  // namespace vr_gnss
