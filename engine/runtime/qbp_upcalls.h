// Calls the QBP bus, the chip link and the platform set-up make into parts
// of the daemon built elsewhere (engine serial port objects, protocol
// package list, user hooks). Their owners include this header so the
// signatures stay checked; until they are built, test doubles under
// testing/doubles/bus_*.cpp provide them for the tests.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "qpos_kernel.h"

// ------------------------------------------------ engine serial port objects
typedef struct QPOS_COM_PORT QPOS_COM_PORT;

QPOS_COM_PORT* QPOS_OpenCom(int16_t number);
int QPOS_CloseCom(QPOS_COM_PORT* port);
int QPOS_SetComSpeed(QPOS_COM_PORT* port, uint32_t speed);
// flags bit 0: exchange the bytes of every 16-bit pair.
int QPOS_WriteCom(QPOS_COM_PORT* port, const void* data, int16_t length, uint16_t flags);
int QPOS_ReadCom(QPOS_COM_PORT* port, void* buffer, int16_t length, uint16_t flags);
int QPOS_UART_settask(QPOS_COM_PORT* port, uint16_t kind, uint16_t signal, QPOS_TASK* task);
// 1 when the object is open on a line that went away (hang-up, end of file,
// read error); 0 otherwise, also for an object that is not one of the engine
// serial port objects.
int QPOS_ComLost(QPOS_COM_PORT* port);

// ------------------------------------------------ protocol packages
// Package record of the host port's protocol list. Entries may be null.
// proto_subscribe's second argument is package-specific; the QBP binary
// package takes a list of 32-bit id mask words ending at 0 (or null).
typedef struct KAVEX_PROTOCOL_PACKAGE {
    LIST_NODE node;
    uint16_t key;  // protocol id in both bytes
    int (*proto_init)(void* ctx, QPOS_MSG_PORT* port, uint16_t busPort, uint16_t portIndex);
    void* reserved;
    int (*in_wrapper)(void* ctx, uint16_t firstOctet, void* inputArea, QPOS_COM_PORT* port);
    int (*out_wrapper)(void* ctx, QbpMsg* msg, void* outputArea, QPOS_COM_PORT* port);
    int (*proto_routine)(void* ctx, QbpMsg* msg);
    int (*proto_subscribe)(void* ctx, const void* arg, uint16_t request, uint16_t busPort);
} KAVEX_PROTOCOL_PACKAGE;

#define PROTOCOL_CONTEXT_BYTES 264

void PROTOCOL_add(KAVEX_PROTOCOL_PACKAGE* package);
// Next octet that is not 0 (1..255), 0 when a read fails.
int PROTOCOL_get_first_octet(QPOS_COM_PORT* port);

// ------------------------------------------------ user hooks
void USER_SDK_QPOS_init(uint16_t* values);   // the 20 platform values
void USER_SDK_MA_init(uint32_t* speed);
// May change or drop the output (null pointer or zero length).
void USER_protocol_send_bin(uint16_t key, uint16_t portIndex, uint16_t busPort, QbpMsg* msg,
                            void** out, uint16_t* outLength);
