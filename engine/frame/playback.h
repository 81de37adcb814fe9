// Log playback (PGML): the task "Pgml" reads a recorded ".qbp" protocol log
// record by record and sends the chip's messages and a few notices on the
// bus as if they had just arrived, moving the engine clock to each record's
// time. The file is named by "Kavex:PgmlPlaybackFile".
#pragma once
#include <cstdint>
#include <cstdio>

#include "qbp_frame.h"
#include "qpos_kernel.h"

#define PGML_BUS_PORT      12
#define PGML_REPLAY_PORT   17       // sender of the replayed notices
#define PGML_SIG_PORT      0x0200
#define PGML_MSG_WORDS     7250     // largest record message (N)
#define PGML_TASK_PRIORITY 10
#define PGML_TASK_STACK    1000

// Subsystem flags.
#define PGML_F_STOP    0x0001u
#define PGML_F_PLAYING 0x0002u

typedef struct PGML_SUBS_DATA {
    QPOS_TASK task;
    QPOS_MSG_PORT port;
    uint16_t flags;
    FILE* file;                          // open playback file or null
    uint16_t msg[PGML_MSG_WORDS];        // message of the current record
    QBP_LINK_STATE link;
} PGML_SUBS_DATA;

extern PGML_SUBS_DATA PGMLSubsData;

// Records of this playback that were not replayed: damaged ones (no sync
// where a record must begin, on the first record too, a length word out of
// range or at odds with its message's, no tail where the length puts it, a
// length that reaches over the records after it, cut short by the end of
// the file), every record lost within a damaged stretch (the sequence
// numbers of the whole records around it say how many), those whose id no
// log records (no byte-order layout), and those that the replay table would
// send but whose message is shorter than its layout. The reader searches
// on right after a damaged record's sync, so that the next whole record is
// still replayed. The first is described in PGML_unconvertedFirst and
// traced.
#define PGML_FIRST_CHARS 128
extern uint32_t PGML_unconverted;
extern char PGML_unconvertedFirst[PGML_FIRST_CHARS];
// Bytes between records that hold no record (nothing lost by the sequence
// numbers around them), skipped; the first stretch is traced.
extern uint32_t PGML_skippedBytes;
// Records that repeat the record before them byte for byte (time, message
// and sequence number): replayed once; the first is traced.
extern uint32_t PGML_repeated;

void Init_Subsystem_PGML(void);
void Stop_Subsystem_PGML(void);
void PGML_task(void);
void PGML_startPlayback(void);
void PGML_stopPlayback(void);
// Reads and handles at most one record.
void PGML_playback(QBP_LINK_STATE* link);
// Filters, renumbers and sends one replayed message (host order).
void PGML_sendMessage(uint16_t* msg);
void PGML_registerSub(uint16_t id);
void PGML_subscribeSub(uint16_t id);
FILE* QPOS_PgmlOpenHandle(void);
// Opens a playback file for reading without waiting, only when it is a
// regular file; null otherwise, with the reason in why.
FILE* PGML_OpenFile(const char* path, char* why, size_t whySize);
// Whether the file can be played: it opens as above, is not empty and holds
// a record in the log's byte order.  Otherwise the reason is in why.
#define PGML_FILE_OK 0
#define PGML_FILE_MISSING (-1)
#define PGML_FILE_UNPLAYABLE (-2)
int PGML_CheckFile(const char* path, char* why, size_t whySize);
void QPOS_PgmlCloseHandle(FILE* file);

// User hooks reporting playback start (event 10) and end (event 11).
void USER_pgml_start_playback(void);
void USER_pgml_stop_playback(void);

// Test tap: called with 10 or 11 just before each of those hooks (null: none).
typedef void (*PGML_EVENT_TAP)(int event);
void PGML_SetEventTap(PGML_EVENT_TAP tap);
