// Stand-in of "/dev/vph_wifi0" for the test build of vornspecd: the polling
// module's own character-device code on the kernel and driver stand-ins,
// radio "wifi0" as a multipoint access point with one station whose 10 MHz
// summary comes from a file (first 6 bytes the station address).
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "fakecrv/fakecrv.h"
#include "kshim/kshim.h"
#include "scand_dev.h"
#include "scandrv.h"
#include "vph_ioctl.h"
#include "vph_rec.h"

extern "C" int init_module(void);
extern "C" int vorn_poll_host_width_slot(uint32_t width_class);

namespace {

char dev_path[600];
char summary_path[600];
// Slot i backs descriptor 1000 + i, so the descriptors handed out run from 1000 to 1015.
kshim_file* open_files[16];

int dev_open(const char* path) {
    if (strcmp(dev_path, path) != 0) {
        errno = ENOENT;
        return -1;
    }
    int err = 0;
    kshim_file* f = kshim_chrdev_open(VPH_CHAR_MAJOR, 0, &err);
    if (!f) {
        errno = err < 0 ? -err : ENODEV;
        return -1;
    }
    for (int i = 0; i < 16; i++)
        if (!open_files[i]) {
            open_files[i] = f;
            return 1000 + i;
        }
    // With all 16 slots taken nothing would keep track of f, so it is released before EMFILE is
    // reported.
    kshim_chrdev_release(f);
    errno = EMFILE;
    return -1;
}

// Gives null for a number outside the range and for a slot that is free, which the callers treat
// as a bad descriptor.
kshim_file* file_of(int fd) {
    int i = fd - 1000;
    return i >= 0 && i < 16 ? open_files[i] : nullptr;
}

int dev_ioctl(int fd, unsigned long cmd, void* arg) {
    kshim_file* f = file_of(fd);
    if (!f) {
        errno = EBADF;
        return -1;
    }
    int32_t r = kshim_chrdev_ioctl(f, (uint32_t)cmd, (uintptr_t)arg);
    // Kernel-style results become the user-space form: -22 turns into a return of -1 with errno
    // 22.
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return r;
}

int dev_close(int fd) {
    kshim_file* f = file_of(fd);
    if (!f)
        return -1;
    kshim_chrdev_release(f);
    open_files[fd - 1000] = nullptr;
    return 0;
}

void setup_module(void) {
    static const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
    fakecrv_reset();
    kshim_reset();
    kshim_set_nodename("scand-test");
    if (init_module() != 0)
        return;
    kshim_sysctl_write("dev/vph/addradio", "wifi0 0 0 0");
    struct ieee80211com* ic = fakecrv_dev_create("wifi0", mac, 0);
    int rc = 0;
    fakecrv_vap_create(ic, ROLE_AP, mac, &rc);
    poll_host_data* d = (poll_host_data*)fakecrv_ic_poll_data(ic);
    if (!d)
        return;
    uint8_t buf[6 + VPH_SPEC_DATA_MAX];
    FILE* sf = fopen(summary_path, "rb");
    if (!sf)
        return;
    long n = (long)fread(buf, 1, sizeof buf, sf);
    fclose(sf);
    // The first 6 bytes are the station address, so a shorter file cannot describe a station.
    if (n < 6)
        return;
    poll_sta* s = vorn_poll_host_create_sta(d, buf);
    if (!s || !s->summary)
        return;
    vorn_poll_host_sta_add(vph_sta_buckets(d), &d->sta_list, &s->h);
    d->sta_count++;
    int k = vorn_poll_host_width_slot(10);
    if (k < 0)
        return;
    summary_slot& slot = s->summary->slot[k];
    // fread was capped at the size of buf, so n - 6 is at most VPH_SPEC_DATA_MAX. A 106-byte file
    // gives a length of 100.
    slot.length = (uint16_t)(n - 6);
    memcpy(slot.data, buf + 6, (size_t)(n - 6));
    slot.seq = 1;
    slot.stamp = (uint32_t)kshim_jiffies();
}

}  // namespace

// Both paths are copied before setup_module runs, because it reads summary_path; dev_path is
// compared later in dev_open.
void scandrv_dev_install(const char* path, const char* summary, struct scand_dev_ops* ops) {
    snprintf(dev_path, sizeof dev_path, "%s", path);
    snprintf(summary_path, sizeof summary_path, "%s", summary);
    ops->open = dev_open;
    ops->ioctl = dev_ioctl;
    ops->close = dev_close;
    setup_module();
}
