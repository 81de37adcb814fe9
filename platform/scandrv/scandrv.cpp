// Stand-ins of the spectral daemon's platform for its test build:
// - the driver's diag ioctl keeps the configuration, answers the channel
//   width (SCANDRV_CHAN_WIDTH, default 0) and DFS sync, and logs every
//   configuration, start and stop to "<VORN_ROOT>/scandrv.log";
// - samples on a netlink protocol user space can reach (SCANDRV_NL_PROTO,
//   default 2), accepted only from the port id SCANDRV_SAMPLE_PORT;
// - "/dev/vph_wifi0" served by scandrv_dev.cpp.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "rootpath.h"
#include "scand.h"
#include "scand_intern.h"
#include "scandrv.h"

namespace {

std::string rooted(const char* fixed) {
    char buf[600];
    return vorn_root_path(fixed, buf, sizeof buf) ? buf : "";
}

uint8_t drv_config[SCAND_CONFIG_BYTES];

// Each line goes out in one write on an O_APPEND descriptor, so it lands at the current end of the
// log. O_NOFOLLOW refuses a symbolic link as the log file. Failures are dropped, so logging cannot
// change an ioctl's result.
void drv_log(const std::string& line) {
    int fd = open(rooted("/scandrv.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t r = write(fd, l.data(), l.size());
    (void)r;
    close(fd);
}

// memcpy allows reads at unaligned offsets; values are in host byte order.
uint16_t g16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
uint32_t g32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }

// Follows the ioctl convention: 0 on success, -1 with errno on failure. The interface named in the
// request must exist on the host, or the call ends with ENODEV.
int drv_ioctl(int fd, void* arg) {
    (void)fd;
    struct ifreq* ifr = (struct ifreq*)arg;
    if (!if_nametoindex(ifr->ifr_name)) {
        errno = ENODEV;
        return -1;
    }
    diag_request* d = (diag_request*)ifr->ifr_data;
    uint32_t v = 0;
    switch (d->id) {
    case 0x403A: {
        if (d->in_size != SCAND_CONFIG_BYTES || !d->in_data) {
            errno = EINVAL;
            return -1;
        }
        memcpy(drv_config, d->in_data, sizeof drv_config);
        const uint8_t* c = drv_config;
        std::string l = "config pid=" + std::to_string(g32(c + 60)) + " period=" + std::to_string(g16(c + 2)) +
                        " fft=" + std::to_string(g16(c + 12)) + " flag5=" + std::to_string(g16(c + 10)) +
                        " auto=" + std::to_string(g16(c + 64)) + " skip=" + std::to_string(c[66]) +
                        " frames=" + std::to_string(c[67]) + " list=";
        // The list holds up to 256 16-bit entries from offset 68 and ends early at a zero: 36, 40,
        // 0 is logged as "list=36,40". A full list reaches byte 579, so the configuration must be
        // at least 580 bytes long.
        for (int i = 0; i < 256 && g16(c + 68 + 2 * i); i++)
            l += (i ? "," : "") + std::to_string(g16(c + 68 + 2 * i));
        drv_log(l);
        return 0;
    }
    // Before the first configuration arrives this hands back zeros, because drv_config has static
    // storage.
    case 0x803B:
        if (d->out_data && d->out_size >= SCAND_CONFIG_BYTES)
            memcpy(d->out_data, drv_config, SCAND_CONFIG_BYTES);
        return 0;
    case 0x8047: drv_log("start"); v = 1; break;
    case 0x8048: drv_log("stop"); v = 1; break;
    case 0x8049: v = 1; break;
    case 0x804B: {
        // Read on each request, so a changed environment variable takes effect at the next one.
        const char* w = getenv("SCANDRV_CHAN_WIDTH");
        v = w ? (uint32_t)atoi(w) : 0;
        break;
    }
    default:
        errno = EINVAL;
        return -1;
    }
    // Cases that leave the switch with break answer here with a 4-byte v; the configuration cases
    // have already returned.
    if (d->out_data && d->out_size >= 4)
        memcpy(d->out_data, &v, 4);
    return 0;
}

}  // namespace

// Must run before the daemon uses its netlink settings, diag hook or device operations, since all
// of them are set here.
void scand_platform_init(void) {
    const char* p = getenv("SCANDRV_NL_PROTO");
    scand_nl_proto = p ? atoi(p) : 2;
    const char* port = getenv("SCANDRV_SAMPLE_PORT");
    scand_nl_kernel_port = port ? (uint32_t)strtoul(port, nullptr, 10) : 0;
    scand_diag_ioctl = drv_ioctl;
    scandrv_dev_install(rooted("/dev/vph_wifi0").c_str(), rooted("/scandrv_summary.bin").c_str(), &scand_dev);
}
