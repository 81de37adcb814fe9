// Flash image back end: the big-endian image held in memory, its entries and
// chain, space management, and the one or two host files it is flushed to.
#pragma once
#include <cstdint>
#include <cstdio>
#include "fsh.h"

enum {
    FSH_SECTOR_BYTES = 65536,
    FSH_MAX_SECTORS = 16,
    FSH_MAGIC = 0x5A1F,
    FSH_MAX_ENTRIES = 4096,
    FSH_PATH_MAX = 4096,
};

// HOSTFS_data.flags
enum {
    HOSTFS_F_INIT = 0x0001,
    HOSTFS_F_DEFERRED = 0x0002,
    HOSTFS_F_TWO_FILES = 0x0004,
    HOSTFS_F_CURRENT1 = 0x0008,
    HOSTFS_F_VALID1 = 0x0010,
    HOSTFS_F_VALID2 = 0x0020,
    HOSTFS_F_LOADED = 0x0040,
    HOSTFS_F_CHANGED_BEFORE = 0x0080,
    HOSTFS_F_CHANGED = 0x0100,
};

// Entry word 0 / word 1 bits.
enum : uint32_t {
    FSH_W0_RESIZED = 1u << 19,
    FSH_W0_SIZE_MASK = 0x7FFFFu,
    FSH_W1_OFFSET_MASK = 0x7FFFFu,
    FSH_W1_DATA_OTHER = 1u << 19,
    FSH_W1_DATA_DIRTY = 1u << 20,
    FSH_W1_PRESENT = 1u << 21,
    FSH_W1_HDR_OTHER = 1u << 22,
    FSH_W1_HDR_DIRTY = 1u << 23,
    FSH_W1_TRUNCATED = 1u << 24,
    FSH_W1_NEW = 0x00A00000u,
};

struct HOSTFS_DATA {
    uint16_t flags;
    uint8_t* image;
    uint32_t imageBytes;
    char path1[FSH_PATH_MAX];
    FILE* file1;
    char path2[FSH_PATH_MAX];
    FILE* file2;
    FSH_FILE_HANDLE handles[3];
    int16_t reclaimable;
    int16_t freeSpace;
    int16_t used;
    int32_t stopFlag;        // 0 running, 1 stop requested, 2 stopped
    int threadCreated;
};

extern HOSTFS_DATA HOSTFS_data;
extern FSH_CONFIGURATION* g_stFSHConfiguration;

// HOSTFS_data.flags: tasks test it outside the lock while the "FlashFlush"
// thread changes it, so it is only read and changed atomically.
inline uint16_t hostfs_flags() { return __atomic_load_n(&HOSTFS_data.flags, __ATOMIC_ACQUIRE); }
inline void hostfs_set_flags(uint16_t bits) { __atomic_fetch_or(&HOSTFS_data.flags, bits, __ATOMIC_ACQ_REL); }
inline void hostfs_clear_flags(uint16_t bits) {
    __atomic_fetch_and(&HOSTFS_data.flags, (uint16_t)~bits, __ATOMIC_ACQ_REL);
}
inline void hostfs_store_flags(uint16_t value) { __atomic_store_n(&HOSTFS_data.flags, value, __ATOMIC_RELEASE); }

// Big-endian field access.
uint16_t fsh_get16(const uint8_t* p);
uint32_t fsh_get32(const uint8_t* p);
void fsh_put16(uint8_t* p, uint16_t v);
void fsh_put32(uint8_t* p, uint32_t v);

// Entry helpers on the loaded image (entry = byte offset, 0 = none).
uint32_t HOSTFS_Trailer();                    // T
uint32_t HOSTFS_FirstEntry();
uint32_t HOSTFS_EntryWord0(uint32_t entry);
uint32_t HOSTFS_EntryWord1(uint32_t entry);
uint16_t HOSTFS_EntryId(uint32_t entry);
uint32_t HOSTFS_EntrySize(uint32_t entry);
uint32_t HOSTFS_EntryNext(uint32_t entry);    // chain successor (may be T)
uint32_t HOSTFS_EntryEnd(uint32_t entry);     // physical end
uint8_t* HOSTFS_EntryData(uint32_t entry);

// System steps.
int FSH_InitSystem();
int FSH_DeInitSystem();
int FSH_FormatSystem();
int FSH_ReclaimSystem();
int FSH_DeleteFile(int16_t id);
int HOSTFS_FlushData();
int HOSTFS_CheckFlush();
int HOSTFS_UpdateSystemStatus();
void FSH_SystemReclaimStatus(int16_t* reclaimable, int16_t* freeSpace, int16_t* used);

// Space operations.
int HOSTFS_WriteFollower(uint32_t entry, uint32_t target);
int HOSTFS_UpdateFollower(uint32_t oldEntry, uint32_t newEntry);
int HOSTFS_InitFile(uint32_t entry, uint16_t id, uint32_t size, uint32_t before);
int HOSTFS_InsertFile(uint32_t entry);
uint32_t HOSTFS_SearchFile(uint16_t id);
uint32_t HOSTFS_SearchSpace(uint32_t size);
uint32_t HOSTFS_AllocateFile(uint32_t size);
int HOSTFS_ResizeFile(uint32_t entry, int32_t newSize);
void HOSTFS_WriteNewFileSize(uint32_t entry, uint32_t size);

// Validity check of an image held in memory (also used on host files):
// 0 when valid, -10 when not. Never reads outside buf[0..len).
int HOSTFS_CheckImage(const uint8_t* buf, uint32_t len);

// Test seam: called at the named points of a flush ("header", "temp");
// a non-zero result abandons the flush there as a crash would.
extern int (*HOSTFS_flushPointHook)(const char* point);
