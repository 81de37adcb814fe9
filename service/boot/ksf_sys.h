// GPS chip boot: line and control settings, reset and detection, the older
// chip's loader download and the firmware image of the CV2710 family.
#pragma once

#include <cstdint>
#include <cstdio>
#include <pthread.h>

typedef struct KSF_SYS_CONTROL {
    pthread_t hEngineThread;
    int32_t hGpsPort;              // chip line; 0 while none is open
    char szGpsPort[32];
    int32_t hHostPort;             // not filled here
    char szHostPort[32];
    uint32_t dwRunSpeed;
    uint32_t dwBootSpeed;
    int32_t nChipId;               // 2700 or 2710
    int16_t sDtrRole, sDtrPolarity, sRtsRole, sRtsPolarity;
    char szGpio1Dev[68];
    int16_t sGpio1Role, sGpio1Polarity;
    char szGpio2Dev[68];
    int16_t sGpio2Role, sGpio2Polarity;
    char szImagePath[4096];
    int32_t bPlaybackRunning;
} KSF_SYS_CONTROL;

extern KSF_SYS_CONTROL g_KSF_SysG;

#define KSF_ROLE_RESET 1
#define KSF_ROLE_POWER 2

// Detection results.
#define KSF_DETECT_CV2700 0
#define KSF_DETECT_CV2700_GSM26 1
#define KSF_DETECT_CV2710 2

// Sets the record to its initial values (boot speed 115200, chip id 2710).
void KSF_SysInitControl(void);

int KSF_SysBootGps(void);
// Asked between the boot's steps and during its waits: non-zero when the boot
// is to be abandoned (the service is stopping).  Null: never.
extern int (*g_KSF_SysBootCancel)(void);
// 1 when the boot is to be abandoned, also when the chip line hung up.
int _ksfsys_cancelled(void);
// 1 once the chip line hung up in this boot (its far end went away: the line
// never answers again); the first time logs the one line that says so.
int _ksfsys_lineHungUp(void);
// Logs a failure of the boot, unless the chip line hung up (said already).
void _ksfsys_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Sleeps ms on the daemon clock in short steps; 0, or -1 as soon as the boot
// is to be abandoned.
int _ksfsys_sleep(uint32_t ms);
// Drains the chip line as FRM_UartDrain does (its wait, then tcdrain), the
// wait ended early when the boot is to be abandoned (-1 then).
int16_t _ksfsys_drain(int fd);
int _KSF_SysGpsControl(int role, int active);
int _ksfsys_generateReset(void);
int _ksfsys_waitReset(int gsm26);
int _ksfsys_read_response_CV2700(char *buffer, uint32_t maximum);
int32_t _ksfsys_sendLOD(const char *text);

// Older chip.
int _ksfsys_boot_CV2700(int plan);
int _ksfsys_downloadFile(const char *path);
// The image file for reading when it is a regular file (also through a
// link); else null with errno, and for anything else there (EINVAL) one
// log line naming the path and what is there.
FILE *_ksfsys_openImage(const char *path);
// Loader texts: the eraser, the speed switcher for a boot speed and plan, the
// boot loader.
const char *KSF_SysLodEraser(void);
const char *KSF_SysLodSpeedSwitcher(uint32_t bootSpeed, int gsm26);
const char *KSF_SysLodBootLoader(void);

// Firmware image of the CV2710 family.
typedef struct KSF_FLETCHER_CRC {
    uint16_t first;
    uint16_t second;
} KSF_FLETCHER_CRC;

void KSF_FletcherCrcInit(KSF_FLETCHER_CRC *crc);
void KSF_FletcherCrcAdd(KSF_FLETCHER_CRC *crc, uint8_t byte);
uint16_t KSF_FletcherCrcGet(const KSF_FLETCHER_CRC *crc);

int _ksfsys_boot_CV2710(void);
int KSF_SysIsValidCV271xImage(const char *path, const char *reply);
uint32_t KSF_SysGetChipID(const char *path);
int16_t KSF_SysCV271xSendImage(const char *path);
uint32_t KSF_SysProcessImage(const char *path, int line);
int KSF_SysIsImgData(FILE *file, KSF_FLETCHER_CRC *crc, const char *tag);
// 0 with the value in *value, -1 when the file ends early.
int KSF_SysReadImgValue(FILE *file, KSF_FLETCHER_CRC *crc, uint16_t size, int bigEndian,
                        uint32_t *value);
int32_t KSF_SysReadImgData(FILE *file, KSF_FLETCHER_CRC *crc, uint32_t count,
                           const uint8_t *pattern, uint32_t patternLength);
int32_t KSF_SysSendFromOffset(FILE *file, int line, int32_t offset);
int KSF_SysSendImgValue(uint32_t value, KSF_FLETCHER_CRC *crc, uint16_t size, int bigEndian,
                        int line);
