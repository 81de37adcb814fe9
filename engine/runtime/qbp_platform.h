// Platform set-up: the bus at every kernel initialisation, the UART roles
// (which engine serial port serves the chip link and which the host port)
// and the serial port object of each subsystem.
#pragma once
#include <cstdint>

#include "qbp_upcalls.h"

#define QPOS_INIT_VALUES 20
#define QPOS_INIT_SWAP_UARTS 19   // value 1 exchanges the UART roles

extern uint16_t QPOS_init_values[QPOS_INIT_VALUES];
extern uint16_t g_enUartNumForMA;    // chip link's serial port (1, or 0 swapped)
extern uint16_t g_enUartNumForCOM;   // host port's serial port (0, or 1 swapped)
extern QPOS_COM_PORT* g_arrUartPort[2];
extern uint32_t g_nMaUartSpeed;
extern uint32_t g_nComUartSpeed;

int _QPOS_Init(void);
// Subsystem id = bus port: 0 or 20 the chip link, 1 the host port.
QPOS_COM_PORT* KAVEX_OpenSubsComPort(uint16_t subsId);
void KAVEX_CloseSubsComPort(uint16_t subsId);
uint16_t GW_GetGpioMap(uint16_t index);
uint16_t GW_SetGpioMap(uint16_t index, uint16_t value);
