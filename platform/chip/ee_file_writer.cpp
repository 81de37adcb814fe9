// Test program: writes a compressed extended-ephemeris file from a RINEX 2
// navigation file. ee_file_writer [-f FROM -t TO] NAV OUT
// FROM/TO bound the samples' toe as full GPS seconds (week * 604800 + toe);
// samples are two hours apart, each PRN its longest run inside the bounds.
// Prints one line per PRN: its samples' first and last toe.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "ee_file_gen.h"
#include "regfile.h"
#include "rinex_nav.h"

int main(int argc, char** argv) {
    // Before anything is opened, so that no file lands on a closed standard
    // stream's number.
    if (fill_standard_streams() != 0) {
        fprintf(stderr, "ee_file_writer: cannot open /dev/null on a closed standard stream\n");
        return 1;
    }
    double from = -1, to = 1e18;
    int opt;
    while ((opt = getopt(argc, argv, "f:t:")) != -1) {
        if (opt == 'f') from = atof(optarg);
        else if (opt == 't') to = atof(optarg);
        else {
            fprintf(stderr, "usage: ee_file_writer [-f FROM -t TO] NAV OUT\n");
            return 2;
        }
    }
    if (argc - optind != 2) {
        fprintf(stderr, "usage: ee_file_writer [-f FROM -t TO] NAV OUT\n");
        return 2;
    }
    vr_gnss::RinexNavFile nav;
    std::string why;
    if (!vr_gnss::ReadRinexNav(argv[optind], &nav, &why)) {
        fprintf(stderr, "ee_file_writer: %s\n", why.c_str());
        return 1;
    }
    vr_gnss::RinexNavFile kept = nav;
    kept.eph.clear();
    for (const vr_gnss::RinexEph& e : nav.eph) {
        const double t = e.week * 604800.0 + e.toe;
        if (t >= from && t <= to)
            kept.eph.push_back(e);
    }
    auto runs = vr_gnss::EeRuns(kept, 2, 12);
    for (auto it = runs.begin(); it != runs.end();)
        it = it->second.size() < 2 ? runs.erase(it) : std::next(it);   // a sample alone spans no time
    if (runs.empty()) {
        fprintf(stderr, "ee_file_writer: no PRN with two samples two hours apart\n");
        return 1;
    }
    vr_gnss::EeCompressed c = vr_gnss::EeCompressedFile(runs, 2, 1, 0x0A0B0C);
    const std::vector<uint8_t> bytes = vr_gnss::EeFileBytes(c.words);
    FILE* f = fopen(argv[optind + 1], "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "ee_file_writer: %s: cannot write\n", argv[optind + 1]);
        return 1;
    }
    for (const auto& r : runs)
        printf("G%02d %d %.0f %d %.0f\n", r.first, (int)r.second.front().week, r.second.front().toe,
               (int)r.second.back().week, r.second.back().toe);
    return 0;
}
