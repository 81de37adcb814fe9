// Flash file system: engine file interface over the in-memory flash image.
// Files are named by id (1..4095); sizes, counts and positions are 16-bit words.
#pragma once
#include <cstdint>

enum {
    FSH_OK = 0,
    FSH_ERR_SEEK = -2,
    FSH_ERR_ABSENT = -3,
    FSH_ERR_NO_HANDLE = -4,
    FSH_ERR_FILE_OPEN = -5,
    FSH_ERR_INVALID_COPY = -10,
    FSH_ERR_CHAIN = -14,
    FSH_ERR_MODE = -20,
    FSH_ERR_PARAM = -21,
    FSH_ERR_NO_SPACE_NEW = -22,
    FSH_ERR_NO_SPACE_GROW = -23,
    FSH_ERR_INIT = -30,
    FSH_ERR_NOT_INIT = -50,
    FSH_ERR_BAD_HANDLE = -51,
    FSH_ERR_BUSY = -52,
    FSH_ERR_READONLY = -53,
    FSH_ERR_NO_CONFIG = -80,
    FSH_ERR_DEVICE1 = -82,
    FSH_ERR_DEVICE2 = -83,
    FSH_ERR_NO_MEMORY = -100,
    FSH_ERR_HOST_FILE = -101,
    FSH_ERR_POSITION = -103,
    FSH_ERR_SIZE = -104,
};

// Open modes (low 4 bits tested).
enum { FSH_MODE_R = 1, FSH_MODE_W = 2, FSH_MODE_A = 3, FSH_MODE_RP = 4, FSH_MODE_WP = 5, FSH_MODE_AP = 6 };

// Flags word of the locked calls.
enum { FSH_FLAG_NOWAIT = 0x0001, FSH_FLAG_RECLAIM_RETRY = 0x0010 };

enum { FSH_MAX_FILE_ID = 4095 };

struct FSH_CONFIGURATION {
    uint32_t reserved1;
    uint32_t reserved2;
    int16_t sectors;         // 1..16
    int16_t flushInterval;   // seconds; > 0 selects deferred flushing
    int16_t flushBlockSize;  // kept, not read by the file system
};

struct FSH_FILE_HANDLE {
    int32_t position;  // words; -1 when closed
    int16_t mode;      // 0 = free
    int16_t fileId;
    uint32_t entry;    // byte offset of the file's entry in the image; 0 = none
};

extern const uint16_t FSH_flashType;

int FSH_IsModeValid(int16_t mode);
int FSH_IsModeValidForRead(int16_t mode);
int FSH_IsModeValidForWrite(int16_t mode);

int FSH_Init(FSH_CONFIGURATION* config);
int FSH_DeInit();
int FSH_Format(uint16_t flags, int16_t type);
int FSH_Open(uint16_t flags, int16_t id, int16_t mode, FSH_FILE_HANDLE** handle);
int FSH_Close(uint16_t flags, FSH_FILE_HANDLE* handle);
// A null source writes words of value 0.
int FSH_Write(uint16_t flags, const uint16_t* source, int16_t count, FSH_FILE_HANDLE* handle);
int FSH_Read(uint16_t flags, uint16_t* destination, int16_t count, FSH_FILE_HANDLE* handle);
// origin 0 current, 1 start, 2 end.
int FSH_Seek(uint16_t flags, FSH_FILE_HANDLE* handle, int32_t offset, int16_t origin);
int FSH_Tell(uint16_t flags, FSH_FILE_HANDLE* handle);
int FSH_EofFile(FSH_FILE_HANDLE* handle);
int FSH_Delete(uint16_t flags, int16_t id);
int FSH_Reclaim(uint16_t flags, int16_t kind);
int FSH_SystemStatus(uint16_t flags, int16_t reserve);
int FSH_Status(uint16_t flags);
int FSH_Flush();
int FSH_getFlushInterval();

// Interface state: 0 not initialised, 1 ready, 2 read-only.
int16_t FSH_GetState();
