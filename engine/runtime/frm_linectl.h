// Line control: the modem-control lines (DTR, RTS) of a serial line and the
// request calls of a GPIO device.  The serial-line modem helpers and the GPIO
// request methods reach them only through this table, so that tests can
// install a recording implementation (pseudo-terminals refuse the
// modem-control calls).  linectl_system_ops() is the real one.
#pragma once

#include <stdint.h>
#include <sys/ioctl.h>
#include <termios.h>

typedef struct LINECTL_OPS {
    int (*modem_get)(int fd, int *bits);      // read the modem-line word
    int (*modem_set)(int fd, int bits);       // write the whole word
    int (*modem_bic)(int fd, int bits);       // clear these bits only
    int (*modem_bis)(int fd, int bits);       // set these bits only
    int (*gpio_request)(int fd, uint32_t request);  // request without argument
} LINECTL_OPS;

#define LINECTL_DTR TIOCM_DTR
#define LINECTL_RTS TIOCM_RTS

static inline int linectl_sys_modem_get(int fd, int *bits) { return ioctl(fd, TIOCMGET, bits); }
static inline int linectl_sys_modem_set(int fd, int bits) { return ioctl(fd, TIOCMSET, &bits); }
static inline int linectl_sys_modem_bic(int fd, int bits) { return ioctl(fd, TIOCMBIC, &bits); }
static inline int linectl_sys_modem_bis(int fd, int bits) { return ioctl(fd, TIOCMBIS, &bits); }
static inline int linectl_sys_gpio_request(int fd, uint32_t request)
{
    return ioctl(fd, (unsigned long)request);
}

static inline const LINECTL_OPS *linectl_system_ops(void)
{
    static const LINECTL_OPS ops = {
        linectl_sys_modem_get, linectl_sys_modem_set, linectl_sys_modem_bic,
        linectl_sys_modem_bis, linectl_sys_gpio_request,
    };
    return &ops;
}

// Installs another implementation; null restores the real system calls.
void FRM_SetLineControl(const LINECTL_OPS *ops);
const LINECTL_OPS *FRM_GetLineControl(void);
