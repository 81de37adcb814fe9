// Serial port calls of the bus modules.
#include "qbp_comops.h"

namespace {
// Sends the serial calls of the bus modules through one shared table, g_ops, which starts at the
// engine's own functions and which QBP_SetComOps can exchange.
const QBP_COM_OPS kReal = {QPOS_OpenCom, QPOS_CloseCom, QPOS_SetComSpeed,
                           QPOS_WriteCom, QPOS_ReadCom, QPOS_UART_settask};
const QBP_COM_OPS* g_ops = &kReal;
}  // namespace

// Keeps the pointer and not a copy, so the table has to outlive its use. The wrappers call its
// members untested, so all of them must be set.
void QBP_SetComOps(const QBP_COM_OPS* ops) { g_ops = ops ? ops : &kReal; }

QPOS_COM_PORT* qbp_com_open(int16_t number) { return g_ops->open(number); }
int qbp_com_close(QPOS_COM_PORT* port) { return g_ops->close(port); }
int qbp_com_set_speed(QPOS_COM_PORT* port, uint32_t speed) { return g_ops->setSpeed(port, speed); }
int qbp_com_write(QPOS_COM_PORT* port, const void* data, int16_t length, uint16_t flags) {
    return g_ops->write(port, data, length, flags);
}
int qbp_com_read(QPOS_COM_PORT* port, void* buffer, int16_t length, uint16_t flags) {
    return g_ops->read(port, buffer, length, flags);
}
int qbp_com_set_task(QPOS_COM_PORT* port, uint16_t kind, uint16_t signal, QPOS_TASK* task) {
    return g_ops->setTask(port, kind, signal, task);
}
