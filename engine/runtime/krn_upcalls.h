// Calls the kernel and its Linux layer make into other parts of the daemon.
//
// The parts that define these functions include this header in their
// implementation so the signatures stay checked.  Until they are built, the
// test doubles under testing/doubles/ provide them for the tests.
#pragma once

#include <cstdint>

#include "qbp_msg.h"   // QbpMsg, QBP_InitQbpMsg

// Engine build-up and take-down, run by the start and stop tasks "kavex_main".
void kavex_main(void);
void kavex_stop(void);

// Engine serial port objects.
void InitializeSerialPorts(void);
void ServiceSerialPorts(uint32_t bits);   // serial bits (0x3F0000) of the signal word

// Protocol log: every message sent on the bus (a QBP message is an array of
// host-order 16-bit words: id, flags, payload length, payload).
void QPOS_dbgQbpData(const uint16_t *msg);

// System-time statistics report.
int KRN_SystemTimeDiag(uint32_t getCount, uint32_t setCount, uint32_t msSinceSet,
                       int32_t diffMs);

// Configuration store getters (keys "Kavex:<name>", compared without case).
const char *KSF_CfgGetString(const char *key);
char *KSF_CfgGetStringCopy(const char *key, char *buf, uint32_t size);
int KSF_CfgStringIsEmpty(const char *key);
int32_t KSF_CfgGetInt32(const char *key, int32_t def);
uint32_t KSF_CfgGetUnsignedInt32(const char *key, uint32_t def);
double KSF_CfgGetDouble(const char *key, double def);
int16_t KSF_CfgGetBoolean(const char *key, int16_t def);
int KSF_CfgFindKey(const char *key);
// A numeric key for a caller that checks it: 1 taken, 0 absent, -1 no
// number as written (see ksf_cfg.h); and the one line of a refusal.
int KSF_CfgReadInt32(const char *key, int32_t *out);
int KSF_CfgReadDouble(const char *key, double *out);
void KSF_CfgLogRefused(const char *key, const char *takes, const char *used);

// Bus and platform set-up (the QBP message bus).
int _QPOS_Init(void);
void QBP_SendQbpMsg(uint16_t *msg);
