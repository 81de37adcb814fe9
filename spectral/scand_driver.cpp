// The driver's spectral scan: diag requests through the device-private
// ioctl and the 580-byte configuration.
#include "scand.h"
#include "scand_intern.h"

#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stddef.h>

#if UINTPTR_MAX == 0xffffffffu
// Requests to the radio driver share one private ioctl: each wrapper picks a command id and an
// input or output buffer, and diag() fills the request kept in the context and passes it on over
// the netlink socket. That is why set_diag_ifname() and an open nl_fd must come first.
// configure_and_start_scan() strings the wrappers together: it reads the current configuration,
// edits fields of its own byte buffer by parameter id, writes the buffer back and starts the scan.
static_assert(offsetof(diag_request, in_data) == 20 && offsetof(diag_request, out_data) == 24 &&
                  offsetof(diag_request, out_size) == 28 && sizeof(diag_request) == 32,
              "diag request layout of the 32-bit target");
#endif

#ifndef SIOCDEVPRIVATE
#define SIOCDEVPRIVATE 0x89F0
#endif

static int real_diag_ioctl(int fd, void* ifr) { return ioctl(fd, SIOCDEVPRIVATE + 5, ifr); }
// The default uses 0x89F0 + 5 = 0x89F5. diag() reaches it through this pointer alone, so a
// function put here takes over the requests.
int (*scand_diag_ioctl)(int fd, void* ifreq) = real_diag_ioctl;

enum {
    SPECTRAL_SET_CONFIG = 0x403A,
    SPECTRAL_GET_CONFIG = 0x803B,
    SPECTRAL_START_SCAN = 0x8047,
    SPECTRAL_STOP_SCAN = 0x8048,
    SPECTRAL_GET_DFS_SYNC = 0x8049,
    SPECTRAL_GET_CHAN_WIDTH = 0x804B,
};

int set_diag_ifname(struct spectral_context* c) {
    // A name is never cut: the driver would take it for another interface.
    size_t n = strlen(c->radio_name);
    // A name that just fills the field is refused as well, since its terminator would not fit.
    if (n == 0 || n >= sizeof c->diag.name)
        return -22;
    memset(c->diag.name, 0, sizeof c->diag.name);
    memcpy(c->diag.name, c->radio_name, n);
    return 1;
}

static int diag(struct spectral_context* c, uint16_t id, void* in, uint16_t in_size, void* out,
                uint32_t out_size) {
    c->diag.id = id;
    c->diag.in_data = in;
    c->diag.in_size = in_size;
    c->diag.out_data = out;
    c->diag.out_size = out_size;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, c->diag.name, sizeof ifr.ifr_name < sizeof c->diag.name ? sizeof ifr.ifr_name
                                                                                    : sizeof c->diag.name);
    ifr.ifr_name[sizeof ifr.ifr_name - 1] = '\0';
    ifr.ifr_data = (char*)&c->diag;
    return scand_diag_ioctl(c->nl_fd, &ifr);
}

// preset is the answer when the call succeeds but the driver writes nothing, fail the answer when
// the call fails. The width uses 255 for failure because 0 is a valid width.
static uint32_t u32_request(struct spectral_context* c, uint16_t id, uint32_t preset, uint32_t fail) {
    uint32_t v = preset;
    if (diag(c, id, nullptr, 0, &v, sizeof v) < 0) {
        perror("ioctl fail");
        return fail;
    }
    return v;
}

uint32_t spectral_start_scan(struct spectral_context* c) { return u32_request(c, SPECTRAL_START_SCAN, 1, 0); }
uint32_t spectral_stop_scan(struct spectral_context* c) { return u32_request(c, SPECTRAL_STOP_SCAN, 1, 0); }
uint32_t spectral_get_chan_width(struct spectral_context* c) {
    return u32_request(c, SPECTRAL_GET_CHAN_WIDTH, 0, 255);
}

