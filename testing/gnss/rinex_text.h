// Line handling shared by the RINEX 2 readers: columns, two-digit years,
// opening the file and the header up to END OF HEADER.
#pragma once
#include <fstream>
#include <functional>
#include <string>

namespace vr_gnss {

// Columns [col, col + width) of a line; empty past its end.
inline std::string RinexColumn(const std::string& line, size_t col, size_t width) {
    if (col >= line.size())
        return std::string();
    return line.substr(col, width);
}

// Full year of a two-digit one (80 to 99: 1980 to 1999).
inline int RinexYear(int yy) { return yy < 80 ? 2000 + yy : 1900 + yy; }

// Opens `path`; false, with the reason in `why`, when it cannot be.
inline bool RinexOpen(std::ifstream& in, const std::string& path, std::string* why) {
    in.open(path);
    if (!in) {
        if (why)
            *why = "cannot open " + path;
        return false;
    }
    return true;
}

// Hands each header line and its label (columns 61-80) to `take` up to
// END OF HEADER; false when the file ends before it.
inline bool RinexReadHeader(std::istream& in,
                            const std::function<void(const std::string& line, const std::string& label)>& take) {
    std::string line;
    while (std::getline(in, line)) {
        const std::string label = RinexColumn(line, 60, 20);
        if (label.compare(0, 13, "END OF HEADER") == 0)
            return true;
        take(line, label);
    }
    return false;
}

}  // namespace vr_gnss
