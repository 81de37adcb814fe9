// How the bus, the chip link and the platform set-up reach the engine serial
// port objects: through these calls, which go to QPOS_OpenCom ... unless a
// test installs other operations (a byte feeder, for example).
#pragma once
#include <cstdint>

#include "qbp_upcalls.h"

typedef struct QBP_COM_OPS {
    QPOS_COM_PORT* (*open)(int16_t number);
    int (*close)(QPOS_COM_PORT* port);
    int (*setSpeed)(QPOS_COM_PORT* port, uint32_t speed);
    int (*write)(QPOS_COM_PORT* port, const void* data, int16_t length, uint16_t flags);
    int (*read)(QPOS_COM_PORT* port, void* buffer, int16_t length, uint16_t flags);
    int (*setTask)(QPOS_COM_PORT* port, uint16_t kind, uint16_t signal, QPOS_TASK* task);
} QBP_COM_OPS;

// Null restores the engine serial port objects.
void QBP_SetComOps(const QBP_COM_OPS* ops);

QPOS_COM_PORT* qbp_com_open(int16_t number);
int qbp_com_close(QPOS_COM_PORT* port);
int qbp_com_set_speed(QPOS_COM_PORT* port, uint32_t speed);
int qbp_com_write(QPOS_COM_PORT* port, const void* data, int16_t length, uint16_t flags);
int qbp_com_read(QPOS_COM_PORT* port, void* buffer, int16_t length, uint16_t flags);
int qbp_com_set_task(QPOS_COM_PORT* port, uint16_t kind, uint16_t signal, QPOS_TASK* task);
