// Factory-test protocol package: the "uTest" of one satellite signal. It
// answers the chip's and the host port's configuration requests itself,
// limits the chip's search to the test PRN and writes three text reports
// (I/Q levels, clock drift and offset, C/N0) to the host port at every
// track epoch.
#pragma once
#include <cstdint>

#include "qbp_msg.h"
#include "qbp_upcalls.h"

#define FCT_PROTO_KEY 0x0909
#define FCT_BUS_PORT 26
#define FCT_TEXT_WORDS 67          // header and 128 text bytes
#define FCT_TEXT_MAX 127           // characters of one report

typedef struct FCT_DATA {
    uint32_t testKind;             // 0: uTest
    int16_t testPrn;               // 1..32
    int16_t i, q;                  // last AGC report
    uint16_t epochs;               // track epochs with the test PRN
    double maxDrift;
    double lastOffset;
    int16_t minCn, meanCn;
    uint16_t text[3][FCT_TEXT_WORDS];
    int16_t channels;              // from the chip's RF information
    double refFreq;
    uint16_t infoMsg[4];
    uint16_t cmdMsg[6];
    uint16_t hwMsg[14];
    uint16_t portMsg[42];
    uint16_t disableMsg[12];
    uint16_t subMsg[7];
    uint16_t hostSubMsg[4];
} FCT_DATA;

extern FCT_DATA FCT_data;
extern KAVEX_PROTOCOL_PACKAGE fct_package;

int FCT_activate(void);
int FCT_proto_init(void* ctx, QPOS_MSG_PORT* port, uint16_t busPort, uint16_t portIndex);
int FCT_proto_subscribe(void* ctx, const void* arg, uint16_t request, uint16_t sender);
int FCT_proto_routine(void* ctx, QbpMsg* msg);
int FCT_send_message(void* ctx, QbpMsg* msg, void* buffer, QPOS_COM_PORT* port);

void FCT_initUtest(void);
void FCT_task(QbpMsg* msg);
void FCT_collectUtestTrack(const QbpMsg* msg);
void FCT_sendUtestResults(void);

void FCT_sendInfoMsg(uint16_t id);
void FCT_sendGwCmd(uint16_t code, uint32_t value);
void FCT_sendHWConfig(void);
void FCT_sendOutputConfig(void);
void FCT_sendDisableMask(uint32_t mask);
