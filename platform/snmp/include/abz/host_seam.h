/* Optional calls an agent build may provide to stand in for the host: a
 * plug-in uses them when present (weak references) and the C library's
 * socket, ioctl and time otherwise. The test agent provides them. */
#ifndef ABZ_HOST_SEAM_H
#define ABZ_HOST_SEAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int snmp_seam_socket(int family, int type, int protocol);
int snmp_seam_ioctl(int fd, unsigned long request, void *arg);
int64_t snmp_seam_time(void);

#ifdef __cplusplus
}
#endif

#endif