int spectral_get_dfs_sync(struct spectral_context* c, int* flag) {
    uint32_t v = 0;
    if (diag(c, SPECTRAL_GET_DFS_SYNC, nullptr, 0, &v, sizeof v) < 0) {
        perror("ioctl fail");
        return 0;
    }
    // Only the low byte counts: 0x100 reads as clear, 0x101 as set.
    if (flag)
        *flag = (v & 0xFF) != 0;
    return 1;
}

int spectral_set_config(struct spectral_context* c, uint8_t* config) {
    return diag(c, SPECTRAL_SET_CONFIG, config, SCAND_CONFIG_BYTES, nullptr, 0) < 0 ? 0 : 1;
}

void spectral_get_config(struct spectral_context* c, uint8_t* config) {
    uint8_t tmp[SCAND_CONFIG_BYTES];
    // The driver writes into a copy, so a failed call leaves the caller's bytes as they were.
    memcpy(tmp, config, sizeof tmp);
    if (diag(c, SPECTRAL_GET_CONFIG, nullptr, 0, tmp, sizeof tmp) >= 0)
        memcpy(config, tmp, sizeof tmp);
}

static void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
static void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

int spectral_config_set_param(uint8_t* cfg, int id, int value, const int* list) {
    // Byte offset by parameter id: id 6 lies at 12, id 24 at 64. Ids 0 and 21 to 23 are turned
    // away first and 25 to 28 have their own cases, so neither a -1 nor the zero-filled tail is
    // used as an offset.
    static const int16_t u16_off[29] = {
        -1, 0, 2, 4, 6, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, -1, -1, -1, 64};
    static const uint8_t is_flag[29] = {0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1};
    if (id <= 0 || id >= 29 || (id >= 21 && id <= 23))
        return 0;
    switch (id) {
    case 25: cfg[67] = (uint8_t)value; return 1;
    case 26: cfg[66] = (uint8_t)value; return 1;
    case 27: {
        if (!list)
            return 1;
        // 255 entries end at 68 + 510 = 578, and the closing zero takes bytes 578 and 579, the
        // last of the 580. A larger count would write past the buffer.
        int count = value < 0 ? 0 : (value > 255 ? 255 : value);
        for (int i = 0; i < count; i++)
            put16(cfg + 68 + 2 * i, (uint16_t)list[i]);
        put16(cfg + 68 + 2 * count, 0);
        return 1;
    }
    case 28: put32(cfg + 60, (uint32_t)value); return 1;
    default:
        put16(cfg + u16_off[id], is_flag[id] ? (value != 0) : (uint16_t)value);
        return 1;
    }
}

int spectral_config_set_value(uint8_t* cfg, int id, int value) {
    return spectral_config_set_param(cfg, id, value, nullptr);
}

void configure_and_start_scan(void) {
    struct spectral_context* c = &scand_ctx;
    uint8_t cfg[SCAND_CONFIG_BYTES];
    memset(cfg, 0, sizeof cfg);
    spectral_get_config(c, cfg);
    // Codes 0, 1 and 2 give 7, 8 and 9. Any other, the 255 of a failed request included, returns
    // with the driver's configuration unchanged and no scan started.
    uint32_t w = spectral_get_chan_width(c);
    int fft;
    if (w == 0)
        fft = 7;
    else if (w == 1)
        fft = 8;
    else if (w == 2)
        fft = 9;
    else {
        puts("Invalid channel width");
        return;
    }
    spectral_config_set_value(cfg, 6, fft);
    // The same number that init_nl_sockinfo() binds the netlink socket to.
    spectral_config_set_value(cfg, 28, (int)getpid());
    spectral_config_set_value(cfg, 2, c->ss_period_opt);
    spectral_config_set_value(cfg, 5, 1);
    spectral_config_set_value(cfg, 24, 1);
    spectral_config_set_value(cfg, 26, c->skip_frames_opt);
    spectral_config_set_value(cfg, 25, c->auto_frames_opt);
    int list[255];
    int n = c->scan_count > 255 ? 255 : c->scan_count;
    for (int i = 0; i < n; i++)
        list[i] = c->scan_list[i];
    spectral_config_set_param(cfg, 27, n, list);
    spectral_set_config(c, cfg);
    spectral_start_scan(c);
}
