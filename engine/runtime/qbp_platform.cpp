// Platform set-up and UART roles.
#include "qbp_platform.h"

#include "krn_trace.h"
#include "krn_upcalls.h"
#include "qbp_bus.h"
#include "qbp_comops.h"

// Zeroes the start values, lets the user hook fill them, and derives from one entry which serial
// port serves the chip link and which the host. Ports are opened on first request and cached by
// serial port number, so _QPOS_Init has to run before opens that should follow the chosen roles.
uint16_t QPOS_init_values[QPOS_INIT_VALUES];
uint16_t g_enUartNumForMA = 1;
uint16_t g_enUartNumForCOM = 0;
QPOS_COM_PORT* g_arrUartPort[2];
uint32_t g_nMaUartSpeed = 115200;
uint32_t g_nComUartSpeed = 115200;

int _QPOS_Init(void) {
    QBP_InitQbpLibrary();
    for (auto& v : QPOS_init_values) v = 0;
    USER_SDK_QPOS_init(QPOS_init_values);
    // Both branches assign both roles, since an earlier initialisation may have left them swapped.
    if (QPOS_init_values[QPOS_INIT_SWAP_UARTS] == 1) {
        g_enUartNumForMA = 0;
        g_enUartNumForCOM = 1;
    } else {
        g_enUartNumForMA = 1;
        g_enUartNumForCOM = 0;
    }
    // The serial port objects are reset with the kernel.
    g_arrUartPort[0] = g_arrUartPort[1] = nullptr;
    return 0;
}

QPOS_COM_PORT* KAVEX_OpenSubsComPort(uint16_t subsId) {
    uint16_t num;
    uint32_t speed;
    if (subsId == 1) {
        num = g_enUartNumForCOM;
        speed = g_nComUartSpeed;
    } else if (subsId == 0 || subsId == 20) {
        num = g_enUartNumForMA;
        speed = g_nMaUartSpeed;
    } else {
        return nullptr;
    }
    if (num > 1)
        return nullptr;
    if (!g_arrUartPort[num]) {
        // A failed open stores null, so the next call tries again. The speed is applied only here;
        // changing the speed variable does not affect a port already open.
        QPOS_COM_PORT* p = qbp_com_open((int16_t)num);
        g_arrUartPort[num] = p;
        if (p && qbp_com_set_speed(p, speed) == 0 && (Trace_LogLevel & TRACE_CHIP_LINK))
            QPOS_DbgMsgF("UART: Com port %d was opened for SubsID = %d", (int)num, (int)subsId);
    }
    return g_arrUartPort[num];
}

void KAVEX_CloseSubsComPort(uint16_t subsId) {
    uint16_t num;
    if (subsId == 0)
        num = g_enUartNumForMA;
    else if (subsId == 1)
        num = g_enUartNumForCOM;
    else
        return;
    if (num > 1 || !g_arrUartPort[num])
        return;
    qbp_com_close(g_arrUartPort[num]);
    g_arrUartPort[num] = nullptr;
}

uint16_t GW_GetGpioMap(uint16_t index) {
    return index < QPOS_INIT_VALUES ? QPOS_init_values[index] : 0;
}

// Returns value even when index is out of range and nothing is stored.
uint16_t GW_SetGpioMap(uint16_t index, uint16_t value) {
    if (index < QPOS_INIT_VALUES)
        QPOS_init_values[index] = value;
    return value;
}
