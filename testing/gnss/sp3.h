// Test helper: reader of SP3 (versions a to d) precise orbit files: GPS
// satellite positions of every epoch, Earth-fixed, metres.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace vr_gnss {

struct Sp3Epoch {
    int week = 0;         // full GPS week
    double tow = 0;       // seconds of week (the file's time system)
    std::map<int, std::vector<double>> pos;  // PRN -> x, y, z (m)
};

struct Sp3File {
    std::vector<Sp3Epoch> epochs;
};

// Parses the file; false with a reason when it cannot be read, is not SP3
// or holds no epoch. Positions marked missing (0 or 999999) are left out.
bool ReadSp3(const std::string& path, Sp3File* out, std::string* why);

}  // namespace vr_gnss
