// Integrity status: tables of the satellites' integrity classes.
#pragma once

#include "qbp_msg.h"

// Epoch counter and flags 0, every table word 2 (not loaded).
void SDB_INT_init(void);
// Takes the integrity tables of the section echo 0x0411; other ids change
// nothing.
void SDB_INT_ProcessConfig(QbpMsg* msg);
// Stores the tables and hands them to the self-prediction feature.
void SDB_INT_StoreState(void);
// Once per track epoch: store timing and consistency check.
void SDB_INT_Track(void);
// Integrity class of the PRN; -1 unknown.
int16_t SDB_INT_GetIntegrityStatus(uint16_t prn);
