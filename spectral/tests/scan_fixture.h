// Stand-ins shared by the spectral tests: a settable clock, a polling
// device answering from a table, grids from regdomain text, and what may be
// planted at a data file's path.
#pragma once
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "scan_grid.h"
#include "scand.h"
#include "vr_hang_guard.h"

namespace spectest {

inline struct timespec clock_now;
inline void fake_now(struct timespec* ts) { *ts = clock_now; }
inline void set_time(long s) {
    clock_now.tv_sec = s;
    clock_now.tv_nsec = 0;
}

// The device: status, station list, per-station summaries and records.
struct FakeDevice {
    int status_ok = 1;
    struct vph_status status {};
    std::vector<std::vector<uint8_t>> stations;  // 6-byte addresses
    std::vector<struct vph_spectral_summary> summaries;
    std::vector<struct vph_sta_info> infos;
    std::vector<struct vph_spectral_summary> sent;
    int status_reads = 0;
};
inline FakeDevice dev;

inline int dev_open(const char*) { return 77; }
inline int dev_close(int) { return 0; }
inline int dev_ioctl(int, unsigned long cmd, void* arg) {
    switch (cmd) {
    case KU_COMM_GET_INFO:
        dev.status_reads++;
        if (!dev.status_ok) {
            errno = EINVAL;
            return -1;
        }
        memcpy(arg, &dev.status, sizeof dev.status);
        return 0;
    case KU_COMM_GET_STALIST: {
        uint8_t* l = (uint8_t*)arg;
        size_t n = dev.stations.size();
        if (l[0] < n) {
            l[0] = (uint8_t)n;
            errno = E2BIG;
            return -1;
        }
        l[0] = (uint8_t)n;
        for (size_t i = 0; i < n; i++)
            memcpy(l + 1 + 6 * i, dev.stations[i].data(), 6);
        return 0;
    }
    case KU_COMM_GET_STA_SPEC_DATA: {
        auto* s = (struct vph_spectral_summary*)arg;
        for (auto& x : dev.summaries)
            if (!memcmp(x.mac, s->mac, 6)) {
                *s = x;
                return 0;
            }
        errno = ENOENT;
        return -1;
    }
    case KU_COMM_GET_STAINFO: {
        auto* s = (struct vph_sta_info*)arg;
        for (auto& x : dev.infos)
            if (!memcmp(x.mac, s->mac, 6)) {
                *s = x;
                return 0;
            }
        errno = ENOENT;
        return -1;
    }
    case KU_COMM_SET_STA_SPEC_DATA:
        dev.sent.push_back(*(struct vph_spectral_summary*)arg);
        return 0;
    }
    errno = EINVAL;
    return -1;
}

// Fixed paths go below VORN_ROOT; run by hand, a fresh folder stands in.
inline void ensure_root() {
    if (getenv("VORN_ROOT"))
        return;
    static char tmpl[] = "/tmp/scand_root.XXXXXX";
    if (mkdtemp(tmpl))
        setenv("VORN_ROOT", tmpl, 1);
}

inline std::string root_path(const char* fixed) {
    ensure_root();
    return std::string(getenv("VORN_ROOT")) + fixed;
}

inline void install() {
    ensure_root();
    scand_ctx.qlr_data_offset = -1;
    dev = FakeDevice();
    scand_dev.open = dev_open;
    scand_dev.ioctl = dev_ioctl;
    scand_dev.close = dev_close;
    scand_now = fake_now;
    set_time(0);
}

// A grid from regdomain lines into scand_ctx; returns the record count.
inline int grid(const std::string& mode, const std::string& lines, int band_5ghz, int min_band,
                int max_band) {
    struct spectral_context* c = &scand_ctx;
    free_scan_grid(c);
    c->band_5ghz = band_5ghz;
    c->min_band = min_band;
    c->max_band = max_band;
    c->logging = 0;
    FILE* f = fmemopen((void*)lines.data(), lines.size(), "r");
    int n = sng_build(c, mode.c_str(), f);
    fclose(f);
    return n;
}

// One regdomain line for the grid (flags in the seventh field).
inline std::string rd_line(int mhz, int flags) {
    char b[128];
    snprintf(b, sizeof b, "36 %d 20 N 20 23.0 %d x\n", mhz, flags);
    return b;
}

// Every 5 MHz 20 MHz channel of 5105 to 5895 MHz: a continuous 5 GHz grid.
inline std::string wide_5ghz() {
    std::string s;
    for (int f = 5105; f <= 5895; f += 5)
        s += rd_line(f, 1);
    return s;
}

// Runs fn in a child process: true when the child ends by itself with
// fn's status 0. A call that waits for ever (a FIFO opened without a peer)
// shows as false; the generous bound only keeps such a hang from stopping
// the whole test.
inline bool ends_in_child(const std::function<int()>& fn) {
    vrtest::Bounded b = vrtest::run_bounded(fn, 60000);
    fputs(b.out.c_str(), stdout);
    return b.ended && b.status == 0;
}

// What may stand at a data file's path instead of the file: a hard link
// to, a link to, or a FIFO beside another file (victim).
struct PlantedFile {
    const char* name;
    std::function<int()> plant;
};
inline std::vector<PlantedFile> planted_files(const std::string& path, const std::string& victim) {
    return {
        {"hard link", [=] { return link(victim.c_str(), path.c_str()); }},
        {"link", [=] { return symlink(victim.c_str(), path.c_str()); }},
        {"fifo", [=] { return mkfifo(path.c_str(), 0644); }},
    };
}

}  // namespace spectest
