// Chip link (MA): "MaRecv" reads frames from the chip line and sends them
// on the bus as from port 0; "MaSend" is bus port 0 and writes what is
// routed there to the chip line.
#pragma once
#include <cstdint>

#include "qbp_frame.h"
#include "qbp_upcalls.h"

#define MA_RX_BUFFERS 64
#define MA_VERSION_COUNTDOWN 1000
#define MA_VERSION_REQUEST 0x00000001u   // request word of every 0x0609

typedef struct MA_SUBS_DATA {
    QPOS_TASK recvTask;
    QPOS_TASK sendTask;
    uint16_t rxBuffers[MA_RX_BUFFERS][QBP_RECV_MAX_WORDS];
    uint16_t rxIndex;
    uint16_t rxDropped[QBP_RECV_MAX_WORDS];  // a frame read while every buffer is unread
    uint16_t syncMsg[4];         // the sender's own 0x0105
    int16_t running;
    int16_t errorReported;       // per receive buffer
    QBP_LINK_STATE link;         // the chip line's link state
    uint16_t versionMsg[6];      // 0x0609 request
    uint16_t versionCountdown;
    QPOS_MSG_PORT port;          // kernel port of bus port 0
    uint32_t speed;
    QPOS_COM_PORT* com;
} MA_SUBS_DATA;

extern MA_SUBS_DATA MA_subs_data;

// The chip link as the service watches it: written on the engine thread and
// read by the service worker (MA_GetLinkWatch, atomic loads). running while
// the link runs; ended once its line ended (hang-up, end of file or read
// error; said once in the application log); quiet while the chip was told to
// stop or sleep (a command 0x0705 of code 1 or 5 went to it), until a start
// command (code 4 or 12) goes or its start notice 0x0809 comes; lastRxMs the
// KRN_GetTime of the chip's last well-formed frame (of the link's start
// until the first).
typedef struct MA_LINK_WATCH {
    int32_t running;
    int32_t ended;
    int32_t quiet;
    uint32_t lastRxMs;
} MA_LINK_WATCH;

extern MA_LINK_WATCH MA_linkWatch;

void MA_GetLinkWatch(MA_LINK_WATCH* out);

int Init_Subsystem_Ma(void);
int Stop_Subsystem_Ma(void);
void MA_QbpReceiverTask(void);
void MA_QbpSenderTask(void);
