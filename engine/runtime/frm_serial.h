// Serial lines of the Linux layer.
//
// 1. Comm ports (KRN_COMM_PORT) of the engine serial port objects: a serial
//    device, or the chip line lent by the boot step, in raw non-blocking mode
//    with a reader and a writer thread.  Engine tasks hand them read and write
//    requests; what cannot be done at once is finished by the helper threads,
//    which end a request by setting its bits in the kernel signal word.
// 2. Raw line helpers (FRM_Uart*) that the service uses to reset, detect and
//    boot the chip before the engine starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "krn_event.h"

#define KRN_COMM_PORTS 3
#define KRN_COMM_NAME_SIZE 4096

typedef struct KRN_COMM_REQUEST {
    int32_t remaining;        // bytes still to move (read: room left)
    uint8_t *buffer;          // next byte to move
    uint32_t signalBits;      // kernel signal-word bits set when the request ends
    int32_t transferred;
    int32_t status;           // -1 pending, stopped or failed; 0 complete
} KRN_COMM_REQUEST;

typedef struct KRN_COMM_PORT {
    int32_t fd;                           // 0: not open
    int32_t id;                           // 0..2
    int32_t speed;                        // bit/s; 0: no immediate transfers
    KRN_COMM_REQUEST *writeRequest;       // pending write
    pthread_t *writeThread;               // null: none
    KRN_EVENT sendEvent;                  // "Send%d"
    KRN_COMM_REQUEST *readRequest;        // pending read
    pthread_t *readThread;
    KRN_EVENT recvEvent;                  // "Recvd%d"
    std::atomic<int32_t> stop;
    int32_t lent;                         // descriptor came from the boot step
    std::atomic<int32_t> nullPort;        // discards output, never delivers input
    // Hand-over of pending requests between the engine thread and helpers.
    pthread_mutex_t lock;
    int32_t isTerminal;                   // decided at open
    int32_t writerGone;
    int32_t readerGone;
    std::atomic<int32_t> lost;            // the device went away (a null port since)
} KRN_COMM_PORT;

// Module settings (set by the service before the engine opens its ports).
extern int l_hUART1;
extern char l_tszUART1[KRN_COMM_NAME_SIZE];
extern char l_tszUART2[KRN_COMM_NAME_SIZE];
extern int l_bEnableFlowCtrl;
extern int l_bAsyncWrite;

int KRN_OpenComm(KRN_COMM_PORT *port, int32_t id, int32_t speed);
int KRN_CloseComm(KRN_COMM_PORT *port);
int KRN_SetCommSpeed(KRN_COMM_PORT *port, int32_t speed);
int KRN_WriteComm(KRN_COMM_PORT *port, KRN_COMM_REQUEST *req);
int KRN_ReadComm(KRN_COMM_PORT *port, KRN_COMM_REQUEST *req);
// 1 while the request is handed to the port's helper threads (not yet ended).
int KRN_CommPending(KRN_COMM_PORT *port, const KRN_COMM_REQUEST *req);
// 1 once the port lost its device (hang-up, end of file or read error EIO).
int KRN_CommLost(const KRN_COMM_PORT *port);
void KRN_SetGmlPortHandle(int fd);
void KRN_SetGmlPortName(const char *name);
void KRN_SetNmeaPortName(const char *name);
void KRN_SetGmlToHostFlowCtrl(int flag);
void KRN_SetWriteMode(int async);

// Line rate for a requested speed (rounded up; above 115200: 230400).
int32_t KrnSpeedToLineRate(int32_t speed);

// Raw line helpers (descriptor 0: none).
int FRM_UartOpen(int *outFd, const char *name, uint32_t timeoutMs);
int FRM_UartClose(int fd);
int FRM_UartChangeSpeed(int fd, uint32_t speed);
int16_t FRM_UartRecv(int fd, void *buffer, uint32_t size);
int16_t FRM_UartSend(int fd, const void *data, uint32_t length);
int16_t FRM_UartDrain(int fd);
int16_t FRM_UartFlush(int fd);
int FRM_UartClrDTR(int fd);
int FRM_UartSetDTR(int fd);
int FRM_UartClrRTS(int fd);
int FRM_UartSetRTS(int fd);
int FRM_UartClrDTRFB(int fd);
int FRM_UartSetDTRFB(int fd);
int FRM_UartClrRTSFB(int fd);
int FRM_UartSetRTSFB(int fd);

// VMIN and VTIME that FRM_UartOpen sets for a read time-out in ms.
void FRM_UartReadTimeouts(uint32_t timeoutMs, uint8_t *vmin, uint8_t *vtime);
