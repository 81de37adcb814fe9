// Test helper: reader of RINEX 2.10 GPS observation files, values as
// written in the file.
#pragma once
#include <string>
#include <vector>

namespace vr_gnss {

struct RinexObsSat {
    int prn = 0;                  // GPS PRN
    std::vector<double> value;    // one per observation type; 0 when blank
    std::vector<bool> has;        // false when blank
    std::vector<int> lli;         // loss-of-lock indicator, 0 when blank
};

struct RinexObsEpoch {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0;            // receiver time
    int flag = 0;
    std::vector<RinexObsSat> sats;
    // GPS week and seconds of the week of the epoch tag.
    int week = 0;
    double sow = 0;
};

struct RinexObsFile {
    double approx_xyz[3] = {0, 0, 0};
    std::vector<std::string> types;   // "L1", "C1", ...
    double interval = 0;
    std::vector<RinexObsEpoch> epochs;
    // Index of an observation type, -1 when absent.
    int TypeIndex(const std::string& type) const;
};

// Parses the file (GPS satellites only); false with a reason when it cannot
// be read or a record is cut short.
bool ReadRinexObs(const std::string& path, RinexObsFile* out, std::string* why);

}  // namespace vr_gnss
