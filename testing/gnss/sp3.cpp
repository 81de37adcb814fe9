// SP3 precise orbit reader (position records of GPS satellites).
#include "sp3.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "rinex_nav.h"

namespace vr_gnss {

namespace {
// Parses a whole fixed-width field: blanks around the number are accepted, but an all-blank field,
// trailing text, infinity or NaN fails.
bool number(const std::string& s, double* v) {
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    if (end == s.c_str()) return false;
    while (*end == ' ') ++end;
    return *end == '\0' && std::isfinite(*v);
}
}  // namespace

// `why` must not be null, as every failure writes it. Epochs read before a bad line stay in `out`,
// so its content counts only when the result is true.
bool ReadSp3(const std::string& path, Sp3File* out, std::string* why) {
    out->epochs.clear();
    std::ifstream in(path);
    if (!in) {
        *why = "cannot open " + path;
        return false;
    }
    std::string line;
    if (!std::getline(in, line) || line.size() < 3 || line[0] != '#' ||
        (line[1] != 'a' && line[1] != 'b' && line[1] != 'c' && line[1] != 'd')) {
        *why = path + ": not an SP3 file";
        return false;
    }
    int n = 1;
    while (std::getline(in, line)) {
        ++n;
        if (line.compare(0, 3, "EOF") == 0) break;
        if (line.size() > 1 && line[0] == '*' && line[1] == ' ') {
            int y, mo, d, h, mi;
            double s;
            // Hour 24 is accepted, and the seconds are passed on unchecked.
            if (std::sscanf(line.c_str() + 1, "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s) != 6 || mo < 1 ||
                mo > 12 || d < 1 || d > 31 || h < 0 || h > 24 || mi < 0 || mi > 59) {
                *why = path + ": bad epoch line " + std::to_string(n);
                return false;
            }
            Sp3Epoch e;
            e.tow = GpsSecondsOfWeek(y, mo, d, h, mi, s, &e.week);
            out->epochs.push_back(e);
        } else if (line.size() > 0 && line[0] == 'P') {
            // A position needs an epoch line before it, and 46 characters to hold the PRN and
            // three 14-column coordinates.
            if (out->epochs.empty() || line.size() < 46) {
                *why = path + ": bad position line " + std::to_string(n);
                return false;
            }
            // A blank system letter, as in version a files, counts as GPS; other systems are
            // skipped.
            if (line[1] != 'G' && line[1] != ' ') continue;
            double prn, x, y, z;
            if (!number(line.substr(2, 2), &prn) || !number(line.substr(4, 14), &x) ||
                !number(line.substr(18, 14), &y) || !number(line.substr(32, 14), &z)) {
                *why = path + ": bad position line " + std::to_string(n);
                return false;
            }
            // A satellite without a usable position gets no map entry, so users must look the PRN
            // up rather than assume it is there.
            if (x == 0 || y == 0 || z == 0 || std::fabs(x) >= 999999.0) continue;
            // The file gives kilometres. A PRN repeated within an epoch replaces its earlier
            // position.
            out->epochs.back().pos[(int)prn] = {x * 1000.0, y * 1000.0, z * 1000.0};
        }
    }
    if (out->epochs.empty()) {
        *why = path + ": no epoch";
        return false;
    }
    return true;
}

}  // namespace vr_gnss
