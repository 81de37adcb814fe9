// Client of the polling module's character device "/dev/vph_%s".
#include "scand.h"
#include "regfile.h"
#include "rootpath.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Only a character device is opened, and never waiting (a serial line's
// open waits for its carrier): anything else at the path is not opened.
static int real_open(const char* path) { return open_char_device(path, O_RDWR); }
static int real_ioctl(int fd, unsigned long cmd, void* arg) { return ioctl(fd, cmd, arg); }
static int real_close(int fd) { return close(fd); }
// Device calls go through this table, so tests can put a fake device in place.
struct scand_dev_ops scand_dev = {real_open, real_ioctl, real_close};

int vph_open(const char* radio, int* fd) {
    char fixed[64], path[600];
    snprintf(fixed, sizeof fixed, "/dev/vph_%s", radio);
    if (!vorn_root_path(fixed, path, sizeof path))
        return -2;
    int f = scand_dev.open(path);
    if (f < 0)
        return -2;
    *fd = f;
    return 0;
}

int vph_close(int fd) {
    scand_dev.close(fd);
    return 0;
}

// Takes the error number with either sign, so callers compare with plain E constants.
static int err_abs(void) { return errno < 0 ? -errno : errno; }

int vph_get_status(int fd, struct vph_status* st) {
    memset(st, 0, sizeof *st);
    return scand_dev.ioctl(fd, KU_COMM_GET_INFO, st) == 0 ? 0 : -3;
}

// Asks twice: first for the size, then for the list. On success the caller owns the malloc'ed list
// and must free it; on failure it stays null.
int vph_get_sta_list(int fd, uint8_t** list) {
    *list = nullptr;
    // Zero tells the device there is no room for addresses. With three stations it fails with
    // E2BIG and leaves 3 here, which sizes the second request.
    uint8_t probe = 0;
    int r = scand_dev.ioctl(fd, KU_COMM_GET_STALIST, &probe);
    if (r == 0) {
        // A 1-byte list holds no address: a count there is refused.
        if (probe != 0)
            return -3;
        uint8_t* l = (uint8_t*)malloc(1);
        if (!l)
            return -3;
        l[0] = probe;
        *list = l;
        return 0;
    }
    if (r < 0 && err_abs() == E2BIG) {
        uint8_t count = probe;
        uint8_t* l = (uint8_t*)calloc(1, VPH_STA_LIST_BYTES(count));
        if (!l)
            return -3;
        l[0] = count;
        // Stations may have joined since the first call. A count above the allocated one would
        // send readers past the end of the list, so it is refused.
        if (scand_dev.ioctl(fd, KU_COMM_GET_STALIST, l) == 0 && l[0] <= count) {
            *list = l;
            return 0;
        }
        free(l);
    }
    return -3;
}

int vph_get_sta_info(int fd, struct vph_sta_info* info) {
    return scand_dev.ioctl(fd, KU_COMM_GET_STAINFO, info) == 0 ? 0 : -2;
}

// Keeps two failures apart for callers: -1 when the device reports E2BIG, -2 when it has no such
// entry, -3 for anything else.
static int summary_call(int fd, unsigned long cmd, struct vph_spectral_summary* s) {
    int r = scand_dev.ioctl(fd, cmd, s);
    if (r == 0)
        return 0;
    if (r < 0) {
        int e = err_abs();
        if (e == E2BIG)
            return -1;
        if (e == ENOENT)
            return -2;
    }
    return -3;
}

int vph_get_sta_spectral(int fd, struct vph_spectral_summary* s) {
    return summary_call(fd, KU_COMM_GET_STA_SPEC_DATA, s);
}

int vph_put_local_stats(int fd, struct vph_spectral_summary* s) {
    return summary_call(fd, KU_COMM_SET_STA_SPEC_DATA, s);
}

// Opens the device for a single read and closes it whether or not the read worked. Returns -1 if
// it can't be opened, -3 if the read fails.
int read_vph_status(struct vph_status* st) {
    int fd;
    if (vph_open("wifi0", &fd) != 0)
        return -1;
    int r = vph_get_status(fd, st);
    vph_close(fd);
    return r;
}

// Approximates adding two powers given in dB: the stronger value plus a correction that shrinks
// with the difference. Equal inputs 40 and 40 give 43, 43 and 41 give 45, and from a difference of
// 10 the weaker one adds nothing.
uint8_t combine_chain_rssi(uint8_t a, uint8_t b) {
    int m = a > b ? a : b;
    int d = a > b ? a - b : b - a;
    int add = d >= 10 ? 0 : d >= 4 ? 1 : d >= 2 ? 2 : 3;
    return (uint8_t)((m + add) & 0xFF);
}
