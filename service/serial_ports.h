// Engine serial port objects: 0 the host port (NMEA), 1 the chip line,
// 2 spare.  A task opens an object by number and reads and writes whole byte
// counts, blocking only itself.  In line mode an object drives a comm port of
// the Linux layer; object 0 falls back to service mode when its device cannot
// be opened: output then goes to the service's client ports, input comes from
// a 4096-byte inject ring that the service fills, then from the clients.
#pragma once

#include <cstdint>

#include "frm_serial.h"
#include "frm_util.h"
#include "qbp_upcalls.h"
#include "qpos_kernel.h"

#define QPOS_COM_PORTS 3
#define QPOS_COM_BUFFER 4096
#define QPOS_COM_SWAP 0x0001          // flag: exchange the bytes of every 16-bit pair
#define QPOS_COM_GAP  0x0002          // flag: give up when no byte comes for QPOS_COM_GAP_MS
#define QPOS_COM_GAP_MS 1000
#define QPOS_COM_TIMEOUT (-2)         // QPOS_ReadCom result: the input stopped (QPOS_COM_GAP)

#define QPOS_COM_MODE_SERVICE 0x1u
#define QPOS_COM_MODE_LINE    0x2u

#define QPOS_COM_TX_BIT(n) (0x10000u << (2 * (n)))   // write request ended
#define QPOS_COM_RX_BIT(n) (0x20000u << (2 * (n)))   // read request ended or input

typedef struct QPOS_UART_REG {
    QPOS_TASK *task;
    uint16_t signal;
} QPOS_UART_REG;

typedef struct QPOS_COM_PORT {
    int16_t id;
    QPOS_UART_REG reg[3];             // kinds 0, 1 and 6 of QPOS_UART_settask
    KRN_COMM_PORT comm;
    KRN_COMM_REQUEST writeRequest;
    QPOS_FCB *writingTask;
    uint32_t txBit;
    KRN_COMM_REQUEST readRequest;     // service mode: signal bits set while a task waits
    QPOS_FCB *readingTask;
    uint32_t rxBit;
    uint32_t mode;
    int32_t openCount;
    uint8_t swap[QPOS_COM_BUFFER];
    FRM_MUTEX mutex;                  // service mode: ring, read request bits, reading task
    uint8_t ring[QPOS_COM_BUFFER];
    int32_t ringRead;
    int32_t ringWrite;
} QPOS_COM_PORT;

extern QPOS_COM_PORT serialPorts[QPOS_COM_PORTS];

// Engine side (engine thread): QPOS_OpenCom, QPOS_CloseCom, QPOS_SetComSpeed,
// QPOS_WriteCom, QPOS_ReadCom and QPOS_UART_settask are declared in
// qbp_upcalls.h, InitializeSerialPorts and ServiceSerialPorts in
// krn_upcalls.h.  QPOS_WriteCom takes 1..4096 bytes (an even length with
// QPOS_COM_SWAP); for an odd length QPOS_ReadCom's buffer must hold
// length + 1 bytes (a 0 is stored after the data).  With QPOS_COM_GAP a
// service mode read that waits QPOS_COM_GAP_MS (engine clock) without a new
// byte returns QPOS_COM_TIMEOUT; the bytes it took are dropped.  Such a read
// takes client input only from the client that gave the last byte (a frame's
// rest), other clients' input waits for the next read without the flag.

// Service side (any service thread).
int KSF_SysSendNMEA(const char *text);
int KSF_SysNotifyRxChar(void);
typedef void (*KSF_SYS_CALLBACK)(void);
int KSF_SysRegisterCallback(KSF_SYS_CALLBACK callback);
int KSF_SysUnregisterCallback(void);

// ---- Calls into the service ---------------------------------------------------
// Defined by the service (client port I/O and the engine host record); each
// takes the service lock, which comes before object 0's mutex, so they are
// always called with that mutex released.
//
// Writes to every client port: 1 when every port took the whole length (also
// when there is none), 0 otherwise; count: the most one port took.
int KSF_SvcSerWrite(const void *data, int32_t length, int32_t *count);
// Reads client input: 1 (0 when the service is not initialised); count: the
// bytes read.  With hold, only from the client port that gave the last byte
// (from the first one that gives any when none did).
int KSF_SvcSerRead(void *buffer, int32_t size, int32_t *count, int hold);
// Discards what the client ports hold: 1 (0 when not initialised).
int KSF_SvcSerPurgeQueue(void);
// 1 when the engine host record holds a booted chip line or the chip's
// device name, 0 when neither.
int KSF_SysChipLineHeld(void);
