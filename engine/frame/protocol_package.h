// Protocol packages of the host port: the package record, the package list,
// the protocol ids and the host-port subsystem "COM" that runs them.
//
// The record KAVEX_PROTOCOL_PACKAGE itself, PROTOCOL_add and
// PROTOCOL_get_first_octet are declared with the bus (qbp_upcalls.h), which
// was the first package's home; this header adds what the host-port layer
// offers the packages besides.
#pragma once
#include <cstdint>

#include "qbp_upcalls.h"
#include "qpos_list.h"

// Protocol ids (high byte of a port's protocol word).
enum {
    PROTOCOL_ID_NMEA = 0,
    PROTOCOL_ID_QBP = 1,
    PROTOCOL_ID_AGPS_3GPP = 4,
    PROTOCOL_ID_FCT = 9
};

#define PROTOCOL_CONTEXT_SLOTS 10        // one per protocol id
// Input area of each package (slot) of a port: 3624 bytes would do for the
// assistance package with a ring of 42 subframes; its ring of 48 (a full
// navigation model of 16 satellites) needs 3936.
#define COM_INPUT_AREA_BYTES 3936
#define COM_OUTPUT_AREA_BYTES 104
#define COM_MAX_HOSTED_PORTS 6           // bus ports 1, 20, 21, 22, 23, 24

// The package list, head to tail in activation order.
extern LIST_HEADER kavex_protocols;

void PROTOCOL_create_list(void);
// Empties the list (every engine start, before the packages are activated).
void PROTOCOL_reset_list(void);
// First package whose key equals word | word >> 8 | word << 8 (16 bits).
KAVEX_PROTOCOL_PACKAGE* PROTOCOL_get(uint16_t word);
// Sends the switch completion (0x020B, section 0, operation 0x8000, word 5 =
// value) from the given bus port.
void PROTOCOL_complete_switch(uint16_t busPort, uint16_t value);

// ------------------------------------------------ host-port subsystem
enum { COM_STATE_NONE = 0, COM_STATE_REQUESTED = 1, COM_STATE_CONFIGURED = 2 };

#define COM_REG_WORDS 36
#define COM_SUB_WORDS 10
#define COM_CFGREQ_WORDS 6

typedef struct COM_PORT {
    int16_t run;                     // -1 while the tasks are to run
    QPOS_TASK mainTask;              // "COM"
    QPOS_TASK readerTask;            // "COM_UART"
    QPOS_COM_PORT* serial;           // null until opened
    QPOS_MSG_PORT msgPort;           // signal 0x0010, owner the main task
    uint32_t speed;                  // last speed set on the port
    uint16_t protocol;               // high byte: protocol id of the port's package
    uint16_t state;                  // COM_STATE_*
    uint16_t busPort;
    uint16_t portIndex;
    uint8_t* inputArea;              // PROTOCOL_CONTEXT_SLOTS areas, one per package
    uint8_t* outputArea;
    alignas(16) uint8_t ctx[PROTOCOL_CONTEXT_SLOTS][PROTOCOL_CONTEXT_BYTES];
    uint16_t regMsg[COM_REG_WORDS];
    uint16_t subMsg[COM_SUB_WORDS];
    uint16_t cfgReq[COM_CFGREQ_WORDS];
    QPOS_MSG stopItem[2];            // 16 bytes or more of zero
} COM_PORT;

extern COM_PORT g_stCOM[COM_MAX_HOSTED_PORTS];
extern uint16_t comReadyMask;
extern uint16_t comReadyNum;

int Init_Subsystem_COM(void);
void Stop_Subsystem_COM(void);
COM_PORT* COM_getPortHnd(void);
void COM_proto_subscribe(COM_PORT* port, QbpMsg* msg, uint16_t request);
int Com_OpenUartPort(COM_PORT* port);
void Com_RegisterSub(COM_PORT* port, uint16_t id);
void Com_SubscribeQbpMsg(COM_PORT* port, uint16_t id);
void Com_ConfigureRequest(COM_PORT* port, uint16_t notice);
void Com_MainTask(void);
void Com_UartTask(void);
// Input area of a package (protocol id) on a hosted port.
uint8_t* COM_input_area(uint16_t portIndex, uint16_t protocolId);
