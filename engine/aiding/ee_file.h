// Extended ephemeris: the feature table, the front entries the storage
// calls, and the reader of the host file named by "Kavex:EEFileFullName".
//
// The file holds 16-bit words stored low byte first. It is only read: it is
// opened read-only for each use and closed again. A wrapped file (text
// preamble in front) is read at the offsets its wrapper gives: every word
// offset counts from its moved header.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Reply 0x0218 of section 22 and the section 27 configuration message.
#define EEF_REPLY_WORDS 42
#define EEF_CFG_WORDS 10
#define EEF_RECORD_WORDS 26
#define EEF_REPLY_RECORD 16     // reply word of record word 0

#define EEF_SECTION_SETS 22
#define EEF_SECTION_CFG 27

// Flags word of EEFS_data.
#define EEF_F_CFG_KNOWN 0x0001u
#define EEF_F_VALID 0x0002u
#define EEF_F_CHECKED 0x0004u

// Byte offset of the moved header of a wrapped file.
#define EEF_WRAP_HEADER_BYTE 10281u

typedef struct EEFS_DATA {
    uint16_t reply[EEF_REPLY_WORDS];
    uint16_t cfg[EEF_CFG_WORDS];   // words 6-7 stored stamp, 8-9 stored mask
    uint16_t flags;
    uint16_t type;                 // format type of the last check
} EEFS_DATA;

extern EEFS_DATA EEFS_data;

// Fills EETP_interface and EEOD_interface.
void EETP_activate(void);

// Front entries (storage side of the feature table).
int EEFS_init(void);
int EEFS_store(uint16_t* message);
int EEFS_finish(void);
int EEFS_send(uint16_t prn, uint16_t week, uint16_t tow16);
int EEFS_InvalidateAll(void);
int EEFS_deinit(void);
int EEFS_handle_integrity_data(uint16_t* message);
int EEFS_handle_cfg_data(uint16_t* message);

// The file reader.
int EEF_init(void);
void EEF_RequestCfg(void);
int EEF_HandleCfgData(const uint16_t* echo);
void EEF_UpdateCfg(uint32_t mask, uint32_t stamp);
int EEF_ValidateFile(void);
int EEF_CheckFormat(void);
int EEF_CheckCrc(void);
int EEF_send(uint16_t prn, uint16_t week, uint16_t tow16);
int EEF_InvalidateAll(void);
int EEF_deinit(void);
int EEF_HandleIntegrityData(const uint16_t* section4);
// Plain files: the set covering (week, tow16) into the reply; 0 or -1.
int EEF_GetUncompressed(uint16_t* reply, uint16_t prn, uint16_t week, uint16_t tow16);

// CRC-16/CCITT (polynomial 0x1021, no final inversion) over `count` bytes
// of 16-bit words, each word high byte first.
uint16_t EECM_get_crc(uint16_t crc, const uint16_t* words, uint32_t count);

// File access of the reader: open read-only (a missing file counts as an
// empty one), words at word offsets from the header, close. 0 or -1.
int EEF_FileOpen(void);
int EEF_FileRead(uint32_t offset, uint16_t* buffer, uint32_t count);
void EEF_FileClose(void);
// Words the open file holds from its header on.
uint32_t EEF_FileWords(void);
